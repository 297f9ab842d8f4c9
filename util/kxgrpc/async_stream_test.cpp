// Streams served from the server's completion queues: they pass the call
// pipeline as every other call does, run their hand-offs and posts on the
// stream's own thread, and end with the server.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/kxgrpc/async_host.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/testproto/test_support.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxgrpc/typed.h"
#include "util/tracing/tracing.h"

namespace orvane::kxgrpc {
namespace {

using orvane::test::EchoReply;
using orvane::test::EchoRequest;

// Counts what the pipeline reports.
class Counter : public CallInterceptor {
 public:
  // With refuse set, Begin turns down the call, which lets a test end one before its Echo is made.
  explicit Counter(bool refuse = false) : refuse_(refuse) {}
  grpc::Status Begin(ServerCall&) override {
    ++begun;
    return refuse_ ? grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused")
                   : grpc::Status::OK;
  }
  // One count a message in each direction; the end of the client's messages adds nothing, as the
  // exact totals in the first test require.
  void Received(ServerCall&) override { ++received; }
  void Sent(ServerCall&) override { ++sent; }
  // Streams of different queues may end at the same time, so the codes are gathered under mu, and
  // whoever sleeps in WaitEnded is woken to count again.
  void End(ServerCall&, const grpc::Status& st) override {
    std::lock_guard l(mu);
    ends.push_back(st.error_code());
    cv.notify_all();
  }
  // Waits for the server's side of the calls: a client may hold its final status before End has
  // run here. False means that fewer than n calls ended within 30 seconds.
  bool WaitEnded(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return ends.size() >= n; });
  }
  std::atomic<int> begun{0}, received{0}, sent{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<grpc::StatusCode> ends;

 private:
  bool refuse_;
};

// Echoes each text with the call's span path. "offload" is answered from a
// hand-off, "post" from a thread of its own through Post; "end" finishes
// the call with ABORTED. Every reaction checks that it runs on the thread
// of the first one.
class Echo final : public AsyncStreamHandler {
 public:
  // The span path is copied while the call is at hand, and the handler is counted in live_ until
  // its destructor, so that a test can see whether any is left over.
  explicit Echo(const ServerCall& call, std::atomic<int>* live, std::atomic<int>* wrongThread)
      : path_(tracing::SpanFromCtx(call.ctx).Info.Path), live_(live), wrong_(wrongThread) {
    ++*live_;
  }
  // A std::thread destroyed while joinable terminates the process, hence the join. It comes before
  // the count falls, so live_ at 0 also means that no poster thread is running.
  ~Echo() override {
    if (poster_.joinable()) poster_.join();
    --*live_;
  }

  // Notes the thread that check() holds later reactions to, and asks for the first message; each
  // further read is asked for in OnWriteDone.
  void OnStart(AsyncStream& s) override {
    thread_ = std::this_thread::get_id();
    s.Read();
  }
  void OnRead(AsyncStream& s, grpc::ByteBuffer* msg) override {
    check();
    // A null message says that no more will come, as after the client's WritesDone, and the
    // handler must then finish the stream itself.
    if (!msg) {
      s.Finish(grpc::Status::OK);
      return;
    }
    EchoRequest req;
    ASSERT_FALSE(Decode(*msg, &req));
    if (req.text() == "end") {
      s.Finish(grpc::Status(grpc::StatusCode::ABORTED, "ended"));
      return;
    }
    if (req.text() == "offload") {
      // The first function is the work handed off, the second its completion back on the stream's
      // thread. The work only notes whether it left that thread, so a hand-off run in place
      // answers "inline" and fails the client's comparison with "offloaded".
      s.Offload([this] { off_thread_ = std::this_thread::get_id() != thread_; },
                [this, &s] {
                  check();
                  reply(s, off_thread_ ? "offloaded" : "inline");
                });
      return;
    }
    if (req.text() == "post") {
      // A stream may ask for "post" once: assigning to poster_ while it holds a joinable thread
      // would terminate the process. The reply itself is written inside Post, since check()
      // demands the stream's thread.
      poster_ = std::thread([this, &s] {
        s.Post([this, &s] {
          check();
          reply(s, "posted");
        });
      });
      return;
    }
    reply(s, req.text());
  }
  // The next read waits for the reply to be written, so a stream has one message in hand at a
  // time. After a failed write nothing more is read.
  void OnWriteDone(AsyncStream& s, bool ok) override {
    check();
    if (ok) s.Read();
  }

