// Helpers that the users of the storage share: RunInBatches works through a
// large amount of stored data in storage transactions of adaptive size,
// waiting out commit conflicts; AdjustTimeMS cuts a time to the milliseconds
// that the Time codec keeps; SprintMapKeys lists a map's keys for log records.
//
// Thread safety: the functions keep no shared state. RunInBatches runs every
// pass on the caller's thread and blocks it for the whole series.
#pragma once

#include <algorithm>
#include <functional>
#include <string>

#include "platform/db/codec.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxctx/kxctx.h"

namespace orvane::db {

// Items per pass; a field that is zero or negative takes its default.
struct BatchSettings {
  int InitialSize = 0;  // the first pass; default 1000
  int MinSize = 0;      // conflicts never shrink a pass below it; default 100
  int MaxSize = 0;      // successes never grow a pass above it; default 1000
  int Step = 0;         // growth after a success, shrinkage after a conflict; default 100
};

// What one pass reports: done when nothing is left; a commit conflict is an
// error that is, or wraps, ErrConflict.
struct [[nodiscard]] BatchPass {
  bool done = false;
  kxerr::Error err;
};

// One pass: handles at most batchSize items in a storage transaction of its
// own and commits it.
using BatchRunFunc = std::function<BatchPass(const kxctx::Context& ctx, int batchSize)>;

struct [[nodiscard]] BatchRunResult {
  int batch_count = 0;  // passes begun, also on failure
  kxerr::Error err;
};

// RunInBatches runs passes until one reports done. A conflict waits for the
// back-off (10 ms growing by 1.3 to 100 ms, jittered by 0.2) and shrinks the
// next pass; a success resets the back-off and grows it. Any other error ends
// the series at once; the 501st conflict in a row ends it with "conflicts
// safety limit reached: <conflict>"; the end of ctx ends it with ctx's error.
BatchRunResult RunInBatches(const kxctx::Context& ctx, BatchSettings batch, const BatchRunFunc& run);

namespace detail {
// RunInBatches over a given back-off (tests use one without waits).
BatchRunResult RunInBatches(const kxctx::Context& ctx, BatchSettings batch, const BatchRunFunc& run,
                            kxbackoff::BackoffStrategy& backoff);
}  // namespace detail

// The unset time is returned unchanged; any other time becomes its instant cut
// down to whole milliseconds since the Unix epoch (toward the past).
Time AdjustTimeMS(const Time& t);
Time::Point AdjustTimeMS(Time::Point t);

// "[k1,k2,...(n more)]" with at most maxToPrint keys (at least one when the
// map has entries) in the map's own order; "[(n items)]" for maxToPrint 0.
template <class M>
std::string SprintMapKeys(const M& m, int maxToPrint) {
  size_t n = m.size();
  if (maxToPrint == 0) return "[(" + std::to_string(n) + " items)]";
  size_t toPrint = maxToPrint < 0 ? 1 : std::min(static_cast<size_t>(maxToPrint), n);
  toPrint = std::max<size_t>(toPrint, n > 0 ? 1 : 0);
  std::string out = "[";
  size_t written = 0;
  for (const auto& [k, v] : m) {
    if (written == toPrint) break;
    out += k.String();
    ++written;
    if (written != n) out += ",";
  }
  if (written < n) out += "...(" + std::to_string(n - written) + " more)";
  out += "]";
  return out;
}

}  // namespace orvane::db
