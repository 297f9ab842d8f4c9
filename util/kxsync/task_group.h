// A group of tasks that fail together: each task runs on a thread of its own
// with the group's context, and the first task to fail cancels that context
// with its error as the cause, so the others can stop early. Tasks may be
// added while others run (a task may add more). No bound on how many run.
//
// Thread safety: Go, Ctx and Wait may be called from any thread; Go after
// Wait has returned is a programming error.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxsync {

class TaskGroup {
 public:
  using Task = std::function<kxerr::Error(const kxctx::Context&)>;

  // The group's context derives from parent.
  explicit TaskGroup(const kxctx::Context& parent);
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Ends with the first task's error, or when Wait returns, or with parent.
  const kxctx::Context& Ctx() const { return ctx_; }

  void Go(Task task);
  // Waits until every task (also those added meanwhile) has returned, then
  // cancels the context; the first error returned by a task, nil when none
  // failed.
  [[nodiscard]] kxerr::Error Wait();

 private:
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;                  // guarded by mu_
  kxerr::Error first_;               // guarded by mu_
  std::list<std::jthread> threads_;  // guarded by mu_; joined by Wait
};

}  // namespace orvane::kxsync
