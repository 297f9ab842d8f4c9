/*
 * Checks the service description and then real calls over both networks named at the end. The
 * fixture starts a server around an implementation, dials it through the server's own dialer and
 * keeps the channel and a typed stub for the test body. Transaction tests write a whole script of
 * requests, collect the answers and compare them as short text lines, so one comparison covers
 * order, count and content. The table of calls drives both the description test and the test of
 * the default answers, so a change to the service's calls must be made there too.
 */
#include "qxapi/qxapiproto/platform.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::qxapiproto {
namespace {

using testing::ClientMessage;
using testing::ServerMessage;

// The calls of the service in declaration order, as clients and interceptors
// see them.
struct Call {
  std::string name;
  // Message names are relative to the package; the description test puts "Velmorin.QX.API." in
  // front before comparing.
  std::string request;
  std::string response;
  // True means streaming in both directions: the description test compares this one flag with the
  // client side and the server side alike.
  bool stream = false;
};
// The order matters, because entry i is compared with method i of the service description. Only Tx
// sets the last field; the other entries leave it at false.
const Call kCalls[] = {
    {"Tx", "TxAPI.ClientMessage", "TxAPI.ServerMessage", true},
    {"TxSync", "TxAPI.Sync.Request", "TxAPI.Sync.Response"},
    {"SubscriptionAttachFilter", "SubscriptionAPI.AttachFilter.Request",
     "SubscriptionAPI.AttachFilter.Response"},
    {"SubscriptionDetachFilter", "SubscriptionAPI.DetachFilter.Request",
     "SubscriptionAPI.DetachFilter.Response"},
    {"NotificationsGet", "NotificationAPI.Get.Request", "NotificationAPI.Get.Response"},
    {"ControllerRegister", "ControllerAPI.Register.Request", "ControllerAPI.Register.Response"},
    {"ControllerDeregister", "ControllerAPI.Deregister.Request",
     "ControllerAPI.Deregister.Response"},
    {"ControllerCreate", "ControllerAPI.Create.Request", "ControllerAPI.Create.Response"},
    {"ControllerExists", "ControllerAPI.Exists.Request", "ControllerAPI.Exists.Response"},
    {"ControllerGet", "ControllerAPI.Get.Request", "ControllerAPI.Get.Response"},
    {"ControllerUpdate", "ControllerAPI.Update.Request", "ControllerAPI.Update.Response"},
    {"ControllerAttachSubscription", "ControllerAPI.AttachSubscription.Request",
     "ControllerAPI.AttachSubscription.Response"},
    {"GetControllerNotifications", "ControllerAPI.GetNotifications.Request",
     "ControllerAPI.GetNotifications.Response"},
    {"WriteControllerAliasesAndUrls", "ControllerAPI.WriteAliasesAndUrls.Request",
     "ControllerAPI.WriteAliasesAndUrls.Response"},
    {"RemoveControllerAliasesAndUrls", "ControllerAPI.RemoveAliasesAndUrls.Request",
     "ControllerAPI.RemoveAliasesAndUrls.Response"},
    {"GetControllerUrl", "ControllerAPI.GetUrl.Request", "ControllerAPI.GetUrl.Response"},
    {"ControllerSetFeatures", "ControllerAPI.SetFeatures.Request",
     "ControllerAPI.SetFeatures.Response"},
    {"ControllerClearFeatures", "ControllerAPI.ClearFeatures.Request",
     "ControllerAPI.ClearFeatures.Response"},
    {"LeaseResource", "LocksAPI.Lease.Create.Request", "LocksAPI.Lease.Create.Response"},
    {"UpdateLease", "LocksAPI.Lease.Update.Request", "LocksAPI.Lease.Update.Response"},
    {"ReleaseLease", "LocksAPI.Lease.Release.Request", "LocksAPI.Lease.Release.Response"},
    {"AuthMethods", "AuthAPI.ListMethods.Request", "AuthAPI.ListMethods.Response"},
    {"GetJWTToken", "AuthAPI.GetJWTToken.Request", "AuthAPI.GetJWTToken.Response"},
    {"ListResourceTypes", "MiscAPI.ListResourceTypes.Request",
     "MiscAPI.ListResourceTypes.Response"},
    {"Ping", "MaintenanceAPI.Ping.Request", "MaintenanceAPI.Ping.Response"},
};

TEST(PlatformServiceTest, DescriptionListsTheCallsInOrder) {
  const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "Velmorin.QX.API.Platform");
  ASSERT_NE(s, nullptr);
  // Must be fatal: the loop below runs to the service's own count and indexes kCalls with it, so a
  // service with more methods than the table would read past the array's end.
  ASSERT_EQ(s->method_count(), static_cast<int>(std::size(kCalls)));
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    const Call& c = kCalls[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_EQ(m->input_type()->full_name(), "Velmorin.QX.API." + c.request);
    EXPECT_EQ(m->output_type()->full_name(), "Velmorin.QX.API." + c.response);
    EXPECT_EQ(m->client_streaming(), c.stream);
    EXPECT_EQ(m->server_streaming(), c.stream);
  }
}

