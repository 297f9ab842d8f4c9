// The skeleton of every controller: BaseController keeps the type, logger,
// tracer, URLs, schemas and client handle, receives the registration and the
// bootstrap identifier, builds the notification loop from the shared
// settings with a Dispatcher as its handler, and owns the life cycle: Start
// starts the state and runs OnStart; the first Stop ends the state's
// context and starts the stop thread, which runs OnStop, whose result Wait
// returns. Every controller derives from it, adds its routes in its
// constructor and overrides only the hooks it needs.
//
// The Dispatcher routes a notification by the name of the filter that
// accepted it and by its events. A deletion is always tested first and goes
// to ProcessDeleted (never to ProcessChange, for which a deletion is a
// programming error); a notification that no route takes, a deletion without
// a deletion route included, is acknowledged without handling (AckUnknown). A
// controller
// whose handlers take a resource type whole (its deletion included, in
// transactions of their own) routes by type instead, or by type and event;
// those routes come before the routes by filter name.
//
// Thread safety: routes are added before the controller is registered;
// afterwards the dispatcher is only read. The registration and bootstrap
// identifier are written by the controller service's Init (before the loop
// starts) and read by the loop thread under mu_; Stop and Wait may come from
// any thread, OnStop runs on the stop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "controllers/shared/ctlconfig/common.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "util/service/state.h"

namespace orvane::ctlsdk {

// What a route's handler gets beside the resource: the client, the
// identifier of this start's restore and the controller's subscription.
struct HandlerEnv {
  qxapi::Qx& Client;
  BootstrapID boot_id = 0;
  uint64_t SubscriptionID = 0;
  // The time limit of one request to the core; zero: none.
  std::chrono::nanoseconds request_timeout{0};
};

class Dispatcher {
 public:
  using ChangeFn = std::function<ProcessChangeResult(
      const HandlerEnv& env, const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Tx& tx,
      const qxapi::StructuralResource& resource, const qxapi::Notification* n)>;
  using DeletedFn = std::function<ProcessChangeResult(
      const HandlerEnv& env, const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Tx& tx,
      const qxapi::ResourceInfo& resource, const qxapi::Notification& n)>;
  // Handles n whole: acknowledges it, in transactions of its own.
  using NotificationFn =
      std::function<kxerr::Error(const kxctx::Context& ctx, const kxlog::Logger& logger, const qxapi::Notification& n)>;

  struct ChangeRoute {
    // The events that select this route; all false: any event of the filter.
    qxapi::ResourceEvents Events;
    ProcessChangeOptions Options;
    // Resources this start's restore stamped are acknowledged without
    // handling (unless Options has a SkipFn of its own).
    bool skip_bootstrapped = true;
    ChangeFn fn;
  };

  // Declares the filter name of the controller's subscription (several
  // routes may share it).
  Dispatcher& Filter(std::string name, qxapi::NotificationFilter filter);
  // Changes accepted by filter name; routes are tried in the order added.
  Dispatcher& OnChange(std::string name, ChangeRoute route);
  // Deletions accepted by filter name.
  Dispatcher& OnDeleted(std::string name, ProcessDeletedOptions opts, DeletedFn fn);
  // Every notification of a resource of type, whichever filter accepted it;
  // a type added twice keeps its first route.
  Dispatcher& OnType(qxapi::ResourceType type, NotificationFn fn);
  // What a notification of a type routed by event that none of its
  // handlers takes does.
  enum class Unexpected {
    // Acknowledged without handling (AckUnknown); a non-empty text is
    // logged as an error first.
    kAck,
    // Fails with the text, ": " and the notification.
    kFail,
    // Logged as an error and failed, both with the text alone.
    kLogAndFail,
    // A panic record with the text and the field "notification": the
    // filter asks for no other event, so one is a broken invariant.
    kPanic,
  };
  // A type's handlers, event by event. The events are tested in this order
  // and the first that the notification carries and that has a handler
  // takes it: a deletion (it decides whatever else comes with it, since the
  // resource is gone), a ready resource, a field that got an error, a
  // created resource. What none of them takes goes to otherwise when it is
  // set, and is the unexpected event when it is not.
  struct TypeEvents {
    NotificationFn deleted;
    NotificationFn ready;
    NotificationFn field_got_error;
    NotificationFn created;
    NotificationFn otherwise;
    // The unexpected event's text and what it does.
    std::string unexpected;
    Unexpected on_unexpected = Unexpected::kAck;
    // The handlers run within one request's time (HandlerEnv's limit).
    bool bounded = false;
  };
  // The handler of events that takes n: one of its members, or null for the
  // unexpected event.
  static const NotificationFn* RouteEvent(const TypeEvents& events, const qxapi::Notification& n);
  // Notifications of a resource of type by event, as TypeEvents says. A type
  // added twice keeps its first route.
  Dispatcher& OnTypeEvents(qxapi::ResourceType type, TypeEvents events);
  // What a notification that no route takes gets in place of the stock
  // acknowledgement.
  Dispatcher& OnUnrouted(NotificationFn fn);

