#include "platform/migrations/schema0/events.h"

#include <fmt/format.h>

namespace orvane::migrations::schema0 {
namespace {

constexpr const char* kAllReady = "BlockSendResourceReady:all";

std::string SerializeContext(std::string_view name) { return fmt::format("can't serialize '{}' type", name); }
std::string DeserializeContext(std::string_view name) { return fmt::format("can't deserialize '{}' type", name); }

// The kind byte as a character literal in single quotes, escaped the way
// schema-0 builds printed it: the byte is taken as the code point U+00XX.
std::string QuoteKind(uint8_t k) {
  switch (k) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (k < 0x20 || k == 0x7F) return fmt::format("'\\x{:02x}'", k);
  if (k < 0x7F) return fmt::format("'{}'", static_cast<char>(k));
  // Latin-1: the C1 controls, the no-break space and the soft hyphen are not
  // printable; the rest prints as its UTF-8 encoding.
  if (k < 0xA1 || k == 0xAD) return fmt::format("'\\u{:04x}'", k);
  std::string utf8{static_cast<char>(0xC0 | (k >> 6)), static_cast<char>(0x80 | (k & 0x3F))};
  return "'" + utf8 + "'";
}

struct ResourceEventText {
  const char* type;   // the body's type name, for error contexts
  const char* short_prefix;
  const char* long_prefix;
};

template <uint8_t Kind>
constexpr ResourceEventText kResourceText = {};
template <>
constexpr ResourceEventText kResourceText<1> = {"SystemEventResourceStateChanged", "RCh|", "ResourceStateChanged|"};
template <>
constexpr ResourceEventText kResourceText<5> = {"SystemEventDeleteResource", "DelR|", "DeleteResource|"};
template <>
constexpr ResourceEventText kResourceText<13> = {"SystemEventUpdateSingleDuplicate", "OrigN|",
                                                 "UpdateSingleDuplicate|"};
template <>
constexpr ResourceEventText kResourceText<14> = {"SystemEventUpdateAllDuplicates", "OrigN|", "UpdateAllDuplicates|"};
template <>
constexpr ResourceEventText kResourceText<15> = {"SystemEventSendResourceReady", "RReady|", "SendResourceReady|"};
template <>
constexpr ResourceEventText kResourceText<17> = {"SystemEventClearNotResolvedFields", "FClear|",
                                                 "ClearNotResolvedFields|"};

template <uint8_t Kind>
constexpr ResourceEventText kFieldText = {};
template <>
constexpr ResourceEventText kFieldText<2> = {"SystemEventFieldStateChanged", "FCh|", "FieldStateChanged|"};
template <>
constexpr ResourceEventText kFieldText<16> = {"SystemEventRecoverOutput", "RecOut|", "RecoverOutput|"};

template <class T>
const T* Same(const SystemEvent& other, EventType kind) {
  if (other.Type() != kind) return nullptr;
  return dynamic_cast<const T*>(&other);
}

// The fifteen flags in the event-bits word of a WaitForNotification.
struct WaitBit {
  waitForNotificationFlag bit;
  bool ResourceEvents::*flag;
};
constexpr WaitBit kWaitBits[] = {
    {waitForNotificationFlag::ResourceCreated, &ResourceEvents::ResourceCreated},
    {waitForNotificationFlag::ResourceDeleted, &ResourceEvents::ResourceDeleted},
    {waitForNotificationFlag::ResourceError, &ResourceEvents::ResourceError},
    {waitForNotificationFlag::ResourceReady, &ResourceEvents::ResourceReady},
    {waitForNotificationFlag::DuplicateDetected, &ResourceEvents::ResourceDuplicate},
    {waitForNotificationFlag::InputSet, &ResourceEvents::InputSet},
    {waitForNotificationFlag::AllInputsSet, &ResourceEvents::AllInputsSet},
    {waitForNotificationFlag::OutputSet, &ResourceEvents::OutputSet},
    {waitForNotificationFlag::AllOutputsSet, &ResourceEvents::AllOutputsSet},
    {waitForNotificationFlag::DynamicChanged, &ResourceEvents::DynamicChanged},
    {waitForNotificationFlag::FieldCreated, &ResourceEvents::FieldCreated},
    {waitForNotificationFlag::InputsLocked, &ResourceEvents::InputsLocked},
    {waitForNotificationFlag::OutputsLocked, &ResourceEvents::OutputsLocked},
    {waitForNotificationFlag::GenericOTWSet, &ResourceEvents::GenericOTWSet},
    {waitForNotificationFlag::FieldGotError, &ResourceEvents::FieldGotError},
};

std::shared_ptr<SystemEvent> NewBody(uint8_t kind) {
  switch (kind) {
    case 1: return std::make_shared<SystemEventResourceStateChanged>();
    case 2: return std::make_shared<SystemEventFieldStateChanged>();
    case 3: return std::make_shared<SystemEventRemoveResourceRef>();
    case 4: return std::make_shared<SystemEventRemoveTopologicalIdRef>();
    case 5: return std::make_shared<SystemEventDeleteResource>();
    case 6: return std::make_shared<SystemEventWaitForNotification>();
    case 12: return std::make_shared<SystemEventCIDNotify>();
    case 13: return std::make_shared<SystemEventUpdateSingleDuplicate>();
    case 14: return std::make_shared<SystemEventUpdateAllDuplicates>();
    case 15: return std::make_shared<SystemEventSendResourceReady>();
    case 16: return std::make_shared<SystemEventRecoverOutput>();
    case 17: return std::make_shared<SystemEventClearNotResolvedFields>();
    default: return nullptr;
  }
}

}  // namespace

std::string SprintEventMarkers(const std::vector<EventMarker>& markers) {
  std::string out = "[";
  for (size_t i = 0; i < markers.size(); ++i) {
    if (i > 0) out += ",";
    out += markers[i];
  }
  return out + "]";
}

db::MarshalResult EventType::MarshalTo(db::MutableBytes buf) const {
  db::MarshalResult r = db::UInt8(v_).MarshalTo(buf);
  r.err = kxerr::Wrap(r.err, "can't serialize 'EventType' type");
  return r;
}

kxerr::Error EventType::UnmarshalBinary(db::ByteView data) {
  db::UInt8 u;
  if (kxerr::Error err = u.UnmarshalBinary(data)) return kxerr::Wrap(err, "can't deserialize 'EventType' type");
  v_ = u.value;
  return {};
}

std::string SystemEvent::Key() const {
  std::string key(Size() + 1, '\0');
  db::MutableBytes buf(reinterpret_cast<uint8_t*>(key.data()), key.size());
  db::MarshalResult r = MarshalTo(buf);
  if (r.err) kxerr::Raise(r.err);
  key[r.n] = static_cast<char>(static_cast<uint8_t>(Type()));
  key.resize(r.n + 1);
  return key;
}

template <uint8_t Kind>
EventMarker ResourceEvent<Kind>::Awaits() const {
  if constexpr (Kind == 5 || Kind == 17) return "BlockDeleteResource:" + id_.String();
  if constexpr (Kind == 15) return kAllReady;
  return {};
}

template <uint8_t Kind>
std::vector<EventMarker> ResourceEvent<Kind>::Markers() const {
  if constexpr (Kind == 1 || Kind == 5 || Kind == 17) return {kAllReady};
  return {};
}

template <uint8_t Kind>
bool ResourceEvent<Kind>::IsEqual(const SystemEvent& other) const {
  const auto* o = Same<ResourceEvent<Kind>>(other, Kind);
  return o && o->id_ == id_;
}

template <uint8_t Kind>
db::MarshalResult ResourceEvent<Kind>::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < 8) return {0, kxerr::Wrap(db::ErrSmallBuffer, SerializeContext(kResourceText<Kind>.type))};
  db::MarshalResult r = id_.MarshalTo(buf);
  r.err = kxerr::Wrap(r.err, SerializeContext(kResourceText<Kind>.type));
  return r;
}

