// System events: the deferred graph work a writable transaction leaves
// behind (a reference to drop, listeners to run, a duplicate to refresh, a
// resource to delete, a blocking notification to wait for). The engine fires
// them by Key, merging equal ones; the transaction record stores them in
// envelopes (SystemEventInfo); the event processor orders them by their
// markers and has each carried out in a transaction of its own.
//
// Thread safety: plain values. A body is changed only by MergeFrom, on the
// thread of the transaction that fired it, before the record is written;
// afterwards it is shared read-only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/codec.h"
#include "platform/model/event_kinds.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/kinds.h"

namespace orvane::model {

// Every decoding failure of an envelope whose kind has no body matches this
// value; its text names the kind ("unknown event type: \"Stub\"").
inline const kxerr::Error ErrUnknownEventType = kxerr::New("unknown event type");

// EventType is the kind of a system event, stored as one byte.
class EventType : public detail::EnumValue<EventType, uint8_t> {
 public:
  using EnumValue::EnumValue;
  // The kind's name; "EventType(n)" for an unassigned number.
  std::string String() const;
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
};

inline constexpr EventType EventStub{0};
inline constexpr EventType EventResourceStateChanged{1};
inline constexpr EventType EventFieldStateChanged{2};
inline constexpr EventType EventRemoveResourceRef{3};
inline constexpr EventType EventRemoveTopologicalIdRef{4};
inline constexpr EventType EventDeleteResource{5};
inline constexpr EventType EventWaitForNotification{6};
inline constexpr EventType EventCIDNotify{12};
inline constexpr EventType EventUpdateSingleDuplicate{13};
inline constexpr EventType EventUpdateAllDuplicates{14};
inline constexpr EventType EventSendResourceReady{15};
inline constexpr EventType EventRecoverOutput{16};
inline constexpr EventType EventClearNotResolvedFields{17};

// EventMarker names a condition that orders the events of one transaction;
// the empty marker is none.
using EventMarker = std::string;

// "[]", or the markers between "[" and "]" joined by ",".
std::string sprintEventMarkers(const std::vector<EventMarker>& markers);

// SystemEvent is the interface of every event body.
class SystemEvent {
 public:
  virtual ~SystemEvent() = default;

  // The marker this event waits for; empty for none.
  virtual EventMarker Awaits() const = 0;
  // The deduplication key: the body's bytes, then the kind byte. Events with
  // equal keys are the same work.
  ImmutableKey Key() const;
  // The markers this event holds until it is carried out.
  virtual std::vector<EventMarker> Markers() const = 0;
  // The body without the kind byte.
  virtual db::MarshalResult MarshalTo(db::MutableBytes buf) const = 0;
  // Folds a later event with the same key into this one.
  virtual void MergeFrom(const SystemEvent& newEvent) = 0;
  virtual bool Schedulable() const = 0;
  virtual std::string ShortString() const = 0;
  virtual size_t Size() const = 0;
  virtual std::string String() const = 0;
  virtual EventType Type() const = 0;
  // Decodes the body from the start of data; bytes after it are left alone.
  [[nodiscard]] virtual kxerr::Error UnmarshalBinary(db::ByteView data) = 0;
  // The body's JSON object (its public fields).
  virtual void ToJSON(nlohmann::ordered_json& out) const = 0;
};

// The key of an event, as SystemEvent::Key builds it. A body that cannot be
// encoded is a broken invariant (a fault).
ImmutableKey eventImmutableKey(const SystemEvent& event);

namespace detail {

// The body of one identifier (a resource or a field ID): codec, kind and a
// MergeFrom that has nothing to add. D names the body type (kTypeName) and
// its kind (kType).
template <class D, class Id>
class IdEvent : public SystemEvent {
 public:
  IdEvent() = default;
  explicit IdEvent(Id id) : id_(std::move(id)) {}

