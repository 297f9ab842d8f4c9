#include "util/kxgrpc/hosted.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "util/kxgrpc/server.h"
#include "testproto/echo.grpc.pb.h"
#include "util/kxgrpc/testproto/echo_service.h"
#include "util/kxnet/kxnet.h"

namespace orvane::kxgrpc {
namespace {

using ::orvane::test::EchoReply;
using ::orvane::test::EchoRequest;

// A typed echo on the framework's callback API, as generated services are
// written: it reports the identity it found through HostedCall().
class TypedEcho final : public ::orvane::test::Echo::CallbackService {
 public:
  ~TypedEcho() override {
    if (late_writer.joinable()) late_writer.join();
  }
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, const EchoRequest* req,
                                  EchoReply* resp) override {
    // A broken invariant found on the way, as a commit's panic record
    // raises it.
    if (req->text() == "raise") kxerr::Raise(kxerr::New("broken invariant"));
    resp->set_text(req->text());
    if (const ServerCall* call = HostedCall()) {
      if (const auto* user = call->ctx.ValueAs<std::string>(&testproto::kUserKey))
        resp->set_user(*user);
    }
    for (const auto& [k, v] : ctx->client_metadata()) {
      resp->add_metadata(std::string(k.data(), k.size()) + "=" + std::string(v.data(), v.size()));
    }
    if (ctx->deadline() < std::chrono::system_clock::now() + std::chrono::hours(1))
      resp->add_metadata("deadline");
    auto* r = ctx->DefaultReactor();
    r->Finish(req->text() == "fail" ? grpc::Status(grpc::StatusCode::NOT_FOUND, "no such echo") : grpc::Status::OK);
    return r;
  }

  class BidiEcho final : public grpc::ServerBidiReactor<EchoRequest, EchoReply> {
   public:
    explicit BidiEcho(TypedEcho& svc) : svc_(svc) {
      ++svc_.running;
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      out_.set_text(in_.text());
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (ok) StartRead(&in_);
    }
    void OnCancel() override {
      ++svc_.cancelled;
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "echo cancelled"));
    }
    void OnDone() override {
      --svc_.running;
      delete this;
    }

   private:
    TypedEcho& svc_;
    EchoRequest in_;
    EchoReply out_;
  };

  // Writes from a thread of its own once it has heard of the cancel, as a
  // copying loop does, and only then ends the call.
  class LateWriter final : public grpc::ServerBidiReactor<EchoRequest, EchoReply> {
   public:
    explicit LateWriter(TypedEcho& svc) : svc_(svc) { StartRead(&in_); }
    void OnReadDone(bool) override {}
    void OnCancel() override {
      svc_.late_writer = std::thread([this] {
        // The refusal of a write may come before StartWrite returns.
        StartWrite(&out_);
        std::unique_lock l(mu_);
        const bool told = cv_.wait_for(l, std::chrono::seconds(20), [&] { return write_done_; });
        svc_.late_write = told ? (write_ok_ ? "written" : "failed") : "never told";
        l.unlock();
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "echo cancelled"));
      });
    }
    void OnWriteDone(bool ok) override {
      std::lock_guard l(mu_);
      write_done_ = true;
      write_ok_ = ok;
      cv_.notify_all();
    }
    void OnDone() override {
      // The call cannot end before the reactor finished it itself.
      svc_.late_done = true;
      delete this;
    }

   private:
    TypedEcho& svc_;
    EchoRequest in_;
    EchoReply out_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool write_done_ = false;  // guarded by mu_
    bool write_ok_ = false;    // guarded by mu_
  };

  grpc::ServerBidiReactor<EchoRequest, EchoReply>* Bidi(grpc::CallbackServerContext* ctx) override {
    if (ctx->client_metadata().count("late-writer")) return new LateWriter(*this);
    return new BidiEcho(*this);
  }

  std::atomic<int> running{0};
  std::atomic<int> cancelled{0};
  std::string late_write;  // set before late_done
  std::atomic<bool> late_done{false};
  std::thread late_writer;  // joined by the test
};

// Lets every call in but one that asks to be refused, and stores an
// identity in the contexts it lets in.
class Gate final : public CallInterceptor {
 public:
  grpc::Status Begin(ServerCall& call) override {
    ++begun;
    if (const Metadata* md = IncomingMetadata(call.ctx); md && md->count("refuse")) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "refused");
    }
    call.ctx = kxctx::WithValue(call.ctx, &testproto::kUserKey, std::string("alice"));
    return grpc::Status::OK;
  }
  std::atomic<int> begun{0};
};

