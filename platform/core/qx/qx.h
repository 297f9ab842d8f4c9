// The core object of the server: it owns the persistent identifier
// sequences, the modules and the engine settings (through the core's
// wiring), the in-server controllers and the periodic cache cleanup, and
// makes every engine transaction of the process. NewQx builds it and starts
// it; Close stops it. The Core service calls both and owns the database.
//
// Thread safety: every method but Close may be called from any number of
// threads at once once NewQx returned; the core object holds no lock of its
// own. Close is called once, after which the object must not be used.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/transaction/settings.h"
#include "platform/db/storage.h"
#include "platform/interfaces/iplatform/iplatform.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/cache.h"
#include "platform/model/ids.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::kxgrpc {
class Proxy;
}
namespace orvane::tracing {
class TraceTracer;
}
namespace orvane::modeldb {
class Driver;
}
namespace orvane::modules::cachecleanup {
class CacheControl;
}
namespace orvane::modules::notify {
class Module;
namespace notifyread {
enum class PollOwner;
}
}  // namespace orvane::modules::notify
namespace orvane::modules::sysevent {
class SyncRequest;
}
namespace orvane::core::transaction {
class Tx;
}
namespace orvane::core::wiring {
class Engine;
}

namespace orvane::core::qx {

// The lease errors; their texts go on with " til ", the deadline in the
// server's local time, ": " and the holder's name.
inline const kxerr::Error ErrResourceAlreadyLeased = kxerr::New("resource is already leased");
inline const kxerr::Error ErrResourceLeasedByAnother = kxerr::New("resource is leased by another leaser");

class Qx;
class EmbeddedControllers;

// Makes one in-server controller for the core under construction. base is
// the controllers' base context; logger is the core's.
using EmbeddedControllerFactory = std::function<std::unique_ptr<interfaces::iplatform::ModuleController>(
    Qx& core, const kxctx::Context& base, const kxlog::Logger& logger)>;

// The settings of a core object, applied once by NewQx. A default record is
// a core on the real clock that logs and traces nothing, sets every engine
// flag off, runs no cache cleanup and no in-server controller.
struct Options {
  // Default kxlog::Nop(). The core's logger, handed to the engine, the
  // in-server controllers and the sync waits.
  kxlog::Logger logger = kxlog::Nop();
  // Default none: a tracer that records nothing. Traces the start
  // ("qx.initQx") and every engine transaction.
  std::shared_ptr<tracing::TraceTracer> tracer;
  // Default none: the real clock. Gives every lease deadline and the
  // engine's times.
  std::shared_ptr<const transaction::Clock> clock;
  // Default none: a route table of the core's own (route key
  // "resourceType"), which nothing serves. Feature-changing commits update
  // the routes of this table in place.
  std::shared_ptr<kxgrpc::Proxy> grpc_proxy;
  // Default false. Every engine transaction counts its lookups, reads and
  // writes and reports them at commit.
  bool transaction_statistics = false;
  // Default false. Every engine transaction checks the invariants that cost
  // extra reads; the in-server controllers take the setting too
  // (ExpensiveAssertions()).
  bool expensive_assertions = false;
  // Default false. Commit records and new resource errors are logged at
  // info instead of debug.
  bool extended_info_logs = false;
  // Default false. Commit reports carry the data of the resources a
  // transaction created also without debug records.
  bool resource_data_dumps = false;
  // The periodic cache cleanup: its worker's logger and interval.
  struct CacheCleanup {
    kxlog::Logger logger = kxlog::Nop();
    // Zero only logs a warning at start.
    std::chrono::nanoseconds interval{0};
  };
  // Default none: no cache cleanup runs.
  std::optional<CacheCleanup> cache_cleanup;
  // Default empty: no in-server controller. The controllers the core makes,
  // initialises and starts, in this order, once the engine runs.
  std::vector<EmbeddedControllerFactory> embedded_controllers;
};

// The end of a long poll: the notifications, or the error that ended it.
using NotificationsDone = std::function<void(kx::Result<std::vector<model::Notification>>)>;

class Qx final : public interfaces::iplatform::Platform {
 public:
  ~Qx() override;
  Qx(const Qx&) = delete;
  Qx& operator=(const Qx&) = delete;

  // Builds and starts the core on database (open; borrowed: never closed
  // here). Everything it starts lives on contexts derived from ctx, which
  // must outlive the core object. On a failure everything already started
  // is stopped and joined before NewQx returns.
  friend kx::Result<std::unique_ptr<Qx>> NewQx(const kxctx::Context& ctx, db::LLDb& database,
                                               Options options);

