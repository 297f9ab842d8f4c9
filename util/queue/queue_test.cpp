/*
 * Drives a queue of tasks through its public calls and checks what ran, in which order, what was
 * logged and which threads exist. Tasks are lambdas that note each run in a mutex-guarded list and
 * may block on a gate, so a test can hold workers busy while it stops, resizes or inspects the
 * queue. Log records land in a capture that the fixture installs before it creates the queue.
 * Tests wait for a number of runs, or for Sync as a barrier, before they read results; the lists
 * and gates the tasks refer to must outlive those tasks.
 */
#include "util/queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/kxlog/capture.h"
#include "util/kxtesting/threads.h"
#include "util/kxtesting/wait.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::IsEmpty;

// Upper limit for waits that should end far sooner. It turns a lost task into a failed expectation
// instead of a test that hangs.
constexpr auto kDeadline = 10s;

// Every run of every task, in the order they started.
class Runs {
 public:
  // Called on worker threads while the test thread waits or reads, hence the lock.
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    runs_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits until at least n runs have been recorded; false after kDeadline. Runs recorded before
  // the call count too. A run is recorded inside the task's body, so true does not mean that the
  // nth task has returned or that the queue has handled its result.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return runs_.size() >= n; });
  }
  // Hands out a copy, so the caller can compare it while workers go on adding.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
};

