/*
 * Decides which resource changes a notification filter lets through, and turns filters into stored
 * bytes and text. A notification filter joins a resource part (anything, one type or one ID) with
 * an event part, and accepts a change only when both do. Encoding validates first, so an invalid
 * filter writes nothing, and decoding reads the parts back in the order they were written. The
 * hash at the end is built from the same parts that are stored.
 */
#include "platform/model/filters.h"

#include <fmt/format.h>

#include <array>

#include "platform/model/notifications.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

constexpr std::string_view kResourceSerialize = "can't serialize 'ResourceFilter' type";
constexpr std::string_view kResourceDeserialize = "can't deserialize 'ResourceFilter' type";

// EventFilter's Word() and UnmarshalBinary both walk this table, so a flag missing here would be
// lost in a round trip, and a changed bit would give stored words another meaning. All is not
// listed because both methods handle it apart. The array size must match the entries, or the spare
// ones hold null member pointers.
constexpr std::array<std::pair<bool ResourceEvents::*, eventFilterFlag>, 15> kFilterBits = {{
    {&ResourceEvents::ResourceCreated, eventFilterFlag::ResourceCreated},
    {&ResourceEvents::ResourceDeleted, eventFilterFlag::ResourceDeleted},
    {&ResourceEvents::ResourceReady, eventFilterFlag::ResourceReady},
    {&ResourceEvents::ResourceDuplicate, eventFilterFlag::ResourceDuplicate},
    {&ResourceEvents::ResourceError, eventFilterFlag::ResourceError},
    {&ResourceEvents::InputsLocked, eventFilterFlag::InputsLocked},
    {&ResourceEvents::OutputsLocked, eventFilterFlag::OutputsLocked},
    {&ResourceEvents::FieldCreated, eventFilterFlag::FieldCreated},
    {&ResourceEvents::FieldGotError, eventFilterFlag::FieldGotError},
    {&ResourceEvents::InputSet, eventFilterFlag::InputSet},
    {&ResourceEvents::AllInputsSet, eventFilterFlag::AllInputsSet},
    {&ResourceEvents::OutputSet, eventFilterFlag::OutputSet},
    {&ResourceEvents::AllOutputsSet, eventFilterFlag::AllOutputsSet},
    {&ResourceEvents::GenericOTWSet, eventFilterFlag::GenericOTWSet},
    {&ResourceEvents::DynamicChanged, eventFilterFlag::DynamicChanged},
}};

// The names the text form of a filter shows; three kinds have none.
constexpr std::array<std::pair<bool ResourceEvents::*, std::string_view>, 12> kFilterTextNames = {{
    {&ResourceEvents::ResourceCreated, "ResCreated"},
    {&ResourceEvents::ResourceDeleted, "ResDeleted"},
    {&ResourceEvents::ResourceReady, "ResReady"},
    {&ResourceEvents::ResourceDuplicate, "DupDetected"},
    {&ResourceEvents::InputsLocked, "InsLocked"},
    {&ResourceEvents::OutputsLocked, "OutsLocked"},
    {&ResourceEvents::FieldCreated, "FldCreated"},
    {&ResourceEvents::InputSet, "InSet"},
    {&ResourceEvents::AllInputsSet, "AllInsSet"},
    {&ResourceEvents::OutputSet, "OutSet"},
    {&ResourceEvents::AllOutputsSet, "AllOutsSet"},
    {&ResourceEvents::DynamicChanged, "DynChanged"},
}};

// Only the filter's side has a wildcard: filter * accepts version 2, but filter 2 does not accept
// version *.
bool acceptResourceTypeVersion(const std::string& filterVersion, const std::string& version) {
  return filterVersion == "*" || filterVersion == version;
}

}  // namespace

ResourceFilter NewResourceTypeFilter(std::string name, std::string version) {
  return ResourceFilter(ResourceType(std::move(name), std::move(version)), ResourceID(),
                        ResourceFilterModeByType);
}

ResourceFilter ResourceFilterOf(const ResourceType& type) {
  return ResourceFilter(type, ResourceID(), ResourceFilterModeByType);
}

ResourceFilter ResourceFilterOf(ResourceID id) {
  return ResourceFilter(ResourceType(), id, ResourceFilterModeByID);
}

bool ResourceFilter::Accept(const ResourceChangeSummary& event) const {
  // The numbers are also the stored mode byte: 0 for anything, 1 for a type, 2 for an ID. An
  // unknown mode accepts nothing here, fails in Validate and raises in Size, so a new mode needs a
  // case in each of them and in the encoder and decoder.
  switch (mode_.Value()) {
    case 0:
      return true;
    case 1:
      return event.ResourceType.Name() == resource_type_.Name() &&
             acceptResourceTypeVersion(resource_type_.Version(), event.ResourceType.Version());
    case 2:
      return event.ResourceID == resource_id_;
    default:
      return false;
  }
}

