/*
 * Works out what one transaction did to a resource and its fields by comparing the before and
 * after copies held in each change object. Most answers are computed on demand, so they follow
 * edits to the new copy; the per-field flags of a resource are instead gathered once and kept.
 * Control runs both ways between the two main types: a resource change loops over its field
 * changes to build flags, summaries and checks, while a field change reads its resource's
 * features, identities and copies through a back pointer. The scheduling methods only set marks on
 * a field change, and their order matters because value recovery looks at the mark left by CID
 * scheduling.
 */
#include "platform/core/transaction/working_set.h"

#include <algorithm>

#include "platform/core/transaction/preconditions.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction {

namespace {

using model::FieldState;
using model::ResourceState;

// "X became true" of the resource predicates; X of an absent copy is false.
template <class Pred>
bool Became(const ResourceState& old, const ResourceState& nw, Pred x) {
  // The absence test runs first so that x is evaluated on present copies only. A resource created
  // with its inputs already locked therefore counts as "became locked", while one locked in both
  // copies does not.
  bool n = !nw.IsAbsent() && x(nw);
  bool o = !old.IsAbsent() && x(old);
  return n && !o;
}

// Requires locked inputs because the field count can still grow before that. A resource with no
// input fields passes as soon as it is locked, since 0 == 0.
bool AllInputsSetIO(const ResourceState& s) {
  const auto& b = s.Body();
  return b.features.IO() && b.lockedInputs && b.numberOfInputFields == b.numberOfInputFieldsSet;
}

// The field terms of the predicates: value, identities and live error read
// as empty unless the copy is live; the stored error counts on any present
// copy, deleted or not.
bool Assigned(const FieldState& s) { return !s.IsDeleted() && !s.Reference().IsEmpty(); }
bool Resolved(const FieldState& s) { return !s.IsDeleted() && s.ResolvedValue().IsSet(); }
bool Broken(const FieldState& s) { return s.HasError(); }
// A field counts as set whether it ended in a value or in an error, so going from resolved to
// broken is not a new "set".
bool Set(const FieldState& s) { return Resolved(s) || Broken(s); }
bool Final(const FieldState& s) { return !s.IsDeleted() && s.IsFinal(); }

}  // namespace

// ---- ResourceStateChange ------------------------------------------------

model::ResourceID ResourceStateChange::OriginalResourceID() const {
  // The new copy wins whenever it is present, even if its original is unset. The old copy is
  // consulted only when the new one is absent, so an original cleared by this transaction reads as
  // none.
  if (!new_.IsAbsent()) return new_.OriginalResourceID();
  return old_.OriginalResourceID();
}

model::ResourceStatus ResourceStateChange::Status() const {
  if (!new_.IsAbsent()) return new_.Status();
  return old_.Status();
}

model::ResourceCoreFeatures ResourceStateChange::ResourceFeatures() const {
  if (!new_.IsAbsent()) return new_.Features();
  return old_.Features();
}

const model::ResourceType& ResourceStateChange::ResourceType() const {
  if (!new_.IsAbsent()) return new_.Type();
  return old_.Type();
}

const db::Bytes* ResourceStateChange::ResourceData() const {
  if (!new_.IsAbsent()) return new_.Data();
  return old_.Data();
}

bool ResourceStateChange::HasOriginalListeners() const {
  if (!new_.IsAbsent()) return new_.HasOriginalListeners();
  return old_.HasOriginalListeners();
}

model::CanonicalID ResourceStateChange::CanonicalID() const {
  // Unlike the getters above, this falls back when the new identity is unset, not only when the
  // copy is absent. Code that must notice a cleared identity has to look at New() or
  // IsCanonicalIDChanged().
  if (new_.CanonicalID().IsSet()) return new_.CanonicalID();
  return old_.CanonicalID();
}

model::TopologicalID ResourceStateChange::TopologicalID() const {
  if (new_.TopologicalID().IsSet()) return new_.TopologicalID();
  return old_.TopologicalID();
}

