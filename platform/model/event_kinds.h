// The vocabulary that system events, transaction records, notifications and
// notification filters share: the fifteen kinds of resource change
// (ResourceEvents), the identifier of one system event of one transaction
// (TxEventId), the identifier of a notification with the key of the
// notification queue (table 0x7001), and a filter's identifier and name as a
// notification records them.
//
// The fifteen kinds have several stored bit layouts (change summaries, event
// filters, the wait-for-notification event); each layout is a type of its own
// next to the record that stores it, so that a word of one layout is never
// read as another.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/model/ids.h"
#include "platform/model/tables.h"

namespace orvane::model {

// ResourceEvents: which kinds of change happened to a resource.
struct ResourceEvents {
  bool ResourceCreated = false;
  bool ResourceDeleted = false;
  bool ResourceReady = false;
  bool ResourceDuplicate = false;
  bool ResourceError = false;
  bool InputsLocked = false;
  bool OutputsLocked = false;
  bool FieldCreated = false;
  bool FieldGotError = false;
  bool InputSet = false;
  bool AllInputsSet = false;
  bool OutputSet = false;
  bool AllOutputsSet = false;
  bool GenericOTWSet = false;
  bool DynamicChanged = false;

  // Sets every flag that other has; clears nothing.
  void Merge(const ResourceEvents& other);
  bool IsEmpty() const;

  friend bool operator==(const ResourceEvents&, const ResourceEvents&) = default;
};

// One event kind: its flag in ResourceEvents, its name (the flag's name) and
// the short name that the text forms of change summaries print.
struct ResourceEventKind {
  bool ResourceEvents::*flag;
  std::string_view name;
  std::string_view short_name;
};

// The fifteen kinds in their order.
extern const ResourceEventKind kResourceEventKinds[15];

// TxEventId names one system event of one transaction: the transaction and the
// event's index among the events it fired. Both zero: none.
struct TxEventId {
  uint64_t TxId = 0;
  uint32_t EventIndex = 0;

  bool IsSet() const { return TxId != 0 || EventIndex != 0; }
  size_t Size() const { return 12; }
  // The codec errors, unwrapped.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "0x1A:0x0".
  std::string String() const;
  std::string MarshalCLI() const { return String(); }

  friend auto operator<=>(const TxEventId&, const TxEventId&) = default;
};

class NotificationKey;
class NotificationKeyPrefix;

// NotificationID: a subscription and the notification's event number, which
// the "eventID" sequence hands out in increasing order.
class NotificationID {
 public:
  NotificationID() = default;
  NotificationID(class SubscriptionID sub, uint64_t eventID) : sub_(sub), event_id_(eventID) {}

  class SubscriptionID SubscriptionID() const {
    return sub_;
  }
  uint64_t EventID() const { return event_id_; }
  NotificationKey Key() const;
  NotificationKeyPrefix KeyPrefix() const;

  size_t Size() const { return 16; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "S:0x1F,Ev:0x3".
  std::string String() const;

  friend auto operator<=>(const NotificationID&, const NotificationID&) = default;

 private:
  class SubscriptionID sub_;
  uint64_t event_id_ = 0;
};

// The key of a stored notification: table 0x7001, subscription, event
// number. One subscription's keys sort by event number.
class NotificationKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  NotificationKey() = default;
  explicit NotificationKey(class NotificationID id) : id_(id) {}
  const class NotificationID& NotificationID() const { return id_; }

  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "NotificationKey(" + id_.String() + ")"; }

 private:
  class NotificationID id_;
};

// The prefix of one subscription's queue.
class NotificationKeyPrefix final : public db::Key {
 public:
  NotificationKeyPrefix() = default;
  explicit NotificationKeyPrefix(class SubscriptionID sub) : sub_(sub) {}
  class SubscriptionID SubscriptionID() const {
    return sub_;
  }

  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override;

 private:
  class SubscriptionID sub_;
};

inline NotificationKey NotificationID::Key() const { return NotificationKey(*this); }
inline NotificationKeyPrefix NotificationID::KeyPrefix() const {
  return NotificationKeyPrefix(sub_);
}

// The subscription's notification identifier for an event number, and the
// prefix of its queue.
inline NotificationID NotificationIDOf(SubscriptionID sub, uint64_t eventID) {
  return NotificationID(sub, eventID);
}
inline NotificationKeyPrefix NotificationKeyPrefixOf(SubscriptionID sub) {
  return NotificationKeyPrefix(sub);
}

// NotificationFilterID: a filter resource's identifier.
class NotificationFilterID {
 public:
  NotificationFilterID() = default;
  explicit NotificationFilterID(class ResourceID id) : id_(id) {}
  class ResourceID ResourceID() const {
    return id_;
  }
  std::string String() const { return id_.String(); }
  size_t Size() const { return 8; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const { return id_.MarshalTo(buf); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return id_.UnmarshalBinary(data);
  }

  friend auto operator<=>(const NotificationFilterID&, const NotificationFilterID&) = default;

 private:
  class ResourceID id_;
};

// NotificationFilterName: the name under which a filter is attached to a
// subscription; at most 255 bytes, stored as a String8.
class NotificationFilterName {
 public:
  NotificationFilterName() = default;
  NotificationFilterName(std::string name)
      : name_(std::move(name)) {}  // NOLINT: a name is its text

  // "wrong notification filter name: " and db::ErrStringTooLong.
  [[nodiscard]] kxerr::Error Validate() const;
  const std::string& String() const { return name_; }
  size_t Size() const { return 1 + name_.size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend auto operator<=>(const NotificationFilterName&, const NotificationFilterName&) = default;

 private:
  std::string name_;
};

}  // namespace orvane::model
