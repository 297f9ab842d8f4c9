#include "util/kxgrpc/callback_queue.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "testproto/echo.grpc.pb.h"

namespace orvane::kxgrpc {
namespace {

// The threads that run the shared callback queue's callbacks.
int QueueThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("nexting")) ++n;
    }
    closedir(d);
  }
  return n;
}

// A thread of the framework takes its name from inside, once it runs, which
// can be after the call that started it returned: wait for the names.
bool QueueThreadsRun() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (QueueThreads() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One callback-API call on a channel of its own, which then goes: the
// process's last callback user but for the kept queue.
void CallOnAChannelThatGoes() {
  auto channel = grpc::CreateChannel("unix:/nonexistent/orvane-callback-queue-test",
                                     grpc::InsecureChannelCredentials());
  auto stub = orvane::test::Echo::NewStub(channel);
  grpc::ClientContext ctx;
  orvane::test::EchoRequest req;
  orvane::test::EchoReply reply;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  stub->async()->Unary(&ctx, &req, &reply, [&](const grpc::Status&) {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
}

TEST(CallbackQueueTest, TheSharedQueueOutlivesEveryChannel) {
  KeepCallbackQueue();
  KeepCallbackQueue();  // a second call is harmless
  ASSERT_TRUE(QueueThreadsRun()) << "the framework runs callbacks on threads of a shared queue";
  // Without the kept queue its threads are gone (joined) as soon as the
  // last channel is.
  for (int i = 0; i < 20; ++i) CallOnAChannelThatGoes();
  EXPECT_GT(QueueThreads(), 0) << "the queue was torn down with the last channel";
}

}  // namespace
}  // namespace orvane::kxgrpc