struct Network {
  std::string name;
  // A factory rather than a network, so that each test makes its own when it starts its server and
  // shares none with the tests before it.
  std::function<std::shared_ptr<kxnet::Network>()> make;
};
// A test's listed name and its failure report show the network by name,
// not as a dump of the object's bytes.
void PrintTo(const Network& n, std::ostream* os) { *os << n.name; }

class PlatformServerTest : public ::testing::TestWithParam<Network> {
 protected:
  // The ASSERT macros return from this helper only, not from the test that called it. Callers
  // therefore wrap it in ASSERT_NO_FATAL_FAILURE; otherwise a failed start would go on to use a
  // null stub_.
  void Serve(UnimplementedPlatformServer* impl) {
    srv_ = kxgrpc::NewServer(kxlog::Nop(), GetParam().make(),
                             {kxgrpc::Options{{WithPlatformServer(impl)}}});
    // Start returns an error value that tests true on failure, so false here means the server
    // started.
    ASSERT_FALSE(srv_->Start());
    // Dialing through the server itself spares the test from knowing the address, which under TCP
    // is settled only at start because port 0 lets the system choose.
    auto ch = srv_->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    // Kept beside the stub because the test of default answers builds a generic stub over the same
    // connection.
    channel_ = *ch;
    stub_ = NewPlatformClient(channel_);
  }

  // Runs after a failed assertion in the body too. srv_ is null if Serve never assigned it;
  // otherwise Wait follows Stop, and an error from it fails the test.
  void TearDown() override {
    if (srv_) {
      srv_->Stop({});
      EXPECT_FALSE(srv_->Wait(kxctx::Context::Background()));
    }
  }

  // Turns a call that never completes into a failed status after 20 seconds instead of a hung test
  // run.
  static void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  // Writes every request at once from a writer of its own (the in-process
  // transport hands a message over only to a reading peer) while this thread
  // reads to the end of the stream, then closes the sending side.
  grpc::Status Converse(const std::vector<ClientMessage>& requests,
                        std::vector<ServerMessage>* answers) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub_->Tx(&ctx);
    std::jthread writer([&] {
      for (const auto& r : requests) {
        // A write after the server ended the stream fails; the answers and
        // the status say why.
        if (!stream->Write(r)) return;
      }
      stream->WritesDone();
    });
    ServerMessage m;
    while (stream->Read(&m)) answers->push_back(m);
    // Read has returned false by now, so a writer still at work gets a failed Write and leaves its
    // loop. Joining before Finish keeps the two threads from using the stream while its status is
    // being collected.
    writer.join();
    return stream->Finish();
  }

  std::shared_ptr<kxgrpc::Server> srv_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<api::Platform::Stub> stub_;
};

// fill runs before this function returns, so callers may pass lambdas that capture their arguments
// by reference. It chooses the request's case; the id is what the answers are matched by.
ClientMessage Request(uint32_t id, const std::function<void(ClientMessage&)>& fill) {
  ClientMessage m;
  m.set_request_id(id);
  fill(m);
  return m;
}

ClientMessage Open(uint32_t id) {
  return Request(id, [](ClientMessage& m) {
    m.mutable_tx_open()->set_name("scripted");
    m.mutable_tx_open()->set_writable(api::TxAPI::Open::Request::WRITABLE);
  });
}

// The version steers the scripted listing, as the expected answers show: "3" yields three entries
// and "0" a single message marked both last and empty.
ClientMessage ListByType(uint32_t id, const std::string& version) {
  return Request(id, [&](ClientMessage& m) {
    auto* t = m.mutable_resource_list_by_type()->mutable_resource_type();
    t->set_name("t");
    t->set_version(version);
  });
}

// request id, case, multi {id, is_last, is_empty} (id 0: absent), error code.
std::string Summary(const ServerMessage& m) {
  // The case is the field number of the answer that is set, or 0 when none is. The third of three
  // listed resources for request 2 reads "2 case=60 multi=3,last".
  std::string s = std::to_string(m.request_id()) + " case=" + std::to_string(m.response_case());
  if (m.has_multi_message()) {
    s += " multi=" + std::to_string(m.multi_message().id()) +
         (m.multi_message().is_last() ? ",last" : "") +
         (m.multi_message().is_empty() ? ",empty" : "");
  }
  if (m.has_error()) s += " error=" + std::to_string(m.error().code()) + ":" + m.error().message();
  return s;
}

