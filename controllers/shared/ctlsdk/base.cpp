#include "controllers/shared/ctlsdk/base.h"

#include <array>

#include "qxapi/qxapi/logfield/logfield.h"

namespace orvane::ctlsdk {

namespace {

std::array<bool, 15> flags(const qxapi::ResourceEvents& e) {
  return {e.ResourceCreated, e.ResourceDeleted, e.ResourceReady, e.ResourceDuplicate,
          e.ResourceError,   e.InputsLocked,    e.OutputsLocked, e.FieldCreated,
          e.FieldGotError,   e.InputSet,        e.AllInputsSet,  e.OutputSet,
          e.AllOutputsSet,   e.GenericOTWSet,   e.DynamicChanged};
}

// Whether a route asking for want takes a notification with got.
bool selects(const qxapi::ResourceEvents& want, const qxapi::ResourceEvents& got) {
  const auto w = flags(want);
  const auto g = flags(got);
  bool any = false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (!w[i]) continue;
    any = true;
    if (g[i]) return true;
  }
  return !any;
}

}  // namespace

Dispatcher& Dispatcher::Filter(std::string name, qxapi::NotificationFilter filter) {
  filters_.insert_or_assign(std::move(name), std::move(filter));
  return *this;
}

Dispatcher& Dispatcher::OnChange(std::string name, ChangeRoute route) {
  changes_.emplace(std::move(name), std::move(route));
  return *this;
}

Dispatcher& Dispatcher::OnDeleted(std::string name, ProcessDeletedOptions opts, DeletedFn fn) {
  deleted_.insert_or_assign(std::move(name), Deleted{std::move(opts), std::move(fn)});
  return *this;
}

Dispatcher& Dispatcher::OnType(qxapi::ResourceType type, NotificationFn fn) {
  by_type_.try_emplace(std::move(type), std::move(fn));
  return *this;
}

Dispatcher& Dispatcher::OnUnrouted(NotificationFn fn) {
  unrouted_ = std::move(fn);
  return *this;
}

kxerr::Error Dispatcher::Dispatch(const kxctx::Context& ctx, const HandlerEnv& env,
                                  const std::string& controllerType, const kxlog::Logger& logger,
                                  const qxapi::Notification& n) const {
  if (auto it = by_type_.find(n.ResourceType); it != by_type_.end()) return it->second(ctx, logger, n);
  // A notification may carry a deletion together with other events: the
  // deletion decides, since the resource is gone.
  if (n.ResourceDeleted) {
    auto it = deleted_.find(n.FilterName);
    if (it != deleted_.end()) {
      const Deleted& d = it->second;
      return ProcessDeleted(ctx, env.Client, logger, n, d.opts,
                            [&](const kxctx::Context& c, const kxlog::Logger& l, qxapi::Tx& tx,
                                const qxapi::ResourceInfo& r, const qxapi::Notification& dn) {
                              return d.fn(env, c, l, tx, r, dn);
                            });
    }
  } else {
    auto [from, to] = changes_.equal_range(n.FilterName);
    for (auto it = from; it != to; ++it) {
      const ChangeRoute& route = it->second;
      if (!selects(route.Events, n)) continue;
      ProcessChangeOptions opts = route.Options;
      if (route.skip_bootstrapped && !opts.SkipFn)
        opts.SkipFn = IsResourceBootstrapped(controllerType, env.boot_id);
      return ProcessChange(ctx, env.Client, logger, n.ResourceID, &n, opts,
                           [&](const kxctx::Context& c, const kxlog::Logger& l, qxapi::Tx& tx,
                               const qxapi::StructuralResource& r, const qxapi::Notification* cn) {
                             return route.fn(env, c, l, tx, r, cn);
                           });
    }
  }
  // Left unacknowledged it would come back until the loop gives up on it.
  if (unrouted_) return unrouted_(ctx, logger, n);
  logger.Warn("no handler for notification, acknowledged", kxlog::String("filter", n.FilterName),
              kxlog::String("notification", n.ShortString()));
  return env.Client.AckNotification(ctx, n, "Dispatcher.Unhandled");
}

BaseController::BaseController(BaseOptions opts)
    : opts_([&] {
        if (!opts.Tracer) opts.Tracer = tracing::NewNop();
        return std::move(opts);
      }()) {}

RestoreControllerStateConfig BaseController::Bootstrap(BootstrapID bootID) {
  {
    std::lock_guard lk(mu_);
    boot_id_ = bootID;
  }
  return RestoreConfig(bootID);
}

qxapi::NotificationsLoopConfig BaseController::Handlers() {
  qxapi::NotificationsLoopConfig cfg = LoopConfig();
  cfg.Logger = opts_.Logger;
  if (!cfg.ProcessNotificationFn) {
    cfg.ProcessNotificationFn = [this](const kxctx::Context& ctx, const qxapi::Notification& n) {
      return dispatcher_.Dispatch(ctx, Env(), opts_.Type, opts_.Logger, n);
    };
  }
  return cfg;
}

void BaseController::SetControllerInfo(const qxapi::ControllerInfo& info) {
  std::lock_guard lk(mu_);
  info_ = info;
}

void BaseController::Stop(kxerr::Error cause) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    stop_cause_ = cause;
  }
  OnStop(cause);
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

kxerr::Error BaseController::Wait(const kxctx::Context& ctx) {
  // Registered before the lock is taken: an ended ctx runs it at once.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || ctx.Done(); });
  return stopped_ ? kxerr::Error() : ctx.Err();
}

qxapi::ControllerInfo BaseController::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

BootstrapID BaseController::BootID() const {
  std::lock_guard lk(mu_);
  return boot_id_;
}

kxerr::Error BaseController::StopCause() const {
  std::lock_guard lk(mu_);
  return stop_cause_;
}

bool BaseController::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

kxlog::Logger BaseController::NotificationLogger(const kxctx::Context& ctx, const qxapi::Notification& n) const {
  return opts_.Logger.Named("Notification")
      .With(qxapi::logfield::Hex("subscription_id", n.SubscriptionID), qxapi::logfield::Hex("event_id", n.EventID),
            kxlog::String("resource_type", n.ResourceType.String()),
            kxlog::String("resource_id", n.ResourceID.String()), tracing::SpanFromCtx(ctx).LogField());
}

HandlerEnv BaseController::Env() const {
  std::lock_guard lk(mu_);
  return {*opts_.Client, boot_id_, info_.SubscriptionID};
}

}  // namespace orvane::ctlsdk
