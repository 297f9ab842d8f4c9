// State: the life-cycle record that service implementations embed to get the
// start, stop and wait rules right. A service's Start calls Start of its
// state and launches its work thread; that thread runs until Ctx() ends (or
// its work fails) and then reports its result with Stopped. Stop and Wait of
// the service are those of the state.
//
// Thread safety: every method may be called from any thread. Stop and Stopped
// cancel Ctx() under the state's lock, which keeps the first cause the one of
// the first call; callbacks registered on Ctx() must not call into the state.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/service/service.h"

namespace orvane::service {

class State : public StopWaiter {
 public:
  // Not started, not stopped, with a fresh context.
  State();
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Ends as soon as the service is asked to stop or reports that it stopped.
  const kxctx::Context& Ctx() const { return ctx_; }

  // Fails with StoppedBeforeStart once stopped, with AlreadyRunning once
  // started.
  [[nodiscard]] kxerr::Error Start();
  bool WasStarted() const;

  // Cancels Ctx() with cause (EmptyStopCause for nil). A state that never
  // started is stopped at once, with no error. Nothing once stopped.
  void Stop(kxerr::Error cause) override;
  // Reports the end of the service's work: cancels Ctx() with err (a nil err
  // with the plain cancellation), and makes Wait return err. Only the first
  // call counts.
  void Stopped(kxerr::Error err);

  // The cause Ctx() ended with; nil while it runs or when the cause is
  // EmptyStopCause.
  kxerr::Error StopCause() const;
  // Blocks until Ctx() ends; then StopCause().
  kxerr::Error WaitStopSignal() const;
  // Blocks until stopped and returns the error given to Stopped; when ctx ends
  // first, "wait failed: " and ctx's error (the service keeps running).
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;
  // done gets what Wait returns; it runs on the thread of Stop or Stopped,
  // outside the state's locks.
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;

  // When ctx ends before this state's context, stops the state with ctx's
  // cause.
  void BindTo(const kxctx::Context& ctx);

 private:
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc stop_;

  mutable std::mutex mu_;
  bool started_ = false;    // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  kxerr::Error stop_err_;   // guarded by mu_
  std::vector<kxctx::StopRegistration> bindings_;  // guarded by mu_
  std::vector<std::function<void(kxerr::Error)>> when_stopped_;  // guarded by mu_

  // The stopped signal has a lock of its own, so that a waiter's context
  // callback never needs mu_ (which is held while Ctx() is cancelled).
  // Lock order: mu_, then signal_mu_.
  mutable std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool signalled_ = false;  // guarded by signal_mu_
};

// The thread of a service's stop work, started when its context ends (a
// state's Ctx(): its stop signal) and not before, so that no thread waits
// for the signal meanwhile. A state gives the signal under its lock: once
// its Stop returns, the thread has been started.
class StopThread {
 public:
  StopThread() = default;
  ~StopThread() { Join(); }
  StopThread(const StopThread&) = delete;
  StopThread& operator=(const StopThread&) = delete;

  // Runs fn on a thread named name (15 bytes at most) once ctx ends; at
  // once when it has. Once only.
  void Arm(const kxctx::Context& ctx, std::string name, std::function<void()> fn);
  // Waits for the thread when it was started; the owner's destructor calls
  // it before the state and what fn uses go.
  void Join();

 private:
  std::mutex mu_;
  kxctx::StopRegistration signal_;  // guarded by mu_
  std::jthread thread_;             // guarded by mu_
};

}  // namespace orvane::service