model::OriginalListener ResourceStateChange::OriginalListener() const {
  // Resolved through the fallback getter, so a resource whose new copy was dropped can still name
  // the original it was listening to.
  model::ResourceID original = OriginalResourceID();
  if (!original.IsSet()) {
    kxerr::Raise(kxerr::Newf("attempt to get original listener for non-duplicate resource {:?}",
                             rid_.String()));
  }
  return model::OriginalListener(rid_, original);
}

void ResourceStateChange::SortFields() {
  if (fields_sorted_) return;
  // Only the pointers are reordered; the field changes stay at their addresses. Iterators into
  // FieldChanges() do not keep their meaning across this call.
  std::sort(field_changes_.begin(), field_changes_.end(),
            [](const FieldStateChange* a, const FieldStateChange* b) {
              return a->FieldID() < b->FieldID();
            });
  // Until all fields are loaded the flag stays false, so each call sorts again and picks up fields
  // appended since the last one.
  if (all_fields_loaded_) fields_sorted_ = true;
}

bool ResourceStateChange::IsInputsBecameLocked() const {
  return Became(old_, new_, [](const ResourceState& s) { return s.LockedInputs(); });
}
bool ResourceStateChange::IsOutputsBecameLocked() const {
  return Became(old_, new_, [](const ResourceState& s) { return s.LockedOutputs(); });
}
// True only in the transaction that completes the set. With 3 locked inputs, going from 2 set to 3
// set gives true; a later transaction that starts at 3 of 3 gives false.
bool ResourceStateChange::IsAllInputsBecameSet() const {
  return Became(old_, new_, AllInputsSetIO);
}
bool ResourceStateChange::IsAllInputsBecameResolved() const {
  return Became(old_, new_, [](const ResourceState& s) {
    const auto& b = s.Body();
    return b.features.IO() && b.lockedInputs &&
           b.numberOfInputFields == b.numberOfInputFieldsResolved;
  });
}
bool ResourceStateChange::IsAllInputsBecameFinal() const {
  return Became(old_, new_, [](const ResourceState& s) {
    const auto& b = s.Body();
    return b.features.IO() && b.lockedInputs && b.numberOfInputFields == b.numberOfInputFieldsFinal;
  });
}
// No IO feature is demanded here, unlike the set, resolved and final variants, so this also fires
// for other resources once their inputs are locked. With zero inputs, locking alone is enough.
bool ResourceStateChange::IsAllInputsGotCID() const {
  return Became(old_, new_, [](const ResourceState& s) {
    const auto& b = s.Body();
    return b.lockedInputs && b.numberOfInputFields == b.numberOfInputFieldsWithCID;
  });
}
bool ResourceStateChange::IsAllInputsGotTID() const {
  return Became(old_, new_, [](const ResourceState& s) {
    const auto& b = s.Body();
    return b.lockedInputs && b.numberOfInputFields == b.numberOfInputFieldsWithTID;
  });
}
bool ResourceStateChange::IsAllOutputsBecameSet() const {
  return Became(old_, new_, [](const ResourceState& s) {
    const auto& b = s.Body();
    return b.lockedOutputs && b.numberOfOutputFields == b.numberOfOutputFieldsSet;
  });
}
bool ResourceStateChange::IsResourceBecameOriginal() const {
  return Became(old_, new_, [](const ResourceState& s) { return model::IsOriginal(s.Status()); });
}
bool ResourceStateChange::IsResourceBecameDuplicate() const {
  return Became(old_, new_, [](const ResourceState& s) { return model::IsDuplicate(s.Status()); });
}
bool ResourceStateChange::IsResourceBecameBroken() const {
  return Became(old_, new_, [](const ResourceState& s) { return model::IsError(s.Status()); });
}
// Waits until every input is final, so one broken input among 3 does not count while only 2 are
// final. Once all 3 are final, a single broken input or service field is enough.
bool ResourceStateChange::GotErrorInputs() const {
  return Became(old_, new_, [](const ResourceState& s) {
    const auto& b = s.Body();
    return b.features.IO() && b.lockedInputs &&
           b.numberOfInputFields == b.numberOfInputFieldsFinal &&
           (b.numberOfInputFieldsBroken > 0 || b.numberOfServiceFieldsBroken > 0);
  });
}
bool ResourceStateChange::IsBecameReadyForCalculation() const {
  return Became(old_, new_, [](const ResourceState& s) { return s.IsReadyForCalculation(); });
}
bool ResourceStateChange::IsBecameReadyForDeduplication() const {
  return Became(old_, new_, [](const ResourceState& s) { return s.IsReadyForDeduplication(); });
}
bool ResourceStateChange::IsResourceGotCID() const {
  return Became(old_, new_, [](const ResourceState& s) { return s.CanonicalID().IsSet(); });
}

