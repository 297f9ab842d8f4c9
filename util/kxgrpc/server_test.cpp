/*
 * Runs real servers over TCP and in-process networks and checks what clients, pipeline steps and
 * the log see of them. A typical test registers its handlers, starts the server, calls it through
 * a stub built on the server's own Dialer, then stops it. Handlers and steps run beside the test
 * thread, so they hand over their findings through mutexes, atomics or promises, and the tests
 * wait for a signal or for the server's end where timing matters. Errors convert to true on
 * failure, so ASSERT_FALSE around Start means that it succeeded.
 */
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <atomic>
#include <future>

#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "util/kxgrpc/status.h"
#include "util/kxgrpc/testproto/test_support.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxgrpc/typed.h"
#include "util/kxtls/kxtls.h"

namespace orvane::kxgrpc {
namespace {

using testproto::CallUnary;
using testproto::Client;
using testproto::Logs;

// Records what the pipeline reports, to prove every call passes it.
class Recorder : public CallInterceptor {
 public:
  explicit Recorder(std::string refuse = "") : refuse(std::move(refuse)) {}
  grpc::Status Begin(ServerCall& call) override {
    std::lock_guard lk(mu);
    begun.push_back(call.full_method);
    // The comparison is exact, so refuse must hold the full method name as the call carries it.
    // The call is recorded before this check, so a refused one still shows up in begun.
    if (call.full_method == refuse)
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused");
    return grpc::Status::OK;
  }
  void Received(ServerCall&) override { ++received; }
  void Sent(ServerCall&) override { ++sent; }
  // An entry is the method, a space and the numeric status code, so a successful call ends in "
  // 0". Tests wait for this entry rather than take the client's status as proof that the server
  // side has finished.
  void End(ServerCall& call, const grpc::Status& st) override {
    std::lock_guard lk(mu);
    ended.push_back(call.full_method + " " + std::to_string(st.error_code()));
    cv.notify_all();
  }
  // Counts every call ended since the Recorder was made, not just new ones; calls that ended
  // before the wait count at once. Returns false if n is not reached in 10 seconds, so a lost End
  // fails the test instead of hanging it.
  bool WaitEnded(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended.size() >= n; });
  }
  // Guards begun and ended. The message counters are atomics because Received and Sent count
  // without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> begun, ended;
  std::atomic<int> received{0}, sent{0};
  std::string refuse;
};

// The parameter is "tcp" or "inproc". It selects the network and is also the text expected in the
// log, as the logger's suffix and as listenMode, so renaming a value breaks those checks.
class ServerNetworkTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Port 0 lets the system pick a free port, so a test never depends on a fixed one; clients learn
  // the real address through the server's Dialer.
  std::shared_ptr<kxnet::Network> MakeNetwork() {
    return GetParam() == "tcp" ? kxnet::TCP("127.0.0.1:0") : kxnet::NamedInProc("echo.ctl");
  }
};

TEST_P(ServerNetworkTest, UnaryAndBidiCallsPassThePipeline) {
  Logs logs;
  auto rec = std::make_shared<Recorder>();
  auto srv = NewServer(logs.logger, MakeNetwork(), {Options{{WithInterceptor(rec)}}});
  testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());
  ASSERT_NE(srv->Listener(), nullptr);
  auto stub = Client(srv->Dialer());

  orvane::test::EchoReply reply;
  auto st = CallUnary(*stub, "hello", &reply, {{"x-kxspan", "{\"path\":\"a\"}"}});
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply.text(), "hello");
  EXPECT_THAT(reply.metadata(), ::testing::Contains("x-kxspan={\"path\":\"a\"}"));

  {
    // The block ends the stream and its context before the server is stopped.
    grpc::ClientContext ctx;
    auto stream = stub->Bidi(&ctx);
    for (const char* text : {"one", "two", "three"}) {
      orvane::test::EchoRequest req;
      req.set_text(text);
      // Each echo is read before the next message is sent, so a reply that is lost or out of order
      // shows up at the message it belongs to.
      ASSERT_TRUE(stream->Write(req));
      ASSERT_TRUE(stream->Read(&reply));
      EXPECT_EQ(reply.text(), text);
    }
    // Half-closes the stream: the handler sees the end of the reads and finishes, which the client
    // sees as a failed Read followed by an OK status.
    stream->WritesDone();
    EXPECT_FALSE(stream->Read(&reply));
    EXPECT_TRUE(stream->Finish().ok());
  }
  // Both calls must have ended before the record is compared; it also makes it sound to read begun
  // without the lock, since no further call is made.
  ASSERT_TRUE(rec->WaitEnded(2));
  EXPECT_EQ(rec->begun, (std::vector<std::string>{std::string(testproto::kUnaryMethod),
                                                  std::string(testproto::kBidiMethod)}));
  // One message of the unary call plus three of the stream make four in each direction.
  EXPECT_EQ(rec->received.load(), 4);
  EXPECT_EQ(rec->sent.load(), 4);

  // The Options set only an interceptor, so StopTimeout stays 0 and the log line is the one
  // without a grace period.
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  EXPECT_TRUE(logs.Has("stopping GRPC server (no grace period)"));
  EXPECT_TRUE(logs.Has("GRPC server stopped"));
  auto started = logs.capture->WithMessage("GRPC server started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].logger, "GRPC." + GetParam());
  EXPECT_EQ(started[0].Text("listenMode"), GetParam());
}

