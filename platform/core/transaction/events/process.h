// Carrying out one stored system event in the transaction the event
// processor opened for it: the dispatch to the executor of the event's kind,
// and the record of the event as handled by this transaction.
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction::events {

// Returns the executor's error unchanged; a kind without an executor (the
// processor never schedules WaitForNotification) fails with "event %q could
// not be processed by platform: handler is not defined".
[[nodiscard]] kxerr::Error executeSystemEvent(Tx& tx, const model::SystemEventInfo& eventInfo);

// Carries out one stored event of another transaction in tx, which the
// event processor opened for it, and on success lists eventID as handled in
// tx's record, so that the event counts as done once tx commits. The
// executor's error comes back unchanged, and then nothing is recorded.
[[nodiscard]] kxerr::Error ProcessSystemEvent(Tx& tx, const model::TxEventId& eventID,
                                              const model::SystemEventInfo& eventInfo);

}  // namespace orvane::core::transaction::events