kxerr::Error ResourceFilter::Validate() const {
  switch (mode_.Value()) {
    case 0:
      return {};
    case 1:
      if (resource_type_.Name().empty()) {
        return kxerr::New(
            "wrong resource filtration settings: empty resource type name in resource type filter");
      }
      return resource_type_.Validate();
    case 2:
      if (!resource_id_.IsSet())
        return kxerr::New("wrong resource filtration settings: empty resource ID in ID filter");
      return {};
    default:
      return kxerr::New("wrong resource filtration settings: unknown filtration mode");
  }
}

size_t ResourceFilter::Size() const {
  switch (mode_.Value()) {
    case 0:
      return 1;
    case 1:
      // The mode byte and a length byte for each string, then the text: name file with version 1
      // takes 3 + 4 + 1 = 8 bytes. This must agree with what MarshalTo writes.
      return 3 + resource_type_.Name().size() + resource_type_.Version().size();
    case 2:
      return 9;
    default:
      kxerr::Raise(kxerr::Newf("failed to calculate size of resource filter: unknown mode {}",
                               kxfmt::Q{mode_.String()}));
  }
}

db::MarshalResult ResourceFilter::MarshalTo(db::MutableBytes buf) const {
  // Because an unknown mode stops here, the branches below need no case for it; a wildcard filter
  // writes just its mode byte.
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, kResourceSerialize)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(mode_.Value()));
  if (IsTypeFilter()) {
    enc.MarshalField(db::String8(resource_type_.Name()));
    enc.MarshalField(db::String8(resource_type_.Version()));
  } else if (IsIDFilter()) {
    enc.MarshalField(resource_id_);
  }
  return {enc.Size(), kxerr::Wrap(enc.Error(), kResourceSerialize)};
}

kxerr::Error ResourceFilter::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt8 mode;
  dec.UnmarshalField(mode);
  // The mode decides what is read next, so a failed read must stop here, or a value that was never
  // read would pick the branch.
  if (dec.Error()) return kxerr::Wrap(dec.Error(), kResourceDeserialize);
  ResourceFilterMode m(mode.value);
  model::ResourceType type;
  model::ResourceID id;
  if (m == ResourceFilterModeByType) {
    db::String8 name, version;
    dec.UnmarshalField(name);
    dec.UnmarshalField(version);
    type = model::ResourceType(std::move(name.value), std::move(version.value));
  } else if (m == ResourceFilterModeByID) {
    dec.UnmarshalField(id);
  } else if (m != ResourceFilterModeWildcard) {
    dec.SetError(kxerr::Newf("unknown resource filtration mode {}", kxfmt::Q{m.String()}));
  }
  // The filter is replaced only after this check, so a failed decode leaves the old one as it was.
  if (dec.Error()) return kxerr::Wrap(dec.Error(), kResourceDeserialize);
  *this = ResourceFilter(std::move(type), id, m);
  return {};
}

// Goes from bit to flag through kFilterBits, then from flag to name through kResourceEventKinds. A
// value that matches no entry gives an empty view.
std::string_view EventFilterFlagName(eventFilterFlag bit) {
  if (bit == eventFilterFlag::All) return "All";
  for (size_t i = 0; i < kFilterBits.size(); ++i) {
    if (kFilterBits[i].second == bit) {
      for (const ResourceEventKind& k : kResourceEventKinds) {
        if (k.flag == kFilterBits[i].first) return k.name;
      }
    }
  }
  return {};
}

// One shared flag is enough: a filter with InputSet and OutputSet accepts a change that has only
// OutputSet. With All set, even a change without flags passes.
bool EventFilter::Accept(const ResourceChangeSummary& event) const {
  if (All) return true;
  for (const ResourceEventKind& k : kResourceEventKinds) {
    if (this->*k.flag && event.*k.flag) return true;
  }
  return false;
}

// True when a wanted event concerns single fields. Events about a whole set of fields, such as
// AllInputsSet or InputsLocked, do not count.
bool EventFilter::TrackFields() const {
  return All || FieldCreated || FieldGotError || InputSet || OutputSet || GenericOTWSet ||
         DynamicChanged;
}

kxerr::Error EventFilter::Validate() const {
  if (!All && IsEmpty()) return kxerr::New("at least one of event filtration options is required");
  return {};
}

uint32_t EventFilter::Word() const {
  uint32_t w = All ? static_cast<uint32_t>(eventFilterFlag::All) : 0;
  for (const auto& [flag, bit] : kFilterBits) {
    if (this->*flag) w |= static_cast<uint32_t>(bit);
  }
  return w;
}

db::MarshalResult EventFilter::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view ctx = "can't serialize 'EventFilter' type";
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, ctx)};
  db::MarshalResult r = db::UInt32(Word()).MarshalTo(buf);
  r.err = kxerr::Wrap(r.err, ctx);
  return r;
}

