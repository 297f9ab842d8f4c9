// Contexts: the cancellation scope that every long or blocking operation
// takes. A context ends when it is cancelled with a cause (the first cause
// wins; no cause gives Canceled), when its deadline passes (DeadlineExceeded)
// or when its parent ends (with the parent's error and cause). It carries
// values looked up through its parents. The background context never ends.
//
// Thread safety: a Context is a cheap shared handle; every method may be
// called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "util/kxerr/kxerr.h"

namespace orvane::kxctx {

using Clock = std::chrono::steady_clock;

// "context canceled"
extern const kxerr::Error Canceled;
// "context deadline exceeded"
extern const kxerr::Error DeadlineExceeded;

namespace detail {
struct State;

// Where a value context keeps its value: in the block of its state, for the
// values every call and transaction stores (a span, its path, a caller's
// identity), or else in one of its own.
inline constexpr size_t kInlineValue = 96;
struct ValueSlot {
  ValueSlot() = default;
  ValueSlot(const ValueSlot&) = delete;
  ValueSlot& operator=(const ValueSlot&) = delete;
  ~ValueSlot() {
    if (destroy) destroy(const_cast<void*>(value));
  }
  alignas(std::max_align_t) unsigned char buf[kInlineValue];
  const std::type_info* type = nullptr;  // set once the value is in place
  const void* value = nullptr;
  void (*destroy)(void*) = nullptr;
};
}  // namespace detail

class Context;
struct Factory;

// Registration of a stop callback; deregisters it when destroyed or reset.
// Destroying it while the callback runs on another thread waits for the
// callback to return.
class StopRegistration {
 public:
  StopRegistration() = default;
  StopRegistration(StopRegistration&&) noexcept;
  StopRegistration& operator=(StopRegistration&&) noexcept;
  StopRegistration(const StopRegistration&) = delete;
  StopRegistration& operator=(const StopRegistration&) = delete;
  ~StopRegistration() { Reset(); }
  // Deregisters; true when the callback had not run and now never will.
  bool Reset();

 private:
  friend class Context;
  friend struct Factory;
  StopRegistration(std::shared_ptr<detail::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context.
  Context();

  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // Nil while running; then Canceled or DeadlineExceeded.
  kxerr::Error Err() const;
  // Nil while running; then the cause it ended with (Err when none was given).
  kxerr::Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs fn once when the context ends: on the cancelling thread, or at once
  // on this thread when it has ended already. fn must not block for long.
  [[nodiscard]] StopRegistration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue on this context or a parent, or
  // nullptr.
  const void* Value(const void* key) const;
  // That value when it is a T, else nullptr.
  template <class T>
  const T* ValueAs(const void* key) const {
    const detail::ValueSlot* v = slot(key);
    return v && v->type && *v->type == typeid(T) ? static_cast<const T*>(v->value) : nullptr;
  }

  // Identity of the underlying scope.
  friend bool operator==(const Context& a, const Context& b) { return a.state_ == b.state_; }

 private:
  friend struct Factory;
  const detail::ValueSlot* slot(const void* key) const;
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;  // null for the background context
};

namespace detail {
// Ends the context of s, when it is still there, with Canceled and cause
// (nil gives Canceled).
void Cancel(const std::weak_ptr<State>& s, kxerr::Error cause);

// What cancels a context: a handle on the context's own block, so that the
// handle a call or a transaction makes costs nothing of its own, or any
// function put in its place. Copyable, callable from any thread; a call
// after the first, or once the context is gone, does nothing.
template <class... Cause>
class CancelHandle {
 public:
  CancelHandle() = default;
  CancelHandle(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CancelHandle> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<void, F&, Cause...>)
  CancelHandle(F&& fn) : fn_(std::forward<F>(fn)) {}

  void operator()(Cause... cause) const {
    if (!own_) return fn_(std::move(cause)...);
    Cancel(state_, kxerr::Error(std::move(cause)...));
  }
  explicit operator bool() const { return own_ || static_cast<bool>(fn_); }
  friend bool operator==(const CancelHandle& h, std::nullptr_t) { return !h; }

 private:
  friend struct orvane::kxctx::Factory;
  explicit CancelHandle(std::weak_ptr<State> s) : state_(std::move(s)), own_(true) {}
  std::weak_ptr<State> state_;
  std::function<void(Cause...)> fn_;
  bool own_ = false;
};
}  // namespace detail

// Cancels without a cause (the cause is Canceled).
using CancelFunc = detail::CancelHandle<>;
// Cancels with a cause; nil gives Canceled. Only the first call counts.
using CancelCauseFunc = detail::CancelHandle<kxerr::Error>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends at the deadline with DeadlineExceeded, unless the parent's is earlier.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A child that ends with DeadlineExceeded once idle has passed without a
// call of touch (counted from its start), unless the parent ends first: the
// limit of work that may take long while it goes on, and must not hang.
// touch is callable from any thread, and costs a clock read.
struct IdleTimeout {
  Context ctx;
  CancelFunc cancel;
  std::function<void()> touch;
};
IdleTimeout WithIdleTimeout(const Context& parent, Clock::duration idle);
// The touch of the nearest idle limit that ctx lies under (for the work done
// under a context it did not make, such as a transaction's answers); empty
// when there is none.
std::function<void()> IdleTouch(const Context& ctx);
namespace detail {
// A value-only child of parent under key, into *out; its slot is the
// caller's to fill before *out is shared.
ValueSlot& NewValue(const Context& parent, const void* key, Context* out);
}  // namespace detail

// A child that ends with its parent and carries value under key.
template <class T>
Context WithValue(const Context& parent, const void* key, T value) {
  static_assert(!std::is_same_v<T, std::any>, "store the value itself");
  Context out;
  detail::ValueSlot& slot = detail::NewValue(parent, key, &out);
  if constexpr (sizeof(T) <= detail::kInlineValue && alignof(T) <= alignof(std::max_align_t) &&
                std::is_nothrow_move_constructible_v<T>) {
    slot.value = ::new (static_cast<void*>(slot.buf)) T(std::move(value));
    slot.destroy = [](void* v) { static_cast<T*>(v)->~T(); };
  } else {
    slot.value = new T(std::move(value));
    slot.destroy = [](void* v) { delete static_cast<T*>(v); };
  }
  slot.type = &typeid(T);
  return out;
}

}  // namespace orvane::kxctx
