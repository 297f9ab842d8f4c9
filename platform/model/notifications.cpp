/*
 * Turns change summaries, filter payloads and notifications into bytes and back, and answers
 * questions about which events a change holds. A notification's encoding embeds that of its
 * summary, which in turn packs its event flags into one 32-bit word. Fields carry no names in the
 * bytes, so each marshal method and its reader must keep the same order. Field codecs leave their
 * failure pending in the encoder or decoder, and the outer methods wrap it with the type's name at
 * the end.
 */
#include "platform/model/notifications.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "platform/db/batch.h"
#include "platform/db/list_codec.h"
#include "util/kxslices/kxslices.h"

namespace orvane::model {
namespace {

// Pairs each event member with its bit and drives both conversions below. An event without a row
// here would be dropped on writing and stay false on reading. The bits are part of the stored
// form, so changing one alters the meaning of records already written.
constexpr std::array<std::pair<bool ResourceEvents::*, resourceChangeFlag>, 15> kChangeBits = {{
    {&ResourceEvents::ResourceCreated, resourceChangeFlag::ResourceCreated},
    {&ResourceEvents::ResourceDeleted, resourceChangeFlag::ResourceDeleted},
    {&ResourceEvents::ResourceReady, resourceChangeFlag::ResourceReady},
    {&ResourceEvents::ResourceDuplicate, resourceChangeFlag::ResourceDuplicate},
    {&ResourceEvents::ResourceError, resourceChangeFlag::ResourceError},
    {&ResourceEvents::InputsLocked, resourceChangeFlag::InputsLocked},
    {&ResourceEvents::OutputsLocked, resourceChangeFlag::OutputsLocked},
    {&ResourceEvents::FieldCreated, resourceChangeFlag::FieldCreated},
    {&ResourceEvents::FieldGotError, resourceChangeFlag::FieldGotError},
    {&ResourceEvents::InputSet, resourceChangeFlag::InputSet},
    {&ResourceEvents::AllInputsSet, resourceChangeFlag::AllInputsSet},
    {&ResourceEvents::OutputSet, resourceChangeFlag::OutputSet},
    {&ResourceEvents::AllOutputsSet, resourceChangeFlag::AllOutputsSet},
    {&ResourceEvents::GenericOTWSet, resourceChangeFlag::GenericOTWSet},
    {&ResourceEvents::DynamicChanged, resourceChangeFlag::DynamicChanged},
}};

constexpr size_t kMaxPayloadData = 65535;

}  // namespace

uint32_t ToResourceChangeWord(const ResourceEvents& events) {
  uint32_t w = 0;
  // ResourceCreated and FieldCreated together give 0x2 | 0x800 = 0x802.
  for (const auto& [flag, bit] : kChangeBits) {
    if (events.*flag) w |= static_cast<uint32_t>(bit);
  }
  return w;
}

ResourceEvents FromResourceChangeWord(uint32_t word) {
  ResourceEvents e;
  for (const auto& [flag, bit] : kChangeBits) e.*flag = word & static_cast<uint32_t>(bit);
  return e;
}

bool ResourceChangeSummary::HasStateChanges() const {
  // AllInputsSet and AllOutputsSet count as changes of the resource's state, while the single
  // InputSet and OutputSet count as field changes. HasOnlyFieldChanges depends on this split.
  return ResourceCreated || ResourceDeleted || ResourceReady || ResourceDuplicate ||
         ResourceError || InputsLocked || OutputsLocked || AllInputsSet || AllOutputsSet;
}

bool ResourceChangeSummary::HasFieldChanges() const {
  // A non-empty change map is enough by itself, even with no field event set.
  return FieldCreated || FieldGotError || InputSet || OutputSet || GenericOTWSet ||
         DynamicChanged || (FieldChanges && !FieldChanges->empty());
}

void ResourceChangeSummary::writeFlags(std::string& b) const {
  std::vector<std::string_view> names;
  // The order of the names comes from kResourceEventKinds, not from the bit table above.
  for (const ResourceEventKind& k : kResourceEventKinds) {
    if (this->*k.flag) names.push_back(k.short_name);
  }
  kxslices::WriteToBuilderS(b, names, ",");
}

std::string ResourceChangeSummary::FlagsString() const {
  std::string out;
  writeFlags(out);
  return out;
}

std::string ResourceChangeSummary::String() const {
  static const FieldChangesMap kNone;
  return "ResourceID(ID(" + ResourceID.String() + "),Type(" + ResourceType.String() + ")),Flags(" +
         FlagsString() + "),Fields(" + db::SprintMapKeys(FieldChanges ? *FieldChanges : kNone, 10) +
         ")";
}

size_t ResourceChangeSummary::Size() const {
  // The fixed 18 bytes are 8 for the resource ID, 1 + 1 for the length bytes of name and version,
  // 4 for the event word and 4 for the count of field changes.
  size_t n = 18 + ResourceType.Name().size() + ResourceType.Version().size();
  if (FieldChanges) {
    for (const auto& [id, change] : *FieldChanges) n += id.Size() + change.Size();
  }
  return n;
}

db::MarshalResult ResourceChangeSummary::MarshalTo(db::MutableBytes buf) const {
  static const FieldChangesMap kNone;
  db::FieldEncoder enc(buf);
  enc.MarshalField(ResourceID);
  enc.MarshalField(db::String8(ResourceType.Name()));
  enc.MarshalField(db::String8(ResourceType.Version()));
  enc.MarshalField(db::UInt32(ToResourceChangeWord(*this)));
  // An absent map is written as a count of zero, the same bytes as an empty one.
  enc.MarshalField(
      db::Map32<FieldID, FieldChange, FieldChangesMap>(FieldChanges ? *FieldChanges : kNone));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'ResourceChangeSummary' type")};
}

kxerr::Error ResourceChangeSummary::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  UnmarshalFrom(dec);
  return kxerr::Wrap(dec.Error(), "can't deserialize 'ResourceChangeSummary' type");
}

