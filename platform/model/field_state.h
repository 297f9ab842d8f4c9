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
  Duration CachePeriod() const { return cachePeriod_; }
  bool HasError() const { return present_ && error_.IsSet(); }
  // REQUIRES: a present state.
  model::FieldType FieldType() const { return fieldType_; }
  const db::Time& Created() const { return createdTime_; }
  const db::Time& Deleted() const { return deletedTime_; }
  const class TopologicalID& TIDofAssigned() const { return topologicalIdOfAssigned_; }
  bool IsCIDRecovered() const { return cidIsRecovered_; }
  bool IsChildReference() const { return valueIsChild_; }
  const FieldID& AssignedFieldRef() const { return refField_; }
  ResourceID AssignedResourceRef() const { return refResource_; }
  bool IsAssignedField() const { return refField_.IsSet(); }
  bool IsAssignedResource() const { return refResource_.IsSet(); }
  bool IsCacheEnabled() const { return cachePeriod_.count() != 0; }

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
  void ConvertToRegularReference() { valueIsChild_ = false; }

  // True for an absent state.
  bool IsDeleted() const { return !present_ || !deletedTime_.IsUnset(); }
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
    v("createdTime", createdTime_);
    v("deletedTime", deletedTime_);
    v("reference", model::Reference(refField_, refResource_));
    v("resolvedValue", resolvedValue_);
    v("error", error_);
    v("cachePeriod", cachePeriod_);
    v("canonicalID", canonicalID_);
    v("topologicalId", topologicalId_);
    v("alternativeId", alternativeId_);
    v("topologicalIdOfAssigned", topologicalIdOfAssigned_);
    v("valueIsChild", valueIsChild_);
    v("cidIsRecovered", cidIsRecovered_);
    v("valueIsFinal", valueIsFinal_);
    v("fieldType", fieldType_);
  }

  friend FieldState NewEmptyFieldState(model::FieldType fieldType, const db::Time& created);

 private:
  bool Live() const { return present_ && deletedTime_.IsUnset(); }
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
  db::Time createdTime_;
  db::Time deletedTime_;
  // The assigned reference, as the parts of a Reference: a decode reads the
  // field identifier into its place.
  FieldID refField_;
  ResourceID refResource_;
  ResourceID resolvedValue_;
  ResourceID error_;
  Duration cachePeriod_{0};
  class CanonicalID canonicalID_;
  class TopologicalID topologicalId_;
  class AlternativeID alternativeId_;
  class TopologicalID topologicalIdOfAssigned_;
  bool valueIsChild_ = false;
  bool cidIsRecovered_ = false;
  bool valueIsFinal_ = false;
  model::FieldType fieldType_;
};

// A present state of the type, created at created (cut to milliseconds);
// everything else zero.
FieldState NewEmptyFieldState(FieldType fieldType, const db::Time& created);

}  // namespace orvane::model
