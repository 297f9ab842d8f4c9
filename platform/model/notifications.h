// Notifications: one subscription told that one resource changed. The core is
// the change summary (which resource, its type, which of the fifteen events,
// the before and after views of its changed fields); a notification adds its
// identifier, the filter that matched and whether it blocks. Notifications
// are queued in table 0x7001 in event order (NotificationKey).
//
// Thread safety: plain values. A summary is shared read-only by the
// notifications made from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/model/event_kinds.h"
#include "platform/model/field_info.h"
#include "platform/model/ids.h"
#include "util/tracing/tracing.h"

namespace orvane::model {

// How a subscription is made (CreateSubscription). A default record is a
// subscription of plain notifications that stays until deleted.
struct SubscriptionOptions {
  // Default false. True: its notifications are blocking: the system event
  // that made one is complete only once the notification is acknowledged or
  // discarded.
  bool blocking = false;
  // Default false: a root resource. True: a service resource, which the
  // garbage collection removes once nothing holds it.
  bool gc = false;
};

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

uint32_t ToResourceChangeWord(const ResourceEvents& events);
// Bits outside the table are ignored.
ResourceEvents FromResourceChangeWord(uint32_t word);

// ResourceChangeSummary: one resource's change in one transaction. Its
// events are its own (ResourceEvents is a base).
struct ResourceChangeSummary : ResourceEvents {
  using FieldChangesMap = std::map<FieldID, FieldChange>;

  // Absent counts as empty.
  std::optional<FieldChangesMap> FieldChanges;
  model::ResourceType ResourceType;
  model::ResourceID ResourceID;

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
  // No room check first: a short buffer shows as the encoder's error.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // Reads one summary from dec, which advances by the bytes read; failures
  // stay pending in dec, unwrapped.
  void UnmarshalFrom(db::FieldEncoder& dec);
};

// FilterPayload: opaque key/value data of a filter, handed to the subscriber
// with each notification the filter produced. At most 255 keys of at most 255
// bytes, values of at most 65535 bytes, 65535 bytes in all.
class FilterPayload {
 public:
  using Map = std::map<std::string, db::Bytes, std::less<>>;

  FilterPayload() = default;
  explicit FilterPayload(Map m) : m_(std::move(m)) {}

  bool Exists(std::string_view k) const { return m_ && m_->contains(k); }
  void Set(std::string_view k, db::Bytes v);
  // An empty value when the key is absent.
  db::Bytes Get(std::string_view k) const;
  void Del(std::string_view k);
  // The sum of all key and value lengths.
  size_t DataSize() const;
  [[nodiscard]] kxerr::Error Validate() const;
  size_t Size() const;
  // Validates first.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  const std::optional<Map>& Entries() const { return m_; }

  friend bool operator==(const FilterPayload&, const FilterPayload&) = default;

 private:
  std::optional<Map> m_;
};

inline constexpr uint8_t notificationFlagBlocking = 0x01;
inline constexpr uint8_t notificationFlagNeedsPayload = 0x02;

// notificationFlags: the flag byte of a stored notification.
class notificationFlags {
 public:
  notificationFlags() = default;
  explicit notificationFlags(uint8_t bits) : bits_(bits) {}
  uint8_t Bits() const { return bits_; }
  bool IsBlocking() const { return bits_ & notificationFlagBlocking; }
  bool NeedsPayload() const { return bits_ & notificationFlagNeedsPayload; }
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return db::UInt8(bits_).MarshalTo(buf);
  }
  // Empty data: the UInt8 codec's small-buffer error.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

 private:
  uint8_t bits_ = 0;
};

// Notification: the value of table 0x7001 (the payload is never stored).
class Notification final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  Notification() = default;

  const std::shared_ptr<const ResourceChangeSummary>& Summary() const { return summary_; }
  const class NotificationID& ID() const { return id_; }
  const NotificationFilterName& FilterName() const { return matched_filter_name_; }
  const NotificationFilterID& FilterID() const { return matched_filter_id_; }
  const std::optional<FilterPayload>& Payload() const { return payload_; }
  void AttachPayload(FilterPayload p) { payload_ = std::move(p); }
  bool IsBlocking() const { return flags_.IsBlocking(); }
  bool NeedsPayload() const { return flags_.NeedsPayload(); }

  // Faults with "can't bind notification to several system events" when
  // bound already.
  void BindToSystemEvent(const TxEventId& systemEventID);
  bool HasSystemEvent() const { return system_event_id_.IsSet(); }
  const TxEventId& SystemEventID() const { return system_event_id_; }
  // The stored record carries no trace context: always empty.
  tracing::SpanInfoWithCarrier TxSpanInfo() const { return {}; }

  // The summary's operations. REQUIRES: a summary.
  bool HasChanges() const { return summary_->HasChanges(); }
  bool HasStateChanges() const { return summary_->HasStateChanges(); }
  bool HasFieldChanges() const { return summary_->HasFieldChanges(); }
  bool HasOnlyFieldChanges() const { return summary_->HasOnlyFieldChanges(); }
  std::string FlagsString() const { return summary_->FlagsString(); }
  bool IsEmpty() const { return summary_->IsEmpty(); }

  std::string ShortString() const { return FlagsString(); }
  std::string String() const;

  size_t Size() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // The summary is decoded into a new record; the payload stays unset.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;

  friend Notification NewNotification(const class NotificationID& id,
                                      std::shared_ptr<const ResourceChangeSummary> change,
                                      bool blocking, const NotificationFilterName& filterName,
                                      const NotificationFilterID& filterID, bool needsPayload);

 private:
  std::shared_ptr<const ResourceChangeSummary> summary_;
  std::optional<FilterPayload> payload_;
  NotificationFilterName matched_filter_name_;
  NotificationFilterID matched_filter_id_;
  class NotificationID id_;
  notificationFlags flags_;
  TxEventId system_event_id_;
};

// No payload attached, no system event bound.
Notification NewNotification(const NotificationID& id,
                             std::shared_ptr<const ResourceChangeSummary> change, bool blocking,
                             const NotificationFilterName& filterName,
                             const NotificationFilterID& filterID, bool needsPayload);

}  // namespace orvane::model
