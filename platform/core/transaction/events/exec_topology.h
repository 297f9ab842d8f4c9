// The executor of the stored system event that releases holds of a
// topological identity (see exec.h for the others and the common contract).
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction::events {

// Releases Count holds of a topological identity; the last one drops the
// identity's links and releases what they pointed to. REQUIRES: a set TID
// (a fault otherwise).
[[nodiscard]] kxerr::Error executeRemoveTopologicalIdHolder(Tx& tx,
                                                            const model::SystemEventRemoveTopologicalIdRef& event);

}  // namespace orvane::core::transaction::events
