// What one template run did to the resource graph and how long it took,
// filled by the runtime modules and the compiler wrapper and read by the
// controller after the run. Written by the script's task only while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "util/kxlog/kxlog.h"

namespace orvane::workflow::lang {

struct EvalStatistics {
  int64_t CountResourceReads = 0;
  int64_t CountResourceWrites = 0;
  int64_t CountFieldReads = 0;
  int64_t CountFieldWrites = 0;
  int64_t CountFieldCreates = 0;
  int64_t CountMetadataReads = 0;
  int64_t CountMetadataWrites = 0;
  int64_t CountFutureFieldCreates = 0;
  int64_t CountDynamicMapCreates = 0;
  std::chrono::nanoseconds TimeCompile{0};
  std::chrono::nanoseconds TimeRun{0};
  std::chrono::nanoseconds TimeResourceReadTotal{0};
  std::chrono::nanoseconds TimeResourceWriteTotal{0};
  std::chrono::nanoseconds TimeFieldReadTotal{0};
  std::chrono::nanoseconds TimeFieldWriteTotal{0};
  std::chrono::nanoseconds TimeMetadataReadTotal{0};
  std::chrono::nanoseconds TimeMetadataWriteTotal{0};
  uint64_t SizeResourceReadBytesTotal = 0;
  uint64_t SizeResourceWriteBytesTotal = 0;
  uint64_t SizeErrorWriteBytesTotal = 0;

  // The counts (field creations aside) plus one per whole 100 KiB of each
  // byte total on its own; durations weigh nothing.
  uint64_t Weight() const;
  // The "stats" field: the twenty counters under their log keys, then
  // "totalWeight".
  kxlog::Field ToLogField() const;
};

// timer notes the time now; the function gives the time elapsed since.
std::function<std::chrono::nanoseconds()> timer();
// funcCallTimer notes the time now; each call of the function adds the time
// elapsed since to *total.
std::function<void()> funcCallTimer(std::chrono::nanoseconds* total);
inline void callCounter(int64_t* count) { ++*count; }

}  // namespace orvane::workflow::lang
