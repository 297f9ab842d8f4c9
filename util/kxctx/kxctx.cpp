#include "util/kxctx/kxctx.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/kxtimer/kxtimer.h"

namespace orvane::kxctx {

const kxerr::Error Canceled = kxerr::New("context canceled");
const kxerr::Error DeadlineExceeded = kxerr::New("context deadline exceeded");

namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::shared_ptr<State> parent;  // kept alive for value lookup and deregistration
  const void* key = nullptr;
  ValueSlot value;
  bool has_value = false;
  // A value's context ends exactly when its parent does: it has no end of
  // its own, and every question about its end goes to the nearest ancestor
  // that has one (Scope). Values are added per call and per transaction;
  // an end of their own each would cost a registration on the parent, a
  // callback at its end and a deregistration at theirs.
  bool value_only = false;

  // What runs at the end: fn, or for a child (which deregisters before
  // it goes) the child's own end, with this state's error and cause.
  struct Callback {
    std::function<void()> fn;
    State* child = nullptr;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                          // guarded by mu
  kxerr::Error err;                           // guarded by mu
  kxerr::Error cause;                         // guarded by mu
  std::optional<Clock::time_point> deadline;  // set before sharing
  uint64_t next_cb = 1;                       // guarded by mu
  // Most states hold one callback (their child, or the call's stop), kept
  // in first, the rest in callbacks; they run in the order of their ids.
  // first is filled only while callbacks is empty, so when held it has the
  // lowest id.
  uint64_t first_id = 0;                         // guarded by mu; 0: first is free
  Callback first;                                // guarded by mu
  std::map<uint64_t, Callback> callbacks;        // guarded by mu
  uint64_t running_cb = 0;                       // guarded by mu
  std::thread::id running_thread;                // guarded by mu

  StopRegistration parent_reg;     // assigned once by Link
  kxtimer::Timer::Id timer_id = 0;  // guarded by mu

  ~State() {
    parent_reg.Reset();
    if (timer_id) kxtimer::Timer::Shared().Cancel(timer_id);
  }

  uint64_t Add(Callback cb) {
    const uint64_t id = next_cb++;
    if (first_id == 0 && callbacks.empty()) {
      first_id = id;
      first = std::move(cb);
    } else {
      callbacks.emplace(id, std::move(cb));
    }
    return id;
  }

  // Takes out the callback of id, or else the one that runs next when id
  // is 0; false when there is none.
  bool Take(uint64_t id, uint64_t* taken, Callback* out) {
    if (first_id != 0 && (id == 0 || first_id == id)) {
      *taken = std::exchange(first_id, 0);
      *out = std::move(first);
      first = {};
      return true;
    }
    auto it = id ? callbacks.find(id) : callbacks.begin();
    if (it == callbacks.end()) return false;
    *taken = it->first;
    *out = std::move(it->second);
    callbacks.erase(it);
    return true;
  }

  // Ends the state; the first call wins. Runs the callbacks on this thread.
  void End(kxerr::Error e, kxerr::Error c) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    cv.notify_all();
    Callback cb;
    while (Take(0, &running_cb, &cb)) {
      running_thread = std::this_thread::get_id();
      lk.unlock();
      if (cb.child) {
        // Not yet destroyed: its destructor deregisters first, and waits
        // for this callback when it finds it running.
        if (auto child = cb.child->weak_from_this().lock()) child->End(err, cause);
      } else {
        cb.fn();
      }
      // Destroyed before relocking: its captures may hold the last handle of a
      // child, whose destruction deregisters from this state.
      cb = {};
      lk.lock();
      running_cb = 0;
      cv.notify_all();
    }
    const auto tid = std::exchange(timer_id, 0);
    lk.unlock();
    // The registration on the parent stays until this state is destroyed:
    // resetting it here could race with Link, which is still assigning it.
    if (tid) kxtimer::Timer::Shared().Cancel(tid);
  }
};

}  // namespace detail

using detail::State;
using detail::ValueSlot;

namespace {

// The state that answers for the end of s: s itself, or the nearest
// ancestor that is not a value only; null for the background context.
const std::shared_ptr<State>& Scope(const std::shared_ptr<State>& s) {
  const std::shared_ptr<State>* at = &s;
  while (*at && (*at)->value_only) at = &(*at)->parent;
  return *at;
}

}  // namespace

StopRegistration::StopRegistration(StopRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

StopRegistration& StopRegistration::operator=(StopRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool StopRegistration::Reset() {
  if (!state_) return false;
  auto s = std::move(state_);
  State::Callback dropped;  // destroyed after the lock is released, as in End
  std::unique_lock lk(s->mu);
  uint64_t taken = 0;
  const bool removed = s->Take(id_, &taken, &dropped);
  if (!removed && s->running_cb == id_ && s->running_thread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running_cb != id_; });
  }
  id_ = 0;
  lk.unlock();
  return removed;
}

struct Factory {
  static std::shared_ptr<State> Child(const Context& parent) {
    auto s = std::make_shared<State>();
    s->parent = parent.state_;
    return s;
  }
  // Links s to its parent's end. Called once s is fully set up.
  static void Link(const std::shared_ptr<State>& s) {
    const std::shared_ptr<State>& scope = Scope(s->parent);
    if (!scope) return;
    std::unique_lock lk(scope->mu);
    if (scope->done) {
      kxerr::Error err = scope->err, cause = scope->cause;
      lk.unlock();
      s->End(std::move(err), std::move(cause));
      return;
    }
    s->parent_reg = StopRegistration(scope, scope->Add({nullptr, s.get()}));
  }
  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
  template <class... Cause>
  static detail::CancelHandle<Cause...> Cancel(const std::shared_ptr<State>& s) {
    return detail::CancelHandle<Cause...>(s);
  }
};