// A gate that running tasks wait behind until the test opens it.
class Gate {
 public:
  // The gate stays open from here on: a task that reaches Wait later passes straight through.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Has no deadline, so a test must open the gate before it joins the workers held here.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Adapts a lambda to Task, so each test can decide on the flow control of every run from its
// RunInfo. The name is what the tests later look for in log records, error texts and DebugInfo.
class FuncTask final : public Task {
 public:
  FuncTask(std::string name, std::function<TaskFlowControl(RunInfo)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  TaskFlowControl Execute(RunInfo i) override { return fn_(i); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::function<TaskFlowControl(RunInfo)> fn_;
};

TaskPtr Recorded(Runs& runs, std::string name) {
  // The name is copied both into the task and into the lambda. Moving it into one of them would be
  // wrong, because the order in which the two arguments are evaluated is unspecified.
  return std::make_shared<FuncTask>(name, [&runs, name](RunInfo) {
    runs.Add(name);
    return TaskFlowControl{};
  });
}

// Starts, then waits behind the gate; asks for a rerun when rerun is set.
TaskPtr Blocking(Runs& runs, Gate& gate, std::string name, bool rerun = false) {
  // The run is recorded before the wait, so WaitFor(n) returning true means that n such tasks have
  // started and, while the gate is closed, that each holds a worker.
  return std::make_shared<FuncTask>(name, [&runs, &gate, name, rerun](RunInfo) {
    runs.Add(name);
    gate.Wait();
    return TaskFlowControl{.Rerun = rerun};
  });
}

// Declared after the state its tasks use, so that its workers are joined
// before that state goes away.
struct Fixture {
  explicit Fixture(Settings s) {
    // Replaces whatever logger the settings carried, and must come before New so that the queue is
    // built with the capturing one.
    auto [logger, capture] = kxlog::NewCaptureLogger();
    log = capture;
    s.Logger = logger;
    q = New(std::move(s));
  }
  // The records with message. The tests ask only once the worker that
  // writes them has moved past them (a later run, Sync, Wait).
  std::vector<kxlog::CapturedRecord> Records(std::string_view message) {
    return log->WithMessage(message);
  }
  std::shared_ptr<kxlog::Capture> log;
  // Declared after log, so it is destroyed first and the fixture still holds the capture while the
  // queue shuts down.
  std::unique_ptr<Queue> q;
};

// A missing field reads as -1, which fails the comparison in the test instead of dereferencing
// null. None of the tests expects -1 as a real value.
int64_t IntField(const kxlog::CapturedRecord& r, std::string_view key) {
  const kxlog::Field* f = r.Find(key);
  return f ? f->integer : -1;
}

// Workers are named for their queue, so that `top -H` tells the queues apart.
TEST(QueueTest, WorkersRunOnThreadsNamedForTheQueue) {
  struct Case {
    std::string queue, want;
  };
  // Linux keeps at most 15 characters of a thread name. "q-aQueueOfALongName" has 19, so the last
  // four are cut and "q-aQueueOfALong" is left.
  for (const Case& c : std::vector<Case>{{"systemEvents", "q-systemEvents"},
                                         {"aQueueOfALongName", "q-aQueueOfALong"}}) {
    SCOPED_TRACE(c.queue);
    std::string seen;  // written by the worker before Sync returns
    Fixture f({.Name = c.queue, .Concurrency = 1, .ProcessingMode = ProcessFIFO});
    f.q->MustAddTask(std::make_shared<FuncTask>("name", [&](RunInfo) {
      // The path resolves to the thread that opens it, so it must be read inside the task; on the
      // test thread it would give the wrong name.
      std::getline(std::ifstream("/proc/thread-self/comm"), seen);
      return TaskFlowControl{};
    }));
    // Sync returns an error that tests false when there is none. With one FIFO worker, its return
    // means that the task queued before it has finished, so seen can be read without a lock.
    ASSERT_FALSE(f.q->Sync());
    EXPECT_EQ(seen, c.want);
  }
}

TEST(QueueTest, QueueWithoutWorkersKeepsTasksUntilItGetsSome) {
  Runs runs;
  Fixture f({.Name = "q", .Concurrency = 0});
  ASSERT_FALSE(f.q->AddTask(Recorded(runs, "a")));
  ASSERT_FALSE(f.q->AddBatch({Recorded(runs, "b"), Recorded(runs, "c"), Recorded(runs, "d")}));
  // The first task is already on its way to a worker and is not listed; a
  // batch enters last task first.
  auto info = f.q->DebugInfo();
  EXPECT_THAT(info.TaskNames, ElementsAre("d", "c", "b"));
  // Three, not four: the count leaves out "a" just as the list of names does.
  EXPECT_EQ(info.TasksCount, 3);
  EXPECT_EQ(info.WorkerCount, 0);
  EXPECT_THAT(runs.Get(), IsEmpty());

  ASSERT_FALSE(f.q->SetWorkers(1));
  // The barrier queues up behind "b", so when it returns the single worker has run all four tasks.
  ASSERT_FALSE(f.q->Sync());
  EXPECT_THAT(runs.Get(), ElementsAre("a", "d", "c", "b"));
}

TEST(QueueTest, RerunDelayIsAtLeastOneMillisecondAndJitteredUnlessNoJitter) {
  struct Case {
    const char* name;
    kxtime::Duration delay;
    bool no_jitter;
    kxtime::Duration min, max;  // of the logged delay, max exclusive
  };
  // Delays under 1ms are raised to 1ms, and jitter then moves them by up to 5% either way: 1ms
  // gives 950us to 1050us, 20ms gives 19ms to 21ms. For the exact cases the range from 1ms up to
  // but not including 1ms + 1ns admits just 1ms.
  const Case cases[] = {
      {"zero delay, exact", 0ns, true, 1ms, 1ms + 1ns},
      {"negative delay, exact", -5ms, true, 1ms, 1ms + 1ns},
      {"zero delay, jittered", 0ns, false, 950us, 1050us},
      {"longer delay, jittered", 20ms, false, 19ms, 21ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kReruns = 10;
    Runs runs;
    Fixture f({.Name = "q", .Concurrency = 1});
    f.q->MustAddTask(std::make_shared<FuncTask>("t", [&](RunInfo i) {
      runs.Add(std::to_string(i.Attempt));
      // Attempts 1 to 10 ask for a rerun and attempt 11 does not, which makes 11 runs but only 10
      // delay records.
      return TaskFlowControl{
          .Rerun = i.Attempt <= kReruns, .RerunDelay = c.delay, .NoJitter = c.no_jitter};
    }));
    ASSERT_TRUE(runs.WaitFor(kReruns + 1));
    auto delayed = f.Records("Task execution was delayed");
    ASSERT_EQ(delayed.size(), size_t{kReruns});
    for (size_t i = 0; i < delayed.size(); ++i) {
      const auto& r = delayed[i];
      EXPECT_EQ(r.level, kxlog::Level::kDebug);
      EXPECT_EQ(r.Text("task name"), "t");
      EXPECT_EQ(r.Text("queue"), "q");
      // The record carries the number of the attempt to come: the first one, at i = 0, is written
      // after attempt 1 and says 2.
      EXPECT_EQ(IntField(r, "attempt count"), static_cast<int64_t>(i) + 2);
      const kxtime::Duration d{IntField(r, "delay")};
      EXPECT_GE(d, c.min);
      EXPECT_LT(d, c.max);
    }
  }
}

TEST(QueueTest, RerunWaitsItsDelayOnTheTimer) {
  Runs runs;
  std::chrono::steady_clock::time_point asked, rerun;
  Fixture f({.Concurrency = 1});
  f.q->MustAddTask(std::make_shared<FuncTask>("t", [&](RunInfo i) {
    if (i.Attempt == 1) {
      asked = std::chrono::steady_clock::now();
    } else {
      rerun = std::chrono::steady_clock::now();
    }
    // Recorded after the time is stored: the lock in Runs then makes both times visible to the
    // test thread once WaitFor(2) returns.
    runs.Add("t");
    return TaskFlowControl{.Rerun = i.Attempt == 1, .RerunDelay = 30ms, .NoJitter = true};
  }));
  ASSERT_TRUE(runs.WaitFor(2));
  // Only a lower bound is checked, since a loaded machine can start the rerun late. The first time
  // is taken before the task returns, so the gap includes the whole delay.
  EXPECT_GE(rerun - asked, 30ms);
}

TEST(QueueTest, SkippedRunsAreNotCounted) {
  Runs runs;
  Fixture f({.Concurrency = 1});
  f.q->MustAddTask(std::make_shared<FuncTask>("t", [&](RunInfo i) {
    runs.Add(std::to_string(i.Attempt));
    // Runs 1 to 3 see a list of 1 to 3 entries and skip, so the attempt stays at 1. Run 4 still
    // reports 1 but is counted, and run 5 reports 2 and asks for no rerun. With one worker the
    // list cannot grow between the two calls of Get.
    const bool skip = runs.Get().size() <= 3;
    return TaskFlowControl{.Rerun = runs.Get().size() < 5, .Skip = skip, .NoJitter = true};
  }));
  ASSERT_TRUE(runs.WaitFor(5));
  EXPECT_THAT(runs.Get(), ElementsAre("1", "1", "1", "1", "2"));
}

TEST(QueueTest, RetriedTaskRunsAtMostLimitPlusOneCountedTimes) {
  Runs runs;
  std::vector<bool> last;
  Fixture f({.Name = "q", .Concurrency = 1});
  // Added with a retry limit of 2 and no delay. The function asks for a rerun every time, so the
  // limit alone ends it: one first run plus two retries, with IsLast set on the third.
  f.q->MustAddRetriedTask(std::make_shared<FuncTask>("flaky",
                                                     [&](RunInfo i) {
                                                       last.push_back(i.IsLast);
                                                       runs.Add(std::to_string(i.Attempt));
                                                       return TaskFlowControl{.Rerun = true};
                                                     }),
                          2, 0ns, 0);
  ASSERT_TRUE(runs.WaitFor(3));
  // The third run is recorded before its result is handled. The barrier makes the worker get past
  // that, so the limit record has been written when it is looked up.
  ASSERT_FALSE(f.q->Sync());
  auto limit = f.Records("Retryable task reached its retry limit");
  EXPECT_THAT(runs.Get(), ElementsAre("1", "2", "3"));
  EXPECT_THAT(last, ElementsAre(false, false, true));
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].level, kxlog::Level::kError);
  EXPECT_EQ(IntField(limit[0], "attempt"), 3);
  EXPECT_EQ(IntField(limit[0], "retryLimit"), 2);
  EXPECT_EQ(limit[0].Text("taskName"), "flaky");
  EXPECT_THAT(limit[0].logger, ::testing::EndsWith("RetriedTask"));
  // One record for each of the two reruns; the third run asks for another, but none is scheduled.
  EXPECT_EQ(f.Records("Task execution was delayed").size(), 2u);
}

TEST(QueueTest, DelayedRetriedTaskStartsAfterItsDelayAndKeepsItsLimit) {
  Runs runs;
  Fixture f({.Name = "q", .Concurrency = 1});
  // Taken before the task is added, so the measured gap cannot come out shorter than the 20ms
  // start delay.
  const auto added = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first;
  ASSERT_FALSE(f.q->AddDelayedRetriedTask(
      std::make_shared<FuncTask>("gathering",
                                 [&](RunInfo i) {
                                   if (i.Attempt == 1) first = std::chrono::steady_clock::now();
                                   runs.Add(std::to_string(i.Attempt));
                                   return TaskFlowControl{.Rerun = true};
                                 }),
      20ms, 1, 0ns, 0));
  ASSERT_TRUE(runs.WaitFor(2));
  ASSERT_FALSE(f.q->Sync());
  EXPECT_GE(first - added, 20ms);
  EXPECT_THAT(runs.Get(), ElementsAre("1", "2"));
  auto limit = f.Records("Retryable task reached its retry limit");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].Text("taskName"), "gathering");
}

