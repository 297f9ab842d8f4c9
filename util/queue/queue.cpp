#include "util/queue/queue.h"

#include <pthread.h>

#include <fmt/core.h>

#include <algorithm>

#include "util/kxfmt/kxfmt.h"
#include "util/kxtimer/kxtimer.h"
#include "util/typedlist/typedlist.h"

namespace orvane::queue {

using namespace std::chrono_literals;

std::string ToString(queueStopMode m) {
  switch (m) {
    case DiscardTasksOnStop:
      return "DiscardTasksOnStop";
    case KeepTasksOnStop:
      return "KeepTasksOnStop";
  }
  return "queueStopMode(" + std::to_string(static_cast<unsigned>(m)) + ")";
}

struct Queue::QueueTask {
  TaskPtr task;
  int64_t attempt_count = 1;  // touched only by the worker that runs the task
};

// Timer callbacks reach the queue through the gate; the destructor closes it
// so that a callback that fires late finds no queue instead of a dead one.
struct Queue::Gate {
  std::mutex mu;
  Queue* queue = nullptr;  // guarded by mu
};

namespace {

class NoopTask final : public Task {
 public:
  TaskFlowControl Execute(RunInfo) override { return {}; }
  std::string Name() const override { return ""; }
};

}  // namespace

class Queue::RetriedTask final : public Task {
 public:
  // logger is the queue's.
  RetriedTask(TaskPtr task, kxlog::Logger logger, int64_t limit, kxtime::Duration delay,
              double jitter)
      : task_(std::move(task)),
        logger_(std::move(logger)),
        retry_limit_(limit),
        retry_delay_(delay),
        retry_jitter_(jitter) {}

  TaskFlowControl Execute(RunInfo i) override {
    TaskFlowControl res = task_->Execute(
        RunInfo{.Attempt = i.Attempt, .IsLast = i.IsLast || retry_limit_ < i.Attempt});
    if (!res.Rerun) return res;
    res.Rerun = i.Attempt <= retry_limit_;
    if (!res.Rerun) {
      logger_.Named("RetriedTask")
          .With(kxlog::String("taskName", task_->Name()), kxlog::Int64("retryLimit", retry_limit_))
          .Error("Retryable task reached its retry limit", kxlog::Int64("attempt", i.Attempt));
    }
    if (retry_delay_ > 0ns) {
      res.RerunDelay = kxtime::Jitter(retry_delay_, retry_jitter_);
      res.NoJitter = true;
    }
    return res;
  }
  std::string Name() const override { return task_->Name(); }

