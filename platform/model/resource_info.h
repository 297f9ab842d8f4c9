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

struct ResourceInfoFlags {
  bool ReadyForCalculation = false;
  bool Final = false;
  bool Done = false;
  bool InputsLocked = false;
  bool OutputsLocked = false;
  bool Error = false;
};

class ResourceInfo {
 public:
  ResourceInfo() = default;

  class ResourceID ID() const {
    return resourceID_;
  }
  const class CanonicalID& CanonicalID() const { return canonicalID_; }
  ResourceKind Kind() const { return kind_; }
  const ResourceType& Type() const { return rType_; }
  ResourceCoreFeatures Features() const { return features_; }
  class ResourceID OriginalResourceID() const {
    return originalResourceID_;
  }
  class ResourceID ParentResourceID() const {
    return parentResourceID_;
  }
  // Null when the state has no data slot.
  const db::Bytes* Data() const { return data_ ? &*data_ : nullptr; }
  const db::Time& CreatedTime() const { return createdTime_; }
  const db::Time& DeletedTime() const { return deletedTime_; }

  bool IsValueResource() const { return kind_ == ResourceKindValue; }
  bool IsSingletonResource() const { return kind_ == ResourceKindSingleton; }
  bool IsStructuralResource() const { return kind_ == ResourceKindStructural; }
  bool IsEphemeralResource() const { return kind_ == ResourceKindEphemeral; }
  bool IsDuplicate() const { return originalResourceID_.IsSet(); }
  bool IsChild() const { return parentResourceID_.IsSet(); }
  bool HasData() const { return data_.has_value(); }
  bool IsResourceReady() const { return readyForCalculation_; }
  bool IsFinal() const { return isFinal_; }
  bool IsDone() const { return isDone_; }
  bool IsInputsLocked() const { return inputsLocked_; }
  bool IsOutputsLocked() const { return outputsLocked_; }
  bool HasError() const { return error_; }
  bool IsDeleted() const { return !deletedTime_.IsUnset(); }

  // Visits the fields in record order under their dump names: v(name, value).
  template <class V>
  void VisitFields(V& v) const {
    v("createdTime", createdTime_);
    v("deletedTime", deletedTime_);
    v("rType", rType_);
    v("data", data_);
    v("resourceID", resourceID_);
    v("canonicalID", canonicalID_);
    v("features", features_);
    v("originalResourceID", originalResourceID_);
    v("parentResourceID", parentResourceID_);
    v("kind", kind_);
    v("readyForCalculation", readyForCalculation_);
    v("isFinal", isFinal_);
    v("inputsLocked", inputsLocked_);
    v("outputsLocked", outputsLocked_);
    v("isDone", isDone_);
    v("error", error_);
  }

  friend ResourceInfo NewResourceInfo(class ResourceID id, const class CanonicalID& canonicalID,
                                      ResourceKind kind, const ResourceType& rType,
                                      ResourceCoreFeatures feats,
                                      class ResourceID originalResourceID,
                                      class ResourceID parentResourceID,
                                      std::optional<db::Bytes> data, const db::Time& created,
                                      const db::Time& deleted, ResourceInfoFlags flags);

 private:
  db::Time createdTime_;
  db::Time deletedTime_;
  ResourceType rType_;
  std::optional<db::Bytes> data_;
  class ResourceID resourceID_;
  class CanonicalID canonicalID_;
  ResourceCoreFeatures features_;
  class ResourceID originalResourceID_;
  class ResourceID parentResourceID_;
  ResourceKind kind_;
  bool readyForCalculation_ = false;
  bool isFinal_ = false;
  bool inputsLocked_ = false;
  bool outputsLocked_ = false;
  bool isDone_ = false;
  bool error_ = false;
};

ResourceInfo NewResourceInfo(ResourceID id, const CanonicalID& canonicalID, ResourceKind kind,
                             const ResourceType& rType, ResourceCoreFeatures feats,
                             ResourceID originalResourceID, ResourceID parentResourceID,
                             std::optional<db::Bytes> data, const db::Time& created,
                             const db::Time& deleted, ResourceInfoFlags flags);

}  // namespace orvane::model
