// The life of a stream at its edges: clients that leave in each state of
// their stream, and a stop of the server under streams that keep writing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>

#include "platform/core/apiserver/test_server.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::apiserver {
namespace {

using testing::Commit;
using testing::kLocal;
using testing::kRoot;
using testing::Open;
using testing::Root;
using testing::Talk;

// The names of this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      names.insert(name);
    }
    closedir(d);
  }
  return names;
}
// The threads that carry the process's own name: ours, and the server's.
// The framework's own pools (its executors and event engine) are named,
// and it grows them up to bounds of its own under load.
int Threads() {
  std::ifstream f("/proc/self/comm");
  std::string self;
  std::getline(f, self);
  return static_cast<int>(ThreadNames().count(self));
}

size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Waits up to a deadline for done; its last answer.
template <class F>
::testing::AssertionResult Eventually(F done) {
  return kxtesting::WaitUntil("the stream to get there", done);
}

enum class Leave { kBeforeOpen, kRequestsInFlight, kInTxSync, kDuringCommit };

class StreamLifeTest : public testing::ApiFixture {
 protected:
  // One client on a connection of its own that leaves its stream in state:
  // it cancels its call and drops its connection.
  void LeaveIn(Leave state, uint64_t n) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = qxapiproto::NewPlatformClient(
        grpc::CreateCustomChannel(Address(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto stream = stub->Tx(&ctx);
    auto send = [&](ClientMessage m, uint32_t id) {
      m.set_request_id(id);
      return stream->Write(m);
    };
    ServerMessage answer;
    switch (state) {
      case Leave::kBeforeOpen:
        break;
      case Leave::kRequestsInFlight:
        // The open is answered; the creates wait behind a full answer queue.
        ASSERT_TRUE(send(Open("leave"), 0));
        ASSERT_TRUE(stream->Read(&answer));
        for (uint32_t i = 1; i <= 20; ++i) send(Root(kRoot | kLocal | i), i);
        break;
      case Leave::kInTxSync: {
        ASSERT_TRUE(send(Open("leave"), 0));
        ASSERT_TRUE(stream->Read(&answer));
        const uint64_t txID = answer.tx_open().tx().id();
        ASSERT_TRUE(send(Root(kRoot | kLocal | 1), 1));
        ASSERT_TRUE(stream->Read(&answer));
        // A transaction that is yet to come: the sync waits until the
        // client goes.
        api::TxAPI::Sync::Request req;
        req.set_tx_id(txID + 1'000'000 + n);
        api::TxAPI::Sync::Response resp;
        grpc::ClientContext sctx;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        stub->async()->TxSync(&sctx, &req, &resp, [&](grpc::Status) {
          std::lock_guard l(mu);
          done = true;
          cv.notify_all();
        });
        sctx.TryCancel();
        std::unique_lock l(mu);
        cv.wait(l, [&] { return done; });
        break;
      }
      case Leave::kDuringCommit:
        ASSERT_TRUE(send(Open("leave"), 0));
        for (uint32_t i = 1; i <= 20; ++i) send(Root(kRoot | kLocal | i), i);
        send(Commit(), 21);
        ASSERT_TRUE(stream->Read(&answer));
        break;
    }
    ctx.TryCancel();
    const grpc::Status st = stream->Finish();
    EXPECT_TRUE(st.error_code() == grpc::StatusCode::CANCELLED || st.ok()) << st.error_message();
  }

  bool NoStreams() {
    return Eventually([&] { return servers_[0]->RunningStreams() == 0; });
  }
};

TEST_F(StreamLifeTest, AClientLeavingInAnyStateFreesItsStreamAndTheNextIsAnswered) {
  const Leave states[] = {Leave::kBeforeOpen, Leave::kRequestsInFlight, Leave::kInTxSync,
                          Leave::kDuringCommit};
  for (int round = 0; round < 5; ++round) {
    for (Leave s : states) {
      SCOPED_TRACE(static_cast<int>(s));
      ASSERT_NO_FATAL_FAILURE(LeaveIn(s, round));
      ASSERT_TRUE(NoStreams()) << servers_[0]->RunningStreams() << " streams left";
      Committed({Root(kRoot | kLocal | 1)});
    }
  }
  // Warmed up: what the framework makes once is made. A thousand more
  // leave nothing behind.
  const int threads = Threads();
  const size_t rss = ResidentBytes();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NO_FATAL_FAILURE(LeaveIn(states[i % 4], i));
  }
  ASSERT_TRUE(NoStreams());
  Committed({Root(kRoot | kLocal | 1)});
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }))
      << Threads() << " threads, " << threads
      << " before: " << fmt::format("{}", fmt::join(ThreadNames(), ", "));
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory aside; its leak check stands in.
  EXPECT_LT(ResidentBytes(), rss + (32u << 20))
      << "resident " << ResidentBytes() << ", before " << rss;
#else
  (void)rss;
#endif
}

// 64 clients write without pause while the server stops: the stop ends
// within its grace period plus the forced end, and each stream is answered
// or cancelled.
TEST_F(StreamLifeTest, AStopUnderWritingStreamsEndsEveryStreamWithinItsDeadline) {
  auto* api = StartServer({.tx_msg_buffer_size = 5});
  int port = 0;
  auto served = testing::Served::Start(api, &port, {}, std::chrono::milliseconds(300));
  ASSERT_NE(served, nullptr);
  auto stub = qxapiproto::NewPlatformClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  constexpr int kClients = 64;
  std::atomic<int> writing{0};
  std::vector<grpc::Status> ends(kClients);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto stream = stub->Tx(&ctx);
        ClientMessage open = Open("stop");
        open.set_request_id(0);
        ServerMessage answer;
        bool counted = false;
        if (stream->Write(open) && stream->Read(&answer)) {
          for (uint32_t i = 1;; ++i) {
            ClientMessage m = Root(kRoot | kLocal | i);
            m.set_request_id(i);
            if (!stream->Write(m) || !stream->Read(&answer)) break;
            if (!counted) {
              counted = true;
              ++writing;
            }
          }
        }
        if (!counted) ++writing;
        ends[c] = stream->Finish();
      });
    }
    ASSERT_TRUE(Eventually([&] { return writing.load() == kClients; }));
    const auto start = std::chrono::steady_clock::now();
    served->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    const auto code = ends[c].error_code();
    EXPECT_TRUE(code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
                code == grpc::StatusCode::OK)
        << code << " " << ends[c].error_message();
  }
  EXPECT_TRUE(Eventually([&] { return api->RunningStreams() == 0; }));
  api->Wait();
}

}  // namespace
}  // namespace orvane::core::apiserver
