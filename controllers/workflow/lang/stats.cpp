/*
 * Turns the counters of one run into a single weight and a log field, and supplies the clocks that
 * fill its durations. The log field calls Weight on its own copy of the counters, so the total it
 * shows agrees with the numbers beside it.
 */
#include "controllers/workflow/lang/stats.h"

namespace orvane::workflow::lang {

namespace {
constexpr uint64_t kBytesPerUnit = 102400;
}

// For example, 3 resource reads with 204799 bytes read and 102399 written weigh 3 + 1 + 0 = 4;
// dividing the summed bytes would give 5.
uint64_t EvalStatistics::Weight() const {
  const int64_t counts = CountResourceReads + CountResourceWrites + CountFieldReads +
                         CountFieldWrites + CountMetadataReads + CountMetadataWrites +
                         CountFutureFieldCreates + CountDynamicMapCreates;
  // Each total is divided on its own: remainders of different totals never
  // add up to a unit.
  return static_cast<uint64_t>(counts) + SizeResourceReadBytesTotal / kBytesPerUnit +
         SizeResourceWriteBytesTotal / kBytesPerUnit + SizeErrorWriteBytesTotal / kBytesPerUnit;
}

kxlog::Field EvalStatistics::ToLogField() const {
  // The encoder function may run after this call has returned, so it holds a copy rather than a
  // pointer to an object that may have changed or gone.
  const EvalStatistics s = *this;
  return kxlog::ObjectFunc("stats", [s](kxlog::ObjectEncoder& enc) {
    enc.AddInt64("resourceReadsCount", s.CountResourceReads);
    enc.AddInt64("resourceWritesCount", s.CountResourceWrites);
    enc.AddInt64("fieldReadsCount", s.CountFieldReads);
    enc.AddInt64("fieldWritesCount", s.CountFieldWrites);
    enc.AddInt64("fieldCreatesCount", s.CountFieldCreates);
    enc.AddInt64("metadataReadsCount", s.CountMetadataReads);
    enc.AddInt64("metadataWritesCount", s.CountMetadataWrites);
    enc.AddInt64("futureFieldCreatesCount", s.CountFutureFieldCreates);
    enc.AddInt64("dynamicMapCreatesCount", s.CountDynamicMapCreates);
    enc.AddDuration("compileTime", s.TimeCompile);
    enc.AddDuration("runTime", s.TimeRun);
    enc.AddDuration("resourceReadTime", s.TimeResourceReadTotal);
    enc.AddDuration("resourceCreateTime", s.TimeResourceWriteTotal);
    enc.AddDuration("fieldReadTime", s.TimeFieldReadTotal);
    enc.AddDuration("fieldWriteTime", s.TimeFieldWriteTotal);
    enc.AddDuration("metadataReadTime", s.TimeMetadataReadTotal);
    enc.AddDuration("metadataWriteTime", s.TimeMetadataWriteTotal);
    enc.AddUint64("resourceReadBytes", s.SizeResourceReadBytesTotal);
    enc.AddUint64("resourceWriteBytes", s.SizeResourceWriteBytesTotal);
    enc.AddUint64("errorWriteBytes", s.SizeErrorWriteBytesTotal);
    enc.AddUint64("totalWeight", s.Weight());
    return kxerr::Error();
  });
}

std::function<std::chrono::nanoseconds()> timer() {
  const auto start = std::chrono::steady_clock::now();
  return [start] { return std::chrono::steady_clock::now() - start; };
}

// total must outlive the returned function. Every call counts from the same start: calls at 10 ms
// and 30 ms add 40 ms in all.
std::function<void()> funcCallTimer(std::chrono::nanoseconds* total) {
  const auto start = std::chrono::steady_clock::now();
  return [start, total] { *total += std::chrono::steady_clock::now() - start; };
}

}  // namespace orvane::workflow::lang