kxerr::Error EventFilter::UnmarshalBinary(db::ByteView data) {
  db::UInt32 w;
  if (kxerr::Error err = w.UnmarshalBinary(data))
    return kxerr::Wrap(err, "can't deserialize 'EventFilter' type");
  All = w.value & static_cast<uint32_t>(eventFilterFlag::All);
  // Listed flags are overwritten whether their bit is set or clear, so a reused filter keeps none
  // from before. Bits outside the table and All are ignored.
  for (const auto& [flag, bit] : kFilterBits) this->*flag = w.value & static_cast<uint32_t>(bit);
  return {};
}

kxerr::Error notificationFilterFlags::UnmarshalBinary(db::ByteView data) {
  db::UInt8 b;
  if (kxerr::Error err = b.UnmarshalBinary(data)) return err;
  bits_ = b.value;
  return {};
}

NotificationFilter NewNotificationFilter(const ResourceFilter& resourceFilter,
                                         const EventFilter& eventFilter, bool hasPayload) {
  return NotificationFilter(resourceFilter, eventFilter,
                            notificationFilterFlags(hasPayload ? notificationFilterHasPayload : 0));
}

bool NotificationFilter::Accept(const ResourceChangeSummary& event) const {
  return ResourceFilter::Accept(event) && EventFilter::Accept(event);
}

kxerr::Error NotificationFilter::Validate() const {
  // When both parts are wrong, the error of the resource part is the one reported.
  if (kxerr::Error err = ResourceFilter::Validate()) return err;
  return EventFilter::Validate();
}

NotificationFilter& NotificationFilter::SetHasPayload(bool value) {
  if (value) flags_ = notificationFilterFlags(flags_.Bits() | notificationFilterHasPayload);
  return *this;
}

// Flags without a text name are skipped: a filter with only ResourceError set writes nothing here,
// and String() shows empty brackets.
void NotificationFilter::writeFilterFlags(std::string& b) const {
  bool first = true;
  for (const auto& [flag, name] : kFilterTextNames) {
    if (!(this->*flag)) continue;
    if (!first) b += ",";
    b += name;
    first = false;
  }
}

// For any resource with InputSet, OutputSet and a payload the text ends in "&& (InSet,OutSet),
// HasPayload".
std::string NotificationFilter::String() const {
  std::string out;
  if (Mode() == ResourceFilterModeWildcard) {
    out = "<any resource>";
  } else if (IsTypeFilter()) {
    out = "resource_type(name=" + kxfmt::Quote(ResourceType().Name()) + " && ";
    out += ResourceType().AcceptsAnyVersion()
               ? "version=<any>)"
               : "version=" + kxfmt::Quote(ResourceType().Version()) + ")";
  } else if (IsIDFilter()) {
    out = "resource_id=" + kxfmt::Quote(ResourceID().String());
  }
  if (All) return out + ", <all events>";
  out += " && (";
  writeFilterFlags(out);
  out += ")";
  if (HasPayload()) out += ", HasPayload";
  return out;
}

db::MarshalResult NotificationFilter::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view ctx = "can't serialize 'NotificationFilter' type";
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, ctx)};
  db::FieldEncoder enc(buf);
  // The resource part, a 4-byte event word and a flag byte: 1 + 4 + 1 = 6 bytes for a wildcard
  // filter, 9 + 4 + 1 = 14 for an ID.
  enc.MarshalField(static_cast<const ResourceFilter&>(*this));
  enc.MarshalField(static_cast<const EventFilter&>(*this));
  enc.MarshalField(flags_);
  return {enc.Size(), kxerr::Wrap(enc.Error(), ctx)};
}

kxerr::Error NotificationFilter::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  ResourceFilter r;
  EventFilter e;
  notificationFilterFlags f;
  // The order must be that of MarshalTo. The resource part varies in length, so the place of the
  // event word is known only once it has been read.
  dec.UnmarshalField(r);
  dec.UnmarshalField(e);
  dec.UnmarshalField(f);
  if (dec.Error()) return dec.Error();
  *this = NotificationFilter(r, e, f);
  return {};
}

}  // namespace orvane::model

// Filters that compare equal must hash alike, so only values that equality also compares may be
// mixed in.
size_t std::hash<orvane::model::NotificationFilter>::operator()(
    const orvane::model::NotificationFilter& f) const noexcept {
  size_t h = std::hash<std::string>()(f.ResourceType().Name());
  // The running value is shifted into itself, which makes the result depend on the order of the
  // calls.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>()(f.ResourceType().Version()));
  mix(std::hash<uint64_t>()(f.ResourceID().Uint64()));
  mix(f.Mode().Value());
  mix(f.Word());
  mix(f.Flags().Bits());
  return h;
}
