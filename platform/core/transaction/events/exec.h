// Executors of stored system events: each carries out one event inside the
// fresh engine transaction that the event processor opened for it. An
// executor only changes the transaction's working set and a few storage
// records; reference resolution, counters, notifications and further
// events follow from the transaction's ordinary commit.
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction::events {

// Sets the resource's new state absent; the write stage removes its records.
[[nodiscard]] kxerr::Error executeDeleteResource(Tx& tx, const model::SystemEventDeleteResource& event);

// Forces ResourceReady into the resource's change summary, unless the
// resource is gone or went into error meanwhile (success, nothing done).
[[nodiscard]] kxerr::Error executeSendResourceReady(Tx& tx, const model::SystemEventSendResourceReady& event);

// Looks for an earlier computation with the output's alternative identity:
// an existing original becomes the field's reference; otherwise a field
// without identity takes the recovered one and waits for its original.
// REQUIRES: the field carries its AID (a fault otherwise).
[[nodiscard]] kxerr::Error executeRecoverOutput(Tx& tx, const model::SystemEventRecoverOutput& event);

// Clears the references of the resource's fields that have no resolved value.
[[nodiscard]] kxerr::Error executeFreeFieldReferences(Tx& tx, const model::SystemEventClearNotResolvedFields& event);

}  // namespace orvane::core::transaction::events