TEST(QueueTest, RetriedTaskWithDelayUsesItExactly) {
  Runs runs;
  Fixture f({.Concurrency = 1});
  // The task asks for a rerun after 1h, but the 3ms given when it is added wins. If the task's own
  // delay were used, the wait for the second run would time out. The logged delay is exactly 3ms,
  // so no jitter is applied although the task did not set NoJitter.
  f.q->MustAddRetriedTask(std::make_shared<FuncTask>("t",
                                                     [&](RunInfo i) {
                                                       runs.Add(std::to_string(i.Attempt));
                                                       return TaskFlowControl{.Rerun = true,
                                                                              .RerunDelay = 1h};
                                                     }),
                          1, 3ms, 0);
  ASSERT_TRUE(runs.WaitFor(2));
  auto delayed = f.Records("Task execution was delayed");
  ASSERT_GE(delayed.size(), 1u);
  EXPECT_EQ(kxtime::Duration(IntField(delayed[0], "delay")), 3ms);
}

TEST(QueueTest, LowerWorkerCountTakesEffectAsRunningTasksFinish) {
  Runs runs;
  Gate gate;
  Fixture f({.Concurrency = 2});
  f.q->MustAddTask(Blocking(runs, gate, "a"));
  f.q->MustAddTask(Blocking(runs, gate, "b"));
  ASSERT_TRUE(runs.WaitFor(2));
  // Both workers are held at the gate, so neither of these can start before the worker count is
  // lowered.
  f.q->MustAddBatch({Recorded(runs, "c"), Recorded(runs, "d")});
  f.q->MustSetWorkers(0);
  // The count drops at once, while the two threads are still inside their tasks. They stop only
  // after those return.
  EXPECT_EQ(f.q->WorkerCount(), 0);
  gate.Open();
  // Returns once both workers have ended, so their stop records are complete and "c" and "d" are
  // known to have been left in the queue.
  f.q->WaitWorkers();
  EXPECT_EQ(f.Records("Worker stopped").size(), 2u);
  for (const auto& r : f.log->WithMessage("Worker stopped")) {
    EXPECT_EQ(r.level, kxlog::Level::kDebug);
    EXPECT_EQ(r.Text("reason"), "stop worker command");
  }
  // The two workers start "a" and "b" at once, so either may record first.
  EXPECT_THAT(runs.Get(), UnorderedElementsAre("a", "b"));

  // The queue was not stopped, only left without workers, so a new worker picks up the waiting
  // batch, last task first.
  f.q->MustStartWorker();
  ASSERT_FALSE(f.q->Sync());
  const auto all = runs.Get();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(all.begin() + 2, all.end()), ElementsAre("d", "c"));
  f.q->MustStopWorker();
  EXPECT_EQ(f.q->WorkerCount(), 0);
}