void ResourceChangeSummary::UnmarshalFrom(db::FieldEncoder& dec) {
  dec.UnmarshalField(ResourceID);
  db::String8 name, version;
  dec.UnmarshalField(name);
  dec.UnmarshalField(version);
  ResourceType = model::ResourceType(name.value, version.value);
  db::UInt32 word;
  dec.UnmarshalField(word);
  // Only the event base is assigned, leaving the identifier and type read above in place. After a
  // failed read the previous events stay.
  if (!dec.Error()) static_cast<ResourceEvents&>(*this) = FromResourceChangeWord(word.value);
  db::UInt32 count;
  dec.UnmarshalField(count);
  // Clears changes left from an earlier use of this object. A count of zero keeps the map absent,
  // so a present but empty map comes back as absent.
  FieldChanges.reset();
  if (!dec.Error() && count.value != 0) {
    FieldChanges.emplace();
    // Nothing is reserved from the count: the loop stops at the first pair
    // the bytes do not hold.
    for (uint32_t i = 0; i < count.value; ++i) {
      // Two separate statements fix the reading order, identifier before change; as arguments of
      // one call they could be evaluated in either order.
      FieldID id = UnmarshalFieldID(dec);
      FieldChange change = UnmarshalFieldChange(dec);
      if (dec.Error()) break;
      // If the bytes repeat an identifier, the last change wins.
      FieldChanges->insert_or_assign(std::move(id), std::move(change));
    }
  }
}

void FilterPayload::Set(std::string_view k, db::Bytes v) {
  // The map comes into being with the first key. Del does not remove it again, so a payload
  // emptied by Del compares unequal to a default one, though both are written as a single zero
  // byte.
  if (!m_) m_.emplace();
  (*m_)[std::string(k)] = std::move(v);
}

db::Bytes FilterPayload::Get(std::string_view k) const {
  if (!m_) return {};
  auto it = m_->find(k);
  return it == m_->end() ? db::Bytes() : it->second;
}

void FilterPayload::Del(std::string_view k) {
  if (!m_) return;
  auto it = m_->find(k);
  if (it != m_->end()) m_->erase(it);
}

size_t FilterPayload::DataSize() const {
  size_t n = 0;
  if (m_) {
    for (const auto& [k, v] : *m_) n += k.size() + v.size();
  }
  return n;
}

kxerr::Error FilterPayload::Validate() const {
  if (!m_) return {};
  // The number of entries is stored in one byte.
  if (m_->size() > std::numeric_limits<uint8_t>::max()) {
    return kxerr::Wrap(db::ErrMapTooManyKeys, "invalid filter payload");
  }
  for (const auto& [k, v] : *m_) {
    if (kxerr::Error err = db::String8(k).Validate()) return kxerr::Wrap(err, "wrong payload key");
    if (kxerr::Error err = db::Raw16(v).Validate()) return kxerr::Wrap(err, "wrong payload value");
  }
  // The total is checked apart from the single values: two values of 40000 bytes each pass the
  // loop, but their sum of 80000 is over the limit.
  if (DataSize() > kMaxPayloadData)
    return kxerr::Newf("payload data size is limited to '{}' bytes", kMaxPayloadData);
  return {};
}

size_t FilterPayload::Size() const {
  size_t n = 1;
  if (m_) {
    // Each entry adds 1 length byte for the key and 2 for the value. A key of 2 bytes with a value
    // of 5 makes 1 + 3 + 2 + 5 = 11 in all.
    for (const auto& [k, v] : *m_) n += 3 + k.size() + v.size();
  }
  return n;
}

