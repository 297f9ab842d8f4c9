#include <algorithm>
#include <optional>

#include "controllers/workflow/metrics/metrics.h"
#include "controllers/workflow/tplctl/controller_impl.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/retry.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/tracing/tracing.h"

namespace orvane::workflow::tplctl {

namespace {

qxapi::NotificationFilter typeFilter(const qxapi::ResourceType& t) {
  qxapi::NotificationFilter f;
  static_cast<qxapi::ResourceFilter&>(f) = qxapi::NewResourceTypeFilter(t.Name, t.Version);
  return f;
}

// One task of the execution queue; its result goes to the one caller
// waiting in runAndWait.
class queueTask final : public queue::Task {
 public:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<kxerr::Error> result;  // guarded by mu
  };

  queueTask(std::string name, std::function<kxerr::Error()> fn, std::shared_ptr<Done> done)
      : name_(std::move(name)), fn_(std::move(fn)), done_(std::move(done)) {}

  std::string Name() const override { return name_; }
  queue::TaskFlowControl Execute(queue::RunInfo) override {
    kxerr::Error err = fn_();
    {
      std::lock_guard lk(done_->mu);
      done_->result = std::move(err);
    }
    done_->cv.notify_all();
    return {};
  }

 private:
  std::string name_;
  std::function<kxerr::Error()> fn_;
  std::shared_ptr<Done> done_;
};

// Commit conflicts a queued render request may meet before its task gives
// up on this round; the notification then comes back with a later read.
constexpr int kRenderConflictsLimit = 1000;

}  // namespace

// One render request in flight: its work run on the queue, tried again
// there while it fails with a retryable error, and its entry in flight
// dropped once it ends.
class TemplateController::renderTask final : public queue::Task {
 public:
  renderTask(TemplateController& c, qxapi::Notification n, std::string name,
             std::function<kxerr::Error(const kxctx::Context&)> work)
      : c_(c),
        n_(std::move(n)),
        name_(std::move(name)),
        work_(std::move(work)),
        backoff_(qxapi::ConflictBackoff()) {}
  ~renderTask() override {
    // Dropped by a stopping queue without its last run.
    if (!ended_) c_.renderEnded(n_, false);
  }

  std::string Name() const override { return name_; }
  queue::TaskFlowControl Execute(queue::RunInfo info) override {
    kxerr::Error err;
    {
      auto [ctx, cancel] = kxctx::WithDelayCause(c_.Ctx(), timeoutsOf(c_.Cfg()).Stop);
      err = work_(ctx);
      cancel(kxctx::Canceled);
    }
    if (err && qxapi::IsRetryableError(err) && !c_.Ctx().Done()) {
      const auto& retry = retryOf(c_.Cfg());
      if (kxerr::Is(err, qxapi::ErrCommitConflict)) {
        if (++conflicts_ < kRenderConflictsLimit) {
          return {.Rerun = true, .RerunDelay = backoff_->Delay(), .Skip = true};
        }
      } else if (info.Attempt <= retry.Limit) {
        return {.Rerun = true, .RerunDelay = kxtime::Jitter(retry.Delay, retry.Jitter)};
      }
    }
    metrics::MetricWorkflowExecutionQueueFinished->WithLabelValues({err ? "error" : "success"})
        .Increment();
    if (err) {
      c_.logger_.Error(
          "render request left for a later read of its notification", kxlog::String("task", name_),
          kxlog::String("notification", n_.String()),
          kxlog::Err(kxerr::Wrapf(err, "cannot execute {} in queue", kxfmt::Q{name_})));
    }
    ended_ = true;
    c_.renderEnded(n_, !err);
    return {};
  }

 private:
  TemplateController& c_;
  const qxapi::Notification n_;
  const std::string name_;
  const std::function<kxerr::Error(const kxctx::Context&)> work_;
  std::unique_ptr<kxbackoff::BackoffStrategy> backoff_;
  int conflicts_ = 0;
  bool ended_ = false;
};

bool TemplateController::renderHeldLocked(const qxapi::Notification& n) const {
  return render_events_.contains({n.SubscriptionID, n.EventID}) ||
         render_resources_.contains(n.ResourceID);
}

