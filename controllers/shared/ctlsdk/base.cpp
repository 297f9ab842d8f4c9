/*
 * Routes a controller's notifications to their handlers and runs its life cycle. The loop built by
 * Handlers calls ProcessNotification, which goes through the overridable NotificationLog and
 * HandleNotification to Dispatch; a route by type is looked up first, then one by filter name, and
 * the rest goes to the unrouted handler or is acknowledged. Every dispatch takes a new Env, so
 * handlers see the identifiers stored last. Start arms a stop thread that waits for the first
 * Stop, runs OnStop and hands its result to Wait.
 */
#include "controllers/shared/ctlsdk/base.h"

#include <fmt/format.h>

#include <array>

#include "controllers/shared/ctlconfig/loop.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::ctlsdk {

namespace {

// Puts both sides of a comparison in one fixed order, so selects can match them by index. An event
// left out here would be invisible: a route asking for that event alone would look like one asking
// for none and take everything.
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
  // Tells an empty want, which takes everything, from one that matched nothing. Asking for
  // InputSet and OutputSet, a notification with OutputSet alone matches at index 11; one with only
  // ResourceReady is refused.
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
  // A name declared twice keeps the last filter, unlike the routes by type, which keep the first.
  filters_.insert_or_assign(std::move(name), std::move(filter));
  return *this;
}

Dispatcher& Dispatcher::OnChange(std::string name, ChangeRoute route) {
  // A multimap puts an equal key after those already there, which is what makes Dispatch try
  // routes in the order added.
  changes_.emplace(std::move(name), std::move(route));
  return *this;
}

Dispatcher& Dispatcher::OnDeleted(std::string name, ProcessDeletedOptions opts, DeletedFn fn) {
  deleted_.insert_or_assign(std::move(name), Deleted{std::move(opts), std::move(fn)});
  return *this;
}

Dispatcher& Dispatcher::OnType(qxapi::ResourceType type, NotificationFn fn) {
  // OnType and OnTypeEvents share this map, so a type given to both keeps whichever came first.
  by_type_.try_emplace(std::move(type), [fn = std::move(fn)](const HandlerEnv&, const kxctx::Context& ctx,
                                                             const kxlog::Logger& logger,
                                                             const qxapi::Notification& n) { return fn(ctx, logger, n); });
  return *this;
}

// An event without a handler falls through to the next test: a deletion that also carries
// FieldGotError goes to field_got_error when deleted is empty. The result points into e and is
// valid only as long as e is.
const Dispatcher::NotificationFn* Dispatcher::RouteEvent(const TypeEvents& e, const qxapi::Notification& n) {
  if (n.ResourceDeleted && e.deleted) return &e.deleted;
  if (n.ResourceReady && e.ready) return &e.ready;
  if (n.FieldGotError && e.field_got_error) return &e.field_got_error;
  if (n.ResourceCreated && e.created) return &e.created;
  if (e.otherwise) return &e.otherwise;
  return nullptr;
}

Dispatcher& Dispatcher::OnTypeEvents(qxapi::ResourceType type, TypeEvents events) {
  by_type_.try_emplace(std::move(type), [e = std::move(events)](const HandlerEnv& env, const kxctx::Context& ctx,
                                                                const kxlog::Logger& logger,
                                                                const qxapi::Notification& n) -> kxerr::Error {
    const NotificationFn* fn = RouteEvent(e, n);
    if (!fn) {
      switch (e.on_unexpected) {
        case Unexpected::kAck:
          if (!e.unexpected.empty()) logger.Error(e.unexpected);
          return AckUnknown(ctx, env, n);
        case Unexpected::kFail:
          return kxerr::Newf("{}: {}", e.unexpected, n.String());
        case Unexpected::kLogAndFail:
          logger.Error(e.unexpected);
          return kxerr::New(e.unexpected);
        case Unexpected::kPanic:
          logger.Panic(e.unexpected, kxlog::String("notification", n.String()));
      }
      // The kPanic case has no return of its own; should Panic come back, the notification still
      // fails with the text.
      return kxerr::New(e.unexpected);
    }
    // A limit of zero or less means none, so the handler then runs on the loop's own context.
    if (!e.bounded || env.request_timeout.count() <= 0) return (*fn)(ctx, logger, n);
    auto [rctx, cancel] = kxctx::WithTimeout(ctx, env.request_timeout);
    kxerr::Error err = (*fn)(rctx, logger, n);
    cancel();
    return err;
  });
  return *this;
}

