// Small building blocks for work a controller does outside a notification's
// own transaction: the simple task (runs by itself once started), its
// adapter into a work queue, and the task that writes an error into a
// resource in a transaction of its own, retrying, and does nothing when the
// resource is gone.
//
// Thread safety: Start may be called from several threads (one of them
// starts the work); Stop and Wait from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "controllers/shared/ctlconfig/common.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/queue/queue.h"

namespace orvane::ctlsdk::tasks {

class SimpleTask {
 public:
  virtual ~SimpleTask() = default;
  virtual std::string Name() const = 0;
  // Begins the work in the background and returns at once.
  virtual void Start() = 0;
  virtual void Stop(kxerr::Error cause) = 0;
  // Nil once the work has ended; the context's error when ctx ends first.
  [[nodiscard]] virtual kxerr::Error Wait(const kxctx::Context& ctx) = 0;
};

// A simple task as a queue task: a run starts the task and waits for its
// end; the queue never reruns it (retrying is the task's own business).
class simpleTaskWrapper final : public queue::Task {
 public:
  explicit simpleTaskWrapper(std::shared_ptr<SimpleTask> t) : t_(std::move(t)) {}
  queue::TaskFlowControl Execute(queue::RunInfo info) override;
  std::string Name() const override { return t_->Name(); }
  void Stop(kxerr::Error cause) { t_->Stop(std::move(cause)); }

 private:
  std::shared_ptr<SimpleTask> t_;
};

queue::TaskPtr WrapSimple(std::shared_ptr<SimpleTask> t);

struct SetResourceErrorSettings : ctlconfig::RetrySettings {
  std::optional<kxlog::Logger> Logger;  // absent: records are dropped
  std::chrono::nanoseconds RequestTimeout{0};  // of one attempt; no default
};

// A task that writes resErr into rID. REQUIRES: resErr is not nil.
std::shared_ptr<SimpleTask> SetResourceError(std::shared_ptr<qxapi::Qx> client, qxapi::ResourceID rID,
                                             kxerr::Error resErr, SetResourceErrorSettings settings);

}  // namespace orvane::ctlsdk::tasks