bool TemplateController::renderHeld(const kxctx::Context& ctx, const qxapi::Notification& n) {
  bool inFlight = false;
  {
    std::lock_guard lk(renders_mu_);
    // Read before its request acknowledged it: nothing is left to do.
    if (std::find(settled_renders_.begin(), settled_renders_.end(),
                  std::pair{n.SubscriptionID, n.EventID}) != settled_renders_.end()) {
      return true;
    }
    if (!renderHeldLocked(n)) return false;
    inFlight = render_events_.contains({n.SubscriptionID, n.EventID});
  }
  // Passed over at once, the request would come back with the very next
  // read, and the loop counts every read of one notification against its
  // retry limit: wait here until it is no longer held, unless the queue
  // holds a notification that is not, which the loop must get to first.
  while (!ctx.Done()) {
    auto queued = qx_->NotificationsGet(ctx, n.SubscriptionID, kMainLoopBatchSize);
    if (!queued) return true;
    std::unique_lock lk(renders_mu_);
    for (const qxapi::Notification& m : *queued) {
      if (!renderHeldLocked(m)) return true;
    }
    if (renders_cv_.wait_for(lk, kRendersInFlightPoll, [&] { return !renderHeldLocked(n); })) {
      // Its own request has ended: settled, or left for a later read. A
      // request held behind another one of its resource goes ahead now.
      return inFlight;
    }
  }
  return true;
}

void TemplateController::renderEnded(const qxapi::Notification& n, bool settled) {
  {
    std::lock_guard lk(renders_mu_);
    render_events_.erase({n.SubscriptionID, n.EventID});
    if (settled) {
      settled_renders_.emplace_back(n.SubscriptionID, n.EventID);
      if (settled_renders_.size() > kSettledRendersKept) settled_renders_.pop_front();
    }
    if (auto it = render_resources_.find(n.ResourceID);
        it != render_resources_.end() && --it->second == 0) {
      render_resources_.erase(it);
    }
  }
  renders_cv_.notify_all();
}

kxerr::Error TemplateController::queueRender(
    const qxapi::Notification& n, std::string taskName,
    std::function<kxerr::Error(const kxctx::Context&)> work) {
  auto refused = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "cannot execute {} in queue", kxfmt::Q{taskName});
  };
  {
    std::unique_lock lk(renders_mu_);
    while (render_events_.size() >= kMaxRendersInFlight) {
      if (Ctx().Done()) return refused(queue::ErrQueueStopped);
      renders_cv_.wait_for(lk, kRendersInFlightPoll);
    }
    render_events_.insert({n.SubscriptionID, n.EventID});
    ++render_resources_[n.ResourceID];
  }
  auto task = std::make_shared<renderTask>(*this, n, taskName, std::move(work));
  if (auto err = execution_queue_->AddTask(task)) return refused(err);
  metrics::MetricWorkflowExecutionQueueAdded.Increment();
  return {};
}

void TemplateController::addRoutes() {
  std::map<std::string, qxapi::NotificationFilter> m;
  auto& render = m["mainRenderTemplate"] = typeFilter(kinds::RenderTemplateV1Type);
  render.AllInputsSet = render.ResourceReady = true;
  auto& eph = m["mainEphRenderTemplate"] = typeFilter(kinds::EphRenderTemplateV1Type);
  eph.InputSet = eph.AllInputsSet = eph.ResourceDeleted = true;
  auto& cache = m["virlaCompilationCache"] = typeFilter(kinds::VirlaTemplateV1Type);
  cache.ResourceReady = cache.ResourceDeleted = true;
  m["getVirlaTemplate"] = typeFilter(kinds::VirlaTemplateGetV1Type);
  m["getVirlaTemplate"].ResourceReady = true;
  auto& pack = m["getVirlaTemplatePack"] = typeFilter(kinds::VirlaTemplatePackGetV1Type);
  pack.ResourceReady = pack.ResourceDeleted = true;
  m["convertVirlaTemplate"] = typeFilter(kinds::VirlaTemplatePackConvertV1Type);
  m["convertVirlaTemplate"].ResourceReady = true;
  for (auto& [name, f] : m) Routes().Filter(name, std::move(f));

  using C = const kxctx::Context&;
  using L = const kxlog::Logger&;
  using N = const qxapi::Notification&;
  // Events of a served type that no branch takes are unknown too. A deletion
  // is tested before the other events it may come with: the resource is gone,
  // so starting or serving it would only fail on its read.
  auto unknown = [this](C ctx, L logger, N n) {
    logger_.Warn("unknown notification type", kxlog::String("notification", n.String()));
    return setErrorsAndAckInNewTx(ctx, logger, "unknownNotification", n);
  };
  Routes()
      .OnType(kinds::RenderTemplateV1Type,
              [this, unknown](C ctx, L logger, N n) {
                if (n.AllInputsSet) return ops_->handleInitSimpleTemplate(*this, ctx, logger, n);
                if (n.ResourceReady) return ops_->handleEvalTemplate(*this, ctx, n);
                return unknown(ctx, logger, n);
              })
      .OnTypeEvents(kinds::EphRenderTemplateV1Type,
                    {.deleted = [this](C ctx, L logger,
                                       N n) { return ops_->handleDeleteEphTemplate(*this, ctx, logger, n); },
                     .otherwise =
                         [this, unknown](C ctx, L logger, N n) {
                           if (n.InputSet || n.AllInputsSet)
                             return ops_->initAndStartToListenEphTemplate(*this, ctx, logger, n);
                           return unknown(ctx, logger, n);
                         }})
      .OnTypeEvents(
          kinds::VirlaTemplateGetV1Type,
          {.ready = [this](C ctx, L logger, N n) { return ops_->handleVirlaTemplateGetReady(*this, ctx, logger, n); },
           .otherwise = unknown})
      .OnTypeEvents(kinds::VirlaTemplatePackGetV1Type,
                    {.deleted = [this](C ctx, L logger,
                                       N n) { return ops_->handleVirlaTemplatePackGetDeleted(*this, ctx, logger, n); },
                     .ready = [this](C ctx, L logger,
                                     N n) { return ops_->handleVirlaTemplatePackGetReady(*this, ctx, logger, n); },
                     .otherwise = unknown})
      .OnTypeEvents(
          kinds::VirlaTemplatePackConvertV1Type,
          {.ready = [this](C ctx, L logger, N n) { return ops_->handleVirlaTemplatePackConvert(*this, ctx, logger, n); },
           .otherwise = unknown})
      .OnTypeEvents(kinds::VirlaTemplateV1Type,
                    {.deleted = [this](C ctx, L logger,
                                       N n) { return ops_->handleVirlaTemplateDeleted(*this, ctx, logger, n); },
                     .ready = [this](C ctx, L logger, N n) { return ops_->handleVirlaTemplateReady(*this, ctx, logger, n); },
                     .otherwise = unknown})
      .OnUnrouted(unknown);
}

