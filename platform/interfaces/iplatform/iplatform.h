// What the in-server controllers see of the core: the module platform
// interface through which they register themselves, read their
// notifications and open engine transactions in-process, and the two calls
// through which the core runs each of them.
//
// Thread safety: a Platform may be called from any number of threads at
// once; a ModuleController's Init and Run are called once each, from one
// thread.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/interfaces/itx/itx.h"
#include "platform/model/api_features.h"
#include "platform/model/controller.h"
#include "platform/model/event_kinds.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace Velmorin::QX::RTypes {
class NotificationFilter;
}

namespace orvane::interfaces::iplatform {

// A controller's notification filters by name, as the API defines them.
using Filters = std::map<model::NotificationFilterName, Velmorin::QX::RTypes::NotificationFilter>;
// A controller's resource schemas by resource type.
using Schemas = std::map<model::ResourceType, model::ResourceSchema>;

// The identifiers a new registration was given.
struct Registration {
  model::ControllerID controller_id;
  model::SubscriptionID subscription_id;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual kx::Result<bool> ControllerExists(const kxctx::Context& ctx, const model::ControllerType& controllerType) = 0;
  [[nodiscard]] virtual kxerr::Error ControllerUpdate(const kxctx::Context& ctx,
                                                      const model::ControllerType& controllerType,
                                                      const Filters& filters, const Schemas& schemas) = 0;
  virtual kx::Result<model::ControllerInfo> GetController(const kxctx::Context& ctx,
                                                          const model::ControllerType& controllerType) = 0;
  // At most max notifications (0: all) of the subscription's queue.
  virtual kx::Result<std::vector<model::Notification>> GetNotifications(const kxctx::Context& ctx,
                                                                        model::SubscriptionID subscriptionID,
                                                                        int max) = 0;
  // The caller owns the transaction and ends it with Commit or Discard.
  virtual kx::Result<std::unique_ptr<interfaces::itx::Tx>> NewTx(const kxctx::Context& ctx,
                                                                  interfaces::itx::TxOptions options) = 0;
  virtual kx::Result<Registration> RegisterController(const kxctx::Context& ctx,
                                                      const model::ControllerType& controllerType,
                                                      const Filters& filters, const Schemas& schemas) = 0;
  // Counts sub, a subscription an in-server controller made beside the one
  // its registration gave it, among the server's own: the API refuses it to
  // clients from now on, as it refuses the registered ones.
  virtual void KeepFromClients(model::SubscriptionID sub) = 0;
};

// One in-server controller as the core runs it.
class ModuleController {
 public:
  virtual ~ModuleController() = default;
  // Registers or updates the controller and restores its state; its
  // failure ends the core's start.
  [[nodiscard]] virtual kxerr::Error Init(const kxctx::Context& ctx) = 0;
  // Processes the controller's notifications until ctx ends.
  [[nodiscard]] virtual kxerr::Error Run(const kxctx::Context& ctx) = 0;
};

}  // namespace orvane::interfaces::iplatform
