/*
 * Checks the working set of a transaction and reports the first rule broken; an empty error means
 * the operation may go on. The Tx methods that look at a resource or field load its state change
 * first, hand a loading error back unchanged, and then judge the copy this transaction would
 * write, so changes made earlier in the same transaction count. The two output checks share their
 * choice of copy and their refusal of duplicates. The two free functions raise instead of
 * returning, and read only the change passed in.
 */
#include "platform/core/transaction/preconditions.h"

#include <fmt/format.h>

#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {

std::string BinarySizeText(uint64_t size) {
  static constexpr const char* kUnits[] = {"EiB", "PiB", "TiB", "GiB", "MiB", "KiB"};
  if (size == 0) return "0B";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    // Shifts run from 60 for EiB down to 10 for KiB, and the mask keeps the ten bits of one unit.
    // For 4000000, shift 20 gives 3 (MiB), shift 10 gives 3906, masked to 834 (KiB), and the low
    // ten bits leave 256 (B).
    int shift = 10 * (6 - i);
    uint64_t part = (size >> shift) & 1023;
    if (part != 0) out += fmt::format("{}{}", part, kUnits[i]);
  }
  if (uint64_t b = size & 1023; b != 0) out += fmt::format("{}B", b);
  return out;
}

void assertAIDCalculated(const FieldStateChange& fc) {
  const model::FieldState& s = fc.New();
  if (s.IsDeleted() || !s.AlternativeID().IsSet()) {
    kxerr::Raise(kxerr::Newf("assertion error: AID must be set for field {:?}. State: {}",
                             fc.FieldID().String(), s.String()));
  }
}

void assertFieldAIDShouldNotBeOverwritten(const FieldStateChange& fc,
                                          const model::AlternativeID& newAID) {
  const model::FieldState& s = fc.New();
  if (s.IsDeleted()) return;
  model::AlternativeID aid = s.AlternativeID();
  // Setting the same ID again passes, so a repeated calculation with an equal result does no harm.
  if (aid.IsSet() && aid != newAID) {
    kxerr::Raise(kxerr::Newf("assertion error: attempt to overwrite alternative ID for field {:?}",
                             fc.FieldID().String()));
  }
}

kxerr::Error Tx::refuseReservedType(const model::ResourceType& type) const {
  if (settings_.reservedNames && settings_.reservedNames->IsResourceTypeReserved(type)) {
    return kxerr::Newf("resource type {:?} is reserved", type.String());
  }
  return {};
}

kxerr::Error Tx::refuseReservedFieldName(const std::string& name) const {
  if (settings_.reservedNames && settings_.reservedNames->IsFieldNameReserved(name))
    return interfaces::itx::ErrReservedName;
  return {};
}

kxerr::Error Tx::assertResourceDataSize(const db::Bytes& data) const {
  if (data.size() <= maxResourceDataSize) return {};
  return kxerr::Newf(
      "the resource 'data' field could not be larger than {:?} (actual size is {:?})",
      BinarySizeText(maxResourceDataSize), BinarySizeText(data.size()));
}

kxerr::Error Tx::assertResourceExists(model::ResourceID id) {
  auto rc = getResourceStateChange(id);
  if (!rc) return rc.error();
  // A resource deleted earlier in this transaction fails here, and so does one that was never
  // stored: its change loads without error but has no live new copy.
  if (!(*rc)->IsNewLive()) return interfaces::itx::ErrResourceNotExists;
  return {};
}

namespace {

// The new copy, else the old one; an absent copy has no features.
const model::ResourceState& Current(const ResourceStateChange& rc) {
  return rc.HasNew() ? rc.New() : rc.Old();
}

kxerr::Error DuplicateOutputs(model::ResourceID id, const model::ResourceState& s) {
  if (s.OriginalResourceID().IsSet()) {
    return kxerr::Newf(
        "resource {:?} is duplicate and has original {:?}. It is not possible to change outputs in "
        "duplicate "
        "resources",
        id.String(), s.OriginalResourceID().String());
  }
  return {};
}

}  // namespace

kxerr::Error Tx::assertResourceCanSetOutputs(model::ResourceID id) {
  auto rc = getResourceStateChange(id);
  if (!rc) return rc.error();
  const model::ResourceState& s = Current(**rc);
  // Without deduplication outputs stay changeable in any status. An absent resource has no
  // features and passes here too, so this check does not prove existence.
  if (!s.Features().Deduplication()) return {};
  if (!model::IsFinal(s.Status())) {
    return kxerr::Newf(
        "resource {:?} supports deduplication and is not yet original, output is immutable",
        id.String());
  }
  return DuplicateOutputs(id, s);
}

kxerr::Error Tx::assertResourceCanCreateOutputs(model::ResourceID id) {
  auto rc = getResourceStateChange(id);
  if (!rc) return rc.error();
  const model::ResourceState& s = Current(**rc);
  // Unlike the check for setting, this one ignores the status: a new resource that supports
  // deduplication may gain outputs before it is final, though it may not set them yet.
  if (!s.Features().Deduplication()) return {};
  return DuplicateOutputs(id, s);
}

kxerr::Error Tx::assertFieldExists(const model::FieldID& fid) {
  auto got = getFieldStateChange(fid);
  if (!got) return got.error();
  const FieldStateChange& fc = **got;
  const ResourceStateChange& rc = fc.ResourceChange();
  // The field is judged before its parent, as the two messages differ. A field that never existed
  // also reads as deleted and ends here; if its resource is absent as well, the type is printed as
  // ":".
  if (fc.New().IsDeleted()) {
    return kxerr::Newf("{} (parent resource type {:?})", interfaces::itx::ErrFieldNotExists,
                       rc.ResourceType().String());
  }
  // Reached when the field's own copy is still live but its resource was deleted in this
  // transaction.
  if (!rc.IsNewLive()) {
    return kxerr::Newf("{}: parent resource (type {:?}) was deleted", interfaces::itx::ErrFieldNotExists,
                       rc.ResourceType().String());
  }
  return {};
}

kxerr::Error Tx::assertRefTargetIsNotDynamicField(const model::FieldID& target) {
  auto got = getFieldStateChange(target);
  if (!got) return got.error();
  if ((*got)->FieldType().IsMTW()) {
    return kxerr::Newf("{}: field {:?} is multiple-time writable", interfaces::itx::ErrReferenceNotAllowed,
                       target.String());
  }
  return {};
}

kxerr::Error Tx::assertRefTargetIsNotImmuneToGC(model::ResourceID target) {
  auto rc = getResourceStateChange(target);
  if (!rc) return rc.error();
  // An absent target has no features, so it is refused with this same text rather than as missing.
  if (!(*rc)->New().Features().GC()) {
    return kxerr::Newf("{}: resource {:?} is immune to GC", interfaces::itx::ErrReferenceNotAllowed,
                       target.String());
  }
  return {};
}

kxerr::Error Tx::assertRefTargetIsNotImmuneToDeduplication(model::ResourceID fromID,
                                                           model::ResourceID targetID) {
  auto from = getResourceStateChange(fromID);
  if (!from) return from.error();
  // The rule binds only referrers that support deduplication; for others the target is not even
  // loaded.
  if (!(*from)->New().Features().Deduplication()) return {};
  auto target = getResourceStateChange(targetID);
  if (!target) return target.error();
  if (!(*target)->New().Features().Deduplication()) {
    return kxerr::Newf("{}: resource {:?} is immune to deduplication", interfaces::itx::ErrReferenceNotAllowed,
                       targetID.String());
  }
  return {};
}

}  // namespace orvane::core::transaction
