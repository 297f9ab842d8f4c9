// A controller's notification loop on the shared settings: the stop's grace
// period and how often, and how far apart, a failed notification is tried
// again.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

#include "controllers/shared/ctlconfig/common.h"
#include "qxapi/qxapi/notify_loop.h"

namespace orvane::ctlconfig {

qxapi::NotificationsLoopConfig NotificationsLoop(kxlog::Logger logger,
                                                 const TimeoutSettings& timeouts,
                                                 const RetrySettings& retry,
                                                 uint64_t subscriptionID,
                                                 qxapi::processNotificationFn handle);

}  // namespace orvane::ctlconfig
