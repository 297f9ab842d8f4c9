// Durations of the configuration as they are written in YAML: a sequence of
// decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), optionally signed ("1h30m", "1.5s", "-2m"), or
// a bare "0".
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxtime {

// "time: invalid duration \"<text>\"" (or "time: unknown unit ..." and
// "time: missing unit ...") when text is no duration.
kx::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The largest unit first: "0s", "1.5ms", "1m30s", "24h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::kxtime
