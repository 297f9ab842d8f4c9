#include <optional>

#include "controllers/workflow/metrics/metrics.h"
#include "controllers/workflow/tplctl/controller.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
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

}  // namespace

std::map<std::string, qxapi::NotificationFilter> TemplateController::Filters() {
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
  return m;
}

std::vector<qxapi::ResourceSchema> TemplateController::Schemas() {
  return {*kinds::VirlaTemplateGetV1Schema, *kinds::VirlaTemplatePackGetV1Schema,
          *kinds::VirlaTemplatePackConvertV1Schema, *kinds::VirlaTemplateOverrideV1Schema};
}

kxerr::Error TemplateController::handleMainNotifications(const kxctx::Context& ctx,
                                                         const qxapi::Notification& n) {
  auto stopTimer = metrics::WorkflowVirlaTemplateTotalHandlingTimeSeconds();
  kxlog::Logger logger =
      logger_.With(tracing::SpanFromCtx(ctx).LogField()).Named(n.FilterName).Named(n.ShortString());
  kxerr::Error err = dispatch(ctx, logger, n);
  err = kxerr::Wrapf(err, "cannot handle notification for resource {} with type {}",
                     kxfmt::Q{n.ResourceID.String()}, kxfmt::Q{n.ResourceType.String()});
  metrics::WorkflowVirlaTempaltesProcessedTotal(&err);
  stopTimer();
  return err;
}

kxerr::Error TemplateController::dispatch(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          const qxapi::Notification& n) {
  const auto& t = n.ResourceType;
  auto is = [&](const qxapi::ResourceType& want) {
    return t.Name == want.Name && t.Version == want.Version;
  };
  if (is(kinds::RenderTemplateV1Type)) {
    if (n.AllInputsSet) return ops_->handleInitSimpleTemplate(*this, ctx, logger, n);
    if (n.ResourceReady) return ops_->handleEvalTemplate(*this, ctx, n);
  } else if (is(kinds::EphRenderTemplateV1Type)) {
    if (n.InputSet || n.AllInputsSet)
      return ops_->initAndStartToListenEphTemplate(*this, ctx, logger, n);
    if (n.ResourceDeleted) return ops_->handleDeleteEphTemplate(*this, ctx, logger, n);
  } else if (is(kinds::VirlaTemplateGetV1Type)) {
    if (n.ResourceReady) return ops_->handleVirlaTemplateGetReady(*this, ctx, logger, n);
  } else if (is(kinds::VirlaTemplatePackGetV1Type)) {
    if (n.ResourceReady) return ops_->handleVirlaTemplatePackGetReady(*this, ctx, logger, n);
    if (n.ResourceDeleted) return ops_->handleVirlaTemplatePackGetDeleted(*this, ctx, logger, n);
  } else if (is(kinds::VirlaTemplatePackConvertV1Type)) {
    if (n.ResourceReady) return ops_->handleVirlaTemplatePackConvert(*this, ctx, logger, n);
  } else if (is(kinds::VirlaTemplateV1Type)) {
    if (n.ResourceReady) return ops_->handleVirlaTemplateReady(*this, ctx, logger, n);
    if (n.ResourceDeleted) return ops_->handleVirlaTemplateDeleted(*this, ctx, logger, n);
  }
  logger_.Warn("unknown notification type", kxlog::String("notification", n.String()));
  return setErrorsAndAckInNewTx(ctx, logger, "unknownNotification", n);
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
