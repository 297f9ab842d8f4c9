/*
 * Gives each kind of system event its stored bytes, its ordering markers, its log texts and its
 * JSON. SystemEventInfo is the stored envelope: it writes the creator, the kind and the event's
 * body, and on reading it uses the kind to make an empty event through NewSystemEventOfType, which
 * then decodes its own body. Order between events is expressed by strings: an event names in
 * Awaits the marker it waits for, and others carry that same text in Markers. Bad stored data
 * comes back as an error, while misuse by a caller raises a fault.
 */
#include "platform/model/system_events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>

#include "util/kxfmt/kxfmt.h"
#include "util/kxslices/kxslices.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::model {
namespace {

using json = nlohmann::ordered_json;

// SystemEventSendResourceReady awaits this marker and several other kinds carry it. kAllBlockText
// repeats it in brackets, so the two must change together.
constexpr std::string_view kAllBlock = "BlockSendResourceReady:all";

// For mistakes of the calling code, not for bad data. It never returns, so callers may use a
// pointer right after checking it with this.
[[noreturn]] void StopBadSystemEvent(std::string message) {
  kxerr::Raise(kxerr::New(std::move(message)));
}

std::string Serialize(std::string_view type) {
  return fmt::format("can't serialize '{}' type", type);
}
std::string Deserialize(std::string_view type) {
  return fmt::format("can't deserialize '{}' type", type);
}

// The markers of the kinds that every consumer waits for, as
// sprintEventMarkers writes them.
constexpr std::string_view kAllBlockText = "[BlockSendResourceReady:all]";

// "<name>|<id>" and the markers of the kinds that every consumer waits for.
std::string allBlockText(std::string_view name, ResourceID id) {
  // Gives the same text as joining sprintEventMarkers(Markers()), without building a vector of
  // markers. It fits only kinds whose sole marker is kAllBlock; a kind that gains another marker
  // must stop using it.
  std::string out;
  out.reserve(name.size() + 24 + kAllBlockText.size());
  out.append(name).push_back('|');
  id.AppendText(out);
  out.append(kAllBlockText);
  return out;
}

// Awaits and Markers have to build equal strings for two events to be ordered, so both go through
// this form: name, colon, identifier.
EventMarker Marker(std::string_view name, ResourceID id) {
  return std::string(name) + ":" + id.String();
}

// Writes fields after checking that size bytes fit, wrapping any failure.
// The context is formatted only for a failure: events are encoded on every
// commit that fires one.
template <class... F>
db::MarshalResult PutBody(db::MutableBytes buf, size_t size, std::string_view type,
                          const F&... fields) {
  // Checked before the first write, so a short buffer is left as it was and 0 bytes are reported.
  if (buf.size() < size) return {0, kxerr::Wrap(db::ErrSmallBuffer, Serialize(type))};
  // The fold below runs from left to right, so the order of the arguments is the order of the
  // fields in storage.
  db::FieldEncoder enc(buf);
  (enc.MarshalField(fields), ...);
  if (enc.Error()) return {enc.Size(), kxerr::Wrap(enc.Error(), Serialize(type))};
  return {enc.Size(), {}};
}

// The reverse of PutBody: the arguments must come in the order they were written. A failure can
// leave the earlier ones already filled, which is why callers pass locals and copy them to their
// members afterwards.
template <class... F>
kxerr::Error GetBody(db::ByteView data, std::string_view type, F&... fields) {
  db::FieldEncoder dec(data);
  (dec.UnmarshalField(fields), ...);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), Deserialize(type));
  return {};
}

