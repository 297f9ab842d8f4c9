#include "util/service/service.h"

#include <pthread.h>

#include <mutex>
#include <thread>

#include "util/service/background.h"
#include "util/service/state.h"

namespace orvane::service {

const kxerr::Error EmptyStopCause = kxerr::New("empty stop cause");
const kxerr::Error StoppedBeforeStart = kxerr::New("service was stopped before start");
const kxerr::Error AlreadyRunning = kxerr::New("service already is running");

kxerr::Error Run(const kxctx::Context& ctx, Service& s) {
  if (auto* r = dynamic_cast<Runner*>(&s)) return r->Run(ctx);
  if (kxerr::Error err = s.Init(ctx)) return err;
  return s.Start();
}

kxerr::Error Close(const kxctx::Context& ctx, StopWaiter& s, kxerr::Error cause) {
  if (auto* c = dynamic_cast<Closer*>(&s)) return c->Close(ctx, std::move(cause));
  s.Stop(std::move(cause));
  return s.Wait(ctx);
}

void BindToCause(const kxctx::Context& ctx, std::shared_ptr<StopWaiter> s, kxerr::Error cause) {
  // One thread does both waits: Wait(ctx) returns when the service stops
  // (the binding is over) or when ctx ends (then the service is closed).
  detail::SpawnBackground([ctx, s = std::move(s), cause = std::move(cause)] {
    // Only whether ctx ended matters here; a run-time error goes to the owner.
    (void)s->Wait(ctx);
    if (!ctx.Done()) return;
    // Nobody waits for the close: its result has no taker.
    (void)Close(kxctx::Context::Background(), *s, cause);
  });
}

namespace {

class CancelWrapper : public Service {
 public:
  CancelWrapper(std::string name, std::function<void()> cancel)
      : name_(std::move(name)), cancel_(std::move(cancel)) {}
  ~CancelWrapper() override {
    // A wrapper destroyed unstopped runs no cancel.
    std::jthread thread;
    {
      std::lock_guard lk(mu_);
      gone_ = true;
      thread.swap(thread_);
    }
  }

  kxerr::Error Init(const kxctx::Context&) override { return {}; }
  std::string Name() const override { return name_; }
  kxerr::Error Start() override {
    if (kxerr::Error err = state_.Start()) return kxerr::Wrap(err, name_);
    // The stop signal starts the thread that cancels: none waits for it
    // meanwhile. The callback runs under the state's lock, which Stopped
    // takes, so the cancel cannot run in it.
    kxctx::StopRegistration signal = state_.Ctx().OnDone([this] {
      std::lock_guard lk(mu_);
      if (gone_) return;
      thread_ = std::jthread([this] {
        pthread_setname_np(pthread_self(), "svc-cancel");
        cancel_();
        state_.Stopped({});
      });
    });
    std::lock_guard lk(mu_);
    signal_ = std::move(signal);
    return {};
  }
  void Stop(kxerr::Error cause) override { state_.Stop(std::move(cause)); }
  kxerr::Error Wait(const kxctx::Context& ctx) override { return state_.Wait(ctx); }
  bool WhenStopped(std::function<void(kxerr::Error)> done) override {
    return state_.WhenStopped(std::move(done));
  }

 private:
  std::string name_;
  std::function<void()> cancel_;
  State state_;
  std::mutex mu_;
  bool gone_ = false;                // guarded by mu_
  kxctx::StopRegistration signal_;   // guarded by mu_
  std::jthread thread_;              // guarded by mu_: started by the stop signal
};

}  // namespace

ServicePtr WrapCancel(std::string name, std::function<void()> cancel) {
  return std::make_shared<CancelWrapper>(std::move(name), std::move(cancel));
}

}  // namespace orvane::service
