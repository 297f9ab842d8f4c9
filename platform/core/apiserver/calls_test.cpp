// The controller and notification calls, and the controller key-value and
// feature requests, through real gRPC clients against a real core.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/core/apiserver/test_server.h"
#include "platform/modules/notify/module.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::apiserver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace pb = ::Velmorin::QX;
using CAPI = api::ControllerAPI;

// Drives the unary controller calls, the notification polls and the key-value and feature requests
// through gRPC stubs against a running core. Small builders make a valid registration that the
// tests then alter, and the fixture adds a generic unary call. Tests commit a resource of the
// watched type to make a notification arrive at a poll. The last two tests deal with concurrency:
// which of two polls on one subscription gives way, and whether many waiting polls cost threads.
// Both wait until the reader reports a poll before they go on, since a started call may not have
// reached the server yet.
pb::RTypes::NotificationFilter CreationFilter(const std::string& type) {
  pb::RTypes::NotificationFilter f;
  f.mutable_resource_type()->set_name(type);
  f.mutable_resource_type()->set_version("1");
  f.mutable_event_filter()->set_resource_created(true);
  return f;
}

// Builds a registration that passes all checks. The type watched by the filter differs from the
// one the schema describes, so tests can drop the schemas and still receive notifications.
CAPI::Register::Request Registration(const std::string& type) {
  CAPI::Register::Request req;
  req.set_controller_type(type);
  (*req.mutable_filters())["created"] = CreationFilter("test/watched");
  auto* s = req.add_resource_schemas();
  s->mutable_type()->set_name("test/served");
  s->mutable_type()->set_version("1");
  auto* f = s->add_fields();
  f->set_type(pb::Base::INPUT);
  f->set_name("in");
  return req;
}