 private:
  // Counts instead of failing on the spot; the test compares the total with 0 once its streams
  // have ended.
  void check() {
    if (std::this_thread::get_id() != thread_) ++*wrong_;
  }
  void reply(AsyncStream& s, const std::string& text) {
    EchoReply r;
    r.set_text(text);
    r.set_span_path(path_);
    s.Write(Encode(r));
  }

  const std::string path_;
  std::atomic<int>* live_;
  std::atomic<int>* wrong_;
  std::thread::id thread_;
  bool off_thread_ = false;
  std::thread poster_;
};

// Runs each test over both networks named at the end of the suite. The counters live in the
// fixture, so they outlast a server held by a test's body and the handlers that point at them.
class AsyncStreamTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<Server> Start(std::vector<ServerOption> opts) {
    // Two queues whatever the machine's CPUs, so that tests can count the queue threads exactly
    // and know when streams must share one.
    opts.push_back(WithCompletionQueues(2));
    // Port 0 lets the system choose a free port; clients connect through the server's Dialer and
    // need no address.
    auto srv = NewServer(
        kxlog::Nop(),
        GetParam() == "tcp" ? kxnet::TCP("127.0.0.1:0") : kxnet::NamedInProc("async.echo"),
        {Options{std::move(opts)}});
    // Registered before Start, as the host reads the registry once, when it is built. The factory
    // makes a new Echo for each call that reaches it.
    srv->S().HandleAsyncStream(std::string(testproto::kBidiMethod), [this](ServerCall& call) {
      return std::make_unique<Echo>(call, &live_, &wrong_);
    });
    EXPECT_FALSE(srv->Start());
    return srv;
  }
  std::atomic<int> live_{0};
  std::atomic<int> wrong_{0};
};

TEST_P(AsyncStreamTest, MessagesHandOffsAndPostsPassThePipelineOnTheStreamsThread) {
  auto counter = std::make_shared<Counter>();
  auto srv = Start({WithInterceptor(TracingInterceptor()), WithInterceptor(counter)});
  auto stub = testproto::Client(srv->Dialer());
  constexpr int kStreams = 8;  // more than the queues: they share threads
  for (int round = 0; round < 2; ++round) {
    // The jthreads join as the vector leaves its scope, so one round is over before the next
    // starts, and the second shows that the queues go on taking calls after the first ones ended.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kStreams; ++c) {
      clients.emplace_back([&] {
        grpc::ClientContext ctx;
        // The tracing step continues the path sent here: "client/op" becomes
        // "client/op/grpc.Bidi", which each reply must carry.
        ctx.AddMetadata("x-kxspan", R"({"path":"client/op"})");
        auto stream = stub->Bidi(&ctx);
        const std::vector<std::pair<std::string, std::string>> talk = {
            {"one", "one"}, {"offload", "offloaded"}, {"post", "posted"}, {"two", "two"}};
        for (const auto& [send, want] : talk) {
          EchoRequest req;
          req.set_text(send);
          EchoReply reply;
          ASSERT_TRUE(stream->Write(req));
          ASSERT_TRUE(stream->Read(&reply));
          EXPECT_EQ(reply.text(), want);
          EXPECT_EQ(reply.span_path(), "client/op/grpc.Bidi");
        }
        // Ends the client's side: Echo gets its null message and finishes with OK, so the read
        // below finds no further reply.
        stream->WritesDone();
        EchoReply extra;
        EXPECT_FALSE(stream->Read(&extra));
        EXPECT_TRUE(stream->Finish().ok());
      });
    }
  }
  // Two rounds of 8 streams make 16 calls, and 4 messages on each make 64 received and 64 sent.
  ASSERT_TRUE(counter->WaitEnded(2 * kStreams));
  EXPECT_EQ(counter->begun.load(), 2 * kStreams);
  EXPECT_EQ(counter->received.load(), 2 * kStreams * 4);
  EXPECT_EQ(counter->sent.load(), 2 * kStreams * 4);
  for (auto code : counter->ends) EXPECT_EQ(code, grpc::StatusCode::OK);
  EXPECT_EQ(wrong_.load(), 0);
  // Read right after the last End, while the server still runs: a handler is expected to be gone
  // by the time its call's End is reported.
  EXPECT_EQ(live_.load(), 0);

  {
    // A status of the handler's own.
    grpc::ClientContext ctx;
    auto stream = stub->Bidi(&ctx);
    EchoRequest req;
    req.set_text("end");
    ASSERT_TRUE(stream->Write(req));
    EchoReply reply;
    // Echo answers "end" with a status and no reply, so the read fails and the code arrives
    // through Finish.
    EXPECT_FALSE(stream->Read(&reply));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::ABORTED);
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  EXPECT_EQ(live_.load(), 0);
}