 private:
  const TaskPtr task_;
  const kxlog::Logger logger_;
  const int64_t retry_limit_;
  const kxtime::Duration retry_delay_;
  const double retry_jitter_;
};

// The barrier of Sync: raises its flag under the queue's lock.
class Queue::SyncTask final : public Task {
 public:
  SyncTask(std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {}
  TaskFlowControl Execute(RunInfo) override {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
    return {};
  }
  std::string Name() const override { return "queue.Sync"; }
  // REQUIRES: the queue's lock held.
  bool Done() const { return done_; }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool done_ = false;  // guarded by mu_
};

const Queue::QueueTaskPtr& Queue::StopWorkerCommand() {
  static const auto kCmd = std::make_shared<QueueTask>(
      QueueTask{.task = std::make_shared<NoopTask>(), .attempt_count = 1});
  return kCmd;
}

namespace {

rubberchan::Opts BacklogOpts(const Settings& s) {
  rubberchan::Opts opts;
  switch (s.StopMode) {
    case DiscardTasksOnStop:
      opts.BufferMode = rubberchan::WipeBufferOnClose;
      break;
    case KeepTasksOnStop:
      opts.BufferMode = rubberchan::KeepBufferOnClose;
      break;
    default:
      kxerr::Raise(kxerr::New("unexpected queue stop mode"));
  }
  switch (s.ProcessingMode) {
    case ProcessFIFO:
      opts.ReadMode = rubberchan::ReadFiFo;
      break;
    case ProcessRandom:
      opts.ReadMode = rubberchan::ReadRandom;
      break;
    default:
      kxerr::Raise(kxerr::New("unexpected queue processing mode"));
  }
  return opts;
}

kxlog::Logger QueueLogger(const Settings& s) {
  if (s.Name.empty()) return s.Logger;
  return s.Logger.With(kxlog::String("queue", s.Name));
}

}  // namespace

Queue::Queue(Settings settings)
    : name_(settings.Name),
      logger_(QueueLogger(settings)),
      stop_mode_(settings.StopMode),
      idle_time_(settings.WorkerIdleTime > kxtime::Duration(0) ? settings.WorkerIdleTime
                                                               : kDefaultWorkerIdleTime),
      tasks_(rubberchan::NewOpts<QueueTaskPtr>(BacklogOpts(settings))),
      gate_(std::make_shared<Gate>()) {
  gate_->queue = this;
  std::tie(stopped_ctx_, raise_stopped_) = kxctx::WithCancel(kxctx::Context::Background());
  std::lock_guard lk(mu_);
  AdjustLocked(settings.Concurrency);
}

Queue::~Queue() {
  Stop();
  {
    std::lock_guard lk(gate_->mu);
    gate_->queue = nullptr;
  }
  WaitWorkers();
}

std::unique_ptr<Queue> New(Settings settings) {
  return std::make_unique<Queue>(std::move(settings));
}

kxerr::Error Queue::Add(QueueTaskPtr qt) {
  std::lock_guard lk(mu_);
  if (stopping_) return ErrQueueStopped;
  tasks_->Write(std::move(qt));
  QueuedLocked(1);
  return {};
}

kxerr::Error Queue::AddTask(TaskPtr task) {
  return Add(std::make_shared<QueueTask>(QueueTask{.task = std::move(task)}));
}

kxerr::Error Queue::AddRetriedTask(TaskPtr task, int64_t retryLimit, kxtime::Duration retryDelay,
                                   double retryJitter) {
  // The task's logger is derived by the one run that writes with it: a
  // queue of short tasks would otherwise name and label a logger for each.
  return AddTask(
      std::make_shared<RetriedTask>(std::move(task), logger_, retryLimit, retryDelay, retryJitter));
}

kxerr::Error Queue::AddDelayedRetriedTask(TaskPtr task, kxtime::Duration delay, int64_t retryLimit,
                                          kxtime::Duration retryDelay, double retryJitter) {
  return AddDelayedTask(
      std::make_shared<RetriedTask>(std::move(task), logger_, retryLimit, retryDelay, retryJitter),
      delay);
}

kxerr::Error Queue::AddDelayedTask(TaskPtr task, kxtime::Duration delay) {
  std::lock_guard lk(mu_);
  return ScheduleLocked(std::make_shared<QueueTask>(QueueTask{.task = std::move(task)}), delay);
}

kxerr::Error Queue::AddBatch(const std::vector<TaskPtr>& batch) {
  typedlist::List<QueueTaskPtr> block;
  for (const auto& t : batch) block.PushFront(std::make_shared<QueueTask>(QueueTask{.task = t}));
  std::lock_guard lk(mu_);
  if (stopping_) return ErrQueueStopped;
  tasks_->AppendBatch(block);
  QueuedLocked(static_cast<int64_t>(batch.size()));
  return {};
}

kxerr::Error Queue::StartWorker() {
  JoinFinished();
  std::lock_guard lk(mu_);
  if (stopping_) return ErrQueueStopped;
  StartWorkerLocked();
  return {};
}

kxerr::Error Queue::StopWorker() {
  JoinFinished();
  std::lock_guard lk(mu_);
  if (stopping_) return ErrQueueStopped;
  FreeWorkerLocked();
  return {};
}

kxerr::Error Queue::SetWorkers(int64_t count) {
  JoinFinished();
  std::lock_guard lk(mu_);
  if (stopping_) return ErrQueueStopped;
  AdjustLocked(count);
  return {};
}

void Queue::MustAddTask(TaskPtr task) {
  const std::string name = task->Name();
  kxerr::Mustf(AddTask(std::move(task)), "failed to add task {} to queue {}", kxfmt::Q{name},
               kxfmt::Q{name_});
}
void Queue::MustAddRetriedTask(TaskPtr task, int64_t retryLimit, kxtime::Duration retryDelay,
                               double retryJitter) {
  kxerr::Must(AddRetriedTask(std::move(task), retryLimit, retryDelay, retryJitter),
              "failed to add retried task to queue");
}
void Queue::MustAddDelayedTask(TaskPtr task, kxtime::Duration delay) {
  const std::string name = task->Name();
  kxerr::Mustf(AddDelayedTask(std::move(task), delay), "failed to add delayed task {} to queue",
               kxfmt::Q{name});
}
void Queue::MustAddBatch(const std::vector<TaskPtr>& batch) {
  kxerr::Must(AddBatch(batch), "failed to add batch to queue");
}
void Queue::MustStartWorker() { kxerr::Must(StartWorker(), "failed to start worker"); }
void Queue::MustStopWorker() { kxerr::Must(StopWorker(), "failed to stop worker"); }
void Queue::MustSetWorkers(int64_t count) {
  kxerr::Must(SetWorkers(count), "failed to change workers count");
}

kxerr::Error Queue::Sync() {
  auto barrier = std::make_shared<SyncTask>(mu_, cv_);
  if (auto err = AddTask(barrier)) return err;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return barrier->Done() || stopped_; });
  return barrier->Done() ? kxerr::Error() : ErrQueueStopped;
}

