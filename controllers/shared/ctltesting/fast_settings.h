// The settings that keep a controller's own waits short in tests: a graceful
// stop of 300 ms, requests to the core that give up after 5 s and retries
// 5 ms apart, so that a fault shows within seconds instead of the minutes
// of the production defaults. The tests of every controller family take
// their time limits from here and name only the values they need otherwise.
//
// Thread safety: plain values and functions over the caller's records.
#pragma once

#include <chrono>
#include <optional>

#include "controllers/shared/ctlconfig/common.h"

namespace orvane::ctltesting {

struct FastSettings {
  // Default 300 ms. How long a stopping controller waits for its work.
  std::chrono::nanoseconds stop = std::chrono::milliseconds(300);
  // Default 5 s. How long one request to the core may take.
  std::chrono::nanoseconds request = std::chrono::seconds(5);
  // Default 5 ms. The pause between two attempts of a failed request.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(5);
  // Default 0: the production default of 10. Repeats of a failed attempt.
  int retry_limit = 0;
};

// Sets fast's values into timeouts and retry, each made when absent, and the
// production defaults into what fast leaves open (start-up limit, jitter).
inline void UseFastSettings(std::optional<ctlconfig::TimeoutSettings>& timeouts,
                            std::optional<ctlconfig::RetrySettings>& retry, const FastSettings& fast = {}) {
  if (!timeouts) timeouts.emplace();
  if (!retry) retry.emplace();
  timeouts->Stop = fast.stop;
  timeouts->Request = fast.request;
  retry->Delay = fast.retry_delay;
  if (fast.retry_limit != 0) retry->Limit = fast.retry_limit;
  timeouts->LoadDefaults();
  retry->LoadDefaults();
}

// The same for the record that every controller's settings share.
inline void UseFastSettings(ctlconfig::Common& common, const FastSettings& fast = {}) {
  UseFastSettings(common.Timeouts, common.Retry, fast);
}

}  // namespace orvane::ctltesting