Dispatcher& Dispatcher::OnUnrouted(NotificationFn fn) {
  unrouted_ = std::move(fn);
  return *this;
}

kxerr::Error Dispatcher::Dispatch(const kxctx::Context& ctx, const HandlerEnv& env,
                                  const std::string& controllerType, const kxlog::Logger& logger,
                                  const qxapi::Notification& n) const {
  // A type route ends the search whatever it returns; filter names are not consulted for that
  // type.
  if (auto it = by_type_.find(n.ResourceType); it != by_type_.end()) return it->second(env, ctx, logger, n);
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
    // Only the first route whose events match runs; its result is final even when it fails, and
    // later routes of the same filter are not tried.
    auto [from, to] = changes_.equal_range(n.FilterName);
    for (auto it = from; it != to; ++it) {
      const ChangeRoute& route = it->second;
      if (!selects(route.Events, n)) continue;
      // Copied because the route is const and shared by all dispatches, while the skip function
      // depends on the boot identifier, unknown when the constructor adds routes.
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
  return AckUnknown(ctx, env, n);
}

kxerr::Error Dispatcher::AckUnknown(const kxctx::Context& ctx, const HandlerEnv& env,
                                    const qxapi::Notification& n) {
  auto ack = [&](const kxctx::Context& c) -> kxerr::Error {
    auto number = env.Client.TxAction(c, 0, {.name = "AckUnknownNotification", .writable = true},
                                      [&n](qxapi::Tx& tx, int) {
                                        // One made by hand, not read from a subscription, has
                                        // nothing to acknowledge.
                                        if (n.SubscriptionID != 0) tx.AckNotification(n.SubscriptionID, n.EventID);
                                        return kxerr::Error();
                                      });
    // Only success or failure matters; the transaction's number is dropped.
    return number ? kxerr::Error() : number.error();
  };
  if (env.request_timeout.count() <= 0) return ack(ctx);
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, env.request_timeout);
  kxerr::Error err = ack(rctx);
  cancel();
  return err;
}

namespace {

// Given settings are taken as they are (their section filled them).
template <typename T>
T withDefaults(const std::optional<T>& given) {
  if (given) return *given;
  T v;
  v.LoadDefaults();
  return v;
}

}  // namespace

BaseOptions OptionsOf(const ControllerEnv& env, std::string type, kxlog::Logger logger,
                      const std::optional<ctlconfig::TimeoutSettings>& timeouts,
                      const std::optional<ctlconfig::RetrySettings>& retry, std::string module) {
  // URLs, Schemas, bare_hex_ids and loop_batch_size keep their defaults. A caller sets them on the
  // result before constructing the controller, since opts_ is const afterwards.
  return {.Type = std::move(type),
          .Client = env.Client,
          .Logger = std::move(logger),
          .Tracer = env.Tracer,
          .Timeouts = timeouts,
          .Retry = retry,
          .module = std::move(module)};
}

BaseController::BaseController(BaseOptions opts)
    : opts_([&] {
        // Filled in before the move, as opts_ cannot change later. The settings below read opts_,
        // not the moved-from opts, which works because opts_ is declared first.
        if (!opts.Tracer) opts.Tracer = tracing::NewNop();
        return std::move(opts);
      }()),
      timeouts_(withDefaults(opts_.Timeouts)),
      retry_(withDefaults(opts_.Retry)) {}

// The derived part is already destroyed here, so its OnStop can no longer run; a derived class
// with an OnStop must have called Shutdown in its own destructor.
BaseController::~BaseController() { Shutdown(); }

RestoreControllerStateConfig BaseController::Bootstrap(BootstrapID bootID) {
  {
    std::lock_guard lk(mu_);
    boot_id_ = bootID;
  }
  // Called after mu_ is released: an override that uses BootID, Info or Env would otherwise lock
  // the same non-recursive mutex twice.
  return RestoreConfig(bootID);
}

qxapi::NotificationsLoopConfig BaseController::Handlers() {
  // The subscription is read once, here, so SetControllerInfo must come before. The handler holds
  // a bare this: the controller must outlive the loop.
  qxapi::NotificationsLoopConfig cfg = ctlconfig::NotificationsLoop(
      opts_.Logger, timeouts_, retry_, Info().SubscriptionID,
      [this](const kxctx::Context& ctx, const qxapi::Notification& n) { return ProcessNotification(ctx, n); });
  if (opts_.loop_batch_size > 0) cfg.BatchSize = opts_.loop_batch_size;
  return cfg;
}

