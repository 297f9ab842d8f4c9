// Executors of the system events that refresh duplicates from their
// original (see exec.h for the common contract). Each copy runs in the
// event's own transaction; the values copied are resolved by its commit.
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction::events {

// Refreshes one duplicate; a deleted duplicate is skipped.
[[nodiscard]] kxerr::Error executeUpdateSingleDuplicate(
    Tx& tx, const model::SystemEventUpdateSingleDuplicate& event);
// Refreshes every duplicate that listens to the original; an original gone
// meanwhile is no failure. A listener whose original is another resource is
// a fault.
[[nodiscard]] kxerr::Error executeUpdateAllDuplicates(
    Tx& tx, const model::SystemEventUpdateAllDuplicates& event);

}  // namespace orvane::core::transaction::events