  size_t Size() const override { return id_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  EventType Type() const override { return D::kType; }
  void MergeFrom(const SystemEvent&) override {}
  void ToJSON(nlohmann::ordered_json& out) const override;

 protected:
  Id id_;
};

}  // namespace detail

// Kind 1: the resource's state changed; its resource listeners run.
class SystemEventResourceStateChanged final
    : public detail::IdEvent<SystemEventResourceStateChanged, class ResourceID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventResourceStateChanged";
  static constexpr EventType kType = EventResourceStateChanged;
  using IdEvent::IdEvent;
  class ResourceID ResourceID() const {
    return id_;
  }
  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// Kind 2: the field's state changed; its field listeners run.
class SystemEventFieldStateChanged final
    : public detail::IdEvent<SystemEventFieldStateChanged, class FieldID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventFieldStateChanged";
  static constexpr EventType kType = EventFieldStateChanged;
  using IdEvent::IdEvent;
  const class FieldID& FieldID() const { return id_; }
  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// Kind 3: Count references held by Source on Target go away.
class SystemEventRemoveResourceRef final : public SystemEvent {
 public:
  SystemEventRemoveResourceRef() = default;
  SystemEventRemoveResourceRef(ResourceID source, ResourceID target, uint64_t count)
      : Source(source), Target(target), Count(count) {}

  ResourceID Source;
  ResourceID Target;
  uint64_t Count = 0;

  ResourceRefCounterByResource DirectedRefCounter() const;
  ResourceRefCounter TargetRefCounter() const;

  EventMarker Awaits() const override;
  std::vector<EventMarker> Markers() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // Adds the new event's count. REQUIRES: a RemoveResourceRef with a count
  // other than 0 (a fault otherwise).
  void MergeFrom(const SystemEvent& newEvent) override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  size_t Size() const override { return 24; }
  std::string String() const override;
  EventType Type() const override { return EventRemoveResourceRef; }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  void ToJSON(nlohmann::ordered_json& out) const override;
};

// Kind 4: Count references on the topological ID go away.
class SystemEventRemoveTopologicalIdRef final : public SystemEvent {
 public:
  SystemEventRemoveTopologicalIdRef() = default;
  SystemEventRemoveTopologicalIdRef(class TopologicalID tid, uint32_t count)
      : TopologicalId(tid), Count(count) {}

  class TopologicalID TopologicalId;
  uint32_t Count = 0;

  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override { return {}; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // As for kind 3, with the 32-bit count.
  void MergeFrom(const SystemEvent& newEvent) override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override { return "RemTIDRef"; }
  size_t Size() const override { return 20; }
  std::string String() const override;
  EventType Type() const override { return EventRemoveTopologicalIdRef; }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  void ToJSON(nlohmann::ordered_json& out) const override;
};

// Kind 5: a resource marked deleted is removed from storage.
class SystemEventDeleteResource final
    : public detail::IdEvent<SystemEventDeleteResource, class ResourceID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventDeleteResource";
  static constexpr EventType kType = EventDeleteResource;
  using IdEvent::IdEvent;
  class ResourceID ResourceID() const {
    return id_;
  }
  EventMarker Awaits() const override;
  std::vector<EventMarker> Markers() const override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// The event word of kind 6, a layout of its own.
enum class waitForNotificationFlag : uint32_t {
  ResourceCreated = 1,
  ResourceDeleted = 2,
  ResourceError = 4,
  ResourceReady = 8,
  DuplicateDetected = 16,
  InputSet = 32,
  AllInputsSet = 64,
  OutputSet = 128,
  AllOutputsSet = 256,
  DynamicChanged = 512,
  FieldCreated = 1024,
  InputsLocked = 2048,
  OutputsLocked = 4096,
  GenericOTWSet = 8192,
  FieldGotError = 16384,
};

uint32_t ToWaitForNotificationWord(const ResourceEvents& events);
ResourceEvents FromWaitForNotificationWord(uint32_t word);

// Kind 6: stands for one blocking notification until a later transaction
// acknowledges or discards it. Never queued, never merged.
class SystemEventWaitForNotification final : public SystemEvent {
 public:
  SystemEventWaitForNotification() = default;
  SystemEventWaitForNotification(const model::ResourceEvents& events, class ResourceID id,
                                 const class NotificationID& nid)
      : ResourceEvents(events), ResourceID(id), NotificationID(nid) {}

