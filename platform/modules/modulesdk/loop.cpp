/*
 * Reads one notification at a time and passes it to the module's handler until a read or the
 * handler reports cancellation, the subscription is gone or another reader evicts this one. The
 * loop itself acknowledges nothing: a notification that comes back with the same ID counts as
 * another attempt. Conflicts are retried after a pause, while other handler errors, and read
 * errors that do not end the loop, abort the process through detail::die.
 */
#include <optional>

#include "platform/db/storage.h"
#include "platform/modules/modulesdk/die.h"
#include "platform/modules/modulesdk/modulesdk.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::modules::modulesdk {
namespace {

// A notification that conflicts is read and handled again while it stays
// first in its queue: up to kMaxConflicts + 1 handler calls in a row.
constexpr int kMaxConflicts = 100;
// Empty answers of the long poll in a row that are still read again.
constexpr int kMaxEmptyReads = 101;

const kxerr::Error kTooManyEmptyReads = kxerr::New("too many subsequent empty notification reads");

// The next notification, or none when the loop is to end.
std::optional<model::Notification> readOne(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           const ReadNotificationsFunc& read,
                                           model::SubscriptionID sub) {
  // The count covers this call only. With a limit of 101, the 102nd empty answer in a row ends the
  // process.
  for (int empty = 0;;) {
    auto got = read(ctx, sub, 1);
    if (!got) {
      const kxerr::Error& err = got.error();
      if (kxerr::Is(err, kxctx::Canceled) || kxerr::Is(err, notify::ErrSubscriptionDoesNotExists)) {
        return std::nullopt;
      }
      detail::dieUnlessEvicted(logger, sub, err);
      return std::nullopt;
    }
    if (!got->empty()) return std::move(got->front());
    if (++empty > kMaxEmptyReads)
      detail::die(logger, "module read failure", kxlog::Err(kTooManyEmptyReads));
  }
}

}  // namespace

// Returns for an eviction alone; for any other error die does not return. A caller can therefore
// treat the return as an order to stop reading.
void detail::dieUnlessEvicted(const kxlog::Logger& logger, model::SubscriptionID sub,
                              const kxerr::Error& err) {
  if (kxerr::Is(err, signalbroker::ErrWaiterEvicted)) {
    logger.Warn("module listener was evicted by another reader of its subscription",
                kxlog::String("subscriptionID", sub.String()), kxlog::Err(err));
    return;
  }
  if (kxerr::Is(err, kxctx::DeadlineExceeded))
    die(logger, "module notification read timeout", kxlog::Err(err));
  die(logger, "module read failure", kxlog::Err(err));
}

void ProcessNotifications(const kxctx::Context& ctx, const kxlog::Logger& logger,
                          const ReadNotificationsFunc& read,
                          const ProcessNotificationsConfig& config, const SleepFunc& sleep) {
  logger.Info("module started listening for notifications");
  std::optional<model::NotificationID> last;
  int attempt = 0;
  int conflicts = 0;
  auto backoff =
      kxbackoff::Factor(std::chrono::milliseconds(10), std::chrono::milliseconds(100), 1.1, 0.3);
  kxerr::Error loopErr;
  for (;;) {
    // Empty until the first read; the two checks below concern the notification of the previous
    // pass.
    const std::string lastID = last ? last->String() : std::string();
    // Each conflict allows one more attempt. After a first conflict both counts are 1, and 1 > 2
    // is false, so the next read goes ahead. If the handler succeeds but the same notification is
    // read again, attempt becomes 2 with conflicts at 0; the handler runs once more, and 2 > 1
    // then ends the process.
    if (attempt > conflicts + 1) {
      detail::die(logger, "max attempts for notification reached",
                  kxlog::String("notificationID", lastID), kxlog::Int("attempt", attempt),
                  kxlog::Int("conflicts", conflicts));
    }
    // The 101st conflict in a row raises conflicts to 101 and stops here, before another read.
    if (conflicts > kMaxConflicts) {
      detail::die(logger, "conflicts limit for notification handling reached",
                  kxlog::String("notificationID", lastID), kxlog::Int("attempt", attempt),
                  kxlog::Int("conflicts", conflicts));
    }
    std::optional<model::Notification> n = readOne(ctx, logger, read, config.SubscriptionID);
    if (!n) break;
    logger.Debug("got notification", kxlog::String("notification", n->String()));
    if (last && *last == n->ID()) {
      ++attempt;
    } else {
      // A new ID means the queue has moved on, so the counts and the pause start afresh.
      last = n->ID();
      attempt = 1;
      conflicts = 0;
      backoff->Reset();
    }
    const auto& summary = n->Summary();
    const kxlog::Logger l =
        logger.With(kxlog::Int("attempt", attempt), kxlog::Int("conflicts", conflicts))
            .Named("Notification")
            .With(kxlog::String("subscriptionID", n->ID().SubscriptionID().String()),
                  kxlog::String("notificationID", n->ID().String()),
                  kxlog::String("eventID", n->SystemEventID().String()),
                  kxlog::String("resourceType",
                                summary ? summary->ResourceType.String() : std::string()),
                  kxlog::String("resourceID",
                                summary ? summary->ResourceID.String() : std::string()));
    loopErr = config.ProcessNotificationFn(ctx, l, *n);
    if (!loopErr) continue;
    // loopErr keeps the cancellation, and the closing log record carries it.
    if (kxerr::Is(loopErr, kxctx::Canceled)) break;
    if (kxerr::Is(loopErr, db::ErrConflict)) {
      logger.Debug("failed to process notification",
                   kxlog::String("notificationID", n->ID().String()), kxlog::Err(loopErr));
      sleep(backoff->Delay());
      ++conflicts;
      continue;
    }
    detail::die(logger, "failed to process notification",
                kxlog::String("notificationID", n->ID().String()), kxlog::Err(loopErr));
  }
  // The loop ends only on a read that says to stop or on a cancelled
  // handler; a conflict left over from the last call is no failure of it.
  if (kxerr::Is(loopErr, db::ErrConflict)) loopErr = {};
  logger.Info("module stopped listening for notifications", kxlog::Err(loopErr));
}

}  // namespace orvane::modules::modulesdk
