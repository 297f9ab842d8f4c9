#include "util/kxsync/task_group.h"

namespace orvane::kxsync {

TaskGroup::TaskGroup(const kxctx::Context& parent) {
  auto [ctx, cancel] = kxctx::WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }  // the error was the caller's to collect through Wait

void TaskGroup::Go(Task task) {
  std::lock_guard lk(mu_);
  ++running_;
  threads_.emplace_back([this, task = std::move(task)] {
    kxerr::Error err = task(ctx_);
    std::lock_guard lk(mu_);
    if (err && !first_) {
      first_ = err;
      cancel_(err);
    }
    if (--running_ == 0) cv_.notify_all();
  });
}

kxerr::Error TaskGroup::Wait() {
  std::list<std::jthread> done;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
    done.swap(threads_);
  }
  // Every task has returned; their threads end right after.
  done.clear();
  cancel_(kxctx::Canceled);
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace orvane::kxsync