// Pairs each flag with its bit in the stored word. Both conversions walk this one table, so they
// can't drift apart. The array size must equal the number of rows: a missing row would leave a
// null member pointer for the loops to follow.
constexpr std::array<std::pair<bool ResourceEvents::*, waitForNotificationFlag>, 15> kWaitBits = {{
    {&ResourceEvents::ResourceCreated, waitForNotificationFlag::ResourceCreated},
    {&ResourceEvents::ResourceDeleted, waitForNotificationFlag::ResourceDeleted},
    {&ResourceEvents::ResourceError, waitForNotificationFlag::ResourceError},
    {&ResourceEvents::ResourceReady, waitForNotificationFlag::ResourceReady},
    {&ResourceEvents::ResourceDuplicate, waitForNotificationFlag::DuplicateDetected},
    {&ResourceEvents::InputSet, waitForNotificationFlag::InputSet},
    {&ResourceEvents::AllInputsSet, waitForNotificationFlag::AllInputsSet},
    {&ResourceEvents::OutputSet, waitForNotificationFlag::OutputSet},
    {&ResourceEvents::AllOutputsSet, waitForNotificationFlag::AllOutputsSet},
    {&ResourceEvents::DynamicChanged, waitForNotificationFlag::DynamicChanged},
    {&ResourceEvents::FieldCreated, waitForNotificationFlag::FieldCreated},
    {&ResourceEvents::InputsLocked, waitForNotificationFlag::InputsLocked},
    {&ResourceEvents::OutputsLocked, waitForNotificationFlag::OutputsLocked},
    {&ResourceEvents::GenericOTWSet, waitForNotificationFlag::GenericOTWSet},
    {&ResourceEvents::FieldGotError, waitForNotificationFlag::FieldGotError},
}};

}  // namespace

// The numbers are the stored kind bytes and must agree with NewSystemEventOfType. Numbers without
// a name are still printable: 7 gives "EventType(7)".
std::string EventType::String() const {
  switch (v_) {
    case 0:
      return "Stub";
    case 1:
      return "ResourceStateChanged";
    case 2:
      return "FieldStateChanged";
    case 3:
      return "RemoveResourceRef";
    case 4:
      return "RemoveTopologicalIdRef";
    case 5:
      return "DeleteResource";
    case 6:
      return "WaitForNotification";
    case 12:
      return "CIDNotify";
    case 13:
      return "UpdateSingleDuplicate";
    case 14:
      return "UpdateAllDuplicates";
    case 15:
      return "SendResourceReady";
    case 16:
      return "RecoverOutput";
    case 17:
      return "ClearNotResolvedFields";
    default:
      return fmt::format("EventType({})", v_);
  }
}

db::MarshalResult EventType::MarshalTo(db::MutableBytes buf) const {
  db::MarshalResult r = db::UInt8(v_).MarshalTo(buf);
  // Wrapped without a check, which relies on Wrap turning no error into no error.
  r.err = kxerr::Wrap(r.err, "can't serialize 'EventType' type");
  return r;
}

kxerr::Error EventType::UnmarshalBinary(db::ByteView data) {
  db::UInt8 b;
  if (kxerr::Error err = b.UnmarshalBinary(data))
    return kxerr::Wrap(err, "can't deserialize 'EventType' type");
  // Any byte is accepted here; a number without an event type is found later, when SystemEventInfo
  // asks NewSystemEventOfType for it.
  v_ = b.value;
  return {};
}

// Joins the markers with commas inside one pair of brackets, as in "[a,b]".
std::string sprintEventMarkers(const std::vector<EventMarker>& markers) {
  std::string out = "[";
  kxslices::WriteToBuilderS(out, markers, ",");
  return out + "]";
}

