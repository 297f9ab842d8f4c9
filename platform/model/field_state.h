// The stored state of one field of a resource (table 0x1101): its type and
// creation time, its identities in the graph, what it was assigned, what its
// value resolved to, its error resource and its cache period. The transaction
// engine changes a field state only through these operations and checks every
// old and new state with AssertState before commit.
//
// Thread safety: a plain value owned by one engine transaction; not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/db/codec.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/tables.h"

namespace orvane::model {

class FieldInfo;

// The text of a duration in log records and dumps: "0s", "1.5ms", "1m30s",
// "1h0m0s" (the largest unit first, fraction digits without trailing zeros).
std::string DurationText(std::chrono::nanoseconds d);

// FieldStateKey: table 0x1101, the resource's 8 bytes and the name as a
// String16. Keys of one resource sort by name length first, then by bytes.
class FieldStateKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldStateKey() = default;
  explicit FieldStateKey(FieldID id) : id_(std::move(id)) {}
  const FieldID& FieldId() const { return id_; }

  size_t Size() const override { return 2 + id_.Size(); }
  // ErrSmallBuffer, or the field ID's error for a name over 65535 bytes,
  // wrapped.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "FieldStateKey|" + id_.String(); }

 private:
  FieldID id_;
};

// FieldStateKeyPrefix: the 10 bytes before the name, the prefix of every field
// state of one resource.
class FieldStateKeyPrefix final : public db::Key {
 public:
  FieldStateKeyPrefix() = default;
  explicit FieldStateKeyPrefix(class ResourceID id) : id_(id) {}
  class ResourceID ResourceID() const {
    return id_;
  }

  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override { return "FieldStateKeyPrefix|" + id_.String(); }

 private:
  class ResourceID id_;
};

// Bits of the stored flag byte; computed when a state is encoded.
inline constexpr uint8_t fieldStateValueIsResourceRef = 0x01;
inline constexpr uint8_t fieldStateValueIsFieldRef = 0x02;
inline constexpr uint8_t fieldStateHasError = 0x08;
inline constexpr uint8_t fieldStateValueIsChild = 0x10;
inline constexpr uint8_t fieldStateCIDIsRecovered = 0x20;
inline constexpr uint8_t fieldStateValueIsReady = 0x40;

