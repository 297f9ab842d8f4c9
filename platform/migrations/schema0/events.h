// System events as schema 0 stored them inside transaction records: the
// twelve event bodies, their envelope (SystemEventInfo) and the event-kind
// byte. Frozen: byte layouts, keys, markers and texts are those schema 0 was
// written with. Unlike the current model, a kind without a body stops the
// process when it is decoded, as schema-0 builds did.
//
// Thread safety: plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/codec.h"
#include "platform/migrations/schema0/ids.h"

namespace orvane::migrations::schema0 {

// EventType is the kind byte of an envelope; it has no text form here.
class EventType {
 public:
  constexpr EventType() = default;
  constexpr EventType(uint8_t v) : v_(v) {}  // NOLINT
  constexpr operator uint8_t() const { return v_; }  // NOLINT
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

 private:
  uint8_t v_ = 0;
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

using EventMarker = std::string;

// SystemEvent is one event body.
class SystemEvent {
 public:
  virtual ~SystemEvent() = default;
  // The marker this event waits for; empty for none.
  virtual EventMarker Awaits() const = 0;
  // Same kind and equal fields.
  virtual bool IsEqual(const SystemEvent& other) const = 0;
  // The body's bytes followed by the kind byte.
  std::string Key() const;
  virtual std::vector<EventMarker> Markers() const = 0;
  virtual db::MarshalResult MarshalTo(db::MutableBytes buf) const = 0;
  // Folds an event with the same key into this one; misuse stops the process.
  virtual void MergeFrom(const SystemEvent& newEvent) = 0;
  virtual bool Schedulable() const = 0;
  virtual std::string ShortString() const = 0;
  virtual size_t Size() const = 0;
  virtual std::string String() const = 0;
  virtual EventType Type() const = 0;
  [[nodiscard]] virtual kxerr::Error UnmarshalBinary(db::ByteView data) = 0;
};

// The bodies whose only field is one resource: kinds 1, 5, 13, 14, 15, 17.
template <uint8_t Kind>
class ResourceEvent final : public SystemEvent {
 public:
  ResourceEvent() = default;
  explicit ResourceEvent(schema0::ResourceID id) : id_(id) {}
  schema0::ResourceID ResourceID() const { return id_; }

  EventMarker Awaits() const override;
  bool IsEqual(const SystemEvent& other) const override;
  std::vector<EventMarker> Markers() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent&) override {}
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  size_t Size() const override { return 8; }
  std::string String() const override;
  EventType Type() const override { return Kind; }
  kxerr::Error UnmarshalBinary(db::ByteView data) override;

 private:
  schema0::ResourceID id_;
};

using SystemEventResourceStateChanged = ResourceEvent<1>;
using SystemEventDeleteResource = ResourceEvent<5>;
using SystemEventUpdateSingleDuplicate = ResourceEvent<13>;
using SystemEventUpdateAllDuplicates = ResourceEvent<14>;
using SystemEventSendResourceReady = ResourceEvent<15>;
using SystemEventClearNotResolvedFields = ResourceEvent<17>;

// The bodies whose only field is one field: kinds 2 and 16.
template <uint8_t Kind>
class FieldEvent final : public SystemEvent {
 public:
  FieldEvent() = default;
  explicit FieldEvent(schema0::FieldID id) : id_(std::move(id)) {}
  const schema0::FieldID& FieldID() const { return id_; }

  EventMarker Awaits() const override { return {}; }
  bool IsEqual(const SystemEvent& other) const override;
  std::vector<EventMarker> Markers() const override { return {"BlockSendResourceReady:all"}; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent&) override {}
  bool Schedulable() const override { return true; }
  std::string ShortString() const override;
  size_t Size() const override { return id_.Size(); }
  std::string String() const override;
  EventType Type() const override { return Kind; }
  kxerr::Error UnmarshalBinary(db::ByteView data) override;

 private:
  schema0::FieldID id_;
};

using SystemEventFieldStateChanged = FieldEvent<2>;
using SystemEventRecoverOutput = FieldEvent<16>;

class SystemEventRemoveResourceRef final : public SystemEvent {
 public:
  ResourceID Source;
  ResourceID Target;
  uint64_t Count = 0;