  // Stops the cache cleanup, the in-server controllers, the notifications
  // module (every long poll ends with ErrReaderStopped) and the event
  // processor, in that order, waiting for each. Problems are logged.
  void Close();

  db::LLDb& DB() { return db_; }
  // Options::expensive_assertions, which the in-server controllers take.
  bool ExpensiveAssertions() const { return expensive_assertions_; }
  // A new read-only query driver over the database.
  modeldb::Driver ModelDB();
  // The resource types that have a registered schema, in no fixed order.
  kx::Result<std::vector<model::ResourceType>> ListResourceTypes(const kxctx::Context& ctx);

  // The transaction factory of the system. A writable transaction takes the
  // next "txID" number (a failure is returned and nothing is opened); a
  // read-only one has number 0.
  kx::Result<std::unique_ptr<interfaces::itx::Tx>> NewTx(const kxctx::Context& ctx,
                                                          interfaces::itx::TxOptions options) override;
  // The same, as the concrete engine transaction.
  kx::Result<std::unique_ptr<transaction::Tx>> NewEngineTx(const kxctx::Context& ctx,
                                                           interfaces::itx::TxOptions options);

  // Returns once every system event that transaction txID recorded has been
  // carried out, at once when the processor does not track txID (0, a
  // transaction without events, one already complete); with ctx's cause
  // when ctx ends first.
  [[nodiscard]] kxerr::Error Sync(const kxctx::Context& ctx, uint64_t txID);
  // Sync without a waiting thread: done gets what Sync would return, on the
  // thread that completed the transaction's events or ended ctx (at once on
  // the caller's when nothing is to be waited for). done must not block.
  void SyncAsync(const kxctx::Context& ctx, uint64_t txID, std::function<void(kxerr::Error)> done);

  // Leases, kept in the leased resource's metadata (its original's, for a
  // duplicate), each operation in a writable transaction of its own named
  // after it ("LeaseResource", "UpdateLease", "ReleaseLease"), retried on storage conflicts (21 attempts, about 10 ms apart).
  // The core's clock gives every deadline.
  //
  // A new lease of timeout for name; ErrResourceAlreadyLeased while one is
  // active (at its very deadline too), whoever holds it.
  kx::Result<model::LeaseID> LeaseResource(const kxctx::Context& ctx, model::ResourceID rID,
                                           std::chrono::nanoseconds timeout, std::string_view name);
  // Gives the lease leaseID a new deadline (now + timeout) and holder name,
  // also after it expired while nobody took it since;
  // ErrResourceLeasedByAnother for another identifier, "resource %q has no
  // active lease" without a lease.
  [[nodiscard]] kxerr::Error UpdateLease(const kxctx::Context& ctx, model::ResourceID rID,
                                         const model::LeaseID& leaseID, std::chrono::nanoseconds timeout,
                                         std::string_view name);
  // Drops the lease leaseID; a missing resource, no lease or another
  // identifier succeed and change nothing.
  [[nodiscard]] kxerr::Error ReleaseLease(const kxctx::Context& ctx, model::ResourceID rID,
                                          const model::LeaseID& leaseID);

  // The notifications module (the long-poll reader lives there).
  modules::notify::Module& Notifications();
  // The subscription through which the queue cleanup learns of its work.
  model::SubscriptionID ServerSubscription();
  void KeepFromClients(model::SubscriptionID sub) override;
  // What KeepFromClients was given, in no fixed order.
  std::vector<model::SubscriptionID> KeptFromClients() const;

  // Controller operations. Each runs in an engine transaction of its own
  // (formatted errors off), discarded on every path that does not commit.