bool ResourceStateChange::HasStateChanges() const {
  // Exactly one copy present means a creation or a removal. Two absent copies fall through to the
  // next line and give false.
  if (old_.IsAbsent() != new_.IsAbsent()) return true;
  return !old_.IsAbsent() && !old_.Equals(new_);
}

bool ResourceStateChange::HasFieldChanges() const {
  return std::any_of(field_changes_.begin(), field_changes_.end(),
                     [](const FieldStateChange* f) { return f->HasChanges(); });
}

// Narrower than HasFieldChanges: a field whose copies differ only in, say, its cache period is a
// change but not a client change.
bool ResourceStateChange::HasClientFieldChanges() const {
  return std::any_of(field_changes_.begin(), field_changes_.end(),
                     [](const FieldStateChange* f) { return f->IsClientChange(); });
}

bool ResourceStateChange::IsCanonicalIDChanged() const {
  return old_.CanonicalID() != new_.CanonicalID();
}
bool ResourceStateChange::IsTopologicalIDChanged() const {
  return old_.TopologicalID() != new_.TopologicalID();
}

bool ResourceStateChange::IsIDsChanged() const {
  // A dropped new copy has no identities left to report, so removal is not an identity change
  // here. A created resource does count, even with both identities still empty.
  if (new_.IsAbsent()) return false;
  return old_.IsAbsent() || IsCanonicalIDChanged() || IsTopologicalIDChanged();
}

bool ResourceStateChange::IsStatusChanged() const {
  if (new_.IsAbsent()) return false;
  return old_.IsAbsent() || old_.Status() != new_.Status();
}

bool ResourceStateChange::ShouldCalculateCID() const {
  // IsAllInputsGotCID can hold only when the new copy is present, so the status read after it
  // comes from a real copy. As that predicate marks a transition, the answer is true only in the
  // transaction where the last input identity arrives, and a resource already in a final status is
  // left alone.
  return SupportsDeduplication() && IsAllInputsGotCID() && !model::IsFinal(new_.Status());
}

bool ResourceStateChange::ShouldCalculateTID() const {
  return SupportsDeduplication() && IsAllInputsGotTID() && !model::IsFinal(new_.Status());
}

bool ResourceStateChange::ShouldNotifyDuplicates() const {
  // Listeners are taken from the new copy when present, else the old one, so a removed resource
  // can still reach its duplicates.
  if (!HasOriginalListeners()) return false;
  if (!new_.IsAbsent() && (old_.IsAbsent() || old_.Status() != new_.Status())) return true;
  if (IsOutputsBecameLocked()) return true;
  // An absent copy's counters read 0.
  return old_.NumberOfOutputFields() != new_.NumberOfOutputFields() ||
         old_.NumberOfOutputFieldsResolved() != new_.NumberOfOutputFieldsResolved() ||
         old_.NumberOfOutputFieldsBroken() != new_.NumberOfOutputFieldsBroken();
}

bool ResourceStateChange::CanProduceNotifications() const {
  // A forced ready event passes this test without any change to the copies, but it must still pass
  // the one below.
  if (!HasChanges() && !forced_resource_ready_) return false;
  // A resource that was already gone at the snapshot tells nobody anything,
  // unless this transaction created it.
  return IsCreate() || !old_.IsDeleted();
}

