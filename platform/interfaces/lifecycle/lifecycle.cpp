/*
 * Moves field and resource states forward under write-once rules and derives an output's
 * identities from its resource. In the field setters a guard on the field's type, its liveness or
 * the value it already holds decides whether to keep, refuse or overwrite, and the state is
 * written only after the checks have passed. A broken precondition raises a fault, while an
 * attempt to change a one-time value comes back as a result or an error that the caller must
 * handle. The output identities hash the resource's TID or CID, so these must be set on the
 * resource first.
 */
#include "platform/interfaces/lifecycle/lifecycle.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "util/kxhash/kxhash.h"

namespace orvane::interfaces::lifecycle {

namespace {

// A deleted field counts as empty for the guards below: what it held before its deletion does not
// block a new write.
bool Live(const model::FieldState& s) { return !s.IsDeleted(); }

// SHA-256 over the name's bytes (no length, no terminator) and the 16
// identity bytes; the first 16 bytes of the digest.
model::detail::Identity16Base::Array OutputHash(const std::string& name,
                                               const model::detail::Identity16Base::Array& id) {
  // The identity is always 16 bytes, so the end of the name is clear without a separator: for
  // "out" the hash takes 3 + 16 = 19 bytes. Another order or an added byte would change every
  // derived identity.
  auto h = kxhash::NewHash();
  kxhash::MustWriteToHash(*h, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  kxhash::MustWriteToHash(*h, std::span(id.data(), id.size()));
  kxhash::Hash128Value v = kxhash::CalculateHash(*h);
  model::detail::Identity16Base::Array out;
  std::copy(v.Array().begin(), v.Array().end(), out.begin());
  return out;
}

}  // namespace

void SetFieldTID(model::FieldState& field, const model::TopologicalID& target) {
  if (Live(field) && field.TopologicalID().IsSet()) return;
  field.SetTopologicalID(target);
}

void SetFieldTIDofAssigned(model::FieldState& field, const model::TopologicalID& target) {
  if (Live(field) && field.TIDofAssigned().IsSet()) return;
  field.SetTIDofAssigned(target);
}

void SetFieldTIDbyReference(model::FieldState& field, bool fieldSupportsDeduplication,
                            const model::TopologicalID& reference) {
  // Both conditions are needed: an input takes the reference as its own TID even when the flag is
  // true, and so does an output when the flag is false.
  if (field.FieldType() == model::FieldTypeOutput && fieldSupportsDeduplication) {
    SetFieldTIDofAssigned(field, reference);
    return;
  }
  SetFieldTID(field, reference);
}

void SetFieldAID(model::FieldState& field, const model::AlternativeID& target) {
  if (Live(field) && field.AlternativeID().IsSet()) return;
  field.SetAlternativeID(target);
}

SetCIDResult SetFieldCID(model::FieldState& field, const model::CanonicalID& target, bool isRecovered) {
  // An unset target goes through here too and clears the stored CID, whereas for the other fields
  // it returns early.
  if (field.FieldType().IsMTW()) {
    // A computed CID (isRecovered false) always clears the recovered mark.
    field.SetCanonicalID(false, target);
    return SetCIDAccepted;
  }
  model::CanonicalID current = field.CanonicalID();
  // Stored 1 with target 2 stops here. Stored 1 with target 1 goes on to the setter, since a
  // computed match may still clear the recovered mark.
  if (current.IsSet() && target.IsSet() && current != target) return SetCIDConflict;
  if (!target.IsSet()) return SetCIDAccepted;
  // The model keeps the recovered mark only when both the stored and the new
  // CID were recovered, and takes isRecovered for a first CID.
  field.SetCanonicalID(isRecovered, target);
  return SetCIDAccepted;
}

void SetFieldError(model::FieldState& field, model::ResourceID errID) {
  // This return comes before the check for 0, so a one-time field that already has an error
  // ignores even an unset errID.
  if (!field.FieldType().IsMTW() && field.Error().IsSet()) return;
  if (!errID.IsSet()) kxerr::Raise(kxerr::New("attempt to call SetFieldError with errID == 0"));
  field.SetError(errID);
  field.SetIsFinal(true);
  field.ResetAssignedValue();
}

kxerr::Error SetFieldResolved(const model::FieldID& fieldID, model::FieldState& field, model::ResourceID resolved,
                              bool isFinal) {
  // An unset value counts as a change: from 5, both 6 and 0 are refused. Repeating 5 passes, which
  // lets a later call make the same value final.
  if (field.FieldType().IsOTW() && Live(field) && field.ResolvedValue().IsSet() &&
      field.ResolvedValue() != resolved) {
    return kxerr::Newf("attempt to change resolved value of OTW field {:?}", fieldID.String());
  }
  bool hasError = field.Error().IsSet();
  if (isFinal && !resolved.IsSet() && !hasError) {
    kxerr::Raise(kxerr::New("attempt to call SetFieldResolved with resolvedValue == 0"));
  }
  field.SetResolvedValue(resolved);
  // With an error present the value is stored, but this call neither makes the field final nor
  // resets its assigned value.
  if (isFinal && !hasError) {
    field.SetIsFinal(true);
    field.ResetAssignedValue();
  }
  return {};
}

void UpdateFieldFromOriginal(model::FieldState& duplicate, const model::FieldState& original) {
  if (!duplicate.CanonicalID().IsSet() && original.CanonicalID().IsSet()) {
    duplicate.SetCanonicalID(false, original.CanonicalID());
  }
  if (!duplicate.ResolvedValue().IsSet() && original.ResolvedValue().IsSet()) {
    // Resolution follows the reference at the next pass, with its checks.
    duplicate.AssignResourceRef(original.ResolvedValue());
  }
  if (!duplicate.Error().IsSet() && original.Error().IsSet()) duplicate.SetError(original.Error());
}

model::TopologicalID CalculateOutputTID(const model::FieldID& fieldID, const model::ResourceState& resource) {
  if (resource.IsAbsent() || !resource.Features().Deduplication()) {
    kxerr::Raise(kxerr::New("attempt to calculate output TID for resource with disabled deduplication"));
  }
  if (!resource.TopologicalID().IsSet()) {
    kxerr::Raise(kxerr::New("attempt to calculate output TID for resource without TID"));
  }
  auto b = OutputHash(fieldID.Name(), resource.TopologicalID().Raw());
  // Clears the two kind bits in byte 0, so 0xB7 becomes 0xB4. Without this, chance bits of the
  // digest could make a field's TID read as that of a resource or a placeholder.
  b[0] &= static_cast<uint8_t>(~(model::resourceTopologicalID | model::placeholderTopologicalID));
  return model::TopologicalID(b);
}

model::AlternativeID CalculateOutputAID(const model::FieldID& fieldID, const model::ResourceState& resource) {
  if (resource.IsAbsent() || !resource.Features().Deduplication()) {
    kxerr::Raise(kxerr::New("attempt to calculate output AID for resource with disabled deduplication"));
  }
  if (!resource.CanonicalID().IsSet()) {
    kxerr::Raise(kxerr::New("attempt to calculate output AID for resource without CID"));
  }
  // The digest bytes are used whole, with no kind bits cleared as for a TID.
  return model::AlternativeID(OutputHash(fieldID.Name(), resource.CanonicalID().Raw()));
}

void UpdateResourceFromOriginal(model::ResourceState& duplicate, const model::ResourceState& original) {
  if (model::IsError(original.Status()) && !model::IsError(duplicate.Status())) duplicate.SetStatusError();
  if (original.LockedInputs()) duplicate.LockInputs();
  if (original.LockedOutputs()) duplicate.LockOutputs();
}

}  // namespace orvane::interfaces::lifecycle