TEST_P(AsyncStreamTest, ARefusingStepEndsTheCallBeforeItsHandler) {
  auto srv = Start({WithInterceptor(std::make_shared<Counter>(true))});
  auto stub = testproto::Client(srv->Dialer());
  grpc::ClientContext ctx;
  // The client sends nothing: the refusal alone must end the stream, or the read below would go on
  // waiting.
  auto stream = stub->Bidi(&ctx);
  EchoReply reply;
  EXPECT_FALSE(stream->Read(&reply));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(live_.load(), 0);
  srv->Stop({});
}

// Streams left open when the server
// stops: each is cancelled and freed, and the stop returns.
TEST_P(AsyncStreamTest, AStopEndsOpenStreamsAndFreesThem) {
  auto srv = Start({});
  auto stub = testproto::Client(srv->Dialer());
  // A ClientContext must outlive the stream made from it: declared first, the contexts are
  // destroyed last.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<EchoRequest, EchoReply>>> streams;
  for (int i = 0; i < 6; ++i) {
    ctxs.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub->Bidi(ctxs.back().get()));
    // One exchange a stream proves that its handler exists before the stop; without it, live_ at 0
    // afterwards could mean that the call never reached Echo.
    EchoRequest req;
    req.set_text("x");
    ASSERT_TRUE(streams.back()->Write(req));
    EchoReply reply;
    ASSERT_TRUE(streams.back()->Read(&reply));
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  EXPECT_EQ(live_.load(), 0);
  // The clients must learn of the stop too: their reads end and the status is an error, whose code
  // is left open.
  for (auto& s : streams) {
    EchoReply reply;
    EXPECT_FALSE(s->Read(&reply));
    EXPECT_FALSE(s->Finish().ok());
  }
}

// The names of this process's threads, as `top -H` and a profile show them.
std::multiset<std::string> ThreadNames() {
  // A multiset, as threads share names and the tests count them. A thread that ends between the
  // listing and the read of its name leaves an empty string, which no test asks for.
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.insert(name);
  }
  return names;
}

