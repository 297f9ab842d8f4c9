// The rules by which field and resource states move forward: how a field
// takes its topological, alternative and canonical identities, its resolved
// value and its error; how a duplicate takes over its original's state; and
// how an output field's identities are computed from its resource. Every
// function changes only the state it is given (the new copy in a
// transaction's working set), reads no storage and logs nothing.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include "platform/model/field_state.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/resource_state.h"
#include "util/kxerr/kxerr.h"

namespace orvane::interfaces::lifecycle {

enum class SetCIDResult : int {
  SetCIDAccepted = 1,
  SetCIDConflict = 2,
};
using enum SetCIDResult;

// REQUIRES for every field function: a present field state.

// A live field's TID, once set, never changes.
void SetFieldTID(model::FieldState& field, const model::TopologicalID& target);
void SetFieldTIDofAssigned(model::FieldState& field, const model::TopologicalID& target);
// An output of a deduplicating resource keeps what was assigned to it apart
// from its own TID, which comes from its resource.
void SetFieldTIDbyReference(model::FieldState& field, bool fieldSupportsDeduplication,
                            const model::TopologicalID& reference);
// A live field keeps its AID; otherwise faults when the state has no usable
// TID ("attempt to set AID before TID").
void SetFieldAID(model::FieldState& field, const model::AlternativeID& target);
// Multiple-times-writable fields take every CID. A one-time-writable field
// reports a different CID as a conflict and changes nothing; an unset target
// changes nothing.
SetCIDResult SetFieldCID(model::FieldState& field, const model::CanonicalID& target, bool isRecovered);
// The first error of a one-time-writable field stays. Faults on errID 0.
void SetFieldError(model::FieldState& field, model::ResourceID errID);
// Fails when a live one-time-writable field would change its resolved value.
// Faults on a final value of 0 without error.
[[nodiscard]] kxerr::Error SetFieldResolved(const model::FieldID& fieldID, model::FieldState& field,
                                            model::ResourceID resolved, bool isFinal);
// The duplicate's field takes the original's CID, a reference to its value
// (resolved later through the reference) and its error, each only when it
// has none. Topology is never copied.
void UpdateFieldFromOriginal(model::FieldState& duplicate, const model::FieldState& original);
// The first 16 bytes of SHA-256 over the name and the resource's TID, tagged
// as a field TID. Faults unless the resource deduplicates and has a TID.
model::TopologicalID CalculateOutputTID(const model::FieldID& fieldID, const model::ResourceState& resource);
// The first 16 bytes of SHA-256 over the name and the resource's CID. Faults
// unless the resource deduplicates and has a CID.
model::AlternativeID CalculateOutputAID(const model::FieldID& fieldID, const model::ResourceState& resource);
// The duplicate takes the original's Error status and its locks; nothing is
// undone.
void UpdateResourceFromOriginal(model::ResourceState& duplicate, const model::ResourceState& original);

}  // namespace orvane::interfaces::lifecycle
