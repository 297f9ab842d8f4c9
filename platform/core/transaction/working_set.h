// The working set of one engine transaction: for every resource and field it
// touched, the copy the storage snapshot holds (old) and the copy the
// transaction will leave (new), with the predicates through which every
// commit stage compares the two. Operations edit only new copies.
//
// Thread safety: owned by one transaction and used by its thread only.
// Pointer stability: a change never moves once made (the transaction holds
// each one through its own allocation), so a field change may keep a pointer
// to its resource change while the working set grows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/model/field_info.h"
#include "platform/model/field_state.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/listeners.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_state.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxlog {
class Logger;
}

namespace orvane::core::transaction {

class FieldStateChange;
class Tx;

// An absent copy is a default (absent) state; a present one is deleted when
// its deletion time is set and live otherwise.
class ResourceStateChange {
 public:
  ResourceStateChange(model::ResourceID rid, model::ResourceState old, model::ResourceState nw,
                      bool held)
      : rid_(rid), old_(std::move(old)), new_(std::move(nw)), held_(held) {}
  ResourceStateChange(const ResourceStateChange&) = delete;
  ResourceStateChange& operator=(const ResourceStateChange&) = delete;

  model::ResourceID ResourceID() const { return rid_; }
  const model::ResourceState& Old() const { return old_; }
  const model::ResourceState& New() const { return new_; }
  // The new copy for editing. REQUIRES: the caller keeps the copy's
  // invariants (only the model's operations change it).
  model::ResourceState& MutableNew() { return new_; }
  bool HasNew() const { return !new_.IsAbsent(); }
  bool HasOld() const { return !old_.IsAbsent(); }
  // Live: present and not deleted.
  bool IsNewLive() const { return !new_.IsDeleted(); }
  const std::vector<FieldStateChange*>& FieldChanges() const { return field_changes_; }
  bool Held() const { return held_; }
  void SetHeld(bool held) { held_ = held; }
  bool AllFieldsLoaded() const { return all_fields_loaded_; }

  // The new copy's value, else the old copy's, else zero.
  model::ResourceID OriginalResourceID() const;
  bool HasOriginal() const { return OriginalResourceID().IsSet(); }
  model::ResourceStatus Status() const;
  model::ResourceCoreFeatures ResourceFeatures() const;
  const model::ResourceType& ResourceType() const;
  model::ResourceKind ResourceKind() const { return ResourceFeatures().ToResourceKind(); }
  const db::Bytes* ResourceData() const;
  bool HasOriginalListeners() const;
  // The new copy's identity when set, else the old copy's.
  model::CanonicalID CanonicalID() const;
  model::TopologicalID TopologicalID() const;
  bool IsRootResource() const { return rid_.IsRoot(); }
  bool SupportsGC() const { return ResourceFeatures().GC(); }
  bool SupportsDeduplication() const { return ResourceFeatures().Deduplication(); }
  // This resource as listener of its original. Faults when it has none.
  model::OriginalListener OriginalListener() const;

  // Drops the new copy: the commit removes the resource's records.
  void SetRemoveFromDB() { new_ = model::ResourceState(); }
  // The new copy becomes a copy of the old one.
  void RejectStateChanges() { new_ = old_.Clone(); }
  // Sets the new copy's deletion time (cut to milliseconds) when it is present.
  void Delete(const db::Time& deletedTime) { new_.SetDeleted(deletedTime); }
  void ForceEventResourceReady() { forced_resource_ready_ = true; }
  // Only ResourceReady is ever forced.
  bool ForcedResourceReady() const { return forced_resource_ready_; }
  // By resource identifier, then name bytes. Stays sorted only once all
  // fields are loaded, since until then a lookup may append more.
  void SortFields();