Context::Context() = default;

bool Context::Done() const {
  const std::shared_ptr<State>& s = Scope(state_);
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->done;
}

kxerr::Error Context::Err() const {
  const std::shared_ptr<State>& s = Scope(state_);
  if (!s) return {};
  std::lock_guard lk(s->mu);
  return s->err;
}

kxerr::Error Context::Cause() const {
  const std::shared_ptr<State>& s = Scope(state_);
  if (!s) return {};
  std::lock_guard lk(s->mu);
  return s->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

void Context::Wait() const {
  const std::shared_ptr<State>& s = Scope(state_);
  if (!s) {
    // The background context never ends; a caller waiting on it waits forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->done; });
}

bool Context::WaitUntil(Clock::time_point deadline) const {
  const std::shared_ptr<State>& s = Scope(state_);
  if (!s) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock lk(s->mu);
  return s->cv.wait_until(lk, deadline, [&] { return s->done; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

StopRegistration Context::OnDone(std::function<void()> fn) const {
  const std::shared_ptr<State>& s = Scope(state_);
  if (!s) return {};
  std::unique_lock lk(s->mu);
  if (s->done) {
    lk.unlock();
    fn();
    return {};
  }
  const uint64_t id = s->Add({std::move(fn), nullptr});
  return StopRegistration(s, id);
}

const ValueSlot* Context::slot(const void* key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

const void* Context::Value(const void* key) const {
  const ValueSlot* v = slot(key);
  return v ? v->value : nullptr;
}

void detail::Cancel(const std::weak_ptr<State>& s, kxerr::Error cause) {
  if (auto self = s.lock()) self->End(Canceled, cause ? std::move(cause) : Canceled);
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = Factory::Child(parent);
  Factory::Link(s);
  return {Factory::Make(s), Factory::Cancel<kxerr::Error>(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Factory::Child(parent);
  Factory::Link(s);
  return {Factory::Make(s), Factory::Cancel<>(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = Factory::Child(parent);
  s->deadline = deadline;
  Factory::Link(s);
  std::weak_ptr<State> weak = s;
  if (deadline <= Clock::now()) {
    s->End(DeadlineExceeded, DeadlineExceeded);
  } else {
    auto id = kxtimer::Timer::Shared().At(deadline, [weak] {
      if (auto self = weak.lock()) self->End(DeadlineExceeded, DeadlineExceeded);
    });
    std::lock_guard lk(s->mu);
    if (!s->done) s->timer_id = id;
  }
  return {Factory::Make(s), Factory::Cancel<>(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, kxtimer::Timer::Deadline(timeout));
}

namespace {

// The time of an idle limit's last touch and the check that ends its
// context: at the earliest end the touches allow, it ends the context when
// none came since, and else looks again at the new earliest end.
// The key of the idle limit's own value: its watch.
const char kIdleKey = 0;

struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
  std::weak_ptr<State> state;
  Clock::duration idle{};
  std::atomic<Clock::rep> last{0};

  void Arm(Clock::time_point at) {
    auto id = kxtimer::Timer::Shared().At(at, [w = weak_from_this()] {
      if (auto self = w.lock()) self->Check();
    });
    auto s = state.lock();
    if (!s) return;
    std::lock_guard lk(s->mu);
    if (!s->done) s->timer_id = id;
  }
  void Touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void Check() {
    auto s = state.lock();
    if (!s) return;
    const Clock::time_point end = Clock::time_point(Clock::duration(last.load())) + idle;
    if (end <= Clock::now()) {
      s->End(DeadlineExceeded, DeadlineExceeded);
      return;
    }
    Arm(end);
  }
};

}  // namespace

IdleTimeout WithIdleTimeout(const Context& parent, Clock::duration idle) {
  auto s = Factory::Child(parent);
  Factory::Link(s);
  auto watch = std::make_shared<IdleWatch>();
  watch->state = s;
  watch->idle = idle;
  watch->last.store(Clock::now().time_since_epoch().count());
  // The timer's entry holds the watch only weakly: the watch lives as long as
  // the context, whose end cancels the entry.
  Context ctx = WithValue(Factory::Make(s), &kIdleKey, watch);
  watch->Arm(kxtimer::Timer::Deadline(idle));
  return {ctx, Factory::Cancel<>(s), [watch] { watch->Touch(); }};
}

std::function<void()> IdleTouch(const Context& ctx) {
  const auto* watch = ctx.ValueAs<std::shared_ptr<IdleWatch>>(&kIdleKey);
  if (watch == nullptr) return nullptr;
  return [w = *watch] { w->Touch(); };
}

ValueSlot& detail::NewValue(const Context& parent, const void* key, Context* out) {
  auto s = Factory::Child(parent);
  s->key = key;
  s->has_value = true;
  s->value_only = true;
  ValueSlot& slot = s->value;
  *out = Factory::Make(std::move(s));
  return slot;
}

}  // namespace orvane::kxctx
