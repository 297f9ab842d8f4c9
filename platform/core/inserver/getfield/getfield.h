// The get-field controller ("get-field"): it runs inside the core's process
// on the module controller kit and serves two kinds of future values. A
// json/getField gets its output "result" pointed at a field of its target
// once that field exists, or an error when it cannot come; a json/createMap
// gets a "std/map" that mirrors the target's fields of one prefix and type.
// Waiting resources are watched through subscriptions of their own, read by
// listeners that share one dispatcher thread (watch.h).
//
// The core builds it with New and drives the returned kit object (Init, then
// Run). Thread safety: as the kit's (Init and Run once each, in order).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/interfaces/iplatform/iplatform.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::getfield {

// The end of one long poll: the notifications, or the error that ended it.
using NotificationsDoneFunc = std::function<void(kx::Result<std::vector<model::Notification>>)>;
// Starts a long poll of at most max notifications of sub without a waiting
// thread; done runs exactly once, possibly on the calling thread, and must
// not block. The errors are those of the Platform's GetNotifications.
using ReadNotificationsAsyncFunc = std::function<void(
    const kxctx::Context& ctx, model::SubscriptionID sub, int max, NotificationsDoneFunc done)>;

struct Config {
  // A logger that discards everything when empty.
  kxlog::Logger logger;
  // The long poll of the watch listeners. REQUIRES: set.
  ReadNotificationsAsyncFunc read_async;
};

// The controller over platform, handed to its kit object, which is returned.
// REQUIRES: platform outlives the result.
std::unique_ptr<modulesdk::ModuleController> New(interfaces::iplatform::Platform& platform,
                                                 Config config);

}  // namespace orvane::core::inserver::getfield