// The number of threads of this process.
int ProcessThreads() {
  // Linux lists one directory entry per thread under /proc/self/task, named by its number.
  // Counting the names that do not begin with a dot leaves out "." and "..".
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class CallsTest : public ApiFixture {
 protected:
  // Calls any unary method of the stub through a pointer to member, so the tests need no wrapper
  // for each. Without an explicit stub the call goes through tcp_.
  template <class Req, class Resp, class Call>
  grpc::Status Unary(Call call, const Req& req, Resp* resp, api::Platform::Stub* stub = nullptr) {
    // A ClientContext serves a single call and cannot be used again, so each call makes its own.
    // It sets no deadline, which means that a poll through this helper waits for as long as the
    // server lets it.
    grpc::ClientContext ctx;
    return ((stub ? *stub : *tcp_).*call)(&ctx, req, resp);
  }
  grpc::Status Register(const CAPI::Register::Request& req, CAPI::Register::Response* resp) {
    return Unary(&api::Platform::Stub::ControllerRegister, req, resp);
  }
  bool Exists(const std::string& type) {
    CAPI::Exists::Request req;
    req.set_controller_type(type);
    CAPI::Exists::Response resp;
    // A failing expectation does not leave the function. The answer is then false, but the test is
    // already marked as failed.
    EXPECT_TRUE(Unary(&api::Platform::Stub::ControllerExists, req, &resp).ok());
    return resp.exists();
  }
  // Commits a new resource of type "test/watched".
  void CommitWatched() { Committed({Root(kRoot | kLocal | 1, "test/watched")}); }
};

// Follows one controller type through its whole life. Each step relies on the one before it, so
// most calls are asserted: a later check would tell nothing after an earlier failure.
TEST_F(CallsTest, RegistrationUpdateDeregistrationAndRegistrationAgain) {
  CAPI::Register::Response reg;
  ASSERT_TRUE(Register(Registration("ctl"), &reg).ok());
  EXPECT_NE(reg.controller_id(), 0u);
  EXPECT_NE(reg.subscription_id(), 0u);
  EXPECT_TRUE(Exists("ctl"));

  CAPI::Get::Request get;
  get.set_controller_type("ctl");
  CAPI::Get::Response info;
  ASSERT_TRUE(Unary(&api::Platform::Stub::ControllerGet, get, &info).ok());
  EXPECT_EQ(info.controller().type(), "ctl");
  // The identifiers given out at registration must be the ones a later read reports, as a
  // controller may know itself only by its type after a restart.
  EXPECT_EQ(info.controller().id(), reg.controller_id());
  EXPECT_EQ(info.controller().subscriptionid(), reg.subscription_id());

  CAPI::Update::Request upd;
  upd.set_controller_type("ctl");
  *upd.mutable_filters() = Registration("ctl").filters();
  *upd.mutable_resource_schemas() = Registration("ctl").resource_schemas();
  CAPI::Update::Response updated;
  grpc::Status st = Unary(&api::Platform::Stub::ControllerUpdate, upd, &updated);
  EXPECT_TRUE(st.ok()) << "the same schemas again: " << st.error_message();

  // Comes before the poll, so that the notification is already there and the poll, which has no
  // deadline, need not wait for it.
  CommitWatched();
  CAPI::GetNotifications::Request poll;
  poll.set_controller_type("ctl");
  poll.set_max_notifications(10);
  CAPI::GetNotifications::Response got;
  ASSERT_TRUE(Unary(&api::Platform::Stub::GetControllerNotifications, poll, &got).ok());
  ASSERT_EQ(got.notifications_size(), 1);
  EXPECT_EQ(got.notifications(0).filter_name(), "created");

  CAPI::Deregister::Request dereg;
  dereg.set_controller_type("ctl");
  CAPI::Deregister::Response deregistered;
  st = Unary(&api::Platform::Stub::ControllerDeregister, dereg, &deregistered);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(Exists("ctl")) << "not registered once deregistration returned";

  // The same schemas again: the deregistration left nothing that refuses them.
  CAPI::Register::Response again;
  st = Register(Registration("ctl"), &again);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Exists("ctl"));
  EXPECT_NE(again.controller_id(), reg.controller_id()) << "a new controller resource";
  CommitWatched();
  // The request is the old one: it names the type, so it now reads the new subscription. The
  // response object is reused too, and parsing clears it first, so a size of 1 counts this poll's
  // notification alone.
  ASSERT_TRUE(Unary(&api::Platform::Stub::GetControllerNotifications, poll, &got).ok());
  ASSERT_EQ(got.notifications_size(), 1) << "the new subscription sees the later commit only";
  EXPECT_EQ(got.notifications(0).filter_name(), "created");
}

