/*
 * Tracks one service run from start to stop and wakes whoever waits for its end. A stop request
 * cancels the state's context; the work thread notices and reports through Stopped, which stores
 * the result, sets the signal Wait sleeps on and then runs the watchers. A state that never
 * started goes through those last steps inside Stop itself. StopThread hangs off such a context
 * too and creates its thread only when the context ends.
 */
#include "util/service/state.h"

#include <pthread.h>

namespace orvane::service {

State::State() {
  auto [ctx, stop] = kxctx::WithCancelCause(kxctx::Context::Background());
  ctx_ = std::move(ctx);
  stop_ = std::move(stop);
}

State::~State() {
  std::vector<kxctx::StopRegistration> bindings;
  {
    std::lock_guard lk(mu_);
    bindings.swap(bindings_);
  }
  // Reset outside mu_: a binding callback that runs now takes mu_ in Stop.
  bindings.clear();
}

kxerr::Error State::Start() {
  std::lock_guard lk(mu_);
  // Checked first, so a state that was started and has since stopped also gets StoppedBeforeStart,
  // not AlreadyRunning.
  if (stopped_) return StoppedBeforeStart;
  if (started_) return AlreadyRunning;
  started_ = true;
  return {};
}

bool State::WasStarted() const {
  std::lock_guard lk(mu_);
  return started_;
}

namespace {

void Tell(const std::vector<std::function<void(kxerr::Error)>>& watchers, const kxerr::Error& err) {
  for (const auto& done : watchers) done(err);
}

}  // namespace

void State::Stop(kxerr::Error cause) {
  std::vector<std::function<void(kxerr::Error)>> watchers;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stop_(cause ? std::move(cause) : EmptyStopCause);
    if (started_) return;  // the work thread sees Ctx() end and calls Stopped
    stopped_ = true;
    stop_err_ = {};
    watchers.swap(when_stopped_);
    std::lock_guard sl(signal_mu_);
    signalled_ = true;
    signal_cv_.notify_all();
  }
  // mu_ is released by now, so a watcher may call back into the state without deadlocking.
  Tell(watchers, {});
}

void State::Stopped(kxerr::Error err) {
  std::vector<std::function<void(kxerr::Error)>> watchers;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stop_(err);
    stopped_ = true;
    stop_err_ = err;
    watchers.swap(when_stopped_);
    std::lock_guard sl(signal_mu_);
    signalled_ = true;
    signal_cv_.notify_all();
  }
  Tell(watchers, err);
}

bool State::WhenStopped(std::function<void(kxerr::Error)> done) {
  kxerr::Error err;
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      when_stopped_.push_back(std::move(done));
      return true;
    }
    err = stop_err_;
  }
  // Already stopped: done runs right here, on the caller's thread.
  done(err);
  return true;
}

kxerr::Error State::StopCause() const {
  kxerr::Error cause = ctx_.Cause();
  if (kxerr::Is(cause, EmptyStopCause)) return {};
  return cause;
}

kxerr::Error State::WaitStopSignal() const {
  ctx_.Wait();
  return StopCause();
}

kxerr::Error State::Wait(const kxctx::Context& ctx) {
  // Registered before the lock is taken: it runs at once when ctx has ended.
  kxctx::StopRegistration reg = ctx.OnDone([this] {
    // Taking signal_mu_ keeps the notify from falling between a waiter's test of ctx.Done() and
    // its sleep, which would lose the wakeup.
    std::lock_guard sl(signal_mu_);
    signal_cv_.notify_all();
  });
  {
    std::unique_lock sl(signal_mu_);
    signal_cv_.wait(sl, [&] { return signalled_ || ctx.Done(); });
    // A stop already signalled wins even when ctx has ended too.
    if (!signalled_) {
      sl.unlock();
      return kxerr::Wrap(ctx.Err(), "wait failed");
    }
  }
  std::lock_guard lk(mu_);
  return stop_err_;
}

void State::BindTo(const kxctx::Context& ctx) {
  // Registered before mu_ is taken: on an ended ctx the callback calls Stop at once, and Stop
  // locks mu_ itself.
  kxctx::StopRegistration reg = ctx.OnDone([this, ctx] { Stop(ctx.Cause()); });
  std::lock_guard lk(mu_);
  bindings_.push_back(std::move(reg));
}

void StopThread::Arm(const kxctx::Context& ctx, std::string name, std::function<void()> fn) {
  kxctx::StopRegistration signal =
      ctx.OnDone([this, name = std::move(name), fn = std::move(fn)]() mutable {
        std::lock_guard lk(mu_);
        thread_ = std::jthread([name = std::move(name), fn = std::move(fn)] {
          // Linux takes 15 bytes plus the terminator and rejects longer names, so
          // "subscription-stopper" is cut to "subscription-st".
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          fn();
        });
      });
  std::lock_guard lk(mu_);
  signal_ = std::move(signal);
}

void StopThread::Join() {
  std::jthread thread;
  {
    std::lock_guard lk(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace orvane::service
