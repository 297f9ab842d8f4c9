// Carrying out one stored system event in the transaction the event
// processor opened for it: the dispatch to the executor of the event's kind.
// Tx::ProcessSystemEvent calls it and, on success, lists the event as
// handled by this transaction.
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction {

// Returns the executor's error unchanged; a kind without an executor (the
// processor never schedules WaitForNotification) fails with "event %q could
// not be processed by platform: handler is not defined".
[[nodiscard]] kxerr::Error executeSystemEvent(Tx& tx, const model::SystemEventInfo& eventInfo);

}  // namespace orvane::core::transaction