const ResourceStateChange::FieldChangeFlags& ResourceStateChange::Flags() {
  // Nothing in this class resets the cache, so field changes added or edited after the first call
  // do not show up in the flags. Call this, or any method built on it, once the field changes are
  // settled.
  if (flags_) return *flags_;
  FieldChangeFlags f;
  for (const FieldStateChange* fc : field_changes_) {
    if (fc->IsBecameCreated()) f.hasFieldCreations = true;
    if (fc->IsBecameBroken()) f.hasNewFieldErrors = true;
    model::FieldType t = fc->FieldType();
    if (t == model::FieldTypeInput && fc->IsSetChange()) f.hasInputResolutions = true;
    if (t == model::FieldTypeOutput && fc->IsSetChange()) f.hasOutputResolutions = true;
    if (t == model::FieldTypeGenericOTW && fc->IsSetChange()) f.hasGenericOTWResolutions = true;
    // Dynamic fields use the wider client test, so creating or deleting one raises the flag as
    // well as changing its value.
    if (t == model::FieldTypeDynamic && fc->IsClientChange()) f.hasDynamicChanges = true;
  }
  flags_ = f;
  return *flags_;
}

model::ResourceChangeSummary ResourceStateChange::CreateChangeSummary() {
  // Filling the flag cache is what keeps this method from being const; it also fixes the field
  // part of any later summary.
  const FieldChangeFlags& f = Flags();
  model::ResourceChangeSummary s;
  s.ResourceID = rid_;
  s.ResourceType = ResourceType();
  s.ResourceCreated = IsCreate();
  s.ResourceDeleted = IsDelete();
  s.ResourceDuplicate = IsResourceBecameDuplicate();
  s.ResourceError = IsResourceBecameBroken();
  s.InputsLocked = IsInputsBecameLocked();
  s.OutputsLocked = IsOutputsBecameLocked();
  s.FieldCreated = f.hasFieldCreations;
  s.FieldGotError = f.hasNewFieldErrors;
  s.InputSet = f.hasInputResolutions;
  s.AllInputsSet = IsAllInputsBecameSet();
  s.OutputSet = f.hasOutputResolutions;
  s.AllOutputsSet = IsAllOutputsBecameSet();
  s.GenericOTWSet = f.hasGenericOTWResolutions;
  s.DynamicChanged = f.hasDynamicChanges;
  if (forced_resource_ready_) s.ResourceReady = true;
  return s;
}

model::ResourceChangeSummary::FieldChangesMap ResourceStateChange::FieldChangeSummaries() const {
  model::ResourceChangeSummary::FieldChangesMap m;
  for (const FieldStateChange* fc : field_changes_) {
    // Fields with only internal changes, such as a new identity, are skipped. emplace keeps the
    // first entry if a field identifier occurs twice.
    if (fc->IsClientChange()) m.emplace(fc->FieldID(), fc->CreateChangeSummary());
  }
  return m;
}

void ResourceStateChange::assertState() const {
  // Checked first because both copies are then verified against this identifier.
  if (!rid_.IsSet()) {
    kxerr::Raise(kxerr::Newf("resource state change should always have RID, {:?}", new_.String()));
  }
  old_.AssertState(rid_);
  new_.AssertState(rid_);
  for (const FieldStateChange* fc : field_changes_) fc->assertState();
}

// ---- TopologicalInfoChange ----------------------------------------------

bool TopologicalInfoChange::AIDtoCIDChanged() const {
  // Neither side having a record means no change, and a record on one side only means it appeared
  // or went away. The contents are compared only when both exist, which also keeps the
  // dereferences valid.
  if (!Old.cid && !New.cid) return false;
  if (!Old.cid || !New.cid) return true;
  return Old.cid->FieldAID != New.cid->FieldAID || Old.cid->FieldCID != New.cid->FieldCID;
}

bool TopologicalInfoChange::TIDtoAIDChanged() const {
  if (!Old.aid && !New.aid) return false;
  if (!Old.aid || !New.aid) return true;
  return Old.aid->FieldTID != New.aid->FieldTID || Old.aid->FieldAID != New.aid->FieldAID;
}

// ---- FieldStateChange ---------------------------------------------------

model::FieldType FieldStateChange::FieldType() const {
  if (!new_.IsAbsent()) return new_.FieldType();
  if (!old_.IsAbsent()) return old_.FieldType();
  return model::FieldTypeUnknown;
}

model::CanonicalID FieldStateChange::CanonicalID() const {
  // A present new copy decides even when its identity is empty, unlike the resource getter of the
  // same name, which then falls back to the old identity.
  if (!new_.IsAbsent()) return new_.CanonicalID();
  return old_.CanonicalID();
}