// A stream whose handler says its reactions never wait: each message's
// reactions run on the one queue thread that serves the stream, not spread
// over the pool's threads by a hand-off there and back.
TEST_P(ServerNetworkTest, InlineReactionsOfAStreamRunOnItsQueuesThread) {
  // Holds one thread id per reaction, in order. The lock keeps the list intact even if the
  // reactions did spread over several threads, which is the very failure the test looks for.
  struct Seen {
    std::mutex mu;
    std::vector<std::thread::id> threads;
    void Add() {
      std::lock_guard lk(mu);
      threads.push_back(std::this_thread::get_id());
    }
  };
  class Inline final : public StreamHandler {
   public:
    explicit Inline(Seen& seen) : seen_(seen) {}
    bool ReactsInline() const override { return true; }
    void OnMessage(ServerStream& s, grpc::ByteBuffer msg) override {
      seen_.Add();
      // Each echo leads to one OnWriteDone, so every message leaves two entries in the list.
      s.Write(std::move(msg));
    }
    void OnWriteDone(ServerStream&, bool) override { seen_.Add(); }
    void OnReadsDone(ServerStream& s) override {
      seen_.Add();
      s.Finish(grpc::Status::OK);
    }

   private:
    Seen& seen_;
  };
  // Declared before the server, and so destroyed after it: the handlers keep a reference to it.
  Seen seen;
  auto srv = NewServer(kxlog::Nop(), MakeNetwork());
  srv->S().HandleStream(std::string(testproto::kBidiMethod),
                        [&](ServerCall&) { return std::make_unique<Inline>(seen); });
  ASSERT_FALSE(srv->Start());
  auto stub = Client(srv->Dialer());
  constexpr int kMessages = 20;
  {
    grpc::ClientContext ctx;
    auto stream = stub->Bidi(&ctx);
    orvane::test::EchoReply reply;
    for (int i = 0; i < kMessages; ++i) {
      orvane::test::EchoRequest req;
      req.set_text(std::to_string(i));
      ASSERT_TRUE(stream->Write(req));
      ASSERT_TRUE(stream->Read(&reply));
      EXPECT_EQ(reply.text(), std::to_string(i));
    }
    stream->WritesDone();
    EXPECT_FALSE(stream->Read(&reply));
    EXPECT_TRUE(stream->Finish().ok());
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  std::lock_guard lk(seen.mu);
  // 20 messages give 20 OnMessage and 20 OnWriteDone entries, and the half-close adds one
  // OnReadsDone: 41 in all. Checking the count first keeps a skipped reaction from passing
  // unnoticed.
  ASSERT_EQ(seen.threads.size(), size_t{2 * kMessages + 1});
  EXPECT_THAT(seen.threads, ::testing::Each(seen.threads.front()));
}

// A write after the call was finished is reported as failed, but never from
// inside the write: the writer may hold the lock its write reaction takes.
TEST_P(ServerNetworkTest, AWriteOfAFinishedCallIsReportedOutsideTheWrite) {
  struct Seen {
    // The thread inside Write, none outside it.
    std::atomic<std::thread::id> writer{};
    // Can be set only once: a second failure report for the same write would throw.
    std::promise<bool> reported;  // true: the report came inside the write
  };
  class Late final : public StreamHandler {
   public:
    Late(Seen& seen, bool inline_reactions) : seen_(seen), inline_(inline_reactions) {}
    bool ReactsInline() const override { return inline_; }
    // Finishing first makes the write late on purpose. The thread id is published just around
    // Write, so a report made from inside it finds its own id there, while one made later on this
    // thread finds the empty id and one from another thread finds a different id.
    void OnMessage(ServerStream& s, grpc::ByteBuffer msg) override {
      s.Finish(grpc::Status::OK);
      seen_.writer = std::this_thread::get_id();
      s.Write(std::move(msg));
      seen_.writer = std::thread::id();
    }
    void OnWriteDone(ServerStream&, bool ok) override {
      if (!ok) seen_.reported.set_value(seen_.writer.load() == std::this_thread::get_id());
    }
    void OnReadsDone(ServerStream&) override {}

   private:
    Seen& seen_;
    bool inline_;
  };
  // Inline reactions are the harder case: the report is due on the very thread that is writing, so
  // it has to be put off until Write has returned.
  for (bool inline_reactions : {false, true}) {
    SCOPED_TRACE(inline_reactions ? "inline reactions" : "reactions on the pool");
    // Made anew for each round, because its promise can be used only once.
    Seen seen;
    auto srv = NewServer(kxlog::Nop(), MakeNetwork());
    srv->S().HandleStream(std::string(testproto::kBidiMethod), [&](ServerCall&) {
      return std::make_unique<Late>(seen, inline_reactions);
    });
    ASSERT_FALSE(srv->Start());
    auto stub = Client(srv->Dialer());
    {
      grpc::ClientContext ctx;
      auto stream = stub->Bidi(&ctx);
      orvane::test::EchoRequest req;
      req.set_text("late");
      ASSERT_TRUE(stream->Write(req));
      orvane::test::EchoReply reply;
      // The late message never reaches the client, which sees only the OK status the handler
      // finished with.
      EXPECT_FALSE(stream->Read(&reply));
      EXPECT_TRUE(stream->Finish().ok());
    }
    // Blocks until the failed write is reported, so this checks both that the report comes and
    // that it came from outside Write.
    EXPECT_FALSE(seen.reported.get_future().get());
    srv->Stop({});
    EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  }
}

// The request of a method whose client sends one is read while the call's
// start runs; it reaches the handler once and after its start, whether the
// handler asks for it in its start or later from another thread, and a call
// its start finishes ends with that status, its request unread by anyone.
TEST_P(ServerNetworkTest, AOneRequestMethodsRequestComesOnceAfterTheStart) {
  // When the handler asks for the request: within OnStart, from a thread that may outlive OnStart,
  // or not at all because it finishes the call there.
  enum class Ask { kInStart, kLater, kNever };
  class OneRequest final : public StreamHandler {
   public:
    explicit OneRequest(Ask ask) : ask_(ask) {}
    ~OneRequest() override {
      // The thread uses the call's stream, so it must be done before the handler goes; destroying
      // a joinable std::thread would also end the process.
      if (later_.joinable()) later_.join();
    }
    bool PacedReads() const override { return true; }
    void OnStart(ServerStream& s) override {
      // Set before the read is asked for, so a false in the reply can only mean that the message
      // overtook the start.
      started_ = true;
      switch (ask_) {
        case Ask::kInStart:
          s.Read();
          break;
        case Ask::kLater:
          later_ = std::thread([&s] { s.Read(); });
          break;
        case Ask::kNever:
          // Finishes without a Read, so OnMessage must not run even though the client has sent its
          // request.
          s.Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not now"));
          break;
      }
    }
    void OnMessage(ServerStream& s, grpc::ByteBuffer msg) override {
      orvane::test::EchoRequest req;
      orvane::test::EchoReply reply;
      ++messages_;
      if (kxerr::Error err = Decode(msg, &req)) {
        s.Finish(ToStatus(err));
        return;
      }
      // The reply carries the handler's own view back to the client: "started true, message 1: hi"
      // proves both the order and that the request came once.
      reply.set_text(fmt::format("started {}, message {}: {}", started_, messages_, req.text()));
      s.Write(Encode(reply));
      s.Finish(grpc::Status::OK);
    }
    void OnReadsDone(ServerStream& s) override {
      s.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request message missing"));
    }

   private:
    const Ask ask_;
    std::thread later_;
    bool started_ = false;
    int messages_ = 0;
  };
  const struct {
    std::string name;
    Ask ask;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"asks in its start", Ask::kInStart, grpc::StatusCode::OK, "started true, message 1: hi"},
      {"asks later", Ask::kLater, grpc::StatusCode::OK, "started true, message 1: hi"},
      {"finishes in its start", Ask::kNever, grpc::StatusCode::FAILED_PRECONDITION, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    auto srv = NewServer(kxlog::Nop(), MakeNetwork(), {Options{{WithInterceptor(rec)}}});
    srv->S().HandleStream(
        std::string(testproto::kUnaryMethod),
        [&](ServerCall&) { return std::make_unique<OneRequest>(c.ask); }, false, false);
    ASSERT_FALSE(srv->Start());
    auto stub = Client(srv->Dialer());
    // The factory makes a new handler for every call, so the count restarts and each of the three
    // calls must answer "message 1".
    for (int call = 0; call < 3; ++call) {
      orvane::test::EchoReply reply;
      const grpc::Status st = CallUnary(*stub, "hi", &reply);
      EXPECT_EQ(st.error_code(), c.code) << st.error_message();
      EXPECT_EQ(reply.text(), c.text);
    }
    ASSERT_TRUE(rec->WaitEnded(3));
    // One request per call makes three received messages; a call finished in its start reports
    // none to the pipeline.
    EXPECT_EQ(rec->received, c.ask == Ask::kNever ? 0 : 3);
    srv->Stop({});
    EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  }
}

// Runs every TEST_P above twice, once per network.
INSTANTIATE_TEST_SUITE_P(Networks, ServerNetworkTest, ::testing::Values("tcp", "inproc"));

// The step appends its own span to the path in the x-kxspan header: "client/op" becomes
// "client/op/grpc.Unary". A call without the header starts a path of its own, "grpc.Unary".
TEST(ServerTest, TracingStepContinuesTheCallersSpanPath) {
  auto srv = NewServer(kxlog::Nop(), kxnet::NamedInProc("traced"),
                       {Options{{WithInterceptor(TracingInterceptor())}}});
  testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());
  auto stub = Client(srv->Dialer());
  orvane::test::EchoReply reply;
  ASSERT_TRUE(CallUnary(*stub, "x", &reply, {{"x-kxspan", "{\"path\":\"client/op\"}"}}).ok());
  EXPECT_EQ(reply.span_path(), "client/op/grpc.Unary");
  ASSERT_TRUE(CallUnary(*stub, "x", &reply).ok());
  EXPECT_EQ(reply.span_path(), "grpc.Unary");
  srv->Stop({});
}

