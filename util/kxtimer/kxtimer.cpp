#include "util/kxtimer/kxtimer.h"

#include <pthread.h>

namespace orvane::kxtimer {

Timer::Timer() : thread_([this](std::stop_token st) { Loop(st); }) {}

Timer::~Timer() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Timer& Timer::Shared() {
  static Timer timer;
  return timer;
}

Timer::Id Timer::At(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = next_id_++;
  auto it = queue_.emplace(at, std::make_pair(id, std::move(fn)));
  by_id_.emplace(id, it);
  // The loop looks at the queue again by itself at wake_at_: telling it of
  // every new head would wake it once for each of the many same-length
  // deadlines that are cancelled long before they are due.
  if (at < wake_at_) cv_.notify_all();
  return id;
}

bool Timer::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  dropped = std::move(it->second->second.second);
  queue_.erase(it->second);
  by_id_.erase(it);
  return true;
}

size_t Timer::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void Timer::Loop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "kx-timer");
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      wake_at_ = Clock::time_point::min();
      continue;
    }
    auto first = queue_.begin();
    if (first->first > Clock::now()) {
      // Wake when the deadline passes or an entry due before it comes; a
      // head cancelled meanwhile costs one look at the queue then.
      const auto deadline = first->first;
      wake_at_ = deadline;
      cv_.wait_until(lk, st, deadline,
                     [&] { return !queue_.empty() && queue_.begin()->first < deadline; });
      wake_at_ = Clock::time_point::min();
      continue;
    }
    std::function<void()> fn = std::move(first->second.second);
    by_id_.erase(first->second.first);
    queue_.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
  Queue dropped;
  dropped.swap(queue_);
  by_id_.clear();
  lk.unlock();
}

}  // namespace orvane::kxtimer
