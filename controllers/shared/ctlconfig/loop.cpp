/*
 * Copies the shared timeout and retry settings, together with the logger, the handler and the
 * subscription, into one notification loop configuration. No value is checked or defaulted on the
 * way, so a zero delay or limit reaches the loop unchanged.
 */
#include "controllers/shared/ctlconfig/loop.h"

#include <utility>

namespace orvane::ctlconfig {

qxapi::NotificationsLoopConfig NotificationsLoop(kxlog::Logger logger,
                                                 const TimeoutSettings& timeouts,
                                                 const RetrySettings& retry,
                                                 uint64_t subscriptionID,
                                                 qxapi::processNotificationFn handle) {
  qxapi::NotificationsLoopConfig c;
  c.Logger = std::move(logger);
  c.ProcessNotificationFn = std::move(handle);
  c.GracefulShutdownTimeout = timeouts.Stop;
  c.RetryDelay = retry.Delay;
  c.RetryJitter = retry.Jitter;
  c.MaxRetriesPerNotification = retry.Limit;
  c.SubscriptionID = subscriptionID;
  return c;
}

}  // namespace orvane::ctlconfig