// All seven requests are sent without waiting for answers. Nine answers are expected, since the
// listing of request 2 gives three, and the failed lookup of request 4 must not stop requests 5
// and 6.
TEST_P(PlatformServerTest, PipelinedTransactionAnswersInRequestOrder) {
  testing::ScriptedPlatform impl;
  ASSERT_NO_FATAL_FAILURE(Serve(&impl));
  const std::vector<ClientMessage> requests = {
      Open(0),
      Request(1,
              [](ClientMessage& m) { m.mutable_resource_create_root()->set_id(3ull << 62 | 1); }),
      ListByType(2, "3"),
      ListByType(3, "0"),
      Request(4, [](ClientMessage& m) { m.mutable_resource_get()->set_resource_id(404); }),
      Request(
          5,
          [](ClientMessage& m) { m.mutable_resource_exists()->set_resource_id(1ull << 63 | 1); }),
      Request(6, [](ClientMessage& m) { m.mutable_tx_commit(); }),
  };
  std::vector<ServerMessage> answers;
  auto st = Converse(requests, &answers);
  EXPECT_TRUE(st.ok()) << st.error_message();

  std::vector<std::string> got;
  for (const auto& a : answers) got.push_back(Summary(a));
  const std::vector<std::string> want = {
      "0 case=11",
      "1 case=58",
      "2 case=60 multi=1",
      "2 case=60 multi=2",
      "2 case=60 multi=3,last",
      "3 case=0 multi=1,last,empty",
      "4 case=0 error=5:resource does not exist",
      "5 case=54",
      "6 case=12",
  };
  EXPECT_EQ(got, want);
  // The comparison above does not stop the test, so the size is asserted before answers are picked
  // by index.
  ASSERT_EQ(answers.size(), want.size());
  EXPECT_TRUE(answers[0].tx_open().tx().is_valid());
  // The request passed an id with bits 63 and 62 set; the answer has bit 62 cleared and the rest
  // kept. Request 5 asks for exactly this resulting id.
  EXPECT_EQ(answers[1].resource_create_root().resource_id(), 1ull << 63 | 1);
  EXPECT_EQ(answers[4].resource_list_by_type().resource().id(), 3u);
  EXPECT_TRUE(answers[7].resource_exists().exists());
  EXPECT_TRUE(answers[8].tx_commit().success());
}

// Unlike the failed lookup in the test above, this error is fatal to the stream: requests 2 and 3
// are sent but get no answer.
TEST_P(PlatformServerTest, CriticalErrorEndsTheStreamWithItsStatus) {
  testing::ScriptedPlatform impl;
  ASSERT_NO_FATAL_FAILURE(Serve(&impl));
  std::vector<ServerMessage> answers;
  auto st = Converse(
      {
          Open(0),
          Request(
              1,
              [](ClientMessage& m) { m.mutable_resource_create_child()->set_id(1ull << 62 | 1); }),
          Request(2, [](ClientMessage& m) { m.mutable_resource_exists()->set_resource_id(5); }),
          Request(3, [](ClientMessage& m) { m.mutable_tx_commit(); }),
      },
      &answers);
  // The failure is reported twice, first as an error answer to request 1 and then as the stream's
  // status. Code 14 in the answer is the number of UNAVAILABLE.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "child resources API is deprecated");
  std::vector<std::string> got;
  for (const auto& a : answers) got.push_back(Summary(a));
  EXPECT_EQ(got, (std::vector<std::string>{"0 case=11",
                                           "1 case=0 error=14:child resources API is deprecated"}));
}

TEST_P(PlatformServerTest, EveryCallAnswersTheDefaultTextWhenNotServed) {
  UnimplementedPlatformServer base;
  ASSERT_NO_FATAL_FAILURE(Serve(&base));
  // Calls a method by its path with raw bytes, so one loop can cover the unary calls without
  // naming their request and response types.
  grpc::GenericStub generic(channel_);
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    grpc::Status st;
    if (c.stream) {
      grpc::ClientContext ctx;
      Deadline(ctx);
      auto stream = stub_->Tx(&ctx);
      ServerMessage m;
      // The first read must already fail: the default Tx ends with a status and sends no message
      // before it.
      EXPECT_FALSE(stream->Read(&m));
      st = stream->Finish();
    } else {
      grpc::ClientContext ctx;
      Deadline(ctx);
      grpc::Slice empty("");
      grpc::ByteBuffer req(&empty, 1), resp;  // an empty message of any request type
      // The callback may run on a thread of the framework. Waiting on the future below keeps ctx,
      // req, resp and the promise alive until the call has completed.
      std::promise<grpc::Status> done;
      generic.UnaryCall(&ctx, "/Velmorin.QX.API.Platform/" + c.name, grpc::StubOptions(), &req,
                        &resp, [&](grpc::Status s) { done.set_value(std::move(s)); });
      st = done.get_future().get();
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method " + c.name + " not implemented");
  }
}

TEST_P(PlatformServerTest, ServedUnaryCallAnswersThroughTheStub) {
  testing::ScriptedPlatform impl;
  ASSERT_NO_FATAL_FAILURE(Serve(&impl));
  grpc::ClientContext ctx;
  Deadline(ctx);
  api::MaintenanceAPI::Ping::Response resp;
  // Here the typed stub is used, so the request and the response also pass through the generated
  // message types.
  auto st = stub_->Ping(&ctx, {}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.core_version(), "scripted");
}

// Runs each TEST_P once per network. The last argument makes the network's name the test's suffix,
// so names must be unique and hold only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Networks, PlatformServerTest,
                         ::testing::Values(Network{"TCP", [] { return kxnet::TCP("127.0.0.1:0"); }},
                                           Network{"InProcess",
                                                   [] { return kxnet::NamedInProc("qxapi"); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::qxapiproto
