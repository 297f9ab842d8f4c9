// Retrying the core's own short transactions on a storage conflict: two
// callers that touch the same keys (a lease, a deduplicated filter value)
// lose to each other at commit, and the loser tries again after a jittered
// pause that spreads concurrent callers apart.
//
// Thread safety: runs on the caller's thread; the pauses block it.
#pragma once

#include <chrono>
#include <type_traits>

#include "platform/db/storage.h"
#include "util/kxerr/kxerr.h"
#include "util/kxtime/kxtime.h"

namespace orvane::core::qx::detail {

inline constexpr int kConflictAttempts = 21;
inline constexpr std::chrono::milliseconds kConflictRetryDelay{10};
inline constexpr double kConflictRetryJitter = 0.5;

// Runs attempt (returning kxerr::Error or kx::Result<T>) until it succeeds
// or fails with something other than a storage conflict, at most
// kConflictAttempts times; the last attempt's result is returned.
template <class Attempt>
auto retryOnConflict(Attempt&& attempt) -> decltype(attempt()) {
  for (int i = 1;; ++i) {
    auto r = attempt();
    kxerr::Error err;
    if constexpr (std::is_same_v<decltype(r), kxerr::Error>) {
      err = r;
    } else {
      if (!r) err = r.error();
    }
    if (!err || !kxerr::Is(err, db::ErrConflict) || i == kConflictAttempts) return r;
    kxtime::Sleep(kxtime::Jitter(kConflictRetryDelay, kConflictRetryJitter));
  }
}

}  // namespace orvane::core::qx::detail
