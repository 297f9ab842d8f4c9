#include "util/kxgrpc/memory_return.h"

#include <algorithm>
#include <mutex>

#include "util/kxos/memory.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::kxgrpc::detail {

struct MemoryReturn::State {
  std::mutex mu;
  std::function<void(std::function<void()>)> on_pool;  // guarded by mu; empty once stopped
  bool armed = false;                                  // guarded by mu: a timer entry is set
  Clock::time_point last;                              // guarded by mu: the last Freed
  Clock::time_point since;                             // guarded by mu: the last return, or the arming
  int tail = 0;                                        // guarded by mu: returns made since the last Freed settled
  kxtimer::Timer::Id entry = 0;                        // guarded by mu: the timer's entry while armed

  // The timer's entry. The pool is handed the return under mu, so that the
  // owner's stop, which takes mu, waits for it.
  static void Fire(const std::weak_ptr<State>& weak) {
    const std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    if (!s->on_pool) return;
    const auto now = Clock::now();
    const bool settled = now - s->last >= kSettle;
    if (settled || now - s->since >= kMaxWait) {
      s->on_pool([] { kxos::ReturnFreeMemory(); });
      s->since = now;
    }
    if (!settled) {
      s->tail = 0;
      s->entry = kxtimer::Timer::Shared().At(std::min(s->last + kSettle, s->since + kMaxWait),
                                             [weak] { Fire(weak); });
      return;
    }
    // The framework frees a closed connection's transport, and the calls it
    // read but never handed over, with nothing that tells: a few more
    // returns, further and further apart.
    if (s->tail == kTail) {
      s->armed = false;
      s->tail = 0;
      return;
    }
    s->entry = kxtimer::Timer::Shared().At(now + kSettle * (4 << s->tail++), [weak] { Fire(weak); });
  }
};

MemoryReturn::MemoryReturn(std::function<void(std::function<void()>)> on_pool)
    : state_(std::make_shared<State>()) {
  state_->on_pool = std::move(on_pool);
}

MemoryReturn::~MemoryReturn() {
  std::lock_guard l(state_->mu);
  state_->on_pool = nullptr;
}

void MemoryReturn::Freed() {
  const auto now = Clock::now();
  std::lock_guard l(state_->mu);
  state_->last = now;
  if (!state_->on_pool) return;
  if (state_->armed) {
    // Waiting for a return of the tail: this one comes sooner. An entry
    // that has begun waits for mu and sees last.
    if (state_->tail == 0 || !kxtimer::Timer::Shared().Cancel(state_->entry)) return;
  } else {
    state_->since = now;
  }
  state_->armed = true;
  state_->tail = 0;
  state_->entry = kxtimer::Timer::Shared().At(now + kSettle, [weak = std::weak_ptr<State>(state_)] { State::Fire(weak); });
}

}  // namespace orvane::kxgrpc::detail
