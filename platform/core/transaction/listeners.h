// The stored links that keep the graph moving after a commit: listeners, by
// which a field waits for a field, a resource or a canonical identity and a
// duplicate for its original; and the link counters that hold resources and
// alternative identities alive.
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/core/transaction/tx.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"

namespace orvane::core::transaction {

using FieldListenerAction = std::function<kxerr::Error(FieldStateChange&)>;
using ResourceListenerAction = std::function<kxerr::Error(ResourceStateChange&)>;

// Each walk applies the action to every live waiter of the target, in key
// order; a waiter that is gone is skipped with a warning and its record
// stays. The first failure ends the walk, wrapped "<actionName> failed".
// A walk never deletes a listener record.
[[nodiscard]] kxerr::Error runForFieldListeners(Tx& tx, const model::FieldID& fieldID,
                                                std::string_view actionName,
                                                const FieldListenerAction& action);
[[nodiscard]] kxerr::Error runForResourceListeners(Tx& tx, model::ResourceID resourceID,
                                                   std::string_view actionName,
                                                   const FieldListenerAction& action);
[[nodiscard]] kxerr::Error runForCIDListeners(Tx& tx, const model::CanonicalID& cid,
                                              std::string_view actionName,
                                              const FieldListenerAction& action);
[[nodiscard]] kxerr::Error runForOriginalListeners(Tx& tx, model::ResourceID originalID,
                                                   std::string_view actionName,
                                                   const ResourceListenerAction& action);

// Only an Output field with a canonical identity listens for it; other
// fields pass untouched. Deleting a record that is not there succeeds.
[[nodiscard]] kxerr::Error removeFieldCIDListener(Tx& tx, const FieldStateChange& fc);
// Only a resource with an original listens to it.
[[nodiscard]] kxerr::Error removeOriginalListener(Tx& tx, const ResourceStateChange& rc);

// Adds holds; the first hold marks the working-set entry held. Fails with
// "can't add holder to empty resource state" when the target has no entry.
[[nodiscard]] kxerr::Error addResourceHolder(Tx& tx, model::ResourceID target, uint64_t weight);
// Records references from source to target and holds the target, and the
// same up the target's chain of parents, so that a reference to a child
// also holds every ancestor (up to one that is the source itself).
[[nodiscard]] kxerr::Error addResourceReference(Tx& tx, model::ResourceID source,
                                                model::ResourceID target, uint64_t weight);
// Removes holds; a resource with garbage collection whose count reaches zero
// is marked deleted. The per-pair counter is the caller's.
[[nodiscard]] kxerr::Error removeResourceHolder(Tx& tx, ResourceStateChange& target,
                                                uint64_t weight);
// Releases one use of an alternative identity; the last use drops its
// AID-to-CID record.
[[nodiscard]] kxerr::Error removeAlternativeIdHolder(Tx& tx, const model::AlternativeID& aid);

}  // namespace orvane::core::transaction