// Steps run in the order of the options: the first one refuses, so the second must see nothing.
// The refusing step gets no End for that call either, so a step must release in Begin whatever it
// took before it refuses.
TEST(ServerTest, RefusingStepEndsTheCallAndLaterStepsNeverSeeIt) {
  Logs logs;
  auto refuse = std::make_shared<Recorder>(std::string(testproto::kUnaryMethod));
  auto inner = std::make_shared<Recorder>();
  auto srv = NewServer(logs.logger, kxnet::NamedInProc("t"),
                       {Options{{WithInterceptor(refuse), WithInterceptor(inner)}}});
  testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());
  auto stub = Client(srv->Dialer());
  orvane::test::EchoReply reply;
  auto st = CallUnary(*stub, "x", &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "refused");
  // No wait is needed here: the client has its refusal only after Begin returned it.
  EXPECT_EQ(refuse->begun, std::vector<std::string>{std::string(testproto::kUnaryMethod)});
  EXPECT_TRUE(refuse->ended.empty());
  EXPECT_TRUE(inner->begun.empty());
  // Methods without a handler and no router: Unimplemented.
  grpc::GenericStub generic(*srv->Dialer()->Channel(nullptr, {}));
  grpc::ClientContext ctx;
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  // The call is asynchronous and uses ctx, req and resp until its callback runs; waiting on the
  // promise keeps them alive that long.
  generic.UnaryCall(&ctx, "/other.Svc/Do", grpc::StubOptions(), &req, &resp,
                    [&](grpc::Status s) { done.set_value(s); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  srv->Stop({});
}

// A bidi stream left open by its client.
struct OpenStream {
  // The round trip proves that the server's handler already holds the call. Without it, a Stop
  // right after could come before the call arrived, and the test would have nothing open to drain
  // or cancel.
  explicit OpenStream(orvane::test::Echo::Stub& stub) : stream(stub.Bidi(&ctx)) {
    orvane::test::EchoRequest req;
    req.set_text("open");
    orvane::test::EchoReply reply;
    kxerr::Assert(stream->Write(req) && stream->Read(&reply), "stream is open");
  }
  // Must stay declared before stream, which is opened with it in the constructor and, as members
  // are destroyed in reverse order, goes first.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<orvane::test::EchoRequest, orvane::test::EchoReply>>
      stream;
};

TEST(ServerStopTest, InFlightStreamFinishesWithinGracePeriod) {
  Logs logs;
  auto srv =
      NewServer(logs.logger, kxnet::NamedInProc("grace"), {Options{{}, std::chrono::seconds(5)}});
  testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());
  auto stub = Client(srv->Dialer());
  OpenStream open(*stub);
  // Stop blocks while it drains, so it needs a thread of its own; this one goes on to end the
  // stream.
  std::jthread stopper([&] { srv->Stop(kxerr::New("shutting down")); });
  // The log line shows that the drain has begun. Closing the stream any earlier could let the stop
  // find no call at all and pass without testing the grace period.
  ASSERT_TRUE(logs.capture->WaitFor(
      [](const auto& r) { return r.message == "stopping GRPC server (graceful stop)"; },
      std::chrono::seconds(10)));
  open.stream->WritesDone();
  orvane::test::EchoReply reply;
  EXPECT_FALSE(open.stream->Read(&reply));
  EXPECT_TRUE(open.stream->Finish().ok());
  // Stop has to return before the log is searched, or a forced stop could still be logged after
  // the check.
  stopper.join();
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(logs.Has("forced GRPC server stop after grace timeout"));
  auto stopping = logs.capture->WithMessage("stopping GRPC server (graceful stop)");
  EXPECT_EQ(stopping[0].Text("cause"), "shutting down");
}