  // Resource predicates: "became" means X holds for the new copy and not for
  // the old one (X of an absent copy is false).
  bool IsInputsBecameLocked() const;
  bool IsOutputsBecameLocked() const;
  bool IsAllInputsBecameSet() const;
  bool IsAllInputsBecameResolved() const;
  bool IsAllInputsBecameFinal() const;
  bool IsAllInputsGotCID() const;
  bool IsAllInputsGotTID() const;
  bool IsAllOutputsBecameSet() const;
  bool IsResourceBecameOriginal() const;
  bool IsResourceBecameDuplicate() const;
  bool IsResourceBecameBroken() const;
  bool IsBecameBroken() const { return IsResourceBecameBroken(); }
  bool GotErrorStatus() const { return IsResourceBecameBroken(); }
  bool GotErrorInputs() const;
  bool IsBecameReadyForCalculation() const;
  bool IsBecameReadyForDeduplication() const;
  bool IsResourceGotCID() const;

  bool IsNoop() const { return old_.IsAbsent() && new_.IsAbsent(); }
  bool IsCreate() const { return old_.IsAbsent() && !new_.IsAbsent(); }
  bool IsDelete() const { return !old_.IsDeleted() && new_.IsDeleted(); }
  bool IsRemoveFromDB() const { return !old_.IsAbsent() && new_.IsAbsent(); }
  bool HasStateChanges() const;
  bool HasFieldChanges() const;
  bool HasClientFieldChanges() const;
  bool HasChanges() const { return HasStateChanges() || HasFieldChanges(); }
  bool GotErrorState() const { return GotErrorInputs() || GotErrorStatus(); }
  bool IsCanonicalIDChanged() const;
  bool IsTopologicalIDChanged() const;
  bool IsIDsChanged() const;
  bool IsStatusChanged() const;
  bool IsFieldCreated() { return Flags().hasFieldCreations; }
  bool IsFieldGotError() { return Flags().hasNewFieldErrors; }
  bool IsInputBecameSet() { return Flags().hasInputResolutions; }
  bool IsOutputBecameSet() { return Flags().hasOutputResolutions; }
  bool IsGenericOTWBecameSet() { return Flags().hasGenericOTWResolutions; }
  bool IsDynamicChanged() { return Flags().hasDynamicChanges; }
  bool ShouldCalculateCID() const;
  bool ShouldCalculateTID() const;
  bool ShouldNotifyDuplicates() const;
  bool CanProduceNotifications() const;

  // The summary of this change: what the copies say plus the forced events.
  // Field changes are left out; FieldChanges gives them on request.
  model::ResourceChangeSummary CreateChangeSummary();
  // Every field change that is a client change, by field.
  model::ResourceChangeSummary::FieldChangesMap FieldChangeSummaries() const;

  // Faults on a change without identifier and on broken counters of either
  // copy or of any of its field changes.
  void assertState() const;

 private:
  friend class Tx;

  struct FieldChangeFlags {
    bool hasFieldCreations = false;
    bool hasNewFieldErrors = false;
    bool hasInputResolutions = false;
    bool hasOutputResolutions = false;
    bool hasGenericOTWResolutions = false;
    bool hasDynamicChanges = false;
  };
  // Computed once, on first use, and kept for the rest of the transaction.
  const FieldChangeFlags& Flags();

  model::ResourceID rid_;
  model::ResourceState old_;
  model::ResourceState new_;
  std::vector<FieldStateChange*> field_changes_;
  bool forced_resource_ready_ = false;
  bool held_ = false;
  bool all_fields_loaded_ = false;
  bool fields_sorted_ = false;
  std::optional<FieldChangeFlags> flags_;
};

// The old and new topology link records of an output field.
struct TopologicalInfoChange {
  model::OutputFieldTopologicalInfo Old;
  model::OutputFieldTopologicalInfo New;

  bool AIDtoCIDChanged() const;
  bool TIDtoAIDChanged() const;
};

class FieldStateChange {
 public:
  FieldStateChange(model::FieldID fid, model::FieldState old, model::FieldState nw,
                   ResourceStateChange* rc)
      : fid_(std::move(fid)), old_(std::move(old)), new_(std::move(nw)), resource_change_(rc) {}
  FieldStateChange(const FieldStateChange&) = delete;
  FieldStateChange& operator=(const FieldStateChange&) = delete;

