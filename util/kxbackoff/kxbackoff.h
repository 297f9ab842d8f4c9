// Growing back-off delays and the retry loop over them, used by every
// conflict retry and retried file operation of the system.
//
// Thread safety: a strategy is not synchronised; each retry loop makes its
// own. TryN may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/kxerr/kxerr.h"
#include "util/kxtime/kxtime.h"

namespace orvane::kxbackoff {

using Duration = kxtime::Duration;

class BackoffStrategy {
 public:
  virtual ~BackoffStrategy() = default;
  // The next delay to wait.
  virtual Duration Delay() = 0;
  // Starts over.
  virtual void Reset() = 0;
};

// A strategy whose stored delay starts at initialDelay and grows by factor on
// every Delay up to maxDelay; each returned delay is Jitter(stored, jitter).
// The first Delay after a reset already returns initialDelay * factor.
std::unique_ptr<BackoffStrategy> Factor(Duration initialDelay, Duration maxDelay, double factor,
                                        double jitter);

using Action = std::function<kxerr::Error()>;

// TryN resets strategy, then calls action up to maxAttempts times: success
// returns nil at once; every failure, the last one included, is followed by a
// wait of strategy.Delay(). Returns the last error; nil without calling
// action when maxAttempts <= 0. The strategy is reset again on every way out.
kxerr::Error TryN(int maxAttempts, BackoffStrategy& strategy, const Action& action);

}  // namespace orvane::kxbackoff
