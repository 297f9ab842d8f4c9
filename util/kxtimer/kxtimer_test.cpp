#include "util/kxtimer/kxtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace orvane::kxtimer {
namespace {

using namespace std::chrono_literals;
using Clock = Timer::Clock;

// Collects what fired; waits for a count with a deadline.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    fired_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return fired_.size() >= n; });
  }
  std::vector<std::string> Fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> fired_;
};

TEST(TimerTest, FiresByDeadlineThenByScheduleOrder) {
  Timer timer;
  Log log;
  timer.At(Clock::now() - 1s, [&] { log.Add("past"); });
  const auto base = Clock::now() + 100ms;
  timer.At(base + 20ms, [&] { log.Add("c"); });
  timer.At(base, [&] { log.Add("a1"); });
  timer.At(base + 10ms, [&] { log.Add("b"); });
  timer.At(base, [&] { log.Add("a2"); });
  ASSERT_TRUE(log.WaitFor(5));
  EXPECT_EQ(log.Fired(), (std::vector<std::string>{"past", "a1", "a2", "b", "c"}));
  EXPECT_EQ(timer.Pending(), 0u);
}

TEST(TimerTest, AnEarlierEntryDoesNotWaitForTheHead) {
  Timer timer;
  Log log;
  timer.After(1h, [&] { log.Add("late"); });
  const auto t0 = Clock::now();
  timer.After(10ms, [&] { log.Add("soon"); });
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_GE(Clock::now() - t0, 10ms);
  EXPECT_EQ(log.Fired(), std::vector<std::string>{"soon"});
  EXPECT_EQ(timer.Pending(), 1u);
}

TEST(TimerTest, CancelledEntriesNeverRun) {
  Timer timer;
  Log log;
  // Cancelling the head wakes the thread onto the next entry.
  const Timer::Id head = timer.After(20ms, [&] { log.Add("head"); });
  const Timer::Id id = timer.After(30ms, [&] { log.Add("cancelled"); });
  timer.After(40ms, [&] { log.Add("kept"); });
  EXPECT_TRUE(timer.Cancel(head));
  EXPECT_TRUE(timer.Cancel(id));
  EXPECT_FALSE(timer.Cancel(id));
  EXPECT_FALSE(timer.Cancel(12345));
  EXPECT_EQ(timer.Pending(), 1u);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Fired(), std::vector<std::string>{"kept"});
  EXPECT_FALSE(timer.Cancel(id));
}

// An entry due after the deadline the thread sleeps until does not wake it;
// it still fires when due, also once the entry the thread slept for is gone.
TEST(TimerTest, ALaterEntryFiresWhenDueAfterTheHeadIsCancelled) {
  Timer timer;
  Log log;
  const Timer::Id head = timer.After(20ms, [&] { log.Add("head"); });
  const auto t0 = Clock::now();
  timer.After(40ms, [&] { log.Add("later"); });
  EXPECT_TRUE(timer.Cancel(head));
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_GE(Clock::now() - t0, 40ms);
  EXPECT_EQ(log.Fired(), std::vector<std::string>{"later"});
}

TEST(TimerTest, CallbacksScheduleAndCancelFurtherEntries) {
  Timer timer;
  Log log;
  std::atomic<Timer::Id> victim = 0;
  victim = timer.After(1h, [&] { log.Add("victim"); });
  timer.After(0ms, [&] {
    log.Add("first");
    // From the timer's own thread: neither may deadlock.
    EXPECT_TRUE(timer.Cancel(victim));
    timer.After(5ms, [&] {
      log.Add("second");
      timer.After(0ms, [&] { log.Add("third"); });
    });
  });
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Fired(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(timer.Pending(), 0u);
}

TEST(TimerTest, DestructionDropsPendingEntriesAndJoinsARunningCallback) {
  auto timer = std::make_unique<Timer>();
  auto captured = std::make_shared<int>(0);
  std::atomic<bool> ran_pending = false;
  timer->After(1h, [captured, &ran_pending] { ran_pending = true; });

  std::atomic<bool> started = false, release = false, finished = false;
  timer->After(0ms, [&] {
    started = true;
    started.notify_all();
    release.wait(false);
    finished = true;
  });
  started.wait(false);
  bool finished_when_destroyed = false;
  std::jthread destroyer([&] {
    timer.reset();
    finished_when_destroyed = finished;
  });
  release = true;
  release.notify_all();
  destroyer.join();
  // The destructor returned only after the running callback had.
  EXPECT_TRUE(finished_when_destroyed);
  EXPECT_FALSE(ran_pending);
  EXPECT_EQ(captured.use_count(), 1);  // the dropped entry let go of its captures
}

}  // namespace
}  // namespace orvane::kxtimer