  const std::map<std::string, qxapi::NotificationFilter>& Filters() const { return filters_; }

  // Hands n to its route in a write transaction of the route's own
  // (ProcessChange or ProcessDeleted); its result is the route's.
  [[nodiscard]] kxerr::Error Dispatch(const kxctx::Context& ctx, const HandlerEnv& env,
                                      const std::string& controllerType,
                                      const kxlog::Logger& logger,
                                      const qxapi::Notification& n) const;

  // The stock answer to a notification no route takes: acknowledged in a
  // transaction "AckUnknownNotification" under env's request time limit (one
  // without a subscription is only committed).
  [[nodiscard]] static kxerr::Error AckUnknown(const kxctx::Context& ctx, const HandlerEnv& env,
                                               const qxapi::Notification& n);

 private:
  struct Deleted {
    ProcessDeletedOptions opts;
    DeletedFn fn;
  };
  std::map<std::string, qxapi::NotificationFilter> filters_;
  std::multimap<std::string, ChangeRoute> changes_;  // by filter name, in insertion order
  std::map<std::string, Deleted> deleted_;
  using TypeFn = std::function<kxerr::Error(const HandlerEnv& env, const kxctx::Context& ctx,
                                            const kxlog::Logger& logger, const qxapi::Notification& n)>;
  std::map<qxapi::ResourceType, TypeFn> by_type_;
  NotificationFn unrouted_;  // empty: AckUnknown
};

struct BaseOptions {
  std::string Type;
  std::shared_ptr<qxapi::Qx> Client;
  kxlog::Logger Logger;
  std::shared_ptr<tracing::TraceTracer> Tracer;  // absent: one that records nothing
  std::map<std::string, std::string> URLs;
  std::vector<qxapi::ResourceSchema> Schemas;
  // The shared settings: the loop's grace period (Stop), the time limit of
  // an unknown notification's acknowledgement (Request) and the retries of
  // a failed notification. Absent: their defaults.
  std::optional<ctlconfig::TimeoutSettings> Timeouts;
  std::optional<ctlconfig::RetrySettings> Retry;
  // Whether the notification records give the subscription and event in
  // hex without the "0x" (NotificationLogger).
  bool bare_hex_ids = false;
  // How many notifications the loop reads at once; 0: the loop's default.
  int loop_batch_size = 0;
  // The name of a refused start's record and error: "failed to start
  // <module> module" and "<module> module: <cause>"; empty: the refusal is
  // returned as it is.
  std::string module;
};

// The options of a controller of type on env's client and tracer, with
// logger and the shared settings.
BaseOptions OptionsOf(const ControllerEnv& env, std::string type, kxlog::Logger logger,
                      const std::optional<ctlconfig::TimeoutSettings>& timeouts,
                      const std::optional<ctlconfig::RetrySettings>& retry, std::string module = {});

class BaseController : public IBasicController {
 public:
  explicit BaseController(BaseOptions opts);
  // Shutdown.
  ~BaseController() override;

  // Stores bootID, then RestoreConfig(bootID).
  RestoreControllerStateConfig Bootstrap(BootstrapID bootID) final;
  std::map<std::string, qxapi::NotificationFilter> Filters() override {
    return dispatcher_.Filters();
  }
  // The loop on the shared settings, with the controller's logger and
  // ProcessNotification as its handler.
  qxapi::NotificationsLoopConfig Handlers() final;
  kxlog::Logger Logger() override { return opts_.Logger; }
  std::vector<qxapi::ResourceSchema> Schemas() override { return opts_.Schemas; }
  void SetControllerInfo(const qxapi::ControllerInfo& info) final;
  // Starts the state, arms the stop thread, then runs OnStart; a second start,
  // or one after a stop, is refused (StartRefused).
  [[nodiscard]] kxerr::Error Start() final;
  // The first call ends Ctx() with cause; the stop thread then runs OnStop
  // with it. Before a start: stopped at once, OnStop never runs.
  void Stop(kxerr::Error cause) final;
  std::shared_ptr<tracing::TraceTracer> Tracer() override { return opts_.Tracer; }
  std::string Type() override { return opts_.Type; }
  std::map<std::string, std::string> URLs() override { return opts_.URLs; }
  // Until OnStop has returned: its result (or, when ctx ends first,
  // WaitGivenUp's).
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) final;
  bool WhenStopped(std::function<void(kxerr::Error)> done) final { return state_.WhenStopped(std::move(done)); }

