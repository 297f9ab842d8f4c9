// The smoke pass of the benchmarks (scripts/run-benchmarks.sh --smoke sets
// BENCH_SMOKE): every benchmark once, to see that it runs to its end, not to
// measure it. A benchmark that fixes its own count of iterations or its own
// minimum time asks here for the smoke pass's instead.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace orvane::bench {

// Whether this run is the smoke pass: BENCH_SMOKE set, and not to "0".
inline bool Smoke() {
  const char* v = std::getenv("BENCH_SMOKE");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// n iterations, or one in the smoke pass.
inline int64_t Iterations(int64_t n) { return Smoke() ? 1 : n; }

// A minimum time of seconds, or in the smoke pass the least the library
// takes (it refuses 0), which ends the benchmark after one iteration.
inline double MinTime(double seconds) { return Smoke() ? 1e-9 : seconds; }

}  // namespace orvane::bench