  const model::FieldID& FieldID() const { return fid_; }
  model::ResourceID ResourceID() const { return fid_.ResourceID(); }
  const std::string& FieldName() const { return fid_.Name(); }
  const model::FieldState& Old() const { return old_; }
  const model::FieldState& New() const { return new_; }
  model::FieldState& MutableNew() { return new_; }
  bool HasNew() const { return !new_.IsAbsent(); }
  ResourceStateChange& ResourceChange() const { return *resource_change_; }

  // The new copy's type, else the old copy's, else Unknown.
  model::FieldType FieldType() const;
  // The new copy's identity when present, else the old copy's (empty unless
  // live).
  model::CanonicalID CanonicalID() const;
  // This field as listener of its canonical identity. Faults when it has none.
  model::FieldCIDListener CIDListener() const;
  bool SupportsDeduplication() const { return resource_change_->SupportsDeduplication(); }

  void Delete(const db::Time& deletedTime) { new_.SetDeleted(deletedTime); }
  void RejectChanges() { new_ = old_.Clone(); }
  void SetTopologicalID(const model::TopologicalID& tid) { new_.SetTopologicalID(tid); }
  // Faults when a different alternative identity is already stored.
  void SetAlternativeID(const model::AlternativeID& aid);

  // Output calculations; each applies only to an Output field of a resource
  // that supports deduplication.
  void ScheduleCIDCalculation(bool onlyIfResourceHasCID);
  void ScheduleTIDCalculation(bool onlyIfResourceHasTID);
  void ScheduleValueRecovering();
  void ScheduleClearAIDtoCID();
  bool CalculateOutputCID() const { return calculate_output_cid_; }
  bool CalculateOutputTID() const { return calculate_output_tid_; }
  bool RecoverOutputValue() const { return recover_output_value_; }
  bool ClearAIDtoCID() const { return clear_ai_dto_cid_; }
  bool ResolveReference() const { return resolve_reference_; }
  void SetResolveReference() { resolve_reference_ = true; }

  bool IsNoop() const { return old_.IsAbsent() && new_.IsAbsent(); }
  bool HasChanges() const;
  bool IsBecameCreated() const { return old_.IsAbsent() && !new_.IsAbsent(); }
  bool IsBecameDeleted() const { return !old_.IsDeleted() && new_.IsDeleted(); }
  bool IsFieldExist() const { return !new_.IsAbsent(); }
  bool IsBecameAssigned() const;
  bool IsBecameSet() const;
  bool IsBecameResolved() const;
  bool IsBecameBroken() const;
  bool IsBrokenChange() const;
  bool IsBecameFinal() const;
  bool IsFinalChange() const { return IsBecameFinal(); }
  bool IsValueChange() const;
  bool IsCacheChange() const;
  bool IsSetChange() const;
  bool IsClientChange() const;
  bool IsIDsOrValueChange() const;
  bool IsReplace() const;
  bool CanonicalIDChanged() const;
  bool TopologicalIDChanged() const;
  bool AlternativeIDChanged() const;
  bool ReferenceChanged() const;
  bool ShouldResolveReference() const;

  // The output's topology records before and after; a failure to compute
  // either writes a panic record (which stops the process).
  transaction::TopologicalInfoChange TopologicalInfoChange(const kxlog::Logger& logger) const;
  // The field's before-and-after view for change summaries.
  model::FieldChange CreateChangeSummary() const;
  // A deduplicated Input or Output field may not resolve to a resource that
  // does not take part in deduplication.
  [[nodiscard]] kxerr::Error CanResolveTo(const ResourceStateChange& target) const;
  void assertState() const;

 private:
  friend class Tx;

  model::FieldID fid_;
  model::FieldState old_;
  model::FieldState new_;
  ResourceStateChange* resource_change_;
  bool calculate_output_cid_ = false;
  bool calculate_output_tid_ = false;
  bool recover_output_value_ = false;
  bool clear_ai_dto_cid_ = false;
  bool resolve_reference_ = false;
};

}  // namespace orvane::core::transaction
