// The named worker pool on which the system runs its background work. A
// Queue holds a backlog of tasks and a changeable number of workers that
// take tasks from it and execute them; after each run a task tells the
// queue whether to run it again, after what delay, whether the run counted as
// an attempt and whether the delay may be spread at random.
//
// The number of workers is the queue's concurrency bound, not a count of
// threads held: a worker's thread starts when a task waits and every thread
// of the queue is busy, and ends after WorkerIdleTime without a task, so
// that a server at rest holds no thread for its hundreds of workers. Each
// thread is named "q-" and the queue's name.
//
// Thread safety: every method may be called from any thread. A task is never
// run by two workers at once. The queue's state (worker counts, delayed
// tasks, the stop) is guarded by one lock; the backlog has its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxtime/kxtime.h"
#include "util/rubberchan/rubberchan.h"

namespace orvane::queue {

// "queue is stopped"
inline const kxerr::Error ErrQueueStopped = kxerr::New("queue is stopped");

struct RunInfo {
  int64_t Attempt = 0;  // the number of the counted attempt, from 1
  bool IsLast = false;  // the retry limit is reached: a rerun will be refused
};

// What a task asks for after a run. The zero value means done.
struct TaskFlowControl {
  bool Rerun = false;
  kxtime::Duration RerunDelay{0};
  bool Skip = false;      // this run does not count as an attempt
  bool NoJitter = false;  // use the delay exactly
};

class Task {
 public:
  virtual ~Task() = default;
  virtual TaskFlowControl Execute(RunInfo info) = 0;
  // Shown in logs and debug snapshots.
  virtual std::string Name() const = 0;
};
using TaskPtr = std::shared_ptr<Task>;

enum queueStopMode : uint8_t {
  DiscardTasksOnStop = 0,  // tasks still waiting at the stop are dropped
  KeepTasksOnStop = 1,     // they are still run
};
// The name; any other value "queueStopMode(<n>)".
std::string ToString(queueStopMode m);

enum QueueProcessingMode : uint8_t {
  ProcessFIFO = 0,    // oldest first
  ProcessRandom = 1,  // each free worker takes a task drawn among those waiting
};

struct Settings {
  // The default logger drops everything. With a non-empty Name every record
  // carries "queue" = Name.
  kxlog::Logger Logger;
  std::string Name;
  int64_t Concurrency = 0;  // initial number of workers
  // How long a worker's thread waits for a task before it ends; zero means
  // kDefaultWorkerIdleTime.
  kxtime::Duration WorkerIdleTime{0};
  queueStopMode StopMode = DiscardTasksOnStop;
  QueueProcessingMode ProcessingMode = ProcessFIFO;
};

// Long enough that a queue under steady load keeps its threads, short
// enough that a burst's threads are gone soon after it.
inline constexpr kxtime::Duration kDefaultWorkerIdleTime = std::chrono::seconds(10);

struct DebugInfo {
  std::string Name;
  int64_t TasksCount = 0;
  // The waiting tasks in backlog order; a stop-worker command shows as "".
  std::vector<std::string> TaskNames;
  std::string StopMode;
  int64_t WorkerCount = 0;
};

class Queue {
 public:
  // Starts the queue with Settings.Concurrency workers. An unknown stop or
  // processing mode is a fault ("unexpected queue stop mode", "unexpected
  // queue processing mode").
  explicit Queue(Settings settings);
  // Stops the queue and joins its workers: with KeepTasksOnStop that means
  // after the waiting tasks have run.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the task (attempt 1) to the backlog; ErrQueueStopped after Stop.
  [[nodiscard]] kxerr::Error AddTask(TaskPtr task);
  // AddTask of the task wrapped so that it runs at most retryLimit+1 counted
  // times; with retryDelay above 0 each rerun waits Jitter(retryDelay,
  // retryJitter) exactly.
  [[nodiscard]] kxerr::Error AddRetriedTask(TaskPtr task, int64_t retryLimit,
                                            kxtime::Duration retryDelay, double retryJitter);
  // The task (attempt 1) enters the backlog after delay, unless the queue
  // stops first: delayed tasks are dropped on stop in both modes.
  [[nodiscard]] kxerr::Error AddDelayedTask(TaskPtr task, kxtime::Duration delay);
  // AddRetriedTask's wrapped task, entering the backlog as AddDelayedTask's.
  [[nodiscard]] kxerr::Error AddDelayedRetriedTask(TaskPtr task, kxtime::Duration delay,
                                                   int64_t retryLimit, kxtime::Duration retryDelay,
                                                   double retryJitter);
  // Appends the tasks as one block, the list's last task first.
  [[nodiscard]] kxerr::Error AddBatch(const std::vector<TaskPtr>& batch);
  // One worker more, one fewer, exactly count. A worker told to stop takes
  // the command when it is next free; freeing a worker when none is counted
  // is a fault. ErrQueueStopped after Stop.
  [[nodiscard]] kxerr::Error StartWorker();
  [[nodiscard]] kxerr::Error StopWorker();
  [[nodiscard]] kxerr::Error SetWorkers(int64_t count);