// REQUIRES: mu_ held.
kxerr::Error Queue::ScheduleLocked(QueueTaskPtr qt, kxtime::Duration delay) {
  if (stopping_) return ErrQueueStopped;
  const uint64_t token = ++next_token_;
  const auto id = kxtimer::Timer::Shared().After(delay, [gate = gate_, token, qt = std::move(qt)] {
    std::lock_guard lk(gate->mu);
    if (gate->queue) gate->queue->OnDelayPassed(token, qt);
  });
  delayed_.emplace(token, id);
  return {};
}

void Queue::OnDelayPassed(uint64_t token, QueueTaskPtr qt) {
  std::lock_guard lk(mu_);
  // The stop removes every token: a delay that passed while the stop ran
  // drops its task like one that was cancelled in time.
  if (delayed_.erase(token) == 0) return;
  tasks_->Write(std::move(qt));
  QueuedLocked(1);
}

// REQUIRES: mu_ held.
void Queue::AdjustLocked(int64_t n) {
  while (worker_count_ < n) StartWorkerLocked();
  // A negative n ends in the fault of freeing a worker when none is counted.
  while (worker_count_ > n) FreeWorkerLocked();
}

// REQUIRES: mu_ held.
void Queue::StartWorkerLocked() {
  ++worker_count_;
  worker_count_hint_.store(worker_count_, std::memory_order_relaxed);
  SpawnLocked();
}

// REQUIRES: mu_ held.
void Queue::FreeWorkerLocked() {
  if (worker_count_ == 0) {
    kxerr::Raise(kxerr::New("unexpected state: can't reduce worker counter below zero"));
  }
  --worker_count_;
  worker_count_hint_.store(worker_count_, std::memory_order_relaxed);
  // Only a thread over the new count is told to end; a worker that has no
  // thread just never starts one.
  if (live_workers_ - stops_ <= worker_count_) return;
  // At the front, so that the next worker to become free takes it.
  tasks_->Prepend(StopWorkerCommand());
  ++stops_;
}

// n tasks entered the backlog. REQUIRES: mu_ held.
void Queue::QueuedLocked(int64_t n) {
  queued_ += n;
  SpawnLocked();
}

// Starts a thread for each waiting task that no waiting thread is there to
// take, within the count of workers. A new thread counts as waiting from
// here, so that the next task added before it reads one starts no other.
// REQUIRES: mu_ held.
void Queue::SpawnLocked() {
  if (stopping_) return;
  while (queued_ + stops_ > idle_ && live_workers_ - stops_ < worker_count_) {
    // Joined here, where no thread of the queue runs the stop's callbacks:
    // the threads that ended for want of work would otherwise wait for the
    // next change of workers.
    finished_.clear();
    const int64_t id = worker_id_++;
    ++live_workers_;
    ++idle_;
    workers_.emplace(id, std::jthread([this, id] { WorkerLoop(id); }));
  }
}

int64_t Queue::LiveThreads() const {
  std::lock_guard lk(mu_);
  return live_workers_;
}

// Counts the value qt a waiting thread took out of the backlog; true for a
// task, false for the stop-worker command. REQUIRES: mu_ held.
bool Queue::TookLocked(const QueueTaskPtr& qt) {
  --idle_;
  if (qt == StopWorkerCommand()) {
    --stops_;
    return false;
  }
  --queued_;
  // Another task may have come while this one was being taken.
  SpawnLocked();
  return true;
}