db::MarshalResult FilterPayload::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view ctx = "can't serialize 'FilterPayload' type";
  // Must come before the casts below: it ensures that the entry count fits 8 bits and each value
  // length 16, so neither is cut short.
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, ctx)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(static_cast<uint8_t>(m_ ? m_->size() : 0)));
  if (m_) {
    // The map is sorted by key, so equal payloads give equal bytes whatever the order of the Set
    // calls.
    for (const auto& [k, v] : *m_) {
      enc.MarshalField(db::String8(k));
      enc.MarshalField(db::UInt16(static_cast<uint16_t>(v.size())));
      enc.PutBytes(v);
    }
  }
  return {enc.Size(), kxerr::Wrap(enc.Error(), ctx)};
}

kxerr::Error notificationFlags::UnmarshalBinary(db::ByteView data) {
  db::UInt8 b;
  // On failure the old flags are kept.
  if (kxerr::Error err = b.UnmarshalBinary(data)) return err;
  bits_ = b.value;
  return {};
}

Notification NewNotification(const NotificationID& id,
                             std::shared_ptr<const ResourceChangeSummary> change, bool blocking,
                             const NotificationFilterName& filterName,
                             const NotificationFilterID& filterID, bool needsPayload) {
  Notification n;
  n.id_ = id;
  n.summary_ = std::move(change);
  n.matched_filter_name_ = filterName;
  n.matched_filter_id_ = filterID;
  // Blocking and needing a payload gives 0x01 | 0x02 = 0x03.
  n.flags_ =
      notificationFlags(static_cast<uint8_t>((blocking ? notificationFlagBlocking : 0) |
                                             (needsPayload ? notificationFlagNeedsPayload : 0)));
  return n;
}

void Notification::BindToSystemEvent(const TxEventId& systemEventID) {
  // Only a set identifier counts as bound. The check precedes the assignment, so a refused second
  // binding leaves the first intact.
  if (system_event_id_.IsSet())
    kxerr::Raise(kxerr::New("can't bind notification to several system events"));
  system_event_id_ = systemEventID;
}

std::string Notification::String() const {
  std::string out = "Notification(ID:" + id_.String() + ",Name:" + matched_filter_name_.String() +
                    ",Change(" + (summary_ ? summary_->String() : std::string()) +
                    "),FilterMatched:" + matched_filter_id_.ResourceID().String();
  if (IsBlocking()) out += ",Blocking";
  if (NeedsPayload()) out += ",WithPayload";
  return out + ",SpanInfo=" + ")";
}

size_t Notification::Size() const {
  // Without a summary, 18 is the size of an empty one, which MarshalTo writes in its place.
  return 38 + matched_filter_name_.String().size() + (summary_ ? summary_->Size() : 18);
}

db::MarshalResult Notification::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view ctx = "can't serialize 'Notification' type";
  // Checks the whole size up front, so a buffer that is too short is refused before any byte is
  // written.
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, ctx)};
  static const ResourceChangeSummary kNone;
  db::FieldEncoder enc(buf);
  enc.MarshalField(flags_);
  enc.MarshalField(id_);
  // A missing summary is stored as an empty one, so the reader cannot tell the two apart.
  enc.MarshalField(summary_ ? *summary_ : kNone);
  enc.MarshalField(matched_filter_name_);
  enc.MarshalField(matched_filter_id_);
  enc.MarshalField(system_event_id_);
  return {enc.Size(), kxerr::Wrap(enc.Error(), ctx)};
}

kxerr::Error Notification::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  dec.UnmarshalField(flags_);
  dec.UnmarshalField(id_);
  // A new summary is needed because the current one may be shared with other notifications and is
  // held as const.
  auto summary = std::make_shared<ResourceChangeSummary>();
  if (!dec.Error()) {
    // Advance by what the summary read, which its Size need not equal.
    db::FieldEncoder sub(dec.FreeBytes());
    summary->UnmarshalFrom(sub);
    if (sub.Error()) {
      // The failure moves into dec with the summary's context added, and the final Wrap then adds
      // the notification's.
      dec.SetError(kxerr::Wrap(sub.Error(), "can't deserialize 'ResourceChangeSummary' type"));
    } else {
      dec.Shift(sub.Size());
    }
  }
  // Set even when decoding failed, so after this call the summary pointer is not null, though its
  // contents may be partial.
  summary_ = std::move(summary);
  dec.UnmarshalField(matched_filter_name_);
  dec.UnmarshalField(matched_filter_id_);
  dec.UnmarshalField(system_event_id_);
  return kxerr::Wrap(dec.Error(), "can't deserialize 'Notification' type");
}

}  // namespace orvane::model
