// ResourceInfo is the read-only summary of a resource state that the engine,
// the read-only query driver and the resource-tree dump hand out.
//
// Thread safety: a plain value. It holds its own copy of the data, so that
// it stays valid after the state it summarises is gone.
#pragma once

#include <optional>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"

namespace orvane::model {

// Named switches for NewResourceInfo, so that a call does not pass six bare bools in a row.
// Whatever the caller leaves out stays false.
struct ResourceInfoFlags {
  bool ReadyForCalculation = false;
  bool Final = false;
  bool Done = false;
  bool InputsLocked = false;
  bool OutputsLocked = false;
  bool Error = false;
};

// The fields are private and the accessors const, so outside NewResourceInfo an info changes only
// by being assigned as a whole. Accessors that return a reference or pointer point into this
// object and must not outlive it.
class ResourceInfo {
 public:
  ResourceInfo() = default;

  class ResourceID ID() const {
    return resource_id_;
  }
  // This method hides the type of the same name inside the class, so the type has to be written
  // with the class keyword here, in the friend declaration and at the field.
  const class CanonicalID& CanonicalID() const { return canonical_id_; }
  ResourceKind Kind() const { return kind_; }
  const ResourceType& Type() const { return r_type_; }
  ResourceCoreFeatures Features() const { return features_; }
  class ResourceID OriginalResourceID() const {
    return original_resource_id_;
  }
  class ResourceID ParentResourceID() const {
    return parent_resource_id_;
  }
  // Null when the state has no data slot.
  const db::Bytes* Data() const { return data_ ? &*data_ : nullptr; }
  const db::Time& CreatedTime() const { return created_time_; }
  const db::Time& DeletedTime() const { return deleted_time_; }

  bool IsValueResource() const { return kind_ == ResourceKindValue; }
  bool IsSingletonResource() const { return kind_ == ResourceKindSingleton; }
  bool IsStructuralResource() const { return kind_ == ResourceKindStructural; }
  bool IsEphemeralResource() const { return kind_ == ResourceKindEphemeral; }
  // Derived from the ID, with no flag of its own: a set original ID is what marks a duplicate,
  // just as a set parent ID marks a child.
  bool IsDuplicate() const { return original_resource_id_.IsSet(); }
  bool IsChild() const { return parent_resource_id_.IsSet(); }
  // True for an empty slot too: Data() then points to zero bytes, while without a slot it is null.
  bool HasData() const { return data_.has_value(); }
  bool IsResourceReady() const { return ready_for_calculation_; }
  bool IsFinal() const { return is_final_; }
  bool IsDone() const { return is_done_; }
  bool IsInputsLocked() const { return inputs_locked_; }
  bool IsOutputsLocked() const { return outputs_locked_; }
  bool HasError() const { return error_; }
  // An unset deletion time means the resource is not deleted.
  bool IsDeleted() const { return !deleted_time_.IsUnset(); }

  // Visits the fields in record order under their dump names: v(name, value).
  template <class V>
  void VisitFields(V& v) const {
    // The order matches the private fields below. A new field has to be added here as well, or
    // visitors will not see it. The visitor is taken by reference, so it can gather state across
    // the calls, and it must accept every type passed.
    v("createdTime", created_time_);
    v("deletedTime", deleted_time_);
    v("rType", r_type_);
    // Passed as the optional itself, so a visitor can tell a missing slot from an empty one.
    v("data", data_);
    v("resourceID", resource_id_);
    v("canonicalID", canonical_id_);
    v("features", features_);
    v("originalResourceID", original_resource_id_);
    v("parentResourceID", parent_resource_id_);
    v("kind", kind_);
    v("readyForCalculation", ready_for_calculation_);
    v("isFinal", is_final_);
    v("inputsLocked", inputs_locked_);
    v("outputsLocked", outputs_locked_);
    v("isDone", is_done_);
    v("error", error_);
  }

  // The signature must stay the same as in the declaration after the class: a differing one would
  // be another overload, without access to the fields.
  friend ResourceInfo NewResourceInfo(class ResourceID id, const class CanonicalID& canonicalID,
                                      ResourceKind kind, const ResourceType& rType,
                                      ResourceCoreFeatures feats,
                                      class ResourceID originalResourceID,
                                      class ResourceID parentResourceID,
                                      std::optional<db::Bytes> data, const db::Time& created,
                                      const db::Time& deleted, ResourceInfoFlags flags);

 private:
  db::Time created_time_;
  db::Time deleted_time_;
  ResourceType r_type_;
  std::optional<db::Bytes> data_;
  class ResourceID resource_id_;
  class CanonicalID canonical_id_;
  ResourceCoreFeatures features_;
  class ResourceID original_resource_id_;
  class ResourceID parent_resource_id_;
  ResourceKind kind_;
  // The initialisers matter for a default-constructed info, where plain bools would otherwise be
  // left indeterminate.
  bool ready_for_calculation_ = false;
  bool is_final_ = false;
  bool inputs_locked_ = false;
  bool outputs_locked_ = false;
  bool is_done_ = false;
  bool error_ = false;
};

// The original and parent IDs share a type and stand side by side, as do the two times, so swapped
// arguments compile. The data comes by value: a caller done with its buffer can move it in.
ResourceInfo NewResourceInfo(ResourceID id, const CanonicalID& canonicalID, ResourceKind kind,
                             const ResourceType& rType, ResourceCoreFeatures feats,
                             ResourceID originalResourceID, ResourceID parentResourceID,
                             std::optional<db::Bytes> data, const db::Time& created,
                             const db::Time& deleted, ResourceInfoFlags flags);

}  // namespace orvane::model
