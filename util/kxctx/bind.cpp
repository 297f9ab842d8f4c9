#include "util/kxctx/bind.h"

#include <memory>
#include <mutex>

#include "util/kxtimer/kxtimer.h"

namespace orvane::kxctx {
namespace {

// The watch of a bound or delayed context: a stop callback on the other
// context and, for a delay, the timer entry. It is stored as a value of the
// returned context, so that it lives exactly as long as that context.
struct Watch {
  std::mutex mu;
  StopRegistration on_other;     // set once, before on_self
  StopRegistration on_self;      // set once
  kxtimer::Timer::Id timer = 0;  // guarded by mu
  bool ended = false;            // guarded by mu: the returned context has ended

  ~Watch() {
    if (timer) kxtimer::Timer::Shared().Cancel(timer);
  }

  // The returned context has ended: nothing more is to happen.
  void SelfEnded() {
    kxtimer::Timer::Id tid;
    {
      std::lock_guard lk(mu);
      ended = true;
      tid = std::exchange(timer, 0);
    }
    if (tid) kxtimer::Timer::Shared().Cancel(tid);
    // Outside mu: a callback of the other context may be running and take it.
    on_other.Reset();
  }
};

const char kWatchKey = 0;

Context Attach(const Context& self, std::shared_ptr<Watch> w) {
  std::weak_ptr<Watch> weak = w;
  w->on_self = self.OnDone([weak] {
    if (auto p = weak.lock()) p->SelfEnded();
  });
  return WithValue(self, &kWatchKey, std::move(w));
}

}  // namespace

std::pair<Context, CancelCauseFunc> BindCause(const Context& ctx, const Context& bindTo) {
  auto [child, cancel] = WithCancelCause(ctx);
  auto w = std::make_shared<Watch>();
  w->on_other = bindTo.OnDone([cancel = cancel, bindTo] { cancel(bindTo.Cause()); });
  return {Attach(child, std::move(w)), cancel};
}

std::pair<Context, CancelFunc> Bind(const Context& ctx, const Context& bindTo) {
  auto [bound, cancel] = BindCause(ctx, bindTo);
  return {bound, [cancel = std::move(cancel)] { cancel(Canceled); }};
}

void CancelWithDelay(const Context& ctx, const CancelFunc& cancel, Clock::duration delay) {
  if (!ctx.WaitFor(delay)) cancel();
}

std::pair<Context, CancelCauseFunc> WithDelayCause(const Context& parent, Clock::duration delay) {
  if (delay == Clock::duration::zero()) return WithCancelCause(parent);
  auto [self, cancel] = WithCancelCause(Context::Background());
  auto w = std::make_shared<Watch>();
  std::weak_ptr<Watch> weak = w;
  w->on_other = parent.OnDone([weak, cancel = cancel, parent, delay] {
    auto p = weak.lock();
    if (!p) return;
    const kxerr::Error cause = parent.Cause();
    std::lock_guard lk(p->mu);
    if (p->ended) return;
    p->timer = kxtimer::Timer::Shared().After(delay, [cancel, cause] { cancel(cause); });
  });
  return {Attach(self, std::move(w)), cancel};
}

std::pair<Context, CancelFunc> WithDelay(const Context& parent, Clock::duration delay) {
  auto [delayed, cancel] = WithDelayCause(parent, delay);
  return {delayed, [cancel = std::move(cancel)] { cancel(Canceled); }};
}

}  // namespace orvane::kxctx
