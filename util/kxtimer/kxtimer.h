// The shared timer: one thread and a queue of deadlines with cancellation.
// Every delay of the system (context deadlines, retry pauses, delayed
// deletions) is an entry here rather than a sleeping thread.
//
// Thread safety: all methods may be called from any thread. Callbacks run on
// the timer's thread, one at a time, outside its lock; they must be short and
// must not block (hand longer work to a queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orvane::kxtimer {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  Timer();
  // Drops the entries that have not fired and joins the thread.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The process-wide timer.
  static Timer& Shared();

  // Schedules fn at the given time (at once when it has passed). Never 0.
  Id At(Clock::time_point at, std::function<void()> fn);
  Id After(Clock::duration delay, std::function<void()> fn) { return At(Deadline(delay), std::move(fn)); }

  // now() + delay, saturated so that a huge delay means "never" rather than
  // overflowing into the past.
  static Clock::time_point Deadline(Clock::duration delay) {
    const auto now = Clock::now();
    if (delay > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + delay;
  }

  // Removes an entry. True when it had not started to run; false when it ran,
  // is running now, or is unknown. Does not wait for a running callback.
  bool Cancel(Id id);

  // Number of entries waiting; for tests.
  size_t Pending() const;

 private:
  void Loop(std::stop_token st);

  using Queue = std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>>;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Queue queue_;                                      // guarded by mu_
  std::unordered_map<Id, Queue::iterator> by_id_;    // guarded by mu_
  Id next_id_ = 1;                                   // guarded by mu_
  // When the thread wakes by itself: the deadline it sleeps until, the
  // clock's end while the queue is empty, its start while it is awake.
  // An entry due before it wakes the thread; any other is found when the
  // thread wakes, so a run's timeout scheduled and cancelled again costs
  // the thread no wake-up.
  Clock::time_point wakes_at_ = Clock::time_point::min();  // guarded by mu_
  std::jthread thread_;
};

}  // namespace orvane::kxtimer