template <uint8_t Kind>
kxerr::Error ResourceEvent<Kind>::UnmarshalBinary(db::ByteView data) {
  return kxerr::Wrap(id_.UnmarshalBinary(data), DeserializeContext(kResourceText<Kind>.type));
}

template <uint8_t Kind>
std::string ResourceEvent<Kind>::ShortString() const {
  return kResourceText<Kind>.short_prefix + id_.String();
}

template <uint8_t Kind>
std::string ResourceEvent<Kind>::String() const {
  return kResourceText<Kind>.long_prefix + id_.String() + SprintEventMarkers(Markers());
}

template class ResourceEvent<1>;
template class ResourceEvent<5>;
template class ResourceEvent<13>;
template class ResourceEvent<14>;
template class ResourceEvent<15>;
template class ResourceEvent<17>;

template <uint8_t Kind>
bool FieldEvent<Kind>::IsEqual(const SystemEvent& other) const {
  const auto* o = Same<FieldEvent<Kind>>(other, Kind);
  return o && o->id_ == id_;
}

template <uint8_t Kind>
db::MarshalResult FieldEvent<Kind>::MarshalTo(db::MutableBytes buf) const {
  // The output-field body leaves the room check to the field's own codec.
  if (Kind != 16 && buf.size() < Size()) {
    return {0, kxerr::Wrap(db::ErrSmallBuffer, SerializeContext(kFieldText<Kind>.type))};
  }
  db::MarshalResult r = id_.MarshalTo(buf);
  r.err = kxerr::Wrap(r.err, SerializeContext(kFieldText<Kind>.type));
  return r;
}