TEST(QueueTest, StopInEachModeWithQueuedDelayedAndRunningTasks) {
  struct Case {
    const char* name;
    queueStopMode mode;
    std::vector<std::string> runs;
  };
  // The modes differ only in what happens to the queued "q1" and "q2". In both, the running task
  // finishes, its rerun is refused and the delayed task is dropped.
  const Case cases[] = {
      {"discard", DiscardTasksOnStop, {"running"}},
      {"keep", KeepTasksOnStop, {"running", "q1", "q2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    Gate gate;
    Fixture f({.Name = "q", .Concurrency = 1, .StopMode = c.mode});
    f.q->MustAddTask(Blocking(runs, gate, "running", /*rerun=*/true));
    ASSERT_TRUE(runs.WaitFor(1));
    f.q->MustAddTask(Recorded(runs, "q1"));
    f.q->MustAddTask(Recorded(runs, "q2"));
    // The timer is shared by the whole process, so the test compares with this earlier count
    // rather than with zero. The delay of 1h keeps the added task from firing during the test.
    const size_t timers = kxtimer::Timer::Shared().Pending();
    f.q->MustAddDelayedTask(Recorded(runs, "delayed"), 1h);
    EXPECT_EQ(f.q->DebugInfo().StopMode, ToString(c.mode));

    f.q->Stop();
    EXPECT_EQ(kxtimer::Timer::Shared().Pending(), timers);  // the delayed task is dropped
    // Stop returns while "running" is still held at the gate; the channel is done only after the
    // worker has finished.
    EXPECT_FALSE(f.q->StoppedCh().Done());
    EXPECT_TRUE(kxerr::Is(f.q->AddTask(Recorded(runs, "late")), ErrQueueStopped));
    EXPECT_TRUE(kxerr::Is(f.q->SetWorkers(3), ErrQueueStopped));
    gate.Open();
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), kDeadline);
    ASSERT_FALSE(f.q->Wait(ctx));
    EXPECT_TRUE(f.q->StoppedCh().Done());
    EXPECT_EQ(runs.Get(), c.runs);

    auto refused = f.Records("Failed to schedule task for next execution");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, kxlog::Level::kWarn);
    EXPECT_EQ(refused[0].Text("task name"), "running");
    // The refused run would have been the second attempt, so 2 is logged although the task ran
    // once.
    EXPECT_EQ(IntField(refused[0], "execution attempts"), 2);
    EXPECT_EQ(refused[0].Text("error"), "queue is stopped");
    EXPECT_NE(refused[0].Find("delay"), nullptr);
    auto stopped = f.Records("Worker stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // A worker that ends because the queue stopped logs at info level, whereas one ended by a
    // lower worker count logs at debug level with another reason.
    EXPECT_EQ(stopped[0].level, kxlog::Level::kInfo);
    EXPECT_EQ(stopped[0].Text("reason"), "tasks channel closed");
  }
}

