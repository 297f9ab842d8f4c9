// The counters a transaction keeps about its reads and the commit report it
// logs as "changesSummary". The report's contents are not built yet: it is an
// empty object until the report itself exists.
#pragma once

#include <cstdint>

#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction {

struct Statistics {
  uint64_t resourceReadsInMemory = 0;
  uint64_t resourceReadsFromStorage = 0;
  uint64_t fieldReadsInMemory = 0;
  uint64_t fieldReadsFromStorage = 0;
};

class Tx;

// The "changesSummary" field of the commit records.
kxlog::Field ChangesSummary(const Tx& tx);

}  // namespace orvane::core::transaction
