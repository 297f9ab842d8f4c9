/*
 * Counts how often the head notification of a subscription was taken up and how often that
 * conflicted, and judges the two against each other. A loop calls CheckLimits before a read, Take
 * once a notification has arrived, and Conflicted only when its handling ended in a conflict. The
 * counts of one round are therefore judged at the start of the next, after the handler has run.
 */
#include "platform/core/inserver/modulesdk/attempts.h"

#include <chrono>
#include <string>

#include "platform/core/inserver/modulesdk/die.h"

namespace orvane::core::inserver::modulesdk::detail {

const kxerr::Error kTooManyEmptyReads = kxerr::New("too many subsequent empty notification reads");

NotificationAttempts::NotificationAttempts()
    : backoff_(kxbackoff::Factor(std::chrono::milliseconds(10), std::chrono::milliseconds(100), 1.1,
                                 0.3)) {}

void NotificationAttempts::CheckLimits(const kxlog::Logger& logger) const {
  const std::string lastID = last_ ? last_->String() : std::string();
  // Each conflict earns one more attempt: after 2 conflicts a third is expected, and 3 > 3 is
  // false. A success that left the notification queued gives attempt 2 with 0 conflicts, and 2 > 1
  // stops the process.
  if (attempt_ > conflicts_ + 1) {
    die(logger, "max attempts for notification reached", kxlog::String("notificationID", lastID),
        kxlog::Int("attempt", attempt_), kxlog::Int("conflicts", conflicts_));
  }
  if (conflicts_ > kMaxConflicts) {
    die(logger, "conflicts limit for notification handling reached",
        kxlog::String("notificationID", lastID), kxlog::Int("attempt", attempt_),
        kxlog::Int("conflicts", conflicts_));
  }
}

kxlog::Logger NotificationAttempts::Take(const kxlog::Logger& logger,
                                         const model::Notification& n) {
  if (last_ && *last_ == n.ID()) {
    ++attempt_;
  } else {
    last_ = n.ID();
    attempt_ = 1;
    conflicts_ = 0;
    backoff_->Reset();
  }
  const auto& summary = n.Summary();
  // The attempt includes the handling about to start, the conflicts only earlier ones, so a first
  // handling is logged as 1 and 0.
  return logger.With(kxlog::Int("attempt", attempt_), kxlog::Int("conflicts", conflicts_))
      .Named("Notification")
      .With(kxlog::String("subscriptionID", n.ID().SubscriptionID().String()),
            kxlog::String("notificationID", n.ID().String()),
            kxlog::String("eventID", n.SystemEventID().String()),
            kxlog::String("resourceType", summary ? summary->ResourceType.String() : std::string()),
            kxlog::String("resourceID", summary ? summary->ResourceID.String() : std::string()));
}

kxbackoff::Duration NotificationAttempts::Conflicted() {
  ++conflicts_;
  return backoff_->Delay();
}

}  // namespace orvane::core::inserver::modulesdk::detail