// The drain counts a unary call from its start: the stop waits for its
// answer rather than cutting it off.
TEST(ServerStopTest, UnaryCallInItsHandlerIsAnsweredWithinGracePeriod) {
  Logs logs;
  auto srv =
      NewServer(logs.logger, kxnet::NamedInProc("grace"), {Options{{}, std::chrono::seconds(5)}});
  // entered tells the test that the handler is running; released holds the handler there until the
  // stop is under way. entered can be set once, so the handler serves a single call.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  srv->S().HandleUnary(std::string(testproto::kUnaryMethod),
                       [&](ServerCall&, const grpc::ByteBuffer& req, grpc::ByteBuffer* resp) {
                         entered.set_value();
                         released.wait();
                         *resp = req;  // the request's text is the answer's too
                         return kxerr::Error();
                       });
  ASSERT_FALSE(srv->Start());
  auto stub = Client(srv->Dialer());
  orvane::test::EchoReply reply;
  auto call = std::async(std::launch::async, [&] { return CallUnary(*stub, "slow", &reply); });
  // Stop may start only once the call is in its handler, otherwise it could be turned away rather
  // than drained.
  entered.get_future().wait();
  std::jthread stopper([&] { srv->Stop(kxerr::New("shutting down")); });
  ASSERT_TRUE(logs.capture->WaitFor(
      [](const auto& r) { return r.message == "stopping GRPC server (graceful stop)"; },
      std::chrono::seconds(10)));
  // The handler is let go only now, so its answer is certain to be produced during the drain.
  release.set_value();
  grpc::Status st = call.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply.text(), "slow");
  stopper.join();
  EXPECT_FALSE(logs.Has("forced GRPC server stop after grace timeout"));
}