  // The controller, its blocking, collected subscription with the filters
  // attached under their names, and the schemas; returns once the
  // registration's events have run. Errors are wrapped "failed to register
  // new controller of type %q" (a schema the type has already: "resource
  // schema %q already exists"); a failing wait comes after the commit.
  kx::Result<interfaces::iplatform::Registration> RegisterController(const kxctx::Context& ctx,
                                                         const model::ControllerType& controllerType,
                                                         const interfaces::iplatform::Filters& filters,
                                                         const interfaces::iplatform::Schemas& schemas) override;
  // The controller alone. Errors wrapped "failed to create new controller
  // of type %q".
  kx::Result<model::ControllerID> ControllerCreate(const kxctx::Context& ctx,
                                                   const model::ControllerType& controllerType);
  // Replaces the filters and schemas of a registered controller. Errors
  // wrapped "failed to update controller %q schemas and filters".
  [[nodiscard]] kxerr::Error ControllerUpdate(const kxctx::Context& ctx, const model::ControllerType& controllerType,
                                              const interfaces::iplatform::Filters& filters,
                                              const interfaces::iplatform::Schemas& schemas) override;
  // Removes the controller and its API features; returns once the events of
  // the removal have run, so that the type no longer reads as registered.
  [[nodiscard]] kxerr::Error DeregisterController(const kxctx::Context& ctx,
                                                  const model::ControllerType& controllerType);
  kx::Result<bool> ControllerExists(const kxctx::Context& ctx, const model::ControllerType& controllerType) override;
  kx::Result<model::ControllerInfo> GetController(const kxctx::Context& ctx,
                                                  const model::ControllerType& controllerType) override;
  // A blocking long poll of the controller's subscription, as the server's.
  // Errors wrapped "failed to read notifications for controller of type %q".
  kx::Result<std::vector<model::Notification>> GetControllerNotifications(const kxctx::Context& ctx,
                                                                          const model::ControllerType& controllerType,
                                                                          int max);
  // The same long poll completed through done, which runs exactly once (on
  // this thread when the answer is known at once); no thread waits.
  void GetControllerNotificationsAsync(const kxctx::Context& ctx,
                                       const model::ControllerType& controllerType, int max,
                                       modules::notify::notifyread::PollOwner owner,
                                       NotificationsDone done);
  [[nodiscard]] kxerr::Error WriteControllerAliasesAndURLs(
      const kxctx::Context& ctx, const model::ControllerType& controllerType,
      const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL);
  kx::Result<model::ControllerURL> GetControllerURL(const kxctx::Context& ctx, const model::ControllerAlias& alias,
                                                    model::ResourceID rid);
  [[nodiscard]] kxerr::Error RemoveControllerAliasesAndURLs(const kxctx::Context& ctx,
                                                            const model::ControllerType& controllerType);

  // The identifier of this database's instance: made and stored by the
  // first call, read by every later one. Errors wrapped "cannot get or set
  // instance ID".
  kx::Result<std::string> GetOrSetInstanceID(const kxctx::Context& ctx);
  // A blocking long poll of at most max notifications (0: all), as the
  // server's. Errors wrapped "failed to read notifications for subscription
  // %q".
  kx::Result<std::vector<model::Notification>> GetNotifications(const kxctx::Context& ctx,
                                                                model::SubscriptionID subscriptionID,
                                                                int max) override;
  // The same long poll completed through done (see
  // GetControllerNotificationsAsync).
  void GetNotificationsAsync(const kxctx::Context& ctx, model::SubscriptionID subscriptionID,
                             int max, modules::notify::notifyread::PollOwner owner,
                             NotificationsDone done);
  // Attaches the existing filter under name, or detaches name, in a
  // transaction named after the operation ("AttachFilter",
  // "DetachFilter"); the engine's errors unchanged.
  [[nodiscard]] kxerr::Error AttachFilter(const kxctx::Context& ctx, model::SubscriptionID subscriptionID,
                                          const model::NotificationFilterName& name,
                                          model::NotificationFilterID filterID);
  [[nodiscard]] kxerr::Error DetachFilter(const kxctx::Context& ctx, model::SubscriptionID subscriptionID,
                                          const model::NotificationFilterName& name);

 private:
  std::shared_ptr<modules::sysevent::SyncRequest> newSyncRequest(const kxctx::Context& ctx, uint64_t txID,
                                                                 kxlog::Logger* logger);

  explicit Qx(db::LLDb& database);

  db::LLDb& db_;
  kxlog::Logger logger_;
  std::shared_ptr<tracing::TraceTracer> tracer_;
  // The sequences, the modules and the engine settings.
  std::unique_ptr<wiring::Engine> engine_;
  std::unique_ptr<EmbeddedControllers> controllers_;
  std::shared_ptr<const transaction::Clock> clock_;
  std::shared_ptr<kxgrpc::Proxy> proxy_;
  std::unique_ptr<modules::cachecleanup::CacheControl> cache_control_;
  mutable std::mutex kept_mu_;
  std::vector<model::SubscriptionID> kept_from_clients_;  // guarded by kept_mu_
  bool expensive_assertions_ = false;
  bool closed_ = false;
};

kx::Result<std::unique_ptr<Qx>> NewQx(const kxctx::Context& ctx, db::LLDb& database, Options options);

}  // namespace orvane::core::qx