model::FieldCIDListener FieldStateChange::CIDListener() const {
  model::CanonicalID cid = CanonicalID();
  if (!cid.IsSet()) {
    kxerr::Raise(
        kxerr::Newf("attempt to get CID listener for empty CID in field {:?}", fid_.String()));
  }
  return model::FieldCIDListener(fid_, cid);
}

void FieldStateChange::SetAlternativeID(const model::AlternativeID& aid) {
  // The check must precede the write: afterwards the stored identity would already be the new one
  // and a conflict could not be seen.
  assertFieldAIDShouldNotBeOverwritten(*this, aid);
  new_.SetAlternativeID(aid);
}

namespace {

// For other field types, or without deduplication, the schedule calls return silently, so callers
// need not test the field first.
bool ScheduleApplies(const FieldStateChange& fc) {
  return fc.FieldType() == model::FieldTypeOutput && fc.SupportsDeduplication();
}

}  // namespace

void FieldStateChange::ScheduleCIDCalculation(bool onlyIfResourceHasCID) {
  if (!ScheduleApplies(*this)) return;
  const ResourceState& rs = resource_change_->New();
  // Reads the new copy directly, so an identity that only the old resource copy holds does not
  // qualify. A call that does not qualify leaves a mark set by an earlier call in place.
  if (!onlyIfResourceHasCID || (!rs.IsAbsent() && rs.CanonicalID().IsSet()))
    calculate_output_cid_ = true;
}

void FieldStateChange::ScheduleTIDCalculation(bool onlyIfResourceHasTID) {
  if (!ScheduleApplies(*this)) return;
  const ResourceState& rs = resource_change_->New();
  if (!onlyIfResourceHasTID || (!rs.IsAbsent() && rs.TopologicalID().IsSet()))
    calculate_output_tid_ = true;
}

void FieldStateChange::ScheduleValueRecovering() {
  if (!ScheduleApplies(*this)) return;
  // A live value needs no recovery. A deleted copy's value does not count, so such a field goes on
  // to the next test.
  if (!new_.IsDeleted() && new_.ResolvedValue().IsSet()) return;
  // Recovery needs an identity, either stored already or about to be calculated. Call
  // ScheduleCIDCalculation before this method; in the reverse order a field without a stored CID
  // is not marked.
  if (new_.CanonicalID().IsSet() || calculate_output_cid_) recover_output_value_ = true;
}

void FieldStateChange::ScheduleClearAIDtoCID() {
  if (!ScheduleApplies(*this)) return;
  // Applies only to a resource without an original, so a duplicate's link is kept. The mark takes
  // effect when TopologicalInfoChange builds the new record.
  if (!resource_change_->OriginalResourceID().IsSet()) clear_ai_dto_cid_ = true;
}

bool FieldStateChange::HasChanges() const {
  if (old_.IsAbsent() != new_.IsAbsent()) return true;
  return !old_.IsAbsent() && !old_.Equals(new_);
}

bool FieldStateChange::IsBecameAssigned() const { return Assigned(new_) && !Assigned(old_); }
bool FieldStateChange::IsBecameSet() const { return Set(new_) && !Set(old_); }
bool FieldStateChange::IsBecameResolved() const { return Resolved(new_) && !Resolved(old_); }
bool FieldStateChange::IsBecameBroken() const { return Broken(new_) && !Broken(old_); }
// Fires in both directions, so clearing an error counts too, unlike IsBecameBroken.
bool FieldStateChange::IsBrokenChange() const { return Broken(new_) != Broken(old_); }
bool FieldStateChange::IsBecameFinal() const { return Final(new_) && !Final(old_); }

bool FieldStateChange::IsValueChange() const {
  return old_.ResolvedValue() != new_.ResolvedValue() || old_.Error() != new_.Error();
}

bool FieldStateChange::IsCacheChange() const { return old_.CachePeriod() != new_.CachePeriod(); }

bool FieldStateChange::IsSetChange() const {
  // A Dynamic field can be set repeatedly, so moving from one value to another counts. For other
  // types that same move does not, as the field was already resolved.
  if (FieldType() == model::FieldTypeDynamic) return IsValueChange();
  return IsBecameResolved() || IsBecameBroken();
}

