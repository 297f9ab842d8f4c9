// Executors of stored system events that wake waiters through the stored
// listener records or release held references of resources (see exec.h for
// the others and the common contract).
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction::events {

// Marks every field that listens to the resource for reference resolution;
// a resource without new state wakes nobody.
[[nodiscard]] kxerr::Error executeResourceStateChange(Tx& tx, const model::SystemEventResourceStateChanged& event);
// The same for the listeners of a field.
[[nodiscard]] kxerr::Error executeFieldStateChange(Tx& tx, const model::SystemEventFieldStateChanged& event);
// Releases Count references of Source on Target and, for a child target,
// fires the same release on the parent unless the parent is the source.
[[nodiscard]] kxerr::Error executeRemoveResourceRef(Tx& tx, const model::SystemEventRemoveResourceRef& event);
// Gives every field waiting for the CID without a value a reference to the
// new original. REQUIRES: the original is live and Original or Error (a
// fault otherwise).
[[nodiscard]] kxerr::Error executeCIDNotify(Tx& tx, const model::SystemEventCIDNotify& event);

}  // namespace orvane::core::transaction::events
