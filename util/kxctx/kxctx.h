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
#include <functional>
#include <memory>
#include <optional>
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
}

class Context;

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

  // The value stored under key by WithValue on this context or a parent.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Identity of the underlying scope.
  friend bool operator==(const Context& a, const Context& b) { return a.state_ == b.state_; }

 private:
  friend struct Factory;
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;  // null for the background context
};

// Cancels without a cause (the cause is Canceled).
using CancelFunc = std::function<void()>;
// Cancels with a cause; nil gives Canceled. Only the first call counts.
using CancelCauseFunc = std::function<void(kxerr::Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends at the deadline with DeadlineExceeded, unless the parent's is earlier.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child that ends with its parent and carries value under key.
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace orvane::kxctx