TEST_F(CallsTest, CallsAnswerTheirChecksAndTheCoresErrors) {
  const std::string t255(255, 't'), t256(256, 't');
  // Leaves out the schemas, so that these cases depend on nothing but the type and its filter.
  auto registerOf = [&](const std::string& type) {
    CAPI::Register::Request req = Registration(type);
    req.clear_resource_schemas();
    CAPI::Register::Response resp;
    return Register(req, &resp);
  };
  auto existsOf = [&](const std::string& type) {
    CAPI::Exists::Request req;
    req.set_controller_type(type);
    CAPI::Exists::Response resp;
    return Unary(&api::Platform::Stub::ControllerExists, req, &resp);
  };
  auto pollOf = [&](const std::string& type, uint32_t max) {
    CAPI::GetNotifications::Request req;
    req.set_controller_type(type);
    req.set_max_notifications(max);
    CAPI::GetNotifications::Response resp;
    return Unary(&api::Platform::Stub::GetControllerNotifications, req, &resp);
  };
  // Names a resource by identifier and gives no resource type, which is the one thing wrong with
  // this registration.
  auto byID = [] {
    CAPI::Register::Request req;
    req.set_controller_type("by-id");
    pb::RTypes::NotificationFilter f;
    f.set_resource_id(5);
    f.mutable_event_filter()->set_resource_created(true);
    (*req.mutable_filters())["one"] = f;
    return req;
  };
  struct Case {
    std::string name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;  // a prefix
  };
  // The cases run in this order against one server, and one depends on another: the 255-byte type
  // registered by the first case is what makes "a registered type again" fail. The 256-byte type
  // is one byte over the limit.
  const std::vector<Case> cases = {
      {"a type of 255 bytes", [&] { return registerOf(t255); }, grpc::StatusCode::OK, ""},
      {"a type of 256 bytes", [&] { return registerOf(t256); }, grpc::StatusCode::INVALID_ARGUMENT,
       "controller type name is too long"},
      {"no type", [&] { return registerOf(""); }, grpc::StatusCode::INVALID_ARGUMENT, "specify controller type"},
      {"no type to read", [&] { return existsOf(""); }, grpc::StatusCode::INVALID_ARGUMENT,
       "incorrect controller type: specify controller type"},
      {"a registered type again", [&] { return registerOf(t255); }, grpc::StatusCode::UNKNOWN,
       "failed to register new controller of type"},
      {"a filter by identifier", [&] {
         CAPI::Register::Response resp;
         return Register(byID(), &resp);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "specify resource type name"},
      {"a poll without maximum", [&] { return pollOf("x", 0); }, grpc::StatusCode::INVALID_ARGUMENT,
       "maxNotifications should be specified"},
      {"a poll of a type not registered", [&] { return pollOf("missing", 1); }, grpc::StatusCode::UNKNOWN,
       "failed to read notifications for controller of type \"missing\""},
      {"aliases", [&] {
         CAPI::WriteAliasesAndUrls::Response resp;
         return Unary(&api::Platform::Stub::WriteControllerAliasesAndUrls, CAPI::WriteAliasesAndUrls::Request(),
                      &resp);
       },
       grpc::StatusCode::UNAVAILABLE, "controller aliases and URLs are deprecated"},
      {"a URL", [&] {
         CAPI::GetUrl::Response resp;
         return Unary(&api::Platform::Stub::GetControllerUrl, CAPI::GetUrl::Request(), &resp);
       },
       grpc::StatusCode::UNAVAILABLE, "controller aliases and URLs are deprecated"},
      {"attaching a subscription", [&] {
         CAPI::AttachSubscription::Response resp;
         return Unary(&api::Platform::Stub::ControllerAttachSubscription, CAPI::AttachSubscription::Request(), &resp);
       },
       grpc::StatusCode::UNIMPLEMENTED, "method ControllerAttachSubscription not implemented"},
      {"an unknown subscription", [&] {
         api::NotificationAPI::Get::Request req;
         // A persistent identifier that no test step created, so the reader finds no such
         // subscription. It is not local and not one of the server's, which would be answered
         // differently.
         req.set_subscription(kRoot | 999999);
         api::NotificationAPI::Get::Response resp;
         return Unary(&api::Platform::Stub::NotificationsGet, req, &resp);
       },
       grpc::StatusCode::NOT_FOUND, "failed to read notifications for subscription"},
      {"deregistering a type not registered", [&] {
         CAPI::Deregister::Request req;
         req.set_controller_type("missing");
         CAPI::Deregister::Response resp;
         return Unary(&api::Platform::Stub::ControllerDeregister, req, &resp);
       },
       grpc::StatusCode::INTERNAL, "cannot remove controller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    // An empty prefix matches any message, so the successful case needs no exception.
    EXPECT_TRUE(st.error_message().starts_with(c.message)) << st.error_message();
  }
}

// The in-server controllers register inside the core: the API cannot
// remove, change or take over their types.
TEST_F(CallsTest, TheTypesOfTheInServerControllersAreRefused) {
  for (const char* type : {"get-field", "for-loop", "context-resolver"}) {
    SCOPED_TRACE(type);
    const std::string denied = std::string("controller type \"") + type + "\" is reserved for the server";
    CAPI::Register::Response reg;
    grpc::Status st = Register(Registration(type), &reg);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    // Compares the whole message, not a prefix. The type is quoted inside it, which shows that the
    // refusal names the type the client sent.
    EXPECT_EQ(st.error_message(), denied);
    CAPI::Deregister::Request dereg;
    dereg.set_controller_type(type);
    CAPI::Deregister::Response none;
    EXPECT_EQ(Unary(&api::Platform::Stub::ControllerDeregister, dereg, &none).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    CAPI::Create::Request create;
    create.set_controller_type(type);
    CAPI::Create::Response created;
    EXPECT_EQ(Unary(&api::Platform::Stub::ControllerCreate, create, &created).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    // Shows that the refused calls left no registration behind, and that asking about a reserved
    // type is still allowed.
    EXPECT_FALSE(Exists(type));
  }
}

TEST_F(CallsTest, ControllerKeyValuesAndFeatures) {
  // Later requests store keys and features under these types. The schemas are left out because all
  // three would otherwise bring the same one.
  for (const char* type : {"a-ctl", "b-ctl", "c-ctl"}) {
    CAPI::Register::Request req = Registration(type);
    req.clear_resource_schemas();
    CAPI::Register::Response resp;
    ASSERT_TRUE(Register(req, &resp).ok());
  }
  auto kvSet = [](const std::string& type, const std::string& key, const std::string& value) {
    ClientMessage m;
    m.mutable_controller_key_value_set()->set_controller_type(type);
    m.mutable_controller_key_value_set()->set_key(key);
    m.mutable_controller_key_value_set()->set_value(value);
    return m;
  };
  auto kvGet = [](const std::string& type, const std::string& key) {
    ClientMessage m;
    m.mutable_controller_key_value_get()->set_controller_type(type);
    m.mutable_controller_key_value_get()->set_key(key);
    return m;
  };
  auto feature = [](const std::string& type, const std::string& name, const std::string& endpoint) {
    api::ResourceAPIFeature f;
    f.set_controller_type(type);
    f.set_feature_name(name);
    f.mutable_resource_type()->set_name("test/served");
    f.mutable_resource_type()->set_version("1");
    f.set_endpoint(endpoint);
    return f;
  };
  // Sets the member before the loop, so that an empty list still makes a feature request instead
  // of a message with no request in it.
  auto features = [](std::vector<api::ResourceAPIFeature> list) {
    ClientMessage m;
    m.mutable_controller_features_set();
    for (auto& f : list) *m.mutable_controller_features_set()->add_features() = f;
    return m;
  };
  // Each case looks at the answer to its last message only. In the case of the unregistered type
  // the set that follows the read still succeeds, so the read did not end the stream.
  const std::vector<LastAnswerCase> cases = {
      {"a type of 256 bytes", {kvSet(std::string(256, 't'), "k", "v")}, 3, "controller type name is too long"},
      {"no key", {kvSet("a-ctl", "", "v")}, 3, "specify key"},
      {"a type not registered is not found", {kvGet("missing", "k"), kvSet("a-ctl", "k", "v")}, 0, ""},
      {"the feature list is the server's", {kvSet("a-ctl", "resourceAPIFeatures/keys", "forged")}, 7,
       "key \"resourceAPIFeatures/keys\" is reserved for the server"},
      {"a local socket", {features({feature("a-ctl", "upload", "unix:/run/x.sock")})}, 3,
       "endpoint \"unix:/run/x.sock\" is not a host:port address"},
      {"an empty list", {features({})}, 0, ""},
      {"a clear of a type not registered", {[] {
         ClientMessage m;
         m.mutable_controller_features_clear()->set_controller_type("");
         return m;
       }()},
       5, ""},
  };
  ExpectLastAnswers(*tcp_, cases);

  auto w = Committed({kvSet("a-ctl", "ctl/state", "1"), kvGet("a-ctl", "ctl/state"),
                      features({feature("a-ctl", "upload", "127.0.0.1:9000"), feature("b-ctl", "ls", "[::1]:80"),
                                feature("c-ctl", "download", "storage.example:65535")})});
  // The answers are shifted by one against the requests given to Committed: index 1 belongs to the
  // set and index 2 to the get. The value read is the one set earlier in the same transaction.
  EXPECT_EQ(w[2].controller_key_value_get().value(), "1");
  // Naming a-ctl alone replaces a-ctl's features only, through the call.
  CAPI::SetFeatures::Request set;
  *set.add_features() = feature("a-ctl", "streaming", "localhost:9001");
  CAPI::SetFeatures::Response none;
  grpc::Status st = Unary(&api::Platform::Stub::ControllerSetFeatures, set, &none);
  EXPECT_TRUE(st.ok()) << st.error_message();
  *set.add_features() = feature("b-ctl", "ls", "unix:/run/x.sock");
  // The request now holds two features, the valid one of a-ctl and a refused endpoint for b-ctl.
  // The whole call must fail and change nothing: "ls" is checked further down and still has its
  // first endpoint.
  st = Unary(&api::Platform::Stub::ControllerSetFeatures, set, &none);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  CAPI::ClearFeatures::Request clear;
  clear.set_controller_type("c-ctl");
  CAPI::ClearFeatures::Response cleared;
  st = Unary(&api::Platform::Stub::ControllerClearFeatures, clear, &cleared);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // Endpoints are looked up for a resource, so one of the type that the features name is needed.
  // As its own first request, its answer is at index 1.
  auto served = Committed({Root(kRoot | kLocal | 1, "test/served")});
  const model::ResourceID rid(served[1].resource_create_root().resource_id());
  auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "probe"});
  ASSERT_TRUE(tx.has_value());
  struct Want {
    std::string feature;
    std::string endpoint;  // empty: none
  };
  // Traces the calls above: "streaming" took the place of a-ctl's "upload", "ls" of b-ctl was
  // untouched by both, and "download" went when c-ctl was cleared.
  for (const Want& want : std::vector<Want>{{"streaming", "localhost:9001"},
                                            {"upload", ""},
                                            {"ls", "[::1]:80"},
                                            {"download", ""}}) {
    SCOPED_TRACE(want.feature);
    auto e = (*tx)->GetResourceAPIEndpoint(rid, want.feature);
    if (want.endpoint.empty()) {
      // Accepts both ways of having no endpoint, an error and an empty text. The message
      // dereferences e only when the expectation fails, and in that case e holds a value.
      EXPECT_FALSE(e.has_value() && !e->empty()) << *e;
    } else {
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      EXPECT_EQ(*e, want.endpoint);
    }
  }
  (*tx)->Discard();
}

// A new long poll ends the one waiting on the same subscription, unless
// that one is the server's: then the new one ends at once and the server's
// poll, here one of the in-process server's, still gets the notification.
TEST_F(CallsTest, LongPollsEvictEachOtherButNeverAServersPoll) {
  StartServer({.server_owned_polls = true});
  auto inproc = InProcess(1);
  CAPI::Register::Request reg = Registration("ctl");
  reg.clear_resource_schemas();
  CAPI::Register::Response registered;
  ASSERT_TRUE(Register(reg, &registered).ok());
  auto poll = [&](api::Platform::Stub& stub) {
    grpc::ClientContext ctx;
    // Bounds the wait if the eviction under test does not happen. The call would then end with
    // DEADLINE_EXCEEDED, which the checks for UNKNOWN tell apart.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    api::NotificationAPI::Get::Request req;
    req.set_subscription(registered.subscription_id());
    api::NotificationAPI::Get::Response resp;
    grpc::Status st = stub.NotificationsGet(&ctx, req, &resp);
    return std::pair{st, resp.notifications_size()};
  };
  // Starting a thread does not mean that its poll has arrived. Without this wait the order of two
  // polls, and so which of them is evicted, would be left to chance.
  auto waitForPoll = [&] {
    ASSERT_TRUE(core_->Notifications().Reader().WaitForPollForTest(model::SubscriptionID(registered.subscription_id()), 10s));
  };

  auto first = std::async(std::launch::async, [&] { return poll(*tcp_); });
  waitForPoll();
  auto second = std::async(std::launch::async, [&] { return poll(*tcp_); });
  // Blocks until the first poll has ended. As only the arrival of the second evicts it, the second
  // is known to have reached the reader from here on.
  auto [st, n] = first.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("evicted"), std::string::npos) << st.error_message();

  // Goes through the in-process stub, whose polls count as the server's, while those through tcp_
  // count as a client's.
  auto server = std::async(std::launch::async, [&] { return poll(*inproc); });
  auto [st2, n2] = second.get();
  EXPECT_EQ(st2.error_code(), grpc::StatusCode::UNKNOWN) << "the server's poll evicts a client's";
  // The client's poll is gone by now, so the one found waiting is the server's. It has to be in
  // place before the next client poll tries to take over.
  waitForPoll();
  // Called on the test's own thread, since it is expected to end without any commit. If it waited
  // instead, its deadline would end it with another code.
  auto [st3, n3] = poll(*tcp_);
  EXPECT_EQ(st3.error_code(), grpc::StatusCode::UNKNOWN) << "a client's poll ends at once";
  EXPECT_NE(st3.error_message().find("evicted"), std::string::npos) << st3.error_message();
  // The proof that the server's poll outlived the client's attempt: it is still there to receive
  // this one notification.
  CommitWatched();
  auto [st4, n4] = server.get();
  EXPECT_TRUE(st4.ok()) << st4.error_message();
  EXPECT_EQ(n4, 1);
}

// Waiting long polls hold no thread: a thousand of them on a thousand
// subscriptions of an idle server leave the process's thread count alone.
TEST_F(CallsTest, AThousandWaitingLongPollsHoldNoThreadEach) {
  constexpr int kPolls = 1000;
  // One more than the polls: the first call below has one of its own, so
  // that no late end of it can evict a poll that is counted.
  std::vector<uint64_t> subs;
  // 1000 / 100 + 1 makes eleven rounds: ten of 100 subscriptions and a last one of a single
  // subscription, 1001 in all.
  for (int batch = 0; batch < kPolls / 100 + 1; ++batch) {
    std::vector<ClientMessage> reqs;
    for (int i = 0; i < (batch < kPolls / 100 ? 100 : 1); ++i) {
      ClientMessage m;
      // Local identifiers start from 1 again in each round. They do not clash because every call
      // of Committed is a transaction of its own, and the persistent identifiers are taken from
      // the answers.
      m.mutable_subscription_create()->set_id(kLocal | uint64_t(i + 1));
      reqs.push_back(m);
    }
    for (const auto& a : Committed(reqs)) {
      if (a.has_subscription_create()) subs.push_back(a.subscription_create().subscription_id());
    }
  }
  ASSERT_EQ(subs.size(), size_t(kPolls + 1));
  const uint64_t warmup = subs.back();
  subs.pop_back();

  // gRPC keeps pointers to the context, request and response until the call ends. Each Call
  // therefore lives on the heap, where growth of the vector that owns it does not move it.
  struct Call {
    grpc::ClientContext ctx;
    api::NotificationAPI::Get::Request req;
    api::NotificationAPI::Get::Response resp;
    grpc::Status status;  // guarded by mu
  };
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;                              // guarded by mu
  std::vector<std::unique_ptr<Call>> calls;  // every call started
  std::vector<const Call*> ended;            // guarded by mu
  // Every way out of the test, a failed assertion included, ends the calls
  // and waits for each callback: a call and what its callback touches must
  // outlive it. A cancelled call always completes, so the wait is bounded
  // by the framework, not by a guess of ours.
  struct EndAll {
    std::vector<std::unique_ptr<Call>>& calls;
    std::mutex& mu;
    std::condition_variable& cv;
    int& done;
    // Runs before the objects it refers to are destroyed, because endAll is declared after them
    // and locals go in reverse order. Calls that have already ended are cancelled too, which has
    // no effect on them.
    ~EndAll() {
      for (auto& c : calls) c->ctx.TryCancel();
      std::unique_lock l(mu);
      // Every started call adds one to done, whether it was answered, cancelled or timed out, so
      // the two numbers meet once the last callback has run. Only the test's thread changes calls.
      cv.wait(l, [&] { return done == int(calls.size()); });
    }
  } endAll{calls, mu, cv, done};
  auto start = [&](uint64_t sub, std::chrono::system_clock::duration timeout) {
    auto c = std::make_unique<Call>();
    c->req.set_subscription(sub);
    c->ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    // Taken before the move, after which c is empty. The callback keeps this pointer, and endAll
    // sees to it that the object is still there.
    Call* raw = c.get();
    calls.push_back(std::move(c));
    tcp_->async()->NotificationsGet(&raw->ctx, &raw->req, &raw->resp, [&, raw](grpc::Status st) {
      std::lock_guard l(mu);
      raw->status = std::move(st);
      ended.push_back(raw);
      ++done;
      // Notified while the lock is held: the waiting thread cannot leave its wait, and so cannot
      // destroy cv, before this callback has let go of the mutex.
      cv.notify_all();
    });
  };
  // The client's own threads start with its first call of this kind.
  start(warmup, 10ms);
  {
    std::unique_lock l(mu);
    // The warm-up call ends by its own deadline of 10 ms, as nothing is committed for its
    // subscription.
    cv.wait(l, [&] { return done == 1; });
    // From here on any entry in ended is a counted poll that stopped waiting. The counter is not
    // reset, so done stays at 1 for as long as every counted poll waits.
    ended.clear();
  }
  // Taken after the warm-up, so that the threads the client starts for its first call are not
  // blamed on the waiting polls.
  const int before = ProcessThreads();

  for (uint64_t sub : subs) start(sub, 600s);
  // The polls reach the server one after another, slowly on a loaded
  // machine: the test waits while more of them keep arriving. A poll that
  // ends instead of waiting is the fault this looks for, and shows at once.
  auto& reader = core_->Notifications().Reader();
  int waiting = 0;
  while (waiting < kPolls) {
    const int was = waiting;
    // Each round succeeds as soon as the count grows by at least one, and the next round gets a
    // fresh 120 seconds. A slow machine may thus take long overall, while a standstill still
    // fails.
    ASSERT_TRUE(kxtesting::WaitUntil(
        "a further poll to reach the server",
        [&] {
          bool endedEarly = false;
          {
            std::lock_guard l(mu);
            endedEarly = !ended.empty();
          }
          // With a wait of 0 ms the reader answers at once whether a poll is waiting, and each
          // true adds one to the count.
          int now = 0;
          for (uint64_t sub : subs)
            now += reader.WaitForPollForTest(model::SubscriptionID(sub), 0ms);
          // Keeps the highest count seen, so the progress measured by the loop never goes
          // backwards.
          waiting = std::max(waiting, now);
          // An early end also stops the wait, so that the assertion below can report the call's
          // status at once instead of after the timeout.
          return endedEarly || waiting > was;
        },
        120s))
        << waiting << " of " << kPolls << " wait";
    // The callbacks write ended and the statuses on other threads, so the lock is needed both for
    // the check and for the message that reads the first entry.
    std::lock_guard l(mu);
    ASSERT_TRUE(ended.empty()) << "a poll ended instead of waiting: "
                               << ended.front()->status.error_code() << " "
                               << ended.front()->status.error_message();
  }
  const int during = ProcessThreads();
  // A thread for each poll would add about 1000. The limit of 50 leaves room for the few that the
  // framework may start by itself, and is still far below that.
  EXPECT_LT(during - before, 50) << "threads before: " << before << ", while waiting: " << during;
  {
    std::lock_guard l(mu);
    // Only the warm-up call has completed. Checked after the thread count, it shows that all
    // thousand polls were still waiting when the threads were counted.
    EXPECT_EQ(done, 1) << "every poll waits";
  }
}

}  // namespace
}  // namespace orvane::core::apiserver
