// The public view of a field (FieldInfo) that clients, notifications and the
// dumps see, the before-and-after pair of one transaction (FieldChange) that
// change summaries store, and two derivations from field states that the
// engine keeps its reference counts and topology link tables with.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/codec.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"

namespace orvane::model {

class FieldState;
class ResourceState;

inline constexpr uint8_t fieldInfoFlagHasError = 0x01;
inline constexpr uint8_t fieldInfoFlagIsChild = 0x02;
inline constexpr uint8_t fieldInfoFlagIsDeleted = 0x04;
inline constexpr uint8_t fieldInfoFlagIsCached = 0x08;
inline constexpr uint8_t fieldInfoFlagIsFinal = 0x10;

// FieldInfo is stored only inside change summaries; its features stay in
// memory (a decoded info has features 0).
class FieldInfo {
 public:
  using Duration = std::chrono::nanoseconds;

  FieldInfo() = default;

  const FieldID& ID() const { return field_id_; }
  model::FieldType FieldType() const { return field_type_; }
  ResourceCoreFeatures Features() const { return features_; }
  ResourceID Value() const { return value_; }
  bool HasValue() const { return value_.IsSet(); }
  model::ValueStatus ValueStatus() const { return value_status_; }
  bool IsChildReference() const { return value_is_child_; }
  bool IsFinalValue() const { return value_is_final_; }
  ResourceID Error() const { return error_; }
  bool HasError() const { return error_.IsSet(); }
  bool IsSet() const { return error_.IsSet() || value_.IsSet(); }
  const db::Time& CreatedTime() const { return created_time_; }
  const db::Time& DeletedTime() const { return deleted_time_; }
  bool IsDeleted() const { return !deleted_time_.IsUnset(); }
  Duration CachePeriod() const { return cache_period_; }
  bool IsCacheEnabled() const { return cache_period_.count() != 0; }

  // "FieldInfo:id=...,type=...,value=...(status=\"...\"),isChild=...,
  // isFinal=...,error=..."
  std::string String() const;

  uint8_t computeFlags() const;
  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // Reads one info from dec, which advances by the bytes read (a stored flag
  // can announce a part whose value then reads as absent, so Size afterwards
  // need not be what was read). Failures stay pending in dec.
  void UnmarshalFrom(db::FieldEncoder& dec);

  template <class V>
  void VisitFields(V& v) const {
    v("createdTime", created_time_);
    v("deletedTime", deleted_time_);
    v("fieldID", field_id_);
    v("fieldType", field_type_);
    v("features", features_);
    v("value", value_);
    v("error", error_);
    v("cachePeriod", cache_period_);
    v("valueStatus", value_status_);
    v("valueIsChild", value_is_child_);
    v("valueIsFinal", value_is_final_);
  }

  friend FieldInfo NewFieldInfo(const FieldID& id, model::FieldType type,
                                ResourceCoreFeatures features, ResourceID value,
                                model::ValueStatus status, bool isChild, bool isFinal,
                                const db::Time& created, const db::Time& deleted, ResourceID error,
                                Duration cachePeriod);
  friend bool operator==(const FieldInfo&, const FieldInfo&) = default;

 private:
  db::Time created_time_;
  db::Time deleted_time_;
  FieldID field_id_;
  model::FieldType field_type_;
  ResourceCoreFeatures features_;
  ResourceID value_;
  ResourceID error_;
  Duration cache_period_{0};
  model::ValueStatus value_status_;
  bool value_is_child_ = false;
  bool value_is_final_ = false;
};

FieldInfo NewFieldInfo(const FieldID& id, FieldType type, ResourceCoreFeatures features,
                       ResourceID value, ValueStatus status, bool isChild, bool isFinal,
                       const db::Time& created, const db::Time& deleted, ResourceID error,
                       std::chrono::nanoseconds cachePeriod);

// The status of an info that may be absent (Empty for an absent one).
inline ValueStatus ValueStatusOf(const std::optional<FieldInfo>& info) {
  return info ? info->ValueStatus() : ValueStatusEmpty;
}
// True for an absent info.
inline bool IsDeleted(const std::optional<FieldInfo>& info) { return !info || info->IsDeleted(); }

inline constexpr uint8_t fieldChangeFlagHasOld = 0x01;
inline constexpr uint8_t fieldChangeFlagHasNew = 0x02;

// FieldChange is a field before and after one transaction; either side may be
// absent, and counts then as an info with no value and no error.
struct FieldChange {
  std::optional<FieldInfo> Old;
  std::optional<FieldInfo> New;

  bool IsCreated() const;
  bool IsDeleted() const;
  bool IsValueChanged() const;
  bool IsErrorChanged() const;
  bool IsSetChanged() const { return IsValueChanged() || IsErrorChanged(); }
  bool IsCleared() const;
  // "FieldChange:old=...,new=..."; an absent info prints "<nil>".
  std::string String() const;

  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

// Reads one FieldChange from dec, which advances by the bytes read; a failure
// stays pending in dec.
FieldChange UnmarshalFieldChange(db::FieldEncoder& dec);

// The resources a field keeps alive, at most three and none twice: what it
// was assigned (or the owner of the field it was assigned), its resolved value
// and its error. Empty for an absent or deleted state.
std::vector<ResourceID> HeldResources(const FieldState& state);

// The four link records of an output field; each is absent when it does not
// apply.
struct OutputFieldTopologicalInfo {
  std::optional<FieldTIDtoParentTID> parent;
  std::optional<FieldTIDtoAID> aid;
  std::optional<FieldAIDtoCID> cid;
  std::optional<FieldTIDtoAssignedTID> assigned;
};

// Either state may be absent. Fails with "not an output field", "field's
// parent resource has no TID" or "field has alternative ID but no TID", and
// then makes no record.
kx::Result<OutputFieldTopologicalInfo> CalculateOutputFieldTopologicalInfo(
    const FieldState& fieldState, const ResourceState& resourceState);

}  // namespace orvane::model