kxerr::Error BaseController::ProcessNotification(const kxctx::Context& ctx, const qxapi::Notification& n) {
  return HandleNotification(ctx, NotificationLog(ctx, n), n);
}

kxerr::Error BaseController::HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                                const qxapi::Notification& n) {
  return Dispatch(ctx, log, n);
}

kxerr::Error BaseController::Dispatch(const kxctx::Context& ctx, const kxlog::Logger& log,
                                      const qxapi::Notification& n) const {
  return dispatcher_.Dispatch(ctx, Env(), opts_.Type, log, n);
}

kxerr::Error BaseController::AckUnknown(const kxctx::Context& ctx, const qxapi::Notification& n) const {
  return Dispatcher::AckUnknown(ctx, Env(), n);
}

void BaseController::SetControllerInfo(const qxapi::ControllerInfo& info) {
  std::lock_guard lk(mu_);
  info_ = info;
}

kxerr::Error BaseController::Start() {
  if (kxerr::Error err = state_.Start()) return StartRefused(err);
  // Armed before OnStart, so that a Stop after a failed OnStart still runs OnStop and can release
  // what was half started.
  stopper_.Arm(state_.Ctx(), "ctl-stop", [this] { stopThread(); });
  return OnStart();
}

kxerr::Error BaseController::StartRefused(const kxerr::Error& err) {
  if (opts_.module.empty()) return err;
  opts_.Logger.Error("failed to start " + opts_.module + " module", kxlog::Err(err));
  return kxerr::Wrap(err, opts_.module + " module");
}

void BaseController::stopThread() {
  const kxerr::Error cause = state_.WaitStopSignal();
  const kxerr::Error err = OnStop(cause);
  // Set before Stopped publishes the result; in the other order a waiter could wake with OnStop's
  // own error and take it for a wait given up.
  stop_done_ = true;
  state_.Stopped(err);
}

void BaseController::Stop(kxerr::Error cause) { state_.Stop(std::move(cause)); }

kxerr::Error BaseController::Wait(const kxctx::Context& ctx) {
  kxerr::Error err = state_.Wait(ctx);
  // An error alone does not mean the wait was cut short, since OnStop may have returned it. If ctx
  // has ended but OnStop had already finished, the error is passed on unchanged.
  if (err && ctx.Done() && !stop_done_) return WaitGivenUp(ctx, err);
  return err;
}

void BaseController::Shutdown(kxerr::Error cause) {
  // The stop must come before the join, because the thread being joined waits for that signal.
  // Calling this from OnStop would make the thread wait for itself.
  state_.Stop(std::move(cause));
  stopper_.Join();
}

qxapi::ControllerInfo BaseController::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

BootstrapID BaseController::BootID() const {
  std::lock_guard lk(mu_);
  return boot_id_;
}

kxlog::Logger BaseController::NotificationLogger(const kxctx::Context& ctx, const qxapi::Notification& n) const {
  auto hex = [&](std::string name, uint64_t v) {
    // For 255 the bare form is the string "FF", in capitals and without padding.
    return opts_.bare_hex_ids ? kxlog::String(std::move(name), fmt::format("{:X}", v))
                              : qxapi::logfield::Hex(std::move(name), v);
  };
  return opts_.Logger.Named("Notification")
      .With(hex("subscription_id", n.SubscriptionID), hex("event_id", n.EventID),
            kxlog::String("resource_type", n.ResourceType.String()),
            kxlog::String("resource_id", n.ResourceID.String()), tracing::SpanFromCtx(ctx).LogField());
}

RestoreControllerStateConfig BaseController::RetriedRestore() const {
  RestoreControllerStateConfig c;
  c.ControllerType = opts_.Type;
  c.RetryDelay = retry_.Delay;
  c.RetryJitter = retry_.Jitter;
  c.MaxRetriesForResource = retry_.Limit;
  return c;
}

HandlerEnv BaseController::Env() const {
  // One lock covers both identifiers, so they form one snapshot. Client is a reference into opts_,
  // so it must be non-null, and the result does not keep it alive.
  std::lock_guard lk(mu_);
  return {*opts_.Client, boot_id_, info_.SubscriptionID, timeouts_.Request};
}

}  // namespace orvane::ctlsdk