template <uint8_t Kind>
kxerr::Error FieldEvent<Kind>::UnmarshalBinary(db::ByteView data) {
  return kxerr::Wrap(id_.UnmarshalBinary(data), DeserializeContext(kFieldText<Kind>.type));
}

template <uint8_t Kind>
std::string FieldEvent<Kind>::ShortString() const {
  return kFieldText<Kind>.short_prefix + id_.String();
}

template <uint8_t Kind>
std::string FieldEvent<Kind>::String() const {
  return kFieldText<Kind>.long_prefix + id_.String() + SprintEventMarkers(Markers());
}

template class FieldEvent<2>;
template class FieldEvent<16>;

bool SystemEventRemoveResourceRef::IsEqual(const SystemEvent& other) const {
  const auto* o = Same<SystemEventRemoveResourceRef>(other, Type());
  return o && o->Source == Source && o->Target == Target && o->Count == Count;
}

db::MarshalResult SystemEventRemoveResourceRef::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < Size()) {
    return {0, kxerr::Wrap(db::ErrSmallBuffer, SerializeContext("SystemEventRemoveResourceRef"))};
  }
  db::FieldEncoder enc(buf);
  enc.MarshalField(Source);
  enc.MarshalField(Target);
  enc.MarshalField(db::UInt64(Count));
  return {enc.Size(), kxerr::Wrap(enc.Error(), SerializeContext("SystemEventRemoveResourceRef"))};
}

kxerr::Error SystemEventRemoveResourceRef::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt64 count;
  dec.UnmarshalField(Source);
  dec.UnmarshalField(Target);
  dec.UnmarshalField(count);
  Count = count.value;
  return kxerr::Wrap(dec.Error(), DeserializeContext("SystemEventRemoveResourceRef"));
}

void SystemEventRemoveResourceRef::MergeFrom(const SystemEvent& newEvent) {
  const auto* o = Same<SystemEventRemoveResourceRef>(newEvent, Type());
  if (!o || o->Count == 0) kxerr::Raise(kxerr::New("wrong or malformed event"));
  Count += o->Count;
}

std::string SystemEventRemoveResourceRef::String() const {
  return "RemoveResourceRef|" + Source.String() + "->" + Target.String() + SprintEventMarkers(Markers());
}

bool SystemEventRemoveTopologicalIdRef::IsEqual(const SystemEvent& other) const {
  const auto* o = Same<SystemEventRemoveTopologicalIdRef>(other, Type());
  return o && o->TopologicalId == TopologicalId && o->Count == Count;
}

db::MarshalResult SystemEventRemoveTopologicalIdRef::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < Size()) {
    return {0, kxerr::Wrap(db::ErrSmallBuffer, SerializeContext("SystemEventRemoveTopologicalIdRef"))};
  }
  db::FieldEncoder enc(buf);
  enc.MarshalField(TopologicalId);
  enc.MarshalField(db::UInt32(Count));
  return {enc.Size(), kxerr::Wrap(enc.Error(), SerializeContext("SystemEventRemoveTopologicalIdRef"))};
}

kxerr::Error SystemEventRemoveTopologicalIdRef::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt32 count;
  dec.UnmarshalField(TopologicalId);
  dec.UnmarshalField(count);
  Count = count.value;
  return kxerr::Wrap(dec.Error(), DeserializeContext("SystemEventRemoveTopologicalIdRef"));
}

void SystemEventRemoveTopologicalIdRef::MergeFrom(const SystemEvent& newEvent) {
  const auto* o = Same<SystemEventRemoveTopologicalIdRef>(newEvent, Type());
  if (!o || o->Count == 0) kxerr::Raise(kxerr::New("wrong or malformed event"));
  Count += o->Count;
}

std::string SystemEventRemoveTopologicalIdRef::String() const {
  return "RemoveTopologicalIdRef|" + TopologicalId.String() + SprintEventMarkers(Markers());
}

