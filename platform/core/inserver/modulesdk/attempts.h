// What a notification loop keeps about the notification at the head of its
// subscription: how often it took it up and how often that conflicted. The
// kit's own loop and the in-server controllers' asynchronous listeners share
// its limits and records. Internal to the kit and those controllers.
#pragma once

#include <memory>
#include <optional>

#include "platform/model/notifications.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::modulesdk::detail {

// A notification that conflicts is read and handled again while it stays
// first in its queue: up to kMaxConflicts + 1 handler calls in a row.
inline constexpr int kMaxConflicts = 100;
// Empty answers of the long poll in a row that are still read again.
inline constexpr int kMaxEmptyReads = 101;

extern const kxerr::Error kTooManyEmptyReads;

class NotificationAttempts {
 public:
  NotificationAttempts();

  // Stops the process when the head notification was handled more often
  // than its conflicts explain (it came back after a success), or conflicted
  // more than kMaxConflicts times.
  void CheckLimits(const kxlog::Logger& logger) const;
  // Counts one more handling of n; another notification than the last
  // starts the count and the back-off anew. Returns the logger of n's
  // records: the counts, then the notification's identifiers.
  kxlog::Logger Take(const kxlog::Logger& logger, const model::Notification& n);
  // Counts a conflict of the handling just taken; returns the pause before
  // the notification is read again.
  kxbackoff::Duration Conflicted();

 private:
  std::optional<model::NotificationID> last_;
  int attempt_ = 0;
  int conflicts_ = 0;
  std::unique_ptr<kxbackoff::BackoffStrategy> backoff_;
};

}  // namespace orvane::core::inserver::modulesdk::detail
