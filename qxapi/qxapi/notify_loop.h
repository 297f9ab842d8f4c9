// The notification loop of a controller: reads the notifications of one
// subscription in batches, hands each to the controller's handler, retries
// what failed by reading it again, stops a handler that keeps conflicting
// from spinning forever and, when one notification keeps failing, marks its
// resource as failed so that the queue moves on. Qx::ListenForNotificationsSimple
// builds it; the caller runs the returned function in a thread of its own.
//
// Thread safety: a loop runs entirely in the thread that runs it and handles
// one notification at a time; the configuration is copied when it is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qxapi/qxapi/notification.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::qxapi {

class Qx;
class Tx;

// What a failure does to the rest of a batch. Any value other than
// Resource and Strict behaves as Unordered.
enum orderingMode : int {
  // Later notifications of the failed one's resource in this batch are
  // skipped; the others are processed.
  OrderingModeResource = 0,
  // The rest of the batch is dropped and the loop reads again.
  OrderingModeStrict = 1,
  // The rest of the batch is processed.
  OrderingModeUnordered = 2,
};

// The controller's handler. It is expected to acknowledge the notification
// in the write transaction in which it handles it.
using processNotificationFn = std::function<kxerr::Error(const kxctx::Context&, const Notification&)>;

struct NotificationsLoopConfig {
  // Every record of the loop. Required.
  kxlog::Logger Logger;
  // What a failure does to the rest of the batch; default Resource.
  orderingMode OrderingMode = OrderingModeResource;
  // The most notifications one read returns; 0: 1.
  int BatchSize = 0;
  // Required.
  processNotificationFn ProcessNotificationFn;
  // How long a handler's context outlives the loop's; 0: it ends with it.
  std::chrono::nanoseconds GracefulShutdownTimeout{0};
  // Commit conflicts tolerated between two resets; 0: 1000.
  int ConflictsLimit = 0;
  // Pause after a retryable read or handler failure, before jitter; 0: none.
  std::chrono::nanoseconds RetryDelay{0};
  // Jitter factor of that pause; 0: none.
  double RetryJitter = 0;
  // Reads tolerated between two resets, conflicts not counted, before the
  // loop gives up on the last notification; also the retry limit of the
  // failure marking. 0: 10.
  int MaxRetriesPerNotification = 0;
  // The subscription whose queue is read. Required.
  uint64_t SubscriptionID = 0;
  // Whether giving up marks the resource as failed and drops the
  // notification (otherwise the loop ends with the max-attempts error);
  // absent: true.
  std::optional<bool> FailResourceOnLimit;
};

namespace detail {

// Fills the four defaults (BatchSize 1, ConflictsLimit 1000,
// MaxRetriesPerNotification 10, FailResourceOnLimit true) into cfg.
void loadDefaults(NotificationsLoopConfig& cfg);

// The body of one attempt of the give-up transaction
// "NotificationProcessingMaxAttempts": acknowledges n and, when its resource
// still exists, locks the resource's inputs and outputs and sets message as
// its error. The loop commits.
using failResourceActionFn = std::function<kxerr::Error(Tx& tx, const Notification& n, const std::string& message)>;
[[nodiscard]] kxerr::Error failResourceAction(Tx& tx, const Notification& n, const std::string& message);

// The loop of Qx::ListenForNotificationsSimple with the give-up body given.
std::function<kxerr::Error()> listenForNotifications(Qx& qx, kxctx::Context ctx, NotificationsLoopConfig cfg,
                                                     failResourceActionFn failAction);

}  // namespace detail
}  // namespace orvane::qxapi