// The key is the event's body followed by its kind byte. Without that last byte, a
// ResourceStateChanged and a DeleteResource of the same resource would get equal keys, since both
// bodies are just the identifier. Whatever the body holds counts: two SystemEventRemoveResourceRef
// that differ only in Count get different keys here.
ImmutableKey eventImmutableKey(const SystemEvent& event) {
  const size_t size = event.Size();
  // One byte more than the body, kept for the kind, which is filled in after the body is written.
  std::string bytes(size + 1, '\0');
  db::MutableBytes buf(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  db::MarshalResult r = event.MarshalTo(buf);
  // The buffer was sized by the event itself, so a failure here is raised rather than returned.
  if (r.err) kxerr::Raise(r.err);
  bytes[size] = static_cast<char>(event.Type().Value());
  return ImmutableKey(std::move(bytes));
}

ImmutableKey SystemEvent::Key() const { return eventImmutableKey(*this); }

namespace detail {

// The body of these kinds is the identifier alone; D supplies only the type name for error texts.
template <class D, class Id>
db::MarshalResult IdEvent<D, Id>::MarshalTo(db::MutableBytes buf) const {
  // The field ID of an output checks its own room.
  if constexpr (std::is_same_v<D, SystemEventRecoverOutput>) {
    db::MarshalResult r = id_.MarshalTo(buf);
    if (r.err) r.err = kxerr::Wrap(r.err, Serialize(D::kTypeName));
    return r;
  } else {
    return PutBody(buf, Size(), D::kTypeName, id_);
  }
}

template <class D, class Id>
kxerr::Error IdEvent<D, Id>::UnmarshalBinary(db::ByteView data) {
  // Decoded into a local, so a failed read leaves the event's identifier unchanged.
  Id id;
  if (kxerr::Error err = GetBody(data, D::kTypeName, id)) return err;
  id_ = std::move(id);
  return {};
}

template <class D, class Id>
void IdEvent<D, Id>::ToJSON(json& out) const {
  // Kinds not named below stay an empty object, and a field identifier is shown as an empty object
  // too, so this JSON doesn't tell which field is meant.
  out = json::object();
  if constexpr (std::is_same_v<D, SystemEventResourceStateChanged> ||
                std::is_same_v<D, SystemEventDeleteResource>) {
    out["ResourceID"] = id_.Uint64();
  } else if constexpr (std::is_same_v<D, SystemEventFieldStateChanged>) {
    out["FieldID"] = json::object();
  }
}

// The member definitions above are visible only in this source file, so each kind built on IdEvent
// needs its line here; without it, the program won't link.
template class IdEvent<SystemEventResourceStateChanged, ResourceID>;
template class IdEvent<SystemEventFieldStateChanged, FieldID>;
template class IdEvent<SystemEventDeleteResource, ResourceID>;
template class IdEvent<SystemEventUpdateSingleDuplicate, ResourceID>;
template class IdEvent<SystemEventUpdateAllDuplicates, ResourceID>;
template class IdEvent<SystemEventSendResourceReady, ResourceID>;
template class IdEvent<SystemEventRecoverOutput, FieldID>;
template class IdEvent<SystemEventClearNotResolvedFields, ResourceID>;

}  // namespace detail

std::vector<EventMarker> SystemEventResourceStateChanged::Markers() const {
  return {EventMarker(kAllBlock)};
}
std::string SystemEventResourceStateChanged::ShortString() const { return "RCh|" + id_.String(); }
std::string SystemEventResourceStateChanged::String() const {
  return allBlockText("ResourceStateChanged", id_);
}

std::vector<EventMarker> SystemEventFieldStateChanged::Markers() const {
  return {EventMarker(kAllBlock)};
}
std::string SystemEventFieldStateChanged::ShortString() const { return "FCh|" + id_.String(); }
std::string SystemEventFieldStateChanged::String() const {
  return "FieldStateChanged|" + id_.String() + sprintEventMarkers(Markers());
}

// Identified by the pair of source and target, while TargetRefCounter depends on the target alone
// and is the same for all sources.
ResourceRefCounterByResource SystemEventRemoveResourceRef::DirectedRefCounter() const {
  return ResourceRefCounterByResource(Source, Target);
}
ResourceRefCounter SystemEventRemoveResourceRef::TargetRefCounter() const {
  return Target.RefCounter();
}
// Waits on the source, not the target. The same marker is carried by a
// SystemEventWaitForNotification with DynamicChanged set for that resource, and by a
// SystemEventCIDNotify whose original is that resource.
EventMarker SystemEventRemoveResourceRef::Awaits() const {
  return Marker("BlockRemoveResourceRef", Source);
}
std::vector<EventMarker> SystemEventRemoveResourceRef::Markers() const {
  return {EventMarker(kAllBlock)};
}

db::MarshalResult SystemEventRemoveResourceRef::MarshalTo(db::MutableBytes buf) const {
  // Count is stored with 64 bits here but with 32 in SystemEventRemoveTopologicalIdRef. Widths and
  // order are part of the stored form, and UnmarshalBinary must match them.
  return PutBody(buf, Size(), "SystemEventRemoveResourceRef", Source, Target, db::UInt64(Count));
}

kxerr::Error SystemEventRemoveResourceRef::UnmarshalBinary(db::ByteView data) {
  ResourceID source, target;
  db::UInt64 count;
  if (kxerr::Error err = GetBody(data, "SystemEventRemoveResourceRef", source, target, count))
    return err;
  Source = source;
  Target = target;
  Count = count.value;
  return {};
}

// Folds another removal into this one by adding its count: 2 merged with 3 gives 5. The kind and a
// nonzero count are checked before anything changes, but Source and Target aren't compared, so the
// caller must pair events of the same reference.
void SystemEventRemoveResourceRef::MergeFrom(const SystemEvent& newEvent) {
  const auto* e = dynamic_cast<const SystemEventRemoveResourceRef*>(&newEvent);
  if (e == nullptr || e->Count == 0) StopBadSystemEvent("wrong or malformed event");
  Count += e->Count;
}

std::string SystemEventRemoveResourceRef::ShortString() const {
  return "RemRRef|" + Source.String() + "->" + Target.String();
}
std::string SystemEventRemoveResourceRef::String() const {
  return "RemoveResourceRef|" + Source.String() + "->" + Target.String() +
         sprintEventMarkers(Markers());
}
void SystemEventRemoveResourceRef::ToJSON(json& out) const {
  // Each inner list is a pair that starts with a string, which makes the library build an object
  // instead of an array.
  out = json{{"Source", Source.Uint64()}, {"Target", Target.Uint64()}, {"Count", Count}};
}

db::MarshalResult SystemEventRemoveTopologicalIdRef::MarshalTo(db::MutableBytes buf) const {
  return PutBody(buf, Size(), "SystemEventRemoveTopologicalIdRef", TopologicalId,
                 db::UInt32(Count));
}

kxerr::Error SystemEventRemoveTopologicalIdRef::UnmarshalBinary(db::ByteView data) {
  class TopologicalID tid;
  db::UInt32 count;
  if (kxerr::Error err = GetBody(data, "SystemEventRemoveTopologicalIdRef", tid, count)) return err;
  TopologicalId = tid;
  Count = count.value;
  return {};
}

// Works like the merge of SystemEventRemoveResourceRef: another kind or a zero count raises a
// fault, and matching the TopologicalId is left to the caller.
void SystemEventRemoveTopologicalIdRef::MergeFrom(const SystemEvent& newEvent) {
  const auto* e = dynamic_cast<const SystemEventRemoveTopologicalIdRef*>(&newEvent);
  if (e == nullptr || e->Count == 0) StopBadSystemEvent("wrong or malformed event");
  Count += e->Count;
}

std::string SystemEventRemoveTopologicalIdRef::String() const {
  return "RemoveTopologicalIdRef|" + TopologicalId.String() + sprintEventMarkers(Markers());
}
void SystemEventRemoveTopologicalIdRef::ToJSON(json& out) const {
  json tid = json::array();
  // The identifier goes out as an array of its byte values, not as the text that String uses.
  for (uint8_t b : TopologicalId.Raw()) tid.push_back(b);
  out = json{{"TopologicalId", std::move(tid)}, {"Count", Count}};
}

// SystemEventWaitForNotification carries this marker when it waits for the resource's deletion, so
// the deletion is ordered against that notification.
EventMarker SystemEventDeleteResource::Awaits() const { return Marker("BlockDeleteResource", id_); }
std::vector<EventMarker> SystemEventDeleteResource::Markers() const {
  return {EventMarker(kAllBlock)};
}
std::string SystemEventDeleteResource::ShortString() const { return "DelR|" + id_.String(); }
std::string SystemEventDeleteResource::String() const {
  return allBlockText("DeleteResource", id_);
}

// Each set flag adds its own bit, so an event set with no flags gives 0.
uint32_t ToWaitForNotificationWord(const ResourceEvents& events) {
  uint32_t w = 0;
  for (const auto& [flag, bit] : kWaitBits) {
    if (events.*flag) w |= static_cast<uint32_t>(bit);
  }
  return w;
}

ResourceEvents FromWaitForNotificationWord(uint32_t word) {
  ResourceEvents e;
  // Any nonzero result becomes true. Bits without a row in kWaitBits are dropped, so converting
  // such a word back doesn't restore them.
  for (const auto& [flag, bit] : kWaitBits) e.*flag = word & static_cast<uint32_t>(bit);
  return e;
}

std::vector<EventMarker> SystemEventWaitForNotification::Markers() const {
  // The first marker is there whatever the flags are. With ResourceDeleted set, the event also
  // carries the text that SystemEventDeleteResource and SystemEventClearNotResolvedFields await
  // for this resource; with DynamicChanged, the one that SystemEventRemoveResourceRef awaits for
  // its source.
  std::vector<EventMarker> out = {Marker("NotificationHandled", ResourceID)};
  if (ResourceEvents.ResourceDeleted) out.push_back(Marker("BlockDeleteResource", ResourceID));
  if (ResourceEvents.DynamicChanged) out.push_back(Marker("BlockRemoveResourceRef", ResourceID));
  return out;
}

db::MarshalResult SystemEventWaitForNotification::MarshalTo(db::MutableBytes buf) const {
  // The flags travel as a single 32-bit word ahead of the two identifiers.
  return PutBody(buf, Size(), "SystemEventWaitForNotification",
                 db::UInt32(ToWaitForNotificationWord(ResourceEvents)), ResourceID, NotificationID);
}

kxerr::Error SystemEventWaitForNotification::UnmarshalBinary(db::ByteView data) {
  db::UInt32 word;
  // The members ResourceID and NotificationID hide the types of the same name inside this class,
  // so the class keyword is needed to name the types.
  class ResourceID id;
  class NotificationID nid;
  if (kxerr::Error err = GetBody(data, "SystemEventWaitForNotification", word, id, nid)) return err;
  ResourceEvents = FromWaitForNotificationWord(word.value);
  ResourceID = id;
  NotificationID = nid;
  return {};
}

// Raises whatever it is given, so callers must not try to merge events of this kind.
void SystemEventWaitForNotification::MergeFrom(const SystemEvent&) {
  StopBadSystemEvent("should never be called, not implemented");
}

std::string SystemEventWaitForNotification::ShortString() const {
  return "WaitNotif" + ResourceID.String();
}
std::string SystemEventWaitForNotification::String() const {
  return "WaitForNotification:Resource(" + ResourceID.String() + "),Notification(" +
         NotificationID.String() + ")" + sprintEventMarkers(Markers());
}

void SystemEventWaitForNotification::ToJSON(json& out) const {
  out = json{{"ResourceID", ResourceID.Uint64()}, {"NotificationID", json::object()}};
  // The flags sit next to ResourceID in the same object, under the names from kResourceEventKinds.
  // That table is separate from kWaitBits, so a new flag needs a row in both to be stored and
  // shown.
  for (const ResourceEventKind& k : kResourceEventKinds)
    out[std::string(k.name)] = ResourceEvents.*k.flag;
}

// Both markers of this kind are built from the original, not from the canonical identifier.
// Carrying BlockRemoveResourceRef orders it against the removal of references whose source is that
// original.
EventMarker SystemEventCIDNotify::Awaits() const { return Marker("BlockCIDNotify", original_); }
std::vector<EventMarker> SystemEventCIDNotify::Markers() const {
  return {Marker("BlockRemoveResourceRef", original_)};
}

db::MarshalResult SystemEventCIDNotify::MarshalTo(db::MutableBytes buf) const {
  return PutBody(buf, Size(), "SystemEventCIDNotify", cid_, original_);
}

kxerr::Error SystemEventCIDNotify::UnmarshalBinary(db::ByteView data) {
  class CanonicalID cid;
  ResourceID original;
  if (kxerr::Error err = GetBody(data, "SystemEventCIDNotify", cid, original)) return err;
  cid_ = cid;
  original_ = original;
  return {};
}

std::string SystemEventCIDNotify::ShortString() const {
  // Only the first 8 characters, to keep the text short; substr returns the whole string if it is
  // shorter.
  return "CIDn|" + cid_.String().substr(0, 8);
}
std::string SystemEventCIDNotify::String() const {
  return "CIDNotify|" + original_.String() + "," + cid_.String() + sprintEventMarkers(Markers());
}
// Neither identifier appears in the JSON; String gives both.
void SystemEventCIDNotify::ToJSON(json& out) const { out = json::object(); }

std::string SystemEventUpdateSingleDuplicate::ShortString() const {
  return "OrigN|" + id_.String();
}
std::string SystemEventUpdateSingleDuplicate::String() const {
  return "UpdateSingleDuplicate|" + id_.String() + sprintEventMarkers(Markers());
}

// The short text equals that of SystemEventUpdateSingleDuplicate for the same identifier. Only
// String tells the two kinds apart.
std::string SystemEventUpdateAllDuplicates::ShortString() const { return "OrigN|" + id_.String(); }
std::string SystemEventUpdateAllDuplicates::String() const {
  return "UpdateAllDuplicates|" + id_.String() + sprintEventMarkers(Markers());
}

// The awaited marker holds no identifier, so this event waits on carriers of kAllBlock for other
// resources as well as its own.
EventMarker SystemEventSendResourceReady::Awaits() const { return EventMarker(kAllBlock); }
std::string SystemEventSendResourceReady::ShortString() const { return "RReady|" + id_.String(); }
std::string SystemEventSendResourceReady::String() const {
  return "SendResourceReady|" + id_.String() + sprintEventMarkers(Markers());
}

std::vector<EventMarker> SystemEventRecoverOutput::Markers() const {
  return {EventMarker(kAllBlock)};
}
std::string SystemEventRecoverOutput::ShortString() const { return "RecOut|" + id_.String(); }
std::string SystemEventRecoverOutput::String() const {
  return "RecoverOutput|" + id_.String() + sprintEventMarkers(Markers());
}

// Awaits the same marker as SystemEventDeleteResource, so a notification that waits for the
// deletion is ordered against this clearing too.
EventMarker SystemEventClearNotResolvedFields::Awaits() const {
  return Marker("BlockDeleteResource", id_);
}
std::vector<EventMarker> SystemEventClearNotResolvedFields::Markers() const {
  return {EventMarker(kAllBlock)};
}
std::string SystemEventClearNotResolvedFields::ShortString() const {
  return "FClear|" + id_.String();
}
std::string SystemEventClearNotResolvedFields::String() const {
  return allBlockText("ClearNotResolvedFields", id_);
}

// Makes an empty event for UnmarshalBinary to fill. The numbers must match both EventType::String
// and the Type of the class made. Stub (0) and the gap from 7 to 11 have no class, so the result
// can be null and the caller must check it.
std::shared_ptr<SystemEvent> NewSystemEventOfType(EventType kind) {
  switch (kind.Value()) {
    case 1:
      return std::make_shared<SystemEventResourceStateChanged>();
    case 2:
      return std::make_shared<SystemEventFieldStateChanged>();
    case 3:
      return std::make_shared<SystemEventRemoveResourceRef>();
    case 4:
      return std::make_shared<SystemEventRemoveTopologicalIdRef>();
    case 5:
      return std::make_shared<SystemEventDeleteResource>();
    case 6:
      return std::make_shared<SystemEventWaitForNotification>();
    case 12:
      return std::make_shared<SystemEventCIDNotify>();
    case 13:
      return std::make_shared<SystemEventUpdateSingleDuplicate>();
    case 14:
      return std::make_shared<SystemEventUpdateAllDuplicates>();
    case 15:
      return std::make_shared<SystemEventSendResourceReady>();
    case 16:
      return std::make_shared<SystemEventRecoverOutput>();
    case 17:
      return std::make_shared<SystemEventClearNotResolvedFields>();
    default:
      return nullptr;
  }
}

size_t SystemEventInfo::Size() const {
  if (!Event) StopBadSystemEvent("system event info without an event");
  // 8 bytes for CreatedBy and 1 for the kind come before the body, so a body of 8 bytes takes 17
  // in all.
  return 9 + Event->Size();
}

db::MarshalResult SystemEventInfo::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view ctx = "can't serialize 'SystemEvent' type";
  // Size raises a fault when there is no event, so Event can be dereferenced below.
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, ctx)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt64(CreatedBy));
  // The kind must come before the body, because the reader needs it to choose the type that
  // decodes the rest.
  enc.MarshalField(Event->Type());
  enc.MarshalField(*Event);
  return {enc.Size(), kxerr::Wrap(enc.Error(), ctx)};
}