bool FieldStateChange::IsClientChange() const {
  if (IsBecameCreated()) return true;
  // Deletion is reported only for Dynamic fields; other types report creation, first resolution
  // and first error.
  if (FieldType() == model::FieldTypeDynamic) return IsBecameDeleted() || IsValueChange();
  return IsBecameResolved() || IsBecameBroken();
}

bool FieldStateChange::IsIDsOrValueChange() const {
  if (new_.IsAbsent()) return false;
  return old_.IsAbsent() || CanonicalIDChanged() || TopologicalIDChanged() || IsValueChange();
}

bool FieldStateChange::IsReplace() const {
  // OTW fields are excluded however much their copies differ. For the rest, both copies must be
  // present, so creation and removal are not replacements.
  if (FieldType().IsOTW()) return false;
  return !old_.IsAbsent() && !new_.IsAbsent() && !old_.Equals(new_);
}

bool FieldStateChange::CanonicalIDChanged() const {
  return old_.CanonicalID() != new_.CanonicalID();
}
bool FieldStateChange::TopologicalIDChanged() const {
  return old_.TopologicalID() != new_.TopologicalID();
}
bool FieldStateChange::AlternativeIDChanged() const {
  return old_.AlternativeID() != new_.AlternativeID();
}

bool FieldStateChange::ReferenceChanged() const {
  auto [o, oActive] = old_.ReferenceActive();
  auto [n, nActive] = new_.ReferenceActive();
  // The active flag counts as well as the target: the same reference going from active to inactive
  // is a change here, yet does not by itself make ShouldResolveReference true.
  return !(o == n) || oActive != nActive;
}

bool FieldStateChange::ShouldResolveReference() const {
  if (resolve_reference_) return true;
  return !(old_.ReferenceActive().first == new_.ReferenceActive().first);
}

transaction::TopologicalInfoChange FieldStateChange::TopologicalInfoChange(
    const kxlog::Logger& logger) const {
  // The namespace prefix is needed because, inside the class, the method hides the type of the
  // same name. Each field copy is paired with the resource copy of the same side, so the old
  // record does not mix in new resource state.
  transaction::TopologicalInfoChange c;
  auto o = model::CalculateOutputFieldTopologicalInfo(old_, resource_change_->Old());
  if (!o) {
    logger.Panic("failed to calculate old output field topological info",
                 kxlog::String("field", fid_.String()), kxlog::Err(o.error()));
  }
  auto n = model::CalculateOutputFieldTopologicalInfo(new_, resource_change_->New());
  if (!n) {
    logger.Panic("failed to calculate new output field topological info",
                 kxlog::String("field", fid_.String()), kxlog::Err(n.error()));
  }
  c.Old = std::move(*o);
  c.New = std::move(*n);
  // Blanks only the CID and keeps the record. If the old record held a CID, AIDtoCIDChanged then
  // reports a difference. Without a new record there is nothing to clear.
  if (clear_ai_dto_cid_ && c.New.cid) c.New.cid->FieldCID = model::CanonicalID();
  return c;
}

model::FieldChange FieldStateChange::CreateChangeSummary() const {
  model::FieldChange c;
  // Features come from the resource copy of the same side rather than from ResourceFeatures(),
  // which would give both views the same features.
  c.Old = old_.ToFieldInfo(fid_, resource_change_->Old().Features());
  c.New = new_.ToFieldInfo(fid_, resource_change_->New().Features());
  return c;
}

kxerr::Error FieldStateChange::CanResolveTo(const ResourceStateChange& target) const {
  // All three conditions must hold to refuse, so a field of another type, or one on a resource
  // without deduplication, may point anywhere. An empty error means the target is allowed.
  if (SupportsDeduplication() && !target.SupportsDeduplication() && FieldType().IsIO()) {
    return kxerr::Newf("resource {:?} does not support deduplication",
                       target.ResourceID().String());
  }
  return {};
}

void FieldStateChange::assertState() const {
  // One value serves both copies, taken from the resource's new copy when present, so the old
  // field copy is also checked under the current features.
  bool dedup = SupportsDeduplication();
  old_.AssertState(fid_, dedup);
  new_.AssertState(fid_, dedup);
}

}  // namespace orvane::core::transaction