class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), {Options{{WithInterceptor(gate_)}}});
    HostUnary<EchoRequest, EchoReply>(srv_->S(), std::string(testproto::kUnaryMethod),
                                      [this](grpc::CallbackServerContext* c, const EchoRequest* q,
                                             EchoReply* p) { return echo_.Unary(c, q, p); });
    HostBidi<EchoRequest, EchoReply>(
        srv_->S(), std::string(testproto::kBidiMethod),
        [this](grpc::CallbackServerContext* c) { return echo_.Bidi(c); });
    ASSERT_FALSE(srv_->Start());
    auto ch = srv_->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
    ASSERT_TRUE(ch.has_value());
    stub_ = ::orvane::test::Echo::NewStub(*ch);
  }
  void TearDown() override {
    srv_->Stop({});
    EXPECT_FALSE(srv_->Wait(kxctx::Context::Background()));
  }

  TypedEcho echo_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Server> srv_;
  std::unique_ptr<::orvane::test::Echo::Stub> stub_;
};

TEST_F(HostedTest, UnaryCallsPassThePipelineAndSeeItsContext) {
  struct Case {
    std::string name;
    std::string text;
    bool refuse;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"answered", "hello", false, grpc::StatusCode::OK},
      {"the method's own status", "fail", false, grpc::StatusCode::NOT_FOUND},
      {"refused before the method", "hello", true, grpc::StatusCode::UNAUTHENTICATED},
      // Answered rather than left to the client's deadline.
      {"a fault raised by the method", "raise", false, grpc::StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = gate_->begun;
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-probe", "1");
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (c.refuse) ctx.AddMetadata("refuse", "1");
    EchoRequest req;
    req.set_text(c.text);
    EchoReply resp;
    grpc::Status st = stub_->Unary(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code == grpc::StatusCode::INTERNAL) {
      EXPECT_EQ(st.error_message(), "broken invariant");
    }
    EXPECT_EQ(gate_->begun, before + 1);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(resp.text(), "hello");
      EXPECT_EQ(resp.user(), "alice") << "the identity the interceptor stored";
      EXPECT_NE(std::find(resp.metadata().begin(), resp.metadata().end(), "x-probe=1"), resp.metadata().end());
      EXPECT_NE(std::find(resp.metadata().begin(), resp.metadata().end(), "deadline"), resp.metadata().end())
          << "the method sees the call's deadline";
    }
  }
}

TEST_F(HostedTest, StreamsAnswerInOrderAndHearOfCancellation) {
  {
    grpc::ClientContext ctx;
    auto s = stub_->Bidi(&ctx);
    for (const char* t : {"a", "b", "c"}) {
      EchoRequest req;
      req.set_text(t);
      ASSERT_TRUE(s->Write(req));
      EchoReply resp;
      ASSERT_TRUE(s->Read(&resp));
      EXPECT_EQ(resp.text(), t);
    }
    s->WritesDone();
    EXPECT_TRUE(s->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    auto s = stub_->Bidi(&ctx);
    EchoRequest req;
    req.set_text("x");
    ASSERT_TRUE(s->Write(req));
    EchoReply resp;
    ASSERT_TRUE(s->Read(&resp));
    ctx.TryCancel();
    EXPECT_EQ(s->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The reactor was told, and ends: OnDone comes after the cancellation.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((echo_.running != 0 || echo_.cancelled != 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(echo_.running, 0);
  EXPECT_EQ(echo_.cancelled, 1);
}

// A write after the cancel is told failed at once, rather than never: a
// writer that blocks until its write is done would hang on it for good.
TEST_F(HostedTest, AWriteAfterTheCancelFailsAtOnceAndTheReactorEndsTheCall) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("late-writer", "1");
  auto s = stub_->Bidi(&ctx);
  EchoRequest req;
  ASSERT_TRUE(s->Write(req));
  ctx.TryCancel();
  EXPECT_EQ(s->Finish().error_code(), grpc::StatusCode::CANCELLED);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!echo_.late_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(echo_.late_done);
  echo_.late_writer.join();
  EXPECT_EQ(echo_.late_write, "failed");
}

// The threads of the framework's callback queue, by the name they give
// themselves.
int CallbackQueueThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("nexting")) ++n;
  }
  return n;
}

// A server with typed methods serves them from its own completion queues:
// the framework's callback queue, which would take a share of the
// connections and wake the queues' threads from its own, never starts. In a
// process of its own, as other tests keep that queue alive in this one.
TEST_F(HostedTest, ServingStartsNoCallbackQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        grpc::ClientContext uctx;
        EchoRequest req;
        req.set_text("hello");
        EchoReply resp;
        const bool unary = stub_->Unary(&uctx, req, &resp).ok();
        grpc::ClientContext sctx;
        auto s = stub_->Bidi(&sctx);
        const bool bidi = s->Write(req) && s->Read(&resp) && s->WritesDone() && s->Finish().ok();
        // Straight out: the fixture's server still runs, and the exit
        // handlers of a process with a live server can wait on its threads.
        std::_Exit(unary && bidi ? CallbackQueueThreads() : 100);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::kxgrpc
