/*
 * Runs a notification loop on the calling thread: read one notification, hand it to the handler,
 * then go on, pause, end or stop the process by the error that comes back. The loop acknowledges
 * nothing itself, so a handler that succeeds must have taken its notification off the queue, or
 * the next read brings the same one. The counts live in the call and start anew with each run.
 */
#include <optional>

#include "platform/core/inserver/modulesdk/attempts.h"
#include "platform/core/inserver/modulesdk/die.h"
#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/db/storage.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::core::inserver::modulesdk {
namespace {

// The next notification, or none when the loop is to end.
std::optional<model::Notification> readOne(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           const ReadNotificationsFunc& read,
                                           model::SubscriptionID sub) {
  // The count is local to one call, so a notification that arrives ends the row of empty answers.
  for (int empty = 0;;) {
    auto got = read(ctx, sub, 1);
    if (!got) {
      const kxerr::Error& err = got.error();
      // Both are ordinary ends and must be tested first, since dieUnlessEvicted would stop the
      // process on them.
      if (kxerr::Is(err, kxctx::Canceled) ||
          kxerr::Is(err, modules::notify::notifyread::ErrSubscriptionDoesNotExists)) {
        return std::nullopt;
      }
      detail::dieUnlessEvicted(logger, sub, err);
      return std::nullopt;
    }
    if (!got->empty()) return std::move(got->front());
    // With the limit at 101, the 101st empty answer is still read again and the 102nd stops the
    // process.
    if (++empty > detail::kMaxEmptyReads)
      detail::die(logger, "module read failure", kxlog::Err(detail::kTooManyEmptyReads));
  }
}

}  // namespace

void detail::dieUnlessEvicted(const kxlog::Logger& logger, model::SubscriptionID sub,
                              const kxerr::Error& err) {
  if (kxerr::Is(err, signalbroker::ErrWaiterEvicted)) {
    logger.Warn("module listener was evicted by another reader of its subscription",
                kxlog::String("subscriptionID", sub.String()), kxlog::Err(err));
    return;
  }
  // A passed deadline changes only the message; die does not return, so both ways end here.
  if (kxerr::Is(err, kxctx::DeadlineExceeded))
    die(logger, "module notification read timeout", kxlog::Err(err));
  die(logger, "module read failure", kxlog::Err(err));
}

void ProcessNotifications(const kxctx::Context& ctx, const kxlog::Logger& logger,
                          const ReadNotificationsFunc& read,
                          const ProcessNotificationsConfig& config, const SleepFunc& sleep) {
  logger.Info("module started listening for notifications");
  detail::NotificationAttempts attempts;
  kxerr::Error loopErr;
  for (;;) {
    // Checked before the read: a notification left queued after a success is handled a second
    // time, then the process stops here without a third call.
    attempts.CheckLimits(logger);
    std::optional<model::Notification> n = readOne(ctx, logger, read, config.SubscriptionID);
    if (!n) break;
    logger.Debug("got notification", kxlog::String("notification", n->String()));
    const kxlog::Logger l = attempts.Take(logger, *n);
    loopErr = config.ProcessNotificationFn(ctx, l, *n);
    if (!loopErr) continue;
    if (kxerr::Is(loopErr, kxctx::Canceled)) break;
    if (kxerr::Is(loopErr, db::ErrConflict)) {
      logger.Debug("failed to process notification",
                   kxlog::String("notificationID", n->ID().String()), kxlog::Err(loopErr));
      // The conflict is counted before the pause, and the limit is checked after it, at the top of
      // the next round.
      sleep(attempts.Conflicted());
      continue;
    }
    detail::die(logger, "failed to process notification",
                kxlog::String("notificationID", n->ID().String()), kxlog::Err(loopErr));
  }
  // The loop ends only on a read that says to stop or on a cancelled
  // handler; a conflict left over from the last call is no failure of it.
  if (kxerr::Is(loopErr, db::ErrConflict)) loopErr = {};
  // What is left in loopErr here is either empty or the handler's cancellation.
  logger.Info("module stopped listening for notifications", kxlog::Err(loopErr));
}

}  // namespace orvane::core::inserver::modulesdk
