// A stock implementation of what every controller repeats: BaseController
// keeps the type, logger, tracer, URLs, schemas and client handle, receives
// the registration and the bootstrap identifier, latches the stop, and runs
// a Dispatcher as its notification handler. Every controller derives from
// it, adds its routes in its constructor and overrides the hooks it needs;
// one with a life cycle of its own (a stop thread, a state whose Wait
// reports its failure) overrides Start, Stop and Wait together, and the
// stock latch is then unused.
//
// The Dispatcher routes a notification by the name of the filter that
// accepted it and by its events. A deletion is always tested first and goes
// to ProcessDeleted (never to ProcessChange, for which a deletion is a
// programming error); a notification that no route takes, a deletion without
// a deletion route included, is acknowledged without handling. A controller
// whose handlers take a resource type whole (its deletion included, in
// transactions of their own) routes by type instead; those routes come
// before the routes by filter name.
//
// Thread safety: routes are added before the controller is registered;
// afterwards the dispatcher is only read. The registration and bootstrap
// identifier are written by the controller service's Init (before the loop
// starts) and read by the loop thread under mu_; Stop and Wait may come from
// any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"

namespace orvane::ctlsdk {

// What a route's handler gets beside the resource: the client, the
// identifier of this start's restore and the controller's subscription.
struct HandlerEnv {
  qxapi::Qx& Client;
  BootstrapID boot_id = 0;
  uint64_t SubscriptionID = 0;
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
  // What a notification that no route takes gets in place of the stock
  // warning and acknowledgement.
  Dispatcher& OnUnrouted(NotificationFn fn);

  const std::map<std::string, qxapi::NotificationFilter>& Filters() const { return filters_; }

  // Hands n to its route in a write transaction of the route's own
  // (ProcessChange or ProcessDeleted); its result is the route's.
  [[nodiscard]] kxerr::Error Dispatch(const kxctx::Context& ctx, const HandlerEnv& env,
                                      const std::string& controllerType,
                                      const kxlog::Logger& logger,
                                      const qxapi::Notification& n) const;

 private:
  struct Deleted {
    ProcessDeletedOptions opts;
    DeletedFn fn;
  };
  std::map<std::string, qxapi::NotificationFilter> filters_;
  std::multimap<std::string, ChangeRoute> changes_;  // by filter name, in insertion order
  std::map<std::string, Deleted> deleted_;
  std::map<qxapi::ResourceType, NotificationFn> by_type_;
  NotificationFn unrouted_;  // empty: the stock warning and acknowledgement
};

struct BaseOptions {
  std::string Type;
  std::shared_ptr<qxapi::Qx> Client;
  kxlog::Logger Logger;
  std::shared_ptr<tracing::TraceTracer> Tracer;  // absent: one that records nothing
  std::map<std::string, std::string> URLs;
  std::vector<qxapi::ResourceSchema> Schemas;
};

class BaseController : public IBasicController {
 public:
  explicit BaseController(BaseOptions opts);

  // Stores bootID, then RestoreConfig(bootID).
  RestoreControllerStateConfig Bootstrap(BootstrapID bootID) final;
  std::map<std::string, qxapi::NotificationFilter> Filters() override {
    return dispatcher_.Filters();
  }
  // LoopConfig() with the controller's logger, and the dispatcher as its
  // handler unless it has one (a SubscriptionID of 0 is the framework's to
  // fill).
  qxapi::NotificationsLoopConfig Handlers() override;
  kxlog::Logger Logger() override { return opts_.Logger; }
  std::vector<qxapi::ResourceSchema> Schemas() override { return opts_.Schemas; }
  void SetControllerInfo(const qxapi::ControllerInfo& info) final;
  [[nodiscard]] kxerr::Error Start() override { return OnStart(); }
  // The first call latches cause and runs OnStop with it; later calls do
  // nothing.
  void Stop(kxerr::Error cause) override;
  std::shared_ptr<tracing::TraceTracer> Tracer() override { return opts_.Tracer; }
  std::string Type() override { return opts_.Type; }
  std::map<std::string, std::string> URLs() override { return opts_.URLs; }
  // Until the stop has been latched and OnStop has returned (or ctx ends:
  // ctx's error).
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;

  // As the registration set it; empty before.
  qxapi::ControllerInfo Info() const;
  // The identifier of this start's restore; 0 before Bootstrap.
  BootstrapID BootID() const;
  // The latched stop cause; nil before the stop or when it had none.
  kxerr::Error StopCause() const;
  bool Stopped() const;
  qxapi::Qx& Client() const { return *opts_.Client; }

 protected:
  virtual RestoreControllerStateConfig RestoreConfig(BootstrapID) { return {}; }
  virtual qxapi::NotificationsLoopConfig LoopConfig() { return {}; }
  [[nodiscard]] virtual kxerr::Error OnStart() { return {}; }
  // Runs once, on the thread of the first Stop.
  virtual void OnStop(const kxerr::Error&) {}

  HandlerEnv Env() const;
  Dispatcher& Routes() { return dispatcher_; }
  // The controller's logger named "Notification" with n's subscription and
  // event (hex), its resource's type and identifier, and ctx's span.
  kxlog::Logger NotificationLogger(const kxctx::Context& ctx, const qxapi::Notification& n) const;

 private:
  const BaseOptions opts_;
  Dispatcher dispatcher_;  // filled by the derived constructor, then only read

  mutable std::mutex mu_;
  std::condition_variable cv_;
  qxapi::ControllerInfo info_;  // guarded by mu_
  BootstrapID boot_id_ = 0;     // guarded by mu_
  bool stopping_ = false;       // guarded by mu_: the latch
  bool stopped_ = false;        // guarded by mu_: OnStop has returned
  kxerr::Error stop_cause_;     // guarded by mu_
};

}  // namespace orvane::ctlsdk