void Queue::WorkerLoop(int64_t id) {
  // "q-" and the queue's name, cut to the 15 bytes a thread's name holds.
  pthread_setname_np(pthread_self(), ("q-" + name_).substr(0, 15).c_str());
  const kxlog::Logger log = logger_.With(kxlog::Int64("worker ID", id));
  bool counted = true;  // among the waiting threads: a new one is, by SpawnLocked
  for (;;) {
    std::optional<QueueTaskPtr> next;
    bool task = false;
    {
      // A thread under load finds its next task waiting: one lock a task
      // for the count of waiting threads and the take, and no timed wait.
      std::lock_guard lk(mu_);
      if (!counted) ++idle_;
      counted = true;
      next = tasks_->TryRead();
      if (next) {
        task = TookLocked(*next);
        counted = false;
      }
    }
    if (!next) {
      next = tasks_->ReadFor(idle_time_);
      std::lock_guard lk(mu_);
      if (next) {
        task = TookLocked(*next);
        counted = false;
      } else if (!stopping_) {
        // The wait ended with no task. A task added as it ended is this
        // thread's to take unless another waiting thread is there for it.
        if (queued_ + stops_ >= idle_) continue;
        --idle_;
        break;
      } else {
        --idle_;
      }
    }
    if (!next) {
      log.Info("Worker stopped", kxlog::String("reason", "tasks channel closed"));
      break;
    }
    if (!task) {
      log.Debug("Worker stopped", kxlog::String("reason", "stop worker command"));
      break;
    }
    QueueTaskPtr qt = std::move(*next);
    const TaskFlowControl res =
        qt->task->Execute(RunInfo{.Attempt = qt->attempt_count, .IsLast = false});
    if (!res.Skip) ++qt->attempt_count;
    if (!res.Rerun) continue;

    kxtime::Duration delay = std::max<kxtime::Duration>(res.RerunDelay, 1ms);
    if (!res.NoJitter) delay = kxtime::Jitter(delay, 0.1);
    const std::string task_name = qt->task->Name();
    const int64_t attempts = qt->attempt_count;
    kxerr::Error err;
    {
      std::lock_guard lk(mu_);
      err = ScheduleLocked(std::move(qt), delay);
    }
    if (kxerr::Is(err, ErrQueueStopped)) {
      log.Warn("Failed to schedule task for next execution", kxlog::String("task name", task_name),
               kxlog::Int64("execution attempts", attempts), kxlog::Duration("delay", delay),
               kxlog::Err(err));
    } else if (err) {
      kxerr::Raise(kxerr::Newf("unexpected state: unknown error from Queue.scheduleTask: {}", err));
    } else {
      log.Debug("Task execution was delayed", kxlog::String("task name", task_name),
                kxlog::Int64("attempt count", attempts), kxlog::Duration("delay", delay));
    }
  }
  WorkerExited(id);
}

void Queue::WorkerExited(int64_t id) {
  bool last = false;
  {
    std::lock_guard lk(mu_);
    // The thread cannot join itself: it waits in finished_ for the next
    // change of workers, Wait or WaitWorkers.
    auto it = workers_.find(id);
    finished_.push_back(std::move(it->second));
    workers_.erase(it);
    --live_workers_;
    if (stopping_ && live_workers_ == 0 && !stopped_) last = stopped_ = true;
    cv_.notify_all();
  }
  if (last) raise_stopped_();
}

// Joins the threads that have left their loop. Outside mu_: an exiting
// thread may still run the stop callbacks of StoppedCh, which can call us.
void Queue::JoinFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  done.clear();
}

void Queue::Stop() {
  std::vector<uint64_t> timers;
  bool no_workers = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (const auto& [token, id] : delayed_) timers.push_back(id);
    delayed_.clear();
    no_workers = live_workers_ == 0;
    if (no_workers) stopped_ = true;
    cv_.notify_all();
  }
  // Outside the lock: the dropped entries and tasks may own anything. Every
  // writer checks stopping_ under mu_, so nothing writes after the close.
  for (uint64_t id : timers) kxtimer::Timer::Shared().Cancel(id);
  tasks_->Close();
  // A KeepTasksOnStop queue without workers reports stopped at once; its
  // waiting tasks never run.
  if (no_workers) raise_stopped_();
}

kxerr::Error Queue::Wait(const kxctx::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || ctx.Done(); });
  if (!stopped_) return ctx.Cause();
  lk.unlock();
  JoinFinished();
  return {};
}

void Queue::WaitWorkers() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return live_workers_ == 0; });
  }
  JoinFinished();
}

DebugInfo Queue::DebugInfo() const {
  queue::DebugInfo d;
  d.Name = name_;
  d.StopMode = ToString(stop_mode_);
  std::lock_guard lk(mu_);
  d.WorkerCount = worker_count_;
  if (stopping_) return d;
  for (const auto& qt : tasks_->BufferedValues()) d.TaskNames.push_back(qt->task->Name());
  d.TasksCount = static_cast<int64_t>(d.TaskNames.size());
  return d;
}

}  // namespace orvane::queue
