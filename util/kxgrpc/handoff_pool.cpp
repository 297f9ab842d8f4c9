// The hand-off pool of AsyncHost: threads started as work arrives, up to one
// a queue at once (at least kMinHandOffs), more only when work has waited
// while every thread took none for a while; a thread idle for long ends.
#include <pthread.h>

#include <algorithm>

#include "util/kxgrpc/async_host.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::kxgrpc::detail {

namespace {

// How long a hand-off waits with every thread busy before the pool looks
// whether they took any work meanwhile.
constexpr auto kStuckCheck = std::chrono::milliseconds(20);
// How long a thread waits for work before it ends: a call after a rest
// pays for one thread's start.
constexpr auto kIdleEnd = std::chrono::seconds(10);

}  // namespace

void AsyncHost::Offload(std::function<void()> work) {
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard l(pool_mu_);
    if (!pool_stopped_) {
      pool_work_.push_back(std::move(work));
      queued = true;
      if (static_cast<size_t>(pool_idle_) >= pool_work_.size()) {
        wake = true;
      } else if (pool_.size() < eager_handoffs_) {
        startPoolThread();
      } else if (!check_pending_) {
        scheduleCheck();
      }
    }
  }
  // Woken outside the lock: a thread woken under it would only sleep again
  // on the lock the caller still holds, a second switch for each hand-off.
  if (wake) pool_cv_.notify_one();
  if (!queued) work();
}

void AsyncHost::startPoolThread() {
  // Threads that ended are joined here, where the pool changes anyway.
  for (std::thread& t : pool_ended_) t.join();
  pool_ended_.clear();
  pool_.emplace_back([this] { poolLoop(); });
}

void AsyncHost::scheduleCheck() {
  check_pending_ = true;
  check_taken_ = pool_taken_;
  check_entry_ = kxtimer::Timer::Shared().After(kStuckCheck, [this] { checkStuck(); });
}

void AsyncHost::checkStuck() {
  std::lock_guard l(pool_mu_);
  check_pending_ = false;
  if (pool_stopped_) {
    pool_cv_.notify_all();  // Stop waits for this check to be over
    return;
  }
  if (static_cast<size_t>(pool_idle_) >= pool_work_.size()) return;
  // Every thread is held by work that blocks: one more, so that handlers
  // that wait on each other cannot starve; a burst of short work, which
  // the threads take meanwhile, does not grow the pool.
  if (pool_taken_ == check_taken_) startPoolThread();
  scheduleCheck();
}

void AsyncHost::poolLoop() {
  pthread_setname_np(pthread_self(), "grpc-handoff");
  std::unique_lock l(pool_mu_);
  for (;;) {
    ++pool_idle_;
    const bool woken =
        pool_cv_.wait_for(l, kIdleEnd, [&] { return pool_stopped_ || !pool_work_.empty(); });
    --pool_idle_;
    if (pool_work_.empty()) {
      if (pool_stopped_) return;
      if (woken) continue;
      // Idle for long: this thread ends; the next start joins it.
      auto self = std::find_if(pool_.begin(), pool_.end(),
                               [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      pool_ended_.push_back(std::move(*self));
      pool_.erase(self);
      return;
    }
    std::function<void()> work = std::move(pool_work_.front());
    pool_work_.pop_front();
    ++pool_taken_;
    l.unlock();
    work();
    l.lock();
  }
}

void AsyncHost::stopPool() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(pool_mu_);
    pool_stopped_ = true;
    if (check_pending_ && kxtimer::Timer::Shared().Cancel(check_entry_)) check_pending_ = false;
    pool_cv_.notify_all();
    // A check that is running now sees the stop and says so.
    pool_cv_.wait(l, [&] { return !check_pending_; });
    threads.swap(pool_);
    for (std::thread& t : pool_ended_) threads.push_back(std::move(t));
    pool_ended_.clear();
  }
  for (auto& t : threads) t.join();
}

}  // namespace orvane::kxgrpc::detail