  EventMarker Awaits() const override { return "BlockRemoveResourceRef:" + Source.String(); }
  bool IsEqual(const SystemEvent& other) const override;
  std::vector<EventMarker> Markers() const override { return {"BlockSendResourceReady:all"}; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent& newEvent) override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override { return "RemRRef|" + Source.String() + "->" + Target.String(); }
  size_t Size() const override { return 24; }
  std::string String() const override;
  EventType Type() const override { return EventRemoveResourceRef; }
  kxerr::Error UnmarshalBinary(db::ByteView data) override;
};

class SystemEventRemoveTopologicalIdRef final : public SystemEvent {
 public:
  schema0::TopologicalID TopologicalId;
  uint32_t Count = 0;

  EventMarker Awaits() const override { return {}; }
  bool IsEqual(const SystemEvent& other) const override;
  std::vector<EventMarker> Markers() const override { return {}; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent& newEvent) override;
  bool Schedulable() const override { return true; }
  std::string ShortString() const override { return "RemTIDRef"; }
  size_t Size() const override { return 20; }
  std::string String() const override;
  EventType Type() const override { return EventRemoveTopologicalIdRef; }
  kxerr::Error UnmarshalBinary(db::ByteView data) override;
};

// The event word of a WaitForNotification body, a layout of its own.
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

class SystemEventWaitForNotification final : public SystemEvent {
 public:
  ResourceEvents Events;
  schema0::ResourceID ResourceID;
  schema0::NotificationID NotificationID;

  EventMarker Awaits() const override { return {}; }
  bool IsEqual(const SystemEvent& other) const override;
  std::vector<EventMarker> Markers() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent& newEvent) override;
  bool Schedulable() const override { return false; }
  std::string ShortString() const override { return "WaitNotif" + ResourceID.String(); }
  size_t Size() const override { return 28; }
  std::string String() const override;
  EventType Type() const override { return EventWaitForNotification; }
  kxerr::Error UnmarshalBinary(db::ByteView data) override;
};

class SystemEventCIDNotify final : public SystemEvent {
 public:
  SystemEventCIDNotify() = default;
  SystemEventCIDNotify(schema0::CanonicalID cid, schema0::ResourceID original)
      : canonical_id_(cid), original_id_(original) {}
  const schema0::CanonicalID& CanonicalID() const { return canonical_id_; }
  schema0::ResourceID OriginalID() const { return original_id_; }

  EventMarker Awaits() const override { return "BlockCIDNotify:" + original_id_.String(); }
  bool IsEqual(const SystemEvent& other) const override;
  std::vector<EventMarker> Markers() const override {
    return {"BlockRemoveResourceRef:" + original_id_.String()};
  }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  void MergeFrom(const SystemEvent&) override {}
  bool Schedulable() const override { return true; }
  std::string ShortString() const override { return "CIDn|" + canonical_id_.String().substr(0, 8); }
  size_t Size() const override { return 24; }
  std::string String() const override;
  EventType Type() const override { return EventCIDNotify; }
  kxerr::Error UnmarshalBinary(db::ByteView data) override;

 private:
  schema0::CanonicalID canonical_id_;
  schema0::ResourceID original_id_;
};

// SystemEventInfo is the stored envelope: CreatedBy (8), kind (1), body.
struct SystemEventInfo {
  std::shared_ptr<SystemEvent> Event;
  uint64_t CreatedBy = 0;

  size_t Size() const { return 9 + (Event ? Event->Size() : 0); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  // A kind without a body stops the process with "unknown event type: %q".
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // There is no JSON form to read: any call stops the process.
  [[noreturn]] void UnmarshalJSON(std::string_view data);
};

SystemEventInfo UnmarshalSystemEventInfo(db::FieldEncoder& dec);

// "[]" or "[m1,m2]".
std::string SprintEventMarkers(const std::vector<EventMarker>& markers);

}  // namespace orvane::migrations::schema0
