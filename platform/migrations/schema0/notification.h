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

// FieldType: one byte; the names are those of the current model.
class FieldType {
 public:
  constexpr FieldType() = default;
  constexpr explicit FieldType(uint8_t v) : v_(v) {}
  constexpr uint8_t Value() const { return v_; }
  std::string String() const;
  friend constexpr bool operator==(FieldType, FieldType) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr uint8_t fieldInfoFlagHasError = 0x01;
inline constexpr uint8_t fieldInfoFlagIsChild = 0x02;
inline constexpr uint8_t fieldInfoFlagIsDeleted = 0x04;
inline constexpr uint8_t fieldInfoFlagIsCached = 0x08;
inline constexpr uint8_t fieldInfoFlagIsFinal = 0x10;

// FieldInfo: 30 + name bytes, plus 8 for each of error, deletion time and
// cache period present.
struct FieldInfo {
  db::Time createdTime;
  db::Time deletedTime;
  FieldID fieldID;
  FieldType fieldType;
  ResourceID value;
  ResourceID error;
  std::chrono::nanoseconds cachePeriod{0};
  ValueStatus valueStatus;
  bool valueIsChild = false;
  bool valueIsFinal = false;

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

struct FieldChange {
  std::optional<FieldInfo> Old;
  std::optional<FieldInfo> New;

  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

FieldChange UnmarshalFieldChange(db::FieldEncoder& dec);

// ResourceChangeSummary keeps its field changes in stored order, so that a
// record read and written again keeps its bytes.
struct ResourceChangeSummary {
  std::vector<std::pair<FieldID, FieldChange>> FieldChanges;
  schema0::ResourceType ResourceType;
  schema0::ResourceID ResourceID;
  ResourceEvents Events;

  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend bool operator==(const ResourceChangeSummary&, const ResourceChangeSummary&) = default;
};

inline constexpr uint8_t notificationFlagBlocking = 0x01;
inline constexpr uint8_t notificationFlagNeedsPayload = 0x02;

// Notification: the value of table 0x7001, 38 + filter name + summary bytes.
struct Notification {
  ResourceChangeSummary Change;
  std::string matchedFilterName;
  ResourceID matchedFilterID;
  NotificationID ID;
  uint8_t flags = 0;
  TxEventId systemEventID;

  size_t Size() const { return 38 + matchedFilterName.size() + Change.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  friend bool operator==(const Notification&, const Notification&) = default;
};

}  // namespace orvane::migrations::schema0