// A kind without a body is an error, not a stop: one bad stored record must
// not keep the server from starting or a reader from listing the rest.
kxerr::Error SystemEventInfo::UnmarshalBinary(db::ByteView data) {
  constexpr std::string_view ctx = "can't deserialize 'SystemEvent' type";
  db::FieldEncoder dec(data);
  db::UInt64 createdBy;
  EventType kind;
  dec.UnmarshalField(createdBy);
  dec.UnmarshalField(kind);
  // One check covers both reads, and it has to come before kind is used to choose a class.
  if (dec.Error()) return kxerr::Wrap(dec.Error(), ctx);
  std::shared_ptr<SystemEvent> event = NewSystemEventOfType(kind);
  if (!event) {
    // The mixed-in ErrUnknownEventType lets a caller tell this case from damaged bytes, and the
    // text names the number: a stored 7 reads as EventType(7).
    return kxerr::Wrap(kxerr::Mixin(kxerr::Newf("unknown event type: {}", kxfmt::Q{kind.String()}),
                                    ErrUnknownEventType),
                       ctx);
  }
  dec.UnmarshalField(*event);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), ctx);
  // Both members are set only after the whole record has been decoded, so a failure keeps the
  // previous event and its creator.
  Event = std::move(event);
  CreatedBy = createdBy.value;
  return {};
}

void SystemEventInfo::ToJSON(json& out) const {
  json body;
  // Unlike Size, this accepts a missing event: body then stays JSON null and the kind is shown as
  // that of EventStub.
  if (Event) Event->ToJSON(body);
  out = json{{"EventType", Event ? Event->Type().String() : EventStub.String()},
             {"Event", std::move(body)},
             {"CreatedBy", kxstrings::Hex(CreatedBy)}};
}

std::string SystemEventInfo::MarshalJSON() const {
  json out;
  ToJSON(out);
  // Written compactly on one line, with the keys in the order ToJSON added them.
  return out.dump();
}

// Raises for any input: the JSON form is for output only, and stored events are read through
// UnmarshalBinary.
void SystemEventInfo::UnmarshalJSON(std::string_view) {
  StopBadSystemEvent("SystemEventInfo does not support JSON deserialization yet");
}

}  // namespace orvane::model