  // The loop's handler: HandleNotification on NotificationLog(n).
  [[nodiscard]] kxerr::Error ProcessNotification(const kxctx::Context& ctx, const qxapi::Notification& n);

  // As the registration set it; empty before.
  qxapi::ControllerInfo Info() const;
  // The identifier of this start's restore; 0 before Bootstrap.
  BootstrapID BootID() const;
  // The first stop's cause; nil before the stop or when it had none.
  kxerr::Error StopCause() const { return state_.StopCause(); }
  // Whether the controller was asked to stop.
  bool Stopped() const { return state_.Ctx().Done(); }
  // Ends when the controller is asked to stop (or its stop has run).
  const kxctx::Context& Ctx() const { return state_.Ctx(); }
  qxapi::Qx& Client() const { return *opts_.Client; }

 protected:
  virtual RestoreControllerStateConfig RestoreConfig(BootstrapID) { return {}; }
  // The controller's own start, after the state's; an error fails the
  // start (a later Stop still runs OnStop).
  [[nodiscard]] virtual kxerr::Error OnStart() { return {}; }
  // Runs once, on the stop thread, after the first Stop of a started
  // controller; its result is Wait's.
  [[nodiscard]] virtual kxerr::Error OnStop(const kxerr::Error&) { return {}; }
  // What Wait returns when its ctx ends before OnStop has returned; err is
  // the stock "wait failed: " and ctx's error.
  [[nodiscard]] virtual kxerr::Error WaitGivenUp(const kxctx::Context&, const kxerr::Error& err) { return err; }
  // What a refused start returns (and records); the stock one follows
  // BaseOptions::module.
  [[nodiscard]] virtual kxerr::Error StartRefused(const kxerr::Error& err);
  // What the loop does with n on its logger: the stock hands it to the
  // routes. A controller with records, holds or counts of its own around
  // every notification overrides it and calls Dispatch.
  [[nodiscard]] virtual kxerr::Error HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                                        const qxapi::Notification& n);
  // The logger of n's records; the stock one is NotificationLogger.
  virtual kxlog::Logger NotificationLog(const kxctx::Context& ctx, const qxapi::Notification& n) const {
    return NotificationLogger(ctx, n);
  }

  // Hands n to its route (Dispatcher::Dispatch).
  [[nodiscard]] kxerr::Error Dispatch(const kxctx::Context& ctx, const kxlog::Logger& log,
                                      const qxapi::Notification& n) const;
  // Dispatcher::AckUnknown with this controller's client and time limit.
  [[nodiscard]] kxerr::Error AckUnknown(const kxctx::Context& ctx, const qxapi::Notification& n) const;
  // Stops the controller and waits for OnStop to end. A derived destructor
  // calls it first, while what OnStop uses is still alive.
  void Shutdown(kxerr::Error cause = {});

  // A restore without steps for this controller's type whose resources are
  // retried on the shared retry settings.
  RestoreControllerStateConfig RetriedRestore() const;

  HandlerEnv Env() const;
  Dispatcher& Routes() { return dispatcher_; }
  const ctlconfig::TimeoutSettings& Timeouts() const { return timeouts_; }
  const ctlconfig::RetrySettings& Retry() const { return retry_; }
  // The controller's logger named "Notification" with n's subscription and
  // event (hex, see BaseOptions::bare_hex_ids), its resource's type and
  // identifier, and ctx's span.
  kxlog::Logger NotificationLogger(const kxctx::Context& ctx, const qxapi::Notification& n) const;

 private:
  void stopThread();

  const BaseOptions opts_;
  const ctlconfig::TimeoutSettings timeouts_;
  const ctlconfig::RetrySettings retry_;
  Dispatcher dispatcher_;  // filled by the derived constructor, then only read
  service::State state_;

  mutable std::mutex mu_;
  qxapi::ControllerInfo info_;  // guarded by mu_
  BootstrapID boot_id_ = 0;     // guarded by mu_
  service::StopThread stopper_;  // joined by Shutdown
  std::atomic<bool> stop_done_{false};  // OnStop has returned
};

// A controller's New for a class C made from (env, config).
template <typename C, typename Config>
kx::Result<std::shared_ptr<IBasicController>> MakeController(const ControllerEnv& env, Config config) {
  return std::shared_ptr<IBasicController>(std::make_shared<C>(env, std::move(config)));
}

}  // namespace orvane::ctlsdk