TEST(QueueTest, KeepModeQueueWithoutWorkersStopsAtOnce) {
  Runs runs;
  Fixture f({.Name = "cleanup", .Concurrency = 0, .StopMode = KeepTasksOnStop});
  f.q->MustAddTask(Recorded(runs, "a"));
  EXPECT_EQ(f.q->DebugInfo().StopMode, "KeepTasksOnStop");
  f.q->Stop();
  // Keeping tasks does not mean waiting for workers that do not exist: Wait has no deadline here
  // and would hang if Stop held out for "a".
  ASSERT_FALSE(f.q->Wait(kxctx::Context::Background()));
  EXPECT_THAT(runs.Get(), IsEmpty());
}

TEST(QueueTest, WaitEndsWithTheContextsCause) {
  Gate gate;
  Runs runs;
  Fixture f({.Concurrency = 1});
  f.q->MustAddTask(Blocking(runs, gate, "a"));
  ASSERT_TRUE(runs.WaitFor(1));
  f.q->Stop();
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  const auto cause = kxerr::New("gave up");
  // Cancelled before Wait is called, while "a" still blocks the stop. Wait must therefore return
  // through the context, and with the given cause rather than a general cancellation error.
  cancel(cause);
  EXPECT_TRUE(kxerr::Is(f.q->Wait(ctx), cause));
  // Lets the worker finish; otherwise it could not be joined when the fixture is destroyed.
  gate.Open();
}

TEST(QueueTest, SyncOfADroppedBarrierReportsTheStop) {
  Runs runs;
  Fixture f({.Concurrency = 0});
  f.q->MustAddTask(Recorded(runs, "first"));  // on its way to a worker; the barrier waits behind
  kxerr::Error err;
  // Sync blocks until its barrier runs or is dropped, so it needs a thread of its own.
  std::jthread syncer([&] { err = f.q->Sync(); });
  // Stopping earlier could reach the queue before the barrier does, and Sync would then be refused
  // on entry instead of having its queued barrier dropped.
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the barrier to wait alone in the queue",
      [&] { return f.q->DebugInfo().TaskNames == std::vector<std::string>{"queue.Sync"}; },
      kDeadline));
  f.q->Stop();
  // Joined before err is read, because the other thread writes it.
  syncer.join();
  EXPECT_TRUE(kxerr::Is(err, ErrQueueStopped));
}