TEST_P(AsyncStreamTest, QueuesAndHandOffsRunOnThreadsNamedForThem) {
  auto srv = Start({});
  // Each thread names itself as it starts, which may come after Start.
  // At rest: one thread a queue, and nothing that only waits (for work,
  // for the server's end, for a stuck pool).
  auto named = [](const std::multiset<std::string>& names) {
    return names.count("grpc-cq") == 2 && names.count("grpc-handoff") == 0 &&
           names.count("grpc-handoff-w") == 0 && names.count("grpc-serve") == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto names = ThreadNames();
  while (!named(names) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    names = ThreadNames();
  }
  EXPECT_TRUE(named(names)) << ::testing::PrintToString(names);
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// Handlers that wait for each other all run: the pool grows past its
// threads a queue while they block; once idle, its threads end.
TEST_P(AsyncStreamTest, TheHandOffPoolGrowsForHandlersThatBlockAndShrinksAtRest) {
  constexpr int kCalls = 8;  // four times the queues
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Built here and not through Start, for it needs a unary handler: these run on the hand-off pool
  // and may block, where a stream's reactions run on its queue's thread.
  auto srv = NewServer(kxlog::Nop(),
                       GetParam() == "tcp" ? kxnet::TCP("127.0.0.1:0") : kxnet::NamedInProc("async.pool"),
                       {Options{{WithCompletionQueues(2)}}});
  srv->S().HandleUnary(std::string(testproto::kUnaryMethod),
                       [&](ServerCall&, const grpc::ByteBuffer& req, grpc::ByteBuffer* resp) {
                         std::unique_lock l(mu);
                         ++arrived;
                         cv.notify_all();
                         // The wait releases mu, so the others can arrive, but it keeps its pool
                         // thread. All 8 calls therefore pass only if 8 threads run at once; with
                         // fewer, the waits time out after 20 seconds and ok stays below kCalls.
                         if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return arrived == kCalls; }))
                           return kxerr::New("the others never came");
                         *resp = req;
                         return kxerr::Error();
                       });
  ASSERT_FALSE(srv->Start());
  {
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kCalls; ++i) {
      clients.emplace_back([&] {
        auto stub = testproto::Client(srv->Dialer());
        EchoReply reply;
        ok += testproto::CallUnary(*stub, "x", &reply).ok() ? 1 : 0;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kCalls);
  }
  // The threads that ran the 8 handlers together are still there just after the calls, because a
  // thread ends only when it has been idle for long.
  EXPECT_GE(ThreadNames().count("grpc-handoff"), size_t{kCalls});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadNames().count("grpc-handoff") > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ThreadNames().count("grpc-handoff"), size_t{0}) << ::testing::PrintToString(ThreadNames());
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

INSTANTIATE_TEST_SUITE_P(Networks, AsyncStreamTest, ::testing::Values("tcp", "inproc"));

// The queues follow the CPUs the process may run on, not the machine's.
TEST(AsyncHostCPUsTest, UsableCPUsFollowTheAffinityMask) {
  // The CPUs are taken from the present mask and not numbered from 0: a process confined to CPUs 2
  // and 3 could not set a mask of CPU 0.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (size_t n : {size_t{1}, size_t{2}}) {
    // With one usable CPU only the first case runs.
    if (n > cpus.size()) break;
    SCOPED_TRACE(n);
    // A thread of its own: the mask is the calling thread's.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      // The narrowed mask goes away with this thread, so nothing has to be restored for the tests
      // that follow.
      ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
      EXPECT_EQ(UsableCPUs(), static_cast<int>(n));
      EXPECT_EQ(DefaultCompletionQueues(), DefaultCompletionQueues(static_cast<int>(n)));
    }).join();
  }
  // Half the CPUs, held between 2 and 4: 1 gives 0 and is raised to 2, 5 gives 2, 8 gives 4, and
  // 64 gives 32 and is cut to 4.
  EXPECT_EQ(DefaultCompletionQueues(1), 2);
  EXPECT_EQ(DefaultCompletionQueues(5), 2);
  EXPECT_EQ(DefaultCompletionQueues(8), 4);
  EXPECT_EQ(DefaultCompletionQueues(64), 4);
}


}  // namespace
}  // namespace orvane::kxgrpc
