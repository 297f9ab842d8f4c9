/*
 * Exercises the lock helpers and the two kinds of parallel group. Locker is checked through a log
 * of calls, Relockable by probing a real mutex from a second thread, and the groups by tasks that
 * wait for one another. Results that tasks write without a lock are read only after the group has
 * joined its threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/kxsync/locks.h"
#include "util/kxsync/run_group.h"
#include "util/kxsync/task_group.h"

namespace orvane::kxsync {
namespace {

// A lock that records its calls in a shared log.
struct RecordingLock {
  std::string name;
  // Shared by all locks of a test and not owned, so one sequence shows the order across locks.
  std::vector<std::string>* log;
  void lock() { log->push_back("lock " + name); }
  void unlock() { log->push_back("unlock " + name); }
};

TEST(LockerTest, UnlocksInReverseAndCanLockAgain) {
  std::vector<std::string> log;
  RecordingLock a{"a", &log}, b{"b", &log}, c{"c", &log};
  Locker l;
  l.Lock(a);
  l.Lock(b);
  l.Lock(c);
  l.Unlock();
  EXPECT_EQ(log, (std::vector<std::string>{"lock a", "lock b", "lock c", "unlock c", "unlock b", "unlock a"}));
  log.clear();
  l.Lock(b);
  l.Unlock();
  // The first Unlock emptied the list, so this call must add nothing to the log.
  l.Unlock();  // nothing left to release
  EXPECT_EQ(log, (std::vector<std::string>{"lock b", "unlock b"}));
}

TEST(RelockableTest, SwitchesBetweenReadAndWriteAndReleasesOnExit) {
  std::shared_mutex mu;
  // Another thread's view of the lock, so that our own holding does not
  // confuse the probe.
  auto probe = [&mu](bool write) {
    bool got = false;
    // Joined before returning, so got is written and the probe has released its own hold by the
    // time the caller goes on.
    std::thread([&] {
      got = write ? mu.try_lock() : mu.try_lock_shared();
      if (got) write ? mu.unlock() : mu.unlock_shared();
    }).join();
    return got;
  };
  {
    auto r = RLock(mu);
    EXPECT_FALSE(r.IsRW());
    // Other readers may enter beside a read lock, but a writer may not; under the write lock even
    // a reader is refused.
    EXPECT_TRUE(probe(false));
    EXPECT_FALSE(probe(true));
    r.RelockRW();
    EXPECT_TRUE(r.IsRW());
    EXPECT_FALSE(probe(false));
    r.RelockRO();
    EXPECT_TRUE(probe(false));
    EXPECT_FALSE(probe(true));
    // Leaves the scope with the write lock held, so the destructor has to choose unlock over
    // unlock_shared.
    r.RelockRW();
  }
  EXPECT_TRUE(probe(true));
}

TEST(RunGroupTest, RunsInParallelAndJoinsErrorsInOrder) {
  const kxerr::Error e1 = kxerr::New("e1"), e2 = kxerr::New("e2");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  // Each function waits until all three run at once, so a sequential Run
  // fails instead of passing.
  auto fn = [&](kxerr::Error result) {
    // result is copied because the parameter is gone when the function runs; the captured locals
    // outlive Run, which joins its threads.
    return [&, result](const kxctx::Context&) -> kxerr::Error {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      // Waiting releases mu, which lets the other functions raise started. The time limit turns a
      // sequential Run into an error instead of a hang.
      if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == 3; })) {
        return kxerr::New("not run in parallel");
      }
      ++finished;
      return result;
    };
  };
  RunGroup g;
  g.Add(fn({}));
  g.Add(fn(e1));
  g.Add(fn(e2));
  const kxerr::Error err = g.Run(kxctx::Context::Background());
  EXPECT_EQ(finished, 3);
  // Order follows Add, not which thread ends first, and the nil of the first function leaves no
  // line.
  EXPECT_EQ(err.Text(), "e1\ne2");
  EXPECT_TRUE(kxerr::Is(err, e1));
  EXPECT_TRUE(kxerr::Is(err, e2));
  EXPECT_FALSE(RunGroup().Run(kxctx::Context::Background()));
}

TEST(RunGroupTest, WithNamePrefixesFailures) {
  const kxerr::Error e = kxerr::New("boom");
  auto failing = WithName("cmd", [&](const kxctx::Context&) { return e; });
  auto fine = WithName("cmd", [](const kxctx::Context&) { return kxerr::Error(); });
  const kxerr::Error err = failing(kxctx::Context::Background());
  EXPECT_EQ(err.Text(), "cmd: boom");
  EXPECT_TRUE(kxerr::Is(err, e));
  EXPECT_FALSE(fine(kxctx::Context::Background()));
}

TEST(TaskGroupTest, FirstFailureCancelsTheOthersWithItsCause) {
  const kxerr::Error boom = kxerr::New("boom");
  TaskGroup g(kxctx::Context::Background());
  // Written on a task's thread and read after Wait has joined it, so it needs no lock.
  kxerr::Error seenCause;
  g.Go([&](const kxctx::Context& ctx) {
    // Waits for the failure of the other task, not for a timer.
    ctx.Wait();
    seenCause = ctx.Cause();
    return kxerr::Error{};
  });
  g.Go([&](const kxctx::Context&) { return boom; });
  EXPECT_TRUE(kxerr::Is(g.Wait(), boom));
  EXPECT_TRUE(kxerr::Is(seenCause, boom));
}

TEST(TaskGroupTest, WaitCoversTasksAddedByTasksAndSucceedsWithoutFailures) {
  TaskGroup g(kxctx::Context::Background());
  std::atomic<int> ran{0};
  g.Go([&](const kxctx::Context&) {
    ++ran;
    // The outer task is still counted while it adds this one, so the count goes from 1 to 2 and
    // cannot reach 0 in between.
    g.Go([&](const kxctx::Context& ctx) {
      // The context is cancelled only after the count reaches 0, so a running task of a group
      // without failures finds it open.
      EXPECT_FALSE(ctx.Done());
      ++ran;
      return kxerr::Error{};
    });
    return kxerr::Error{};
  });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(ran.load(), 2);
  // Once waited for, the group's context has ended.
  EXPECT_TRUE(g.Ctx().Done());
}

}  // namespace
}  // namespace orvane::kxsync
