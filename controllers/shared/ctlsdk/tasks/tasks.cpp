/*
 * Writes an error into a resource from a background thread, and adapts such tasks to a work queue.
 * Start launches a worker that runs attempt under the retry helper, each time in a new
 * transaction. The outcome goes only to the log; done_, guarded by mu_, tells Wait that the work
 * ended. Stop and the destructor reach the worker by cancelling ctx_.
 */
#include "controllers/shared/ctlsdk/tasks/tasks.h"

#include <pthread.h>

#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/typed.h"

namespace orvane::ctlsdk::tasks {

queue::TaskFlowControl simpleTaskWrapper::Execute(queue::RunInfo) {
  t_->Start();
  // The task reports its own outcome; the queue only learns that it ended.
  (void)t_->Wait(kxctx::Context::Background());
  return {};
}

queue::TaskPtr WrapSimple(std::shared_ptr<SimpleTask> t) { return std::make_shared<simpleTaskWrapper>(std::move(t)); }

namespace {

class setResourceError final : public SimpleTask {
 public:
  setResourceError(std::shared_ptr<qxapi::Qx> client, qxapi::ResourceID rID, kxerr::Error resErr,
                   SetResourceErrorSettings settings)
      : settings_(std::move(settings)),
        client_(std::move(client)),
        name_("SetResourceError(" + rID.String() + ")"),
        r_id_(rID),
        res_err_(std::move(resErr)),
        logger_(settings_.Logger.value_or(kxlog::Nop())
                    .Named(name_)
                    .With(kxlog::String("resource_id", rID.String()), kxlog::NamedErr("resourceError", res_err_))) {
    // Only Stop ends it: the task outlives the caller that made it.
    std::tie(ctx_, cancel_) = kxctx::WithCancelCause(kxctx::Context::Background());
  }
  // The worker uses this object's members, so it is joined before they go. Cancelling first keeps
  // the join from sitting through the remaining retries.
  ~setResourceError() override {
    cancel_(kxerr::New("task destroyed"));
    if (worker_.joinable()) worker_.join();
  }

  std::string Name() const override { return name_; }

  void Start() override {
    // Only the first caller sees false here. A Start after Stop still launches the worker, which
    // finds ctx_ ended and sets done_, so Wait returns.
    if (started_.exchange(true)) return;
    logger_.Info("task execution started");
    worker_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "ctl-res-error");
      work();
    });
  }

  void Stop(kxerr::Error cause) override { cancel_(std::move(cause)); }

  kxerr::Error Wait(const kxctx::Context& ctx) override {
    // Registered before mu_ is taken because the callback locks it too. That lock keeps the
    // wake-up from falling between a waiter's check and its sleep.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    // A finished task wins over an ended ctx. Only work() sets done_, so waiting on a task never
    // started ends only through ctx.
    return done_ ? kxerr::Error() : ctx.Err();
  }

 private:
  void work() {
    kxerr::Error err = qxapi::TryAction(ctx_, {.Retry = settings_.QxRetryOpts(), .ConflictsLimit = 0},
                                        [this](const kxctx::Context& actx, int n) { return attempt(actx, n); });
    // Checked before err, so an attempt broken off by Stop is logged with its cause and not as a
    // failure.
    if (ctx_.Done()) {
      logger_.Info("task was canceled", kxlog::NamedErr("cause", ctx_.Cause()));
    } else if (err) {
      // Not fatal: a short outage of the core must not end the server. The
      // resource stays without the error until a later restore pass meets
      // it again.
      logger_.Error("failed to set resource error", kxlog::Err(err));
    }
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  kxerr::Error attempt(const kxctx::Context& actx, int n) {
    kxlog::Logger log = logger_.With(qxapi::logfield::Attempt(n));
    kxctx::Context ctx = actx;
    kxctx::CancelFunc release = [] {};
    // A limit of 10 s gives each attempt its own 10 s under actx; with 0 the attempt runs on actx
    // itself and release does nothing.
    if (settings_.RequestTimeout.count() > 0) std::tie(ctx, release) = kxctx::WithTimeout(actx, settings_.RequestTimeout);
    struct Release {
      kxctx::CancelFunc& f;
      ~Release() { f(); }
    } releaseAtEnd{release};

    auto opened = qxapi::OpenTransaction(ctx, *client_, name_, true);
    if (!opened) {
      const kxerr::Error err = opened.error();
      log.Error("failed to open transaction", kxlog::Err(err));
      return err;
    }
    auto [tx, txID] = std::move(*opened);
    // Declared after releaseAtEnd and so destroyed before it: the transaction is discarded before
    // its context is released, on every way out.
    struct Discard {
      qxapi::Tx& tx;
      ~Discard() { tx.Discard(); }
    } discardAtEnd{*tx};
    log = log.With(qxapi::logfield::Hex("tx_id", txID));
    auto exists = tx->ResourceExists(r_id_);
    if (!exists) {
      log.Error("failed to check if resource still exists in platform", kxlog::Err(exists.error()));
      return exists.error();
    }
    // A missing resource returns nil, which ends the task as done with nothing to retry.
    if (!*exists) {
      log.Debug("resource was removed from Platform");
      return {};
    }
    if (auto serr = qxapi::SetErrorToResource(*tx, r_id_, res_err_)) return serr;
    return tx->Commit();
  }

  // Members initialise in this order: logger_ reads settings_, name_ and res_err_, so it must stay
  // below them.
  SetResourceErrorSettings settings_;
  std::shared_ptr<qxapi::Qx> client_;
  const std::string name_;
  const qxapi::ResourceID r_id_;
  const kxerr::Error res_err_;
  const kxlog::Logger logger_;
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc cancel_;
  std::atomic<bool> started_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::jthread worker_;  // started once by Start, joined at destruction
};

}  // namespace

std::shared_ptr<SimpleTask> SetResourceError(std::shared_ptr<qxapi::Qx> client, qxapi::ResourceID rID,
                                             kxerr::Error resErr, SetResourceErrorSettings settings) {
  return std::make_shared<setResourceError>(std::move(client), rID, std::move(resErr), std::move(settings));
}

}  // namespace orvane::ctlsdk::tasks