// All three ways of stopping cancel the stream the client left open; they differ in the log. A
// grace period of 100 ms that runs out and a negative one both log the forced stop, while the
// default of 0 cuts the stream without that line.
TEST(ServerStopTest, ForcedStopAfterGraceCancelsOpenStream) {
  struct Case {
    std::string name;
    std::vector<Options> options;
    bool forced_line;
  };
  std::vector<Case> cases;
  cases.push_back({"grace passes", {Options{{}, std::chrono::milliseconds(100)}}, true});
  cases.push_back({"negative forces at once", {Options{{}, std::chrono::nanoseconds(-1)}}, true});
  cases.push_back({"no options", {}, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    auto srv = NewServer(logs.logger, kxnet::NamedInProc("forced"), std::move(c.options));
    testproto::RegisterEcho(srv->S());
    ASSERT_FALSE(srv->Start());
    auto stub = Client(srv->Dialer());
    OpenStream open(*stub);
    // Can run on the test's own thread, unlike in the graceful tests: it ends the stream itself
    // and needs nothing from the client.
    srv->Stop({});
    orvane::test::EchoReply reply;
    EXPECT_FALSE(open.stream->Read(&reply));
    EXPECT_FALSE(open.stream->Finish().ok());
    EXPECT_EQ(logs.Has("forced GRPC server stop after grace timeout"), c.forced_line);
    EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  }
}

// Covers an address in use, a Stop before Start, a second Start and too many Options. The first
// three come back as errors of Start; the last is a programming error and throws from NewServer.
TEST(ServerStartTest, FailuresEndTheService) {
  Logs logs;
  auto holder = kxnet::TCP("127.0.0.1:0");
  // Keeps a system-chosen port occupied for as long as held lives, so the server given the same
  // address must fail to bind.
  auto held = holder->Listener()->Listen();
  ASSERT_TRUE(held);
  std::string addr = (*held)->Address().addr;
  auto taken = NewServer(logs.logger, kxnet::TCP(addr));
  auto err = taken->Start();
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  // Wait reports the error that Start returned, so a caller that only waits learns of the failure
  // too.
  EXPECT_EQ(taken->Wait(kxctx::Context::Background()), err);
  EXPECT_TRUE(logs.Has("GRPC server failed to start"));

  auto early = NewServer(logs.logger, kxnet::NamedInProc("early"));
  early->Stop({});
  EXPECT_EQ(early->Start().Text(), "GRPC server: service was stopped before start");

  auto twice = NewServer(logs.logger, kxnet::NamedInProc("twice"));
  ASSERT_FALSE(twice->Start());
  EXPECT_EQ(twice->Start().Text(), "GRPC server: service already is running");
  twice->Stop({});

  try {
    NewServer(logs.logger, kxnet::NamedInProc("bad"), {Options{}, Options{}});
    ADD_FAILURE() << "expected a fault";
  } catch (const kxerr::Fault& f) {
    // rfind from position 0 returns 0 only when the text begins with this prefix; what follows it
    // is left open.
    EXPECT_EQ(std::string(f.what()).rfind("kxgrpc.Server incorrect usage: at most one option", 0),
              0u);
  }
}

using kxfs::testing::ReadFile;

TEST(ServerTLSTest, GeneratedCertificateIsTrustedOnlyByClientsThatHoldIt) {
  // A writable array rather than a literal, because mkdtemp puts the chosen name into it.
  char tmpl[] = "/tmp/kxgrpc_tls.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  kxtls::GenerateSelfSignedOpts opts;
  opts.Domains = {"localhost"};
  opts.IPs = {"127.0.0.1"};
  opts.CertPath = dir + "/cert.pem";
  opts.KeyPath = dir + "/key.pem";
  ASSERT_FALSE(kxtls::GenerateSelfSigned(opts));
  // Both files are read into memory before the directory is removed; from here on only the PEM
  // texts are used.
  std::string cert = ReadFile(opts.CertPath), key = ReadFile(opts.KeyPath);
  std::filesystem::remove_all(dir);

  grpc::SslServerCredentialsOptions sopts;
  // The pair takes the private key first and the certificate second.
  sopts.pem_key_cert_pairs.push_back({key, cert});
  Logs logs;
  auto srv = NewServer(logs.logger, kxnet::TCP("127.0.0.1:0"),
                       {Options{{WithCredentials(grpc::SslServerCredentials(sopts))}}});
  testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());

  grpc::ChannelArguments args;
  // Sets the name that clients check against the certificate to "localhost", one of its Domains,
  // whatever address they dial.
  args.SetSslTargetNameOverride("localhost");
  grpc::SslCredentialsOptions trusting;
  // The certificate is self-signed, so it serves as its own root.
  trusting.pem_root_certs = cert;
  orvane::test::EchoReply reply;
  auto ok =
      CallUnary(*Client(srv->Dialer(), grpc::SslCredentials(trusting), args), "secure", &reply);
  EXPECT_TRUE(ok.ok()) << ok.error_message();

  // Any other root (here a fresh certificate of its own) refuses the server.
  std::ostringstream other_cert, other_key;
  // Written to string streams, so no files are needed. Only its certificate is used, as a root
  // that did not sign the server's.
  kxtls::GenerateSelfSignedOpts other;
  other.CertDest = &other_cert;
  other.KeyDest = &other_key;
  ASSERT_FALSE(kxtls::GenerateSelfSigned(other));
  grpc::SslCredentialsOptions stranger;
  stranger.pem_root_certs = other_cert.str();
  auto refused =
      CallUnary(*Client(srv->Dialer(), grpc::SslCredentials(stranger), args), "secure", &reply);
  // The handshake fails before a connection exists, so the call ends as UNAVAILABLE and not with
  // an authentication code.
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  srv->Stop({});
}

}  // namespace
}  // namespace orvane::kxgrpc
