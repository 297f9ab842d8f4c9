// The hand-off pool of AsyncHost and the watch that grows it.
#include <pthread.h>

#include "util/kxgrpc/async_host.h"

namespace orvane::kxgrpc::detail {

void AsyncHost::Offload(std::function<void()> work) {
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard l(pool_mu_);
    if (!pool_stopped_) {
      pool_work_.push_back(std::move(work));
      queued = true;
      wake = pool_idle_ > 0;
      if (!wake && pool_work_.size() == 1) watch_cv_.notify_one();
    }
  }
  // Woken outside the lock: a thread woken under it would only sleep again
  // on the lock the caller still holds, a second switch for each hand-off.
  if (wake) pool_cv_.notify_one();
  if (!queued) work();
}

void AsyncHost::poolLoop() {
  pthread_setname_np(pthread_self(), "grpc-handoff");
  std::unique_lock l(pool_mu_);
  for (;;) {
    ++pool_idle_;
    pool_cv_.wait(l, [&] { return pool_stopped_ || !pool_work_.empty(); });
    --pool_idle_;
    if (pool_work_.empty()) return;
    std::function<void()> work = std::move(pool_work_.front());
    pool_work_.pop_front();
    ++pool_taken_;
    l.unlock();
    work();
    l.lock();
  }
}

void AsyncHost::watchLoop() {
  pthread_setname_np(pthread_self(), "grpc-handoff-w");
  // Sleeps but while work waits with every thread busy, and then looks
  // again every few milliseconds.
  std::unique_lock l(pool_mu_);
  while (!pool_stopped_) {
    if (pool_work_.empty() || pool_idle_ > 0) {
      watch_cv_.wait(l);
      continue;
    }
    const uint64_t taken = pool_taken_;
    watch_cv_.wait_for(l, std::chrono::milliseconds(20));
    if (!pool_stopped_ && !pool_work_.empty() && pool_idle_ == 0 && pool_taken_ == taken)
      pool_.emplace_back([this] { poolLoop(); });
  }
}

}  // namespace orvane::kxgrpc::detail