// FieldState is the state of one field, or the absent state (no record: a
// default-constructed value). The readers that hide deletion answer for a
// deleted state as for an absent one.
class FieldState final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  using Duration = std::chrono::nanoseconds;

  // The absent state.
  FieldState() = default;
  bool IsAbsent() const { return !present_; }

  // Zero for an absent or deleted state.
  class TopologicalID TopologicalID() const;
  class AlternativeID AlternativeID() const;
  class CanonicalID CanonicalID() const;
  ResourceID ResolvedValue() const;
  ResourceID Error() const;
  bool IsFinal() const;
  bool HasTopologicalID() const;
  bool HasAlternativeID() const;
  bool HasCanonicalID() const;
  bool HasTIDofAssigned() const;
  bool HasResolvedValue() const;

  // These do not look at deletion; an absent state gives 0 and false.
  Duration CachePeriod() const { return cache_period_; }
  bool HasError() const { return present_ && error_.IsSet(); }
  // REQUIRES: a present state.
  model::FieldType FieldType() const { return field_type_; }
  const db::Time& Created() const { return created_time_; }
  const db::Time& Deleted() const { return deleted_time_; }
  const class TopologicalID& TIDofAssigned() const { return topological_id_of_assigned_; }
  bool IsCIDRecovered() const { return cid_is_recovered_; }
  bool IsChildReference() const { return value_is_child_; }
  const FieldID& AssignedFieldRef() const { return ref_field_; }
  ResourceID AssignedResourceRef() const { return ref_resource_; }
  bool IsAssignedField() const { return ref_field_.IsSet(); }
  bool IsAssignedResource() const { return ref_resource_.IsSet(); }
  bool IsCacheEnabled() const { return cache_period_.count() != 0; }

  // Setters return the state for chaining. REQUIRES: a present state.
  FieldState& SetTopologicalID(const class TopologicalID& tid);
  FieldState& SetTIDofAssigned(const class TopologicalID& tid);
  FieldState& SetResolvedValue(ResourceID rid);
  FieldState& SetIsFinal(bool final);
  FieldState& SetCachePeriod(Duration period);
  FieldState& SetError(ResourceID rid);
  // Faults with "attempt to set AID before TID" on an absent or deleted state,
  // and when the TID is unset or a placeholder.
  FieldState& SetAlternativeID(const class AlternativeID& aid);
  // A computed ID clears the recovered mark; a recovered one sets it only
  // when no CID was set before.
  FieldState& SetCanonicalID(bool isRecovered, const class CanonicalID& cid);
  // Keeps the first deletion time; nothing for an absent state.
  FieldState& SetDeleted(const db::Time& t);

  void AssignFieldRef(const FieldID& ref);
  // Leaves the child mark alone.
  void AssignResourceRef(ResourceID rid);
  void AssignChildResourceRef(ResourceID rid);
  void ResetAssignedValue();
  void ConvertToRegularReference() { value_is_child_ = false; }

  // True for an absent state.
  bool IsDeleted() const { return !present_ || !deleted_time_.IsUnset(); }
  bool HasAssignedValue() const;
  bool IsSet() const;
  bool IsEmpty() const { return !HasAssignedValue() && !IsSet(); }
  // The reference the field follows and whether it is active (no error).
  std::pair<class Reference, bool> ReferenceActive() const;
  class Reference Reference() const {
    return ReferenceActive().first;
  }
  bool Equals(const FieldState& other) const;

  // Nothing for an absent state.
  std::optional<FieldInfo> ToFieldInfo(const FieldID& fieldID, ResourceCoreFeatures features) const;
  // Every field to zero except the type.
  void Reset();
  FieldState Clone() const { return *this; }
  std::string String() const;

  size_t Size() const override;
  // REQUIRES: a present state.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // Makes the state present; the deletion time is never stored.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;

  // Faults at the first broken rule, naming fieldID and the state; an absent
  // state passes. supportsDeduplication: the resource has the Dedup feature.
  void AssertState(const FieldID& fieldID, bool supportsDeduplication) const;

  // Visits the fields in record order under their dump names: v(name, value).
  template <class V>
  void VisitFields(V& v) const {
    v("createdTime", created_time_);
    v("deletedTime", deleted_time_);
    v("reference", model::Reference(ref_field_, ref_resource_));
    v("resolvedValue", resolved_value_);
    v("error", error_);
    v("cachePeriod", cache_period_);
    v("canonicalID", canonical_id_);
    v("topologicalId", topological_id_);
    v("alternativeId", alternative_id_);
    v("topologicalIdOfAssigned", topological_id_of_assigned_);
    v("valueIsChild", value_is_child_);
    v("cidIsRecovered", cid_is_recovered_);
    v("valueIsFinal", value_is_final_);
    v("fieldType", field_type_);
  }

  friend FieldState NewEmptyFieldState(model::FieldType fieldType, const db::Time& created);

 private:
  bool Live() const { return present_ && deleted_time_.IsUnset(); }
  // Decodes over the current members; false and the codec error, unwrapped,
  // in err on failure.
  bool Decode(db::ByteView data, kxerr::Error& err);
  // The failed decode, run again over a fresh state.
  kxerr::Error DecodeAfresh(db::ByteView data);
  // The encoder of records that do not fit the buffer or whose field name is
  // too long, with the codec errors.
  db::MarshalResult MarshalChecked(db::MutableBytes buf, uint8_t flags) const;
  // The decoder of records that the room checks of the fast path cannot vouch
  // for; it returns their codec error.
  kxerr::Error UnmarshalChecked(db::ByteView data);

  bool present_ = false;
  db::Time created_time_;
  db::Time deleted_time_;
  // The assigned reference, as the parts of a Reference: a decode reads the
  // field identifier into its place.
  FieldID ref_field_;
  ResourceID ref_resource_;
  ResourceID resolved_value_;
  ResourceID error_;
  Duration cache_period_{0};
  class CanonicalID canonical_id_;
  class TopologicalID topological_id_;
  class AlternativeID alternative_id_;
  class TopologicalID topological_id_of_assigned_;
  bool value_is_child_ = false;
  bool cid_is_recovered_ = false;
  bool value_is_final_ = false;
  model::FieldType field_type_;
};

// A present state of the type, created at created (cut to milliseconds);
// everything else zero.
FieldState NewEmptyFieldState(FieldType fieldType, const db::Time& created);

}  // namespace orvane::model
