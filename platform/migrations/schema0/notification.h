// Notification records of table 0x7001 as schema 0 stored them: the
// notification, its resource change summary, the field changes and the field
// infos inside it. The one difference from the current layout is the value
// status of a field info, which schema 0 numbered from 1 (Empty 1, Assigned
// 2, Resolved 3); the upgrade renumbers it.
//
// Thread safety: plain values, used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/codec.h"
#include "platform/migrations/schema0/ids.h"
#include "platform/migrations/schema0/kinds.h"

namespace orvane::migrations::schema0 {

// ValueStatus counts from 1 in schema 0.
class ValueStatus {
 public:
  constexpr ValueStatus() = default;
  constexpr explicit ValueStatus(uint16_t v) : v_(v) {}
  constexpr uint16_t Value() const { return v_; }
  // "Empty", "Assigned", "Resolved"; "ValueStatus(n)" otherwise.
  std::string String() const;
  friend constexpr bool operator==(ValueStatus, ValueStatus) = default;

 private:
  uint16_t v_ = 0;
};

inline constexpr ValueStatus ValueStatusEmpty{1};
inline constexpr ValueStatus ValueStatusAssigned{2};
inline constexpr ValueStatus ValueStatusResolved{3};

inline constexpr uint8_t fieldInfoFlagHasError = 0x01;
inline constexpr uint8_t fieldInfoFlagIsChild = 0x02;
inline constexpr uint8_t fieldInfoFlagIsDeleted = 0x04;
inline constexpr uint8_t fieldInfoFlagIsCached = 0x08;
inline constexpr uint8_t fieldInfoFlagIsFinal = 0x10;

// FieldInfo: 30 + name bytes, plus 8 for each of error, deletion time and
// cache period present. The features stay in memory (a decoded info has 0).
struct FieldInfo {
  db::Time createdTime;
  db::Time deletedTime;
  FieldID fieldID;
  schema0::FieldType fieldType;
  ResourceCoreFeatures features;
  ResourceID value;
  ResourceID error;
  std::chrono::nanoseconds cachePeriod{0};
  schema0::ValueStatus valueStatus;
  bool valueIsChild = false;
  bool valueIsFinal = false;

  const FieldID& ID() const { return fieldID; }
  schema0::FieldType FieldType() const { return fieldType; }
  ResourceCoreFeatures Features() const { return features; }
  ResourceID Value() const { return value; }
  bool HasValue() const { return value.IsSet(); }
  schema0::ValueStatus ValueStatus() const { return valueStatus; }
  bool IsChildReference() const { return valueIsChild; }
  bool IsFinalValue() const { return valueIsFinal; }
  ResourceID Error() const { return error; }
  bool HasError() const { return error.IsSet(); }
  bool IsSet() const { return error.IsSet() || value.IsSet(); }
  const db::Time& CreatedTime() const { return createdTime; }
  const db::Time& DeletedTime() const { return deletedTime; }
  bool IsDeleted() const { return !deletedTime.IsUnset(); }
  std::chrono::nanoseconds CachePeriod() const { return cachePeriod; }
  bool IsCacheEnabled() const { return cachePeriod.count() != 0; }

  uint8_t computeFlags() const;
  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const;
  friend bool operator==(const FieldInfo&, const FieldInfo&) = default;
};

// The status of an absent info is ValueStatusEmpty.
inline ValueStatus ValueStatusOf(const std::optional<FieldInfo>& fi) {
  return fi ? fi->valueStatus : ValueStatusEmpty;
}

inline constexpr uint8_t fieldChangeFlagHasOld = 0x01;
inline constexpr uint8_t fieldChangeFlagHasNew = 0x02;

// FieldChange: a field before and after one transaction; an absent side
// counts as an info with no value and no error.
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

FieldChange UnmarshalFieldChange(db::FieldEncoder& dec);

// The event word of a change summary.
enum class resourceChangeFlag : uint32_t {
  ResourceCreated = 0x2,
  ResourceDeleted = 0x4,
  ResourceReady = 0x10,
  ResourceDuplicate = 0x20,
  ResourceError = 0x40,
  InputsLocked = 0x100,
  OutputsLocked = 0x200,
  FieldCreated = 0x800,
  InputSet = 0x1000,
  AllInputsSet = 0x2000,
  OutputSet = 0x4000,
  AllOutputsSet = 0x8000,
  GenericOTWSet = 0x10000,
  DynamicChanged = 0x20000,
  FieldGotError = 0x40000,
};

// ResourceChangeSummary keeps its field changes in stored order, so that a
// record read and written again keeps its bytes.
struct ResourceChangeSummary {
  std::vector<std::pair<FieldID, FieldChange>> FieldChanges;
  schema0::ResourceType ResourceType;
  schema0::ResourceID ResourceID;
  ResourceEvents Events;

  bool HasStateChanges() const;
  // A field event, or at least one field change.
  bool HasFieldChanges() const;
  bool HasChanges() const { return HasStateChanges() || HasFieldChanges(); }
  bool HasOnlyFieldChanges() const { return HasFieldChanges() && !HasStateChanges(); }
  // The short names of the set events, in order, joined by ",".
  std::string FlagsString() const;
  void writeFlags(std::string& b) const;
  // "ResourceID(ID(..),Type(..)),Flags(..),Fields([..])", at most ten field
  // IDs listed.
  std::string String() const;

  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend bool operator==(const ResourceChangeSummary&, const ResourceChangeSummary&) = default;
};

inline constexpr uint8_t notificationFlagBlocking = 0x01;
inline constexpr uint8_t notificationFlagNeedsPayload = 0x02;

// Notification: the value of table 0x7001, 38 + filter name + summary bytes.
struct Notification {
  ResourceChangeSummary change;
  std::string matchedFilterName;
  ResourceID matchedFilterID;
  NotificationID ID;
  uint8_t flags = 0;
  TxEventId systemEventID;

  size_t Size() const { return 38 + matchedFilterName.size() + change.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend bool operator==(const Notification&, const Notification&) = default;
};

}  // namespace orvane::migrations::schema0
