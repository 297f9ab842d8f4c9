#include "controllers/runner/execctl/executor/executor.h"

#include <signal.h>

#include "util/kxsync/run_group.h"
#include "util/queue/queue.h"

namespace orvane::runner::execctl::executor {

struct Executor::Index {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Command>> running;  // guarded by mu
};

namespace {

class taskExecute final : public queue::Task {
 public:
  taskExecute(kxctx::Context ctx, std::shared_ptr<Command> cmd, RunOptions options)
      : ctx_(std::move(ctx)), cmd_(std::move(cmd)), options_(std::move(options)) {}

  std::string Name() const override { return "execute " + cmd_->LauncherPath(); }

  queue::TaskFlowControl Execute(queue::RunInfo) override {
    cmd_->Run(options_);
    // The worker stays busy for the command's whole run; how it ended is the
    // finish callback's to report, never a reason to rerun.
    (void)cmd_->Wait(ctx_);
    return {};
  }

 private:
  kxctx::Context ctx_;
  std::shared_ptr<Command> cmd_;
  RunOptions options_;
};

}  // namespace

std::unique_ptr<Executor> Executor::New(const kxlog::Logger* logger, std::chrono::nanoseconds gracefulStop,
                                        cfg::LocalConfig settings) {
  std::unique_ptr<Executor> e(new Executor());
  e->logger_ = (logger ? *logger : kxlog::Nop()).Named("executor");
  if (kxerr::Error err = settings.Validate()) {
    e->logger_.Panic("executor module configuration is not valid", kxlog::Err(err));
  }
  e->settings_ = std::move(settings);
  e->graceful_stop_period_ = gracefulStop;
  auto [ctx, stop] = kxctx::WithCancelCause(kxctx::Context::Background());
  e->ctx_ = ctx;
  e->stop_ = stop;
  e->index_ = std::make_shared<Index>();
  for (const auto& qc : e->settings_.Queues) {
    queue::Settings qs;
    qs.Logger = e->logger_;
    qs.Name = qc.Name;
    qs.Concurrency = 0;
    qs.StopMode = queue::DiscardTasksOnStop;
    qs.ProcessingMode = queue::ProcessRandom;
    e->queue_order_.push_back(qc.Name);
    e->queues_.emplace(qc.Name, std::make_unique<queue::Queue>(std::move(qs)));
  }
  if (auto it = e->queues_.find(e->settings_.DefaultQueueName); it != e->queues_.end()) {
    e->default_queue_ = it->second.get();
  }
  return e;
}

Executor::~Executor() {
  // A worker waits for its command with the executor's context: without a
  // stop first, dropping the queues would wait for every running command.
  Stop({});
  std::lock_guard lock(starters_mu_);
  starters_.clear();  // joins
}

void Executor::Start() {
  for (const auto& qc : settings_.Queues) queues_.at(qc.Name)->MustSetWorkers(qc.MaxConcurrencyNoPlanning);
}

void Executor::Stop(kxerr::Error cause) {
  for (const auto& name : queue_order_) queues_.at(name)->Stop();
  if (stop_) stop_(std::move(cause));  // absent only while New refuses its settings
}

kxerr::Error Executor::Wait(const kxctx::Context& ctx) {
  kxsync::RunGroup group;
  std::vector<queue::Queue*> all;
  for (const auto& name : queue_order_) {
    queue::Queue* q = queues_.at(name).get();
    all.push_back(q);
    group.Add(kxsync::WithName(name, [q](const kxctx::Context& c) { return q->Wait(c); }));
  }
  std::map<uint64_t, std::shared_ptr<Command>> copy;
  {
    std::lock_guard lock(index_->mu);
    copy = index_->running;
  }
  for (const auto& [id, cmd] : copy) {
    group.Add(kxsync::WithName("Command " + cmd->ResourceID().String(), [cmd = cmd, all](const kxctx::Context& c) {
      if (!cmd->Started()) {
        // Only a queue can still start it (its task may be on a worker
        // now); once they have all stopped, a command not started never
        // will be, and it must not hold the wait.
        for (queue::Queue* q : all) {
          if (kxerr::Error e = q->Wait(c)) return e;
        }
        if (!cmd->Started()) return kxerr::Error();
      }
      kxerr::Error e = cmd->Wait(c);
      if (kxerr::Is(e, kxctx::Canceled)) return kxerr::Error();
      return e;
    }));
  }
  return group.Run(ctx);
}

std::pair<std::shared_ptr<Command>, bool> Executor::GetOrAdd(const kxlog::Logger& logger,
                                                             qxapi::ResourceID resourceID, std::string name,
                                                             std::vector<std::string> args) {
  std::lock_guard lock(index_->mu);
  kxlog::Logger l = logger.With(kxlog::String("cmd", name), kxlog::Strings("args", args));
  if (auto it = index_->running.find(resourceID.Uint64()); it != index_->running.end()) {
    l.Debug("command already exists in index");
    return {it->second, false};
  }
  auto cmd = newCommand(
      ctx_, &l, resourceID, std::move(name), std::move(args), SIGTERM, graceful_stop_period_,
      settings_.Environments.local.KillDelay.value_or(std::chrono::nanoseconds::zero()));
  index_->running[resourceID.Uint64()] = cmd;
  l.Debug("new command added to executor index");
  std::weak_ptr<Index> weakIndex = index_;
  std::weak_ptr<Command> weakCmd = cmd;  // the index owns the command, not its own step
  cmd->AddCleanup("remove command from executor index", [weakIndex, weakCmd, resourceID, l]() -> kxerr::Error {
    auto index = weakIndex.lock();
    if (!index) return {};  // the executor is gone, and its index with it
    std::lock_guard lock(index->mu);
    auto it = index->running.find(resourceID.Uint64());
    if (it == index->running.end()) {
      return kxerr::New("executor internal logic error: running command was removed from index before finish");
    }
    if (it->second != weakCmd.lock()) {
      return kxerr::New("executor internal logic error: running command was replaced in index after start");
    }
    index->running.erase(it);
    l.Debug("command was removed from executor index");
    return {};
  });
  return {cmd, true};
}

void Executor::RunCommandV1(std::string_view queueName, std::shared_ptr<Command> cmd, RunOptions options) {
  std::string name(queueName.empty() ? std::string_view(settings_.DefaultQueueName) : queueName);
  kxlog::Logger l =
      logger_.With(kxlog::String("resource_id", cmd->ResourceID().String()), kxlog::String("queue", name));
  queue::Queue* q = default_queue_;
  if (auto it = queues_.find(name); it != queues_.end()) {
    q = it->second.get();
  } else if (!settings_.Logging.no_warn_unknown_queue.value_or(false)) {
    l.Warn("no queue found for command, using default queue",
           kxlog::String("defaultQueue", settings_.DefaultQueueName));
  }
  if (kxerr::Error err = q->AddTask(std::make_shared<taskExecute>(ctx_, std::move(cmd), std::move(options)))) {
    l.Error("failed to add task to execution queue", kxlog::Err(err));
  }
}

void Executor::RunCommandV2(std::shared_ptr<Command> cmd, RunOptions options) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(starters_mu_);
  std::erase_if(starters_, [](const Starter& s) { return s.done->load(); });  // joins them
  starters_.push_back(Starter{std::jthread([cmd = std::move(cmd), options = std::move(options), done] {
                                cmd->Run(options);
                                done->store(true);
                              }),
                              done});
}

void Executor::StopCommand(const kxlog::Logger& logger, qxapi::ResourceID resourceID, kxerr::Error cause) {
  std::lock_guard lock(index_->mu);
  auto it = index_->running.find(resourceID.Uint64());
  if (it == index_->running.end()) {
    logger.Debug("no running command found for resource");
    return;
  }
  it->second->Stop(std::move(cause));
}

}  // namespace orvane::runner::execctl::executor