  model::ResourceEvents ResourceEvents;
  class ResourceID ResourceID;
  class NotificationID NotificationID;

  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // A fault: each blocking notification is its own event.
  void MergeFrom(const SystemEvent& newEvent) override;
  bool Schedulable() const override { return false; }
  std::string ShortString() const override;
  size_t Size() const override { return 28; }
  std::string String() const override;
  EventType Type() const override { return EventWaitForNotification; }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  void ToJSON(nlohmann::ordered_json& out) const override;
};

// Kind 12: a resource became the original for a canonical ID; the listeners
// waiting for that ID run.
class SystemEventCIDNotify final : public SystemEvent {
 public:
  SystemEventCIDNotify() = default;
  // REQUIRES: a set canonical ID.
  SystemEventCIDNotify(const class CanonicalID& cid, ResourceID original)
      : cid_(cid), original_(original) {}
  const class CanonicalID& CanonicalID() const { return cid_; }
  ResourceID OriginalID() const { return original_; }

  EventMarker Awaits() const override;
  std::vector<EventMarker> Markers() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent&) override {}
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  size_t Size() const override { return 24; }
  std::string String() const override;
  EventType Type() const override { return EventCIDNotify; }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  void ToJSON(nlohmann::ordered_json& out) const override;

 private:
  class CanonicalID cid_;
  ResourceID original_;
};

// Kind 13: one duplicate is refreshed from its original.
class SystemEventUpdateSingleDuplicate final
    : public detail::IdEvent<SystemEventUpdateSingleDuplicate, class ResourceID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventUpdateSingleDuplicate";
  static constexpr EventType kType = EventUpdateSingleDuplicate;
  using IdEvent::IdEvent;
  class ResourceID DuplicateID() const {
    return id_;
  }
  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override { return {}; }
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// Kind 14: every duplicate of an original is refreshed.
class SystemEventUpdateAllDuplicates final
    : public detail::IdEvent<SystemEventUpdateAllDuplicates, class ResourceID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventUpdateAllDuplicates";
  static constexpr EventType kType = EventUpdateAllDuplicates;
  using IdEvent::IdEvent;
  class ResourceID OriginalID() const {
    return id_;
  }
  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override { return {}; }
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// Kind 15: the resource is to be reported ready.
class SystemEventSendResourceReady final
    : public detail::IdEvent<SystemEventSendResourceReady, class ResourceID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventSendResourceReady";
  static constexpr EventType kType = EventSendResourceReady;
  using IdEvent::IdEvent;
  class ResourceID ResourceID() const {
    return id_;
  }
  EventMarker Awaits() const override;
  std::vector<EventMarker> Markers() const override { return {}; }
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// Kind 16: an output's value is to be restored from an earlier identical
// computation.
class SystemEventRecoverOutput final
    : public detail::IdEvent<SystemEventRecoverOutput, class FieldID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventRecoverOutput";
  static constexpr EventType kType = EventRecoverOutput;
  using IdEvent::IdEvent;
  const class FieldID& FieldID() const { return id_; }
  EventMarker Awaits() const override { return {}; }
  std::vector<EventMarker> Markers() const override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// Kind 17: the unresolved references of a deleted resource are released.
class SystemEventClearNotResolvedFields final
    : public detail::IdEvent<SystemEventClearNotResolvedFields, class ResourceID> {
 public:
  static constexpr std::string_view kTypeName = "SystemEventClearNotResolvedFields";
  static constexpr EventType kType = EventClearNotResolvedFields;
  using IdEvent::IdEvent;
  class ResourceID ResourceID() const {
    return id_;
  }
  EventMarker Awaits() const override;
  std::vector<EventMarker> Markers() const override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  std::string String() const override;
};

// A fresh body for a kind, or null for a kind without one.
std::shared_ptr<SystemEvent> NewSystemEventOfType(EventType kind);

// SystemEventInfo is the stored envelope of one event: the transaction that
// fired it, the kind byte, the body.
struct SystemEventInfo {
  std::shared_ptr<SystemEvent> Event;
  uint64_t CreatedBy = 0;

  // REQUIRES: an Event (Size and MarshalTo fault without one).
  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  // A kind without a body fails with an error matching ErrUnknownEventType
  // (the caller adds the record's key) and decodes nothing.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // {"EventType": name, "Event": body, "CreatedBy": "0x..."}.
  std::string MarshalJSON() const;
  void ToJSON(nlohmann::ordered_json& out) const;
  // Not supported: a fault.
  [[noreturn]] void UnmarshalJSON(std::string_view data);
};

}  // namespace orvane::model