bool SystemEventWaitForNotification::IsEqual(const SystemEvent& other) const {
  const auto* o = Same<SystemEventWaitForNotification>(other, Type());
  return o && o->ResourceID == ResourceID && o->NotificationID == NotificationID && o->Events == Events;
}

std::vector<EventMarker> SystemEventWaitForNotification::Markers() const {
  std::vector<EventMarker> out{"NotificationHandled:" + ResourceID.String()};
  if (Events.ResourceDeleted) out.push_back("BlockDeleteResource:" + ResourceID.String());
  if (Events.DynamicChanged) out.push_back("BlockRemoveResourceRef:" + ResourceID.String());
  return out;
}

db::MarshalResult SystemEventWaitForNotification::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < Size()) {
    return {0, kxerr::Wrap(db::ErrSmallBuffer, SerializeContext("SystemEventWaitForNotification"))};
  }
  uint32_t bits = 0;
  for (const WaitBit& b : kWaitBits) {
    if (Events.*b.flag) bits |= static_cast<uint32_t>(b.bit);
  }
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt32(bits));
  enc.MarshalField(ResourceID);
  enc.MarshalField(NotificationID);
  return {enc.Size(), kxerr::Wrap(enc.Error(), SerializeContext("SystemEventWaitForNotification"))};
}

kxerr::Error SystemEventWaitForNotification::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt32 bits;
  dec.UnmarshalField(bits);
  dec.UnmarshalField(ResourceID);
  dec.UnmarshalField(NotificationID);
  for (const WaitBit& b : kWaitBits) Events.*b.flag = (bits.value & static_cast<uint32_t>(b.bit)) != 0;
  return kxerr::Wrap(dec.Error(), DeserializeContext("SystemEventWaitForNotification"));
}

void SystemEventWaitForNotification::MergeFrom(const SystemEvent&) {
  kxerr::Raise(kxerr::New("should never be called, not implemented"));
}

std::string SystemEventWaitForNotification::String() const {
  return "WaitForNotification:Resource(" + ResourceID.String() + "),Notification(" + NotificationID.String() + ")" +
         SprintEventMarkers(Markers());
}

bool SystemEventCIDNotify::IsEqual(const SystemEvent& other) const {
  const auto* o = Same<SystemEventCIDNotify>(other, Type());
  return o && o->canonical_id_ == canonical_id_ && o->original_id_ == original_id_;
}

db::MarshalResult SystemEventCIDNotify::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, SerializeContext("SystemEventCIDNotify"))};
  db::FieldEncoder enc(buf);
  enc.MarshalField(canonical_id_);
  enc.MarshalField(original_id_);
  return {enc.Size(), kxerr::Wrap(enc.Error(), SerializeContext("SystemEventCIDNotify"))};
}

kxerr::Error SystemEventCIDNotify::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  dec.UnmarshalField(canonical_id_);
  dec.UnmarshalField(original_id_);
  return kxerr::Wrap(dec.Error(), DeserializeContext("SystemEventCIDNotify"));
}

std::string SystemEventCIDNotify::String() const {
  return "CIDNotify|" + original_id_.String() + "," + canonical_id_.String() +
         SprintEventMarkers(Markers());
}

db::MarshalResult SystemEventInfo::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'SystemEvent' type")};
  if (!Event) return {0, kxerr::New("can't serialize 'SystemEvent' type: no event body")};
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt64(CreatedBy));
  enc.MarshalField(Event->Type());
  enc.MarshalField(*Event);
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'SystemEvent' type")};
}

kxerr::Error SystemEventInfo::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt64 createdBy;
  EventType kind;
  dec.UnmarshalField(createdBy);
  dec.UnmarshalField(kind);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'SystemEvent' type");
  std::shared_ptr<SystemEvent> body = NewBody(kind);
  // Schema-0 builds treated a bodiless kind as a broken invariant of stored
  // data; the frozen reader keeps that.
  if (!body) kxerr::Raise(kxerr::Newf("unknown event type: {}", QuoteKind(kind)));
  dec.UnmarshalField(*body);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'SystemEvent' type");
  Event = std::move(body);
  CreatedBy = createdBy.value;
  return {};
}

void SystemEventInfo::UnmarshalJSON(std::string_view) {
  kxerr::Raise(kxerr::New("SystemEventInfo does not support JSON deserialization yet"));
}

SystemEventInfo UnmarshalSystemEventInfo(db::FieldEncoder& dec) {
  SystemEventInfo info;
  dec.UnmarshalField(info);
  return info;
}

}  // namespace orvane::migrations::schema0
