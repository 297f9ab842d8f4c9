// The frame of the controllers that run inside the core's own process: they
// register with the core's controller registry, apply their own numbered
// migrations, restore their state from the resources they serve, and then
// handle their subscription's notifications one at a time in engine
// transactions of their own. A controller supplies what it is through
// IModuleController; the kit supplies the life cycle and the retry rules.
//
// Broken invariants (a failed registration, restore listing, notification
// read or handler) stop the process: a panic-level record, then an abort.
//
// Thread safety: Init and Run of one ModuleController are called once each,
// one after the other; the kit holds no locks of its own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/interfaces/iplatform/iplatform.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/controller.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxtime/kxtime.h"

namespace orvane::core::inserver::modulesdk {

class ModuleController;

// The metadata key of the controller's resource under which the number of
// the last migration applied is kept (an Int32; missing is 0).
inline constexpr std::string_view kMigrationKey = "core/modulesdk/migration";

// One restore step: a resource of the restored type, read in the restore
// transaction. firstRegistration is true when this start registered the
// controller.
using RestoreFunc = std::function<kxerr::Error(
    const kxctx::Context& ctx, interfaces::itx::Tx& tx, bool firstRegistration,
    model::ResourceID id, const model::ResourceInfo& info)>;

struct RestoreResourceConfig {
  model::ResourceType Type;
  interfaces::itx::ListResourcesByTypeOptions
      list_options;  // passed to the listing unchanged
  RestoreFunc process;
};

struct RestoreStateConfig {
  std::vector<RestoreResourceConfig> restore;  // in order
};

// Must carry out its change and acknowledge n in the same committed engine
// transaction, or return an error.
using ProcessNotificationFunc = std::function<kxerr::Error(
    const kxctx::Context& ctx, const kxlog::Logger& logger, const model::Notification& n)>;

struct ProcessNotificationsConfig {
  model::SubscriptionID SubscriptionID;
  ProcessNotificationFunc ProcessNotificationFn;
};

using ModuleMigration = std::function<kxerr::Error(
    const kxctx::Context& ctx, const kxlog::Logger& logger, const model::ControllerInfo& info)>;

// What each in-server controller is.
class IModuleController {
 public:
  virtual ~IModuleController() = default;
  virtual RestoreStateConfig Bootstrap() = 0;
  virtual interfaces::iplatform::Filters Filters() = 0;
  virtual ProcessNotificationsConfig Handlers() = 0;
  virtual kxlog::Logger Logger() = 0;
  virtual interfaces::iplatform::Schemas Schemas() = 0;
  // The kit object that drives this controller; it outlives the controller's
  // use of it.
  virtual void SetModuleController(ModuleController* mc) = 0;
  virtual model::ControllerType Type() = 0;
};

// Optional: a controller with migrations. Migration k (from 1) is element k.
class IModuleMigrator {
 public:
  virtual ~IModuleMigrator() = default;
  virtual std::vector<ModuleMigration> Migrations() = 0;
};

// Optional: work a controller starts before its notification loop and waits
// for after it.
class IModuleStarter {
 public:
  virtual ~IModuleStarter() = default;
  virtual void Start(const kxctx::Context& ctx) = 0;
  virtual void Wait() = 0;
};

// How the kit waits between retries; the process's shared timer unless a
// test replaces it.
using SleepFunc = std::function<void(kxtime::Duration)>;

class ModuleController final : public interfaces::iplatform::ModuleController {
 public:
  // REQUIRES: platform outlives the object.
  ModuleController(std::shared_ptr<IModuleController> c, interfaces::iplatform::Platform& platform,
                   SleepFunc sleep = kxtime::Sleep);
  ModuleController(const ModuleController&) = delete;
  ModuleController& operator=(const ModuleController&) = delete;

  // Registration (or update), migrations, restore. Errors are wrapped
  // "failed to initialize core module".
  [[nodiscard]] kxerr::Error Init(const kxctx::Context& ctx) override;
  // Start of an IModuleStarter, the notification loop until ctx ends or the
  // subscription is gone, then Wait. Always nil.
  [[nodiscard]] kxerr::Error Run(const kxctx::Context& ctx) override;

  // Empty until Init has loaded it.
  const model::ControllerInfo& ControllerInfo() const { return controller_info_; }
  model::SubscriptionID SubscriptionID() const { return controller_info_.SubscriptionID; }

 private:
  kxerr::Error applyMigrations(const kxctx::Context& ctx, const kxlog::Logger& logger);
  kxerr::Error restore(const kxctx::Context& ctx, const kxlog::Logger& logger,
                       bool firstRegistration);

  std::shared_ptr<IModuleController> c_;
  interfaces::iplatform::Platform& platform_;
  SleepFunc sleep_;
  model::ControllerInfo controller_info_;
};

// Builds the kit object over c and hands it to c (SetModuleController).
std::unique_ptr<ModuleController> NewModuleController(std::shared_ptr<IModuleController> c,
                                                      interfaces::iplatform::Platform& platform,
                                                      SleepFunc sleep = kxtime::Sleep);

// Reads one notification at a time from the subscription and hands it to
// the handler until ctx ends or the subscription is gone (see Run).
using ReadNotificationsFunc = std::function<kx::Result<std::vector<model::Notification>>(
    const kxctx::Context& ctx, model::SubscriptionID id, int max)>;
void ProcessNotifications(const kxctx::Context& ctx, const kxlog::Logger& logger,
                          const ReadNotificationsFunc& read,
                          const ProcessNotificationsConfig& config,
                          const SleepFunc& sleep = kxtime::Sleep);

// Runs the plan in tx: every listed resource of each entry through its
// step, conflicts retried without limit. A cancelled or timed-out step ends
// the restore with its error wrapped "restore module state from resource %q
// (%s)"; other failures stop the process.
[[nodiscard]] kxerr::Error RestoreState(const kxctx::Context& ctx, interfaces::itx::Tx& tx,
                                        const kxlog::Logger& logger, bool firstRegistration,
                                        const std::vector<RestoreResourceConfig>& restore,
                                        const SleepFunc& sleep = kxtime::Sleep);

}  // namespace orvane::core::inserver::modulesdk
