#include "util/service/service.h"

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
      : name_(std::move(name)), cancel_(std::move(cancel)) {
    auto [life, end] = kxctx::WithCancel(state_.Ctx());
    life_ = std::move(life);
    end_life_ = std::move(end);
  }
  ~CancelWrapper() override {
    end_life_();
    if (thread_.joinable()) thread_.join();
  }

  kxerr::Error Init(const kxctx::Context&) override { return {}; }
  std::string Name() const override { return name_; }
  kxerr::Error Start() override {
    if (kxerr::Error err = state_.Start()) return kxerr::Wrap(err, name_);
    thread_ = std::jthread([this] {
      // Wakes on the stop signal, or when the wrapper is destroyed unstopped.
      life_.Wait();
      if (!state_.Ctx().Done()) return;
      cancel_();
      state_.Stopped({});
    });
    return {};
  }
  void Stop(kxerr::Error cause) override { state_.Stop(std::move(cause)); }
  kxerr::Error Wait(const kxctx::Context& ctx) override { return state_.Wait(ctx); }

 private:
  std::string name_;
  std::function<void()> cancel_;
  State state_;
  // A child of the state's context that the destructor can also end.
  kxctx::Context life_;
  kxctx::CancelFunc end_life_;
  std::jthread thread_;
};

}  // namespace

ServicePtr WrapCancel(std::string name, std::function<void()> cancel) {
  return std::make_shared<CancelWrapper>(std::move(name), std::move(cancel));
}

}  // namespace orvane::service
