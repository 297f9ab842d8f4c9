// The local executor's process runner: one task queue per configured local
// queue, whose worker count bounds how many commands without a compute
// allocation run at once; commands with an allocation start at once. It
// keeps an index of the commands it made, by run-command resource, and the
// context that every command derives from.
//
// Thread safety: every method may be called from any thread. The queue map,
// the default queue and the settings are fixed after construction.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "controllers/runner/execctl/executor/command.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::queue {
class Queue;
}

namespace orvane::runner::execctl::executor {

class Executor {
 public:
  // Invalid settings are a broken invariant of the caller (the configuration
  // is validated at start): raised at panic level as "executor module
  // configuration is not valid".
  static std::unique_ptr<Executor> New(const kxlog::Logger* logger, std::chrono::nanoseconds gracefulStop,
                                       cfg::LocalConfig settings);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Gives every queue its workers, in configuration order.
  void Start();
  // Stops every queue (waiting tasks are dropped), then ends the executor's
  // context with cause; running commands go on for the grace period.
  void Stop(kxerr::Error cause);
  // Returns when every queue has stopped and every command indexed when the
  // call began has finished (or ctx ends); the waiters' errors joined.
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx);

  // The indexed command of resourceID, or a new one (created true).
  std::pair<std::shared_ptr<Command>, bool> GetOrAdd(const kxlog::Logger& logger, qxapi::ResourceID resourceID,
                                                     std::string name, std::vector<std::string> args);
  // Runs cmd through the named queue (empty: the default one).
  void RunCommandV1(std::string_view queueName, std::shared_ptr<Command> cmd, RunOptions options);
  // Starts cmd at once on a thread of its own.
  void RunCommandV2(std::shared_ptr<Command> cmd, RunOptions options);
  void StopCommand(const kxlog::Logger& logger, qxapi::ResourceID resourceID, kxerr::Error cause);

 private:
  struct Index;
  Executor() = default;

  cfg::LocalConfig settings_;
  std::chrono::nanoseconds graceful_stop_period_{0};
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc stop_;
  kxlog::Logger logger_;
  // Shared with the commands' clean-up steps, which may outlive a call.
  std::shared_ptr<Index> index_;
  std::vector<std::string> queue_order_;  // configuration order
  std::map<std::string, std::unique_ptr<queue::Queue>, std::less<>> queues_;
  queue::Queue* default_queue_ = nullptr;

  struct Starter {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex starters_mu_;
  std::vector<Starter> starters_;  // guarded by starters_mu_; finished ones are joined on the next start
};

}  // namespace orvane::runner::execctl::executor
