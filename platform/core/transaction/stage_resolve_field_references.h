// Reference resolution of one field at commit (the stage runs it for every
// field whose active reference changed or that a listener marked).
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {

// By the shape of the field's active reference: a field reference takes the
// target's identities before its value; a resource reference checks the
// target's error and whether the field may resolve to it first, and takes
// the value before the identity. An empty reference: nothing to do.
[[nodiscard]] kxerr::Error resolveFieldRef(Tx& tx, FieldStateChange& fc);

}  // namespace orvane::core::transaction