std::vector<qxapi::ResourceSchema> TemplateController::Schemas() {
  return {*kinds::VirlaTemplateGetV1Schema, *kinds::VirlaTemplatePackGetV1Schema,
          *kinds::VirlaTemplatePackConvertV1Schema, *kinds::VirlaTemplateOverrideV1Schema};
}

kxlog::Logger TemplateController::NotificationLog(const kxctx::Context& ctx, const qxapi::Notification& n) const {
  return logger_.With(tracing::SpanFromCtx(ctx).LogField()).Named(n.FilterName).Named(n.ShortString());
}

kxerr::Error TemplateController::HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                    const qxapi::Notification& n) {
  auto stopTimer = metrics::WorkflowVirlaTemplateTotalHandlingTimeSeconds();
  // Later notifications of a render template wait until its request in
  // flight has ended, so that one resource's requests keep their order.
  kxerr::Error err = renderHeld(ctx, n) ? kxerr::Error() : Dispatch(ctx, logger, n);
  err = kxerr::Wrapf(err, "cannot handle notification for resource {} with type {}",
                     kxfmt::Q{n.ResourceID.String()}, kxfmt::Q{n.ResourceType.String()});
  metrics::WorkflowVirlaTempaltesProcessedTotal(&err);
  stopTimer();
  return err;
}

kxerr::Error TemplateController::runAndWait(std::string taskName,
                                            std::function<kxerr::Error()> work) {
  auto done = std::make_shared<queueTask::Done>();
  auto task = std::make_shared<queueTask>(taskName, std::move(work), done);
  if (auto err = execution_queue_->AddTask(task)) {
    return kxerr::Wrapf(err, "cannot execute {} in queue", kxfmt::Q{taskName});
  }
  metrics::MetricWorkflowExecutionQueueAdded.Increment();
  // A task the stop discards never runs: its caller is released once the
  // queue has stopped, so that nothing of the stop waits for it.
  auto stopped = execution_queue_->StoppedCh();
  auto reg = stopped.OnDone([done] {
    std::lock_guard lk(done->mu);
    done->cv.notify_all();
  });
  kxerr::Error err;
  {
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->result.has_value() || stopped.Done(); });
    err = done->result ? *done->result : queue::ErrQueueStopped;
  }
  metrics::MetricWorkflowExecutionQueueFinished->WithLabelValues({err ? "error" : "success"})
      .Increment();
  return kxerr::Wrapf(err, "cannot execute {} in queue", kxfmt::Q{taskName});
}

}  // namespace orvane::workflow::tplctl