TEST(QueueTest, FailuresAfterStopAndProgrammingErrors) {
  // Returns the text of the fault that fn raises. If none is raised, the fixed text shows up in
  // the failed comparison. Other exceptions pass through.
  auto faultText = [](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const kxerr::Fault& f) {
      return std::string(f.error().Text());
    }
    return "no fault";
  };
  Fixture f({.Name = "systemEvents", .Concurrency = 0});
  EXPECT_EQ(faultText([&] { f.q->MustStopWorker(); }),
            "unexpected state: can't reduce worker counter below zero");
  EXPECT_EQ(faultText([&] { f.q->MustSetWorkers(-1); }),
            "unexpected state: can't reduce worker counter below zero");
  f.q->Stop();
  ASSERT_FALSE(f.q->Wait(kxctx::Context::Background()));
  Runs runs;
  // The stop is reported ahead of other errors: MustStopWorker at zero workers complained about
  // the counter before the stop, and now says that the queue is stopped. MustSetWorkers(0) fails
  // too, although it would change nothing.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"MustAddTask", [&] { f.q->MustAddTask(Recorded(runs, "t")); },
       R"(failed to add task "t" to queue "systemEvents": queue is stopped)"},
      {"MustAddDelayedTask", [&] { f.q->MustAddDelayedTask(Recorded(runs, "t"), 1ms); },
       R"(failed to add delayed task "t" to queue: queue is stopped)"},
      {"MustAddRetriedTask", [&] { f.q->MustAddRetriedTask(Recorded(runs, "t"), 1, 0ns, 0); },
       "failed to add retried task to queue: queue is stopped"},
      {"MustAddBatch", [&] { f.q->MustAddBatch({Recorded(runs, "t")}); },
       "failed to add batch to queue: queue is stopped"},
      {"MustStartWorker", [&] { f.q->MustStartWorker(); },
       "failed to start worker: queue is stopped"},
      {"MustStopWorker", [&] { f.q->MustStopWorker(); }, "failed to stop worker: queue is stopped"},
      {"MustSetWorkers", [&] { f.q->MustSetWorkers(0); },
       "failed to change workers count: queue is stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(faultText(c.fn), c.want);
  }
  EXPECT_TRUE(kxerr::Is(f.q->Sync(), ErrQueueStopped));

  EXPECT_EQ(faultText([] { New({.StopMode = static_cast<queueStopMode>(2)}); }),
            "unexpected queue stop mode");
  EXPECT_EQ(faultText([] { New({.ProcessingMode = static_cast<QueueProcessingMode>(2)}); }),
            "unexpected queue processing mode");
  // A value without a name is printed as its number, so ToString gives a usable text even for a
  // mode that New rejects.
  EXPECT_EQ(ToString(static_cast<queueStopMode>(7)), "queueStopMode(7)");
}