  // The same, raising a fault on failure.
  void MustAddTask(TaskPtr task);
  void MustAddRetriedTask(TaskPtr task, int64_t retryLimit, kxtime::Duration retryDelay,
                          double retryJitter);
  void MustAddDelayedTask(TaskPtr task, kxtime::Duration delay);
  void MustAddBatch(const std::vector<TaskPtr>& batch);
  void MustStartWorker();
  void MustStopWorker();
  void MustSetWorkers(int64_t count);

  // The number of workers the queue is meant to have; a hint.
  int64_t WorkerCount() const { return worker_count_hint_.load(std::memory_order_relaxed); }
  // The worker threads running now, busy or waiting for a task.
  int64_t LiveThreads() const;

  // Returns once a worker has executed a barrier task added now: with
  // ProcessFIFO every task added before has been taken by a worker.
  // ErrQueueStopped when the queue stops before the barrier ran.
  [[nodiscard]] kxerr::Error Sync();

  // Refuses every later request, drops the delayed tasks, and drops or keeps
  // the waiting ones by the stop mode; running tasks finish, their reruns are
  // refused. Does not wait: Wait does.
  void Stop();
  // Nil once the queue has fully stopped; ctx's cause when ctx ends first.
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx);
  // Blocks until every worker thread has ended.
  void WaitWorkers();
  // Ends when the queue has fully stopped.
  kxctx::Context StoppedCh() const { return stopped_ctx_; }

  // A snapshot of the backlog; after the stop, without tasks.
  queue::DebugInfo DebugInfo() const;

 private:
  struct QueueTask;
  struct Gate;
  class RetriedTask;
  class SyncTask;
  using QueueTaskPtr = std::shared_ptr<QueueTask>;

  // The process-wide stop-worker command; workers recognise it by identity.
  static const QueueTaskPtr& StopWorkerCommand();

  kxerr::Error Add(QueueTaskPtr qt);
  kxerr::Error ScheduleLocked(QueueTaskPtr qt, kxtime::Duration delay);
  void OnDelayPassed(uint64_t token, QueueTaskPtr qt);
  void AdjustLocked(int64_t n);
  void StartWorkerLocked();
  void FreeWorkerLocked();
  void QueuedLocked(int64_t n);
  void SpawnLocked();
  void WorkerLoop(int64_t id);
  bool TookLocked(const QueueTaskPtr& qt);
  void WorkerExited(int64_t id);
  void JoinFinished();

  const std::string name_;
  const kxlog::Logger logger_;
  const queueStopMode stop_mode_;
  const kxtime::Duration idle_time_;
  std::unique_ptr<rubberchan::Ch<QueueTaskPtr>> tasks_;
  std::shared_ptr<Gate> gate_;  // lets late timer callbacks find the queue gone

  mutable std::mutex mu_;
  std::condition_variable cv_;                      // the stop, worker exits, barrier tasks
  bool stopping_ = false;                           // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
  int64_t worker_count_ = 0;                        // guarded by mu_
  int64_t worker_id_ = 0;                           // guarded by mu_
  int64_t live_workers_ = 0;                        // guarded by mu_: threads
  int64_t idle_ = 0;    // guarded by mu_: threads about to wait, or waiting, for a task
  int64_t queued_ = 0;  // guarded by mu_: tasks in the backlog
  int64_t stops_ = 0;   // guarded by mu_: stop-worker commands in the backlog
  std::map<int64_t, std::jthread> workers_;         // guarded by mu_
  std::vector<std::jthread> finished_;              // guarded by mu_
  uint64_t next_token_ = 0;                         // guarded by mu_
  std::unordered_map<uint64_t, uint64_t> delayed_;  // token -> timer id; guarded by mu_
  std::atomic<int64_t> worker_count_hint_{0};

  kxctx::Context stopped_ctx_;
  kxctx::CancelFunc raise_stopped_;
};

// New returns a started queue.
std::unique_ptr<Queue> New(Settings settings);

}  // namespace orvane::queue