// Counts the threads of the whole process from the kernel's status text. The eight characters of
// "Threads:" are cut off and stoi skips the blank that follows, so a line with 5 after the label
// gives 5. Without such a line the result is -1.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(QueueTest, ConcurrentProducersAndResizingLoseNoTaskAndLeaveNoThread) {
  for (auto mode : {ProcessFIFO, ProcessRandom}) {
    SCOPED_TRACE(static_cast<int>(mode));
    kxtimer::Timer::Shared();  // its thread is not the queue's
    const int before = ThreadCount();
    constexpr int kProducers = 4, kPerProducer = 200;
    // Declared outside the inner block, so it outlives the queue whose tasks increment it.
    std::atomic<int> runs{0};
    {
      Fixture f({.Concurrency = 4, .StopMode = KeepTasksOnStop, .ProcessingMode = mode});
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            // Every fourth task asks for one rerun.
            f.q->MustAddTask(std::make_shared<FuncTask>("t", [&, i](RunInfo r) {
              ++runs;
              return TaskFlowControl{.Rerun = i % 4 == 0 && r.Attempt == 1, .NoJitter = true};
            }));
            // Only the first producer resizes, at i = 0, 50, 100 and 150, which sets 1, 3, 2 and 1
            // workers while the others keep adding.
            if (p == 0 && i % 50 == 0) f.q->MustSetWorkers(1 + i % 3);
          }
        });
      }
      // Destroying the threads joins them, so every task has been added before the runs are
      // awaited, and no producer is left in the thread count below.
      producers.clear();
      // 4 * 200 = 800 first runs, and a quarter of the tasks run once more: 800 * 5 / 4 = 1000.
      const int want = kProducers * kPerProducer * 5 / 4;
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      // One Sync is not enough, since a rerun may still be waiting out its delay on the timer when
      // the barrier passes.
      while (runs < want && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(f.q->Sync());
      }
      EXPECT_EQ(runs, want);
      f.q->Stop();
      ASSERT_FALSE(f.q->Wait(kxctx::Context::Background()));
      // The worker threads must have ended before the threads are counted.
      f.q->WaitWorkers();
      EXPECT_EQ(ThreadCount(), before);
    }
  }
}

}  // namespace
}  // namespace orvane::queue

namespace orvane::queue {
namespace {

::testing::AssertionResult EventuallyThreadsNamed(const std::string& name, int n) {
  // Threads end on their own time after a task finishes, so the count is awaited instead of being
  // read once. It must equal n exactly.
  return kxtesting::WaitUntil(
      std::to_string(n) + " threads named " + name, [&] { return kxtesting::ThreadsNamed(name) == n; },
      kDeadline);
}

// A queue's count of workers is its bound on tasks at once: threads start
// as tasks wait and end once idle, each named for its queue.
TEST(QueueTest, WorkersStartAsTasksComeAndIdleOnesEnd) {
  Runs runs;
  Gate gate;
  Fixture f({.Name = "ondemand", .Concurrency = 50, .WorkerIdleTime = 50ms});
  EXPECT_EQ(kxtesting::ThreadsNamed("q-ondemand"), 0);
  for (const char* n : {"a", "b", "c"}) f.q->MustAddTask(Blocking(runs, gate, n));
  ASSERT_TRUE(runs.WaitFor(3));
  // Three tasks held at the gate need three threads. The worker count still reads 50, since it is
  // the limit and not the number of live threads.
  EXPECT_EQ(kxtesting::ThreadsNamed("q-ondemand"), 3);
  EXPECT_EQ(f.q->WorkerCount(), 50);
  gate.Open();
  EXPECT_TRUE(EventuallyThreadsNamed("q-ondemand", 0));
  // Work after the idle threads ended starts them again.
  ASSERT_FALSE(f.q->Sync());
  f.q->MustAddTask(Recorded(runs, "d"));
  ASSERT_TRUE(runs.WaitFor(4));
}

TEST(QueueTest, TheCountOfWorkersBoundsTheThreads) {
  Runs runs;
  Gate gate;
  Fixture f({.Name = "bounded", .Concurrency = 2, .WorkerIdleTime = 50ms});
  for (const char* n : {"a", "b", "c", "d", "e"}) f.q->MustAddTask(Blocking(runs, gate, n));
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(kxtesting::ThreadsNamed("q-bounded"), 2);
  // A higher bound takes the waiting tasks at once, a lower one ends the
  // threads over it as their tasks finish.
  f.q->MustSetWorkers(4);
  // The gate is still closed, so two more runs can only come from two added threads.
  ASSERT_TRUE(runs.WaitFor(4));
  EXPECT_EQ(kxtesting::ThreadsNamed("q-bounded"), 4);
  // Four threads are busy under a limit of one, so three end with a "Worker stopped" record once
  // the gate opens. The one that stays within the limit ends later for being idle, which writes no
  // such record; hence 3 below, not 4.
  f.q->MustSetWorkers(1);
  gate.Open();
  ASSERT_TRUE(runs.WaitFor(5));
  ASSERT_FALSE(f.q->Sync());
  // Ended threads have written their records.
  EXPECT_TRUE(EventuallyThreadsNamed("q-bounded", 0));
  EXPECT_EQ(f.Records("Worker stopped").size(), 3u);
}

}  // namespace
}  // namespace orvane::queue
