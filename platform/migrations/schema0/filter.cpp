/*
 * Matches resource changes against a filter for everything, one type or one ID, and converts that
 * filter to and from bytes. The mode selects the case at each step, so Accept, Validate, Size and
 * the two codec methods must agree on what 0, 1 and 2 mean. The stored form is one mode byte
 * followed by nothing, by two length-prefixed strings, or by an eight-byte ID.
 */
#include "platform/migrations/schema0/filter.h"

#include <fmt/format.h>

#include <array>

#include "platform/migrations/schema0/notification.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::migrations::schema0 {
namespace {

constexpr std::string_view kSerialize = "can't serialize 'ResourceFilter' type";
constexpr std::string_view kDeserialize = "can't deserialize 'ResourceFilter' type";

// Entries are searched by value, so their order carries no meaning: FieldGotError stands before
// InputSet although its bit is higher.
constexpr std::array<std::pair<eventFilterFlag, std::string_view>, 16> kFlagNames = {{
    {eventFilterFlag::All, "All"},
    {eventFilterFlag::ResourceCreated, "ResourceCreated"},
    {eventFilterFlag::ResourceDeleted, "ResourceDeleted"},
    {eventFilterFlag::ResourceReady, "ResourceReady"},
    {eventFilterFlag::ResourceDuplicate, "ResourceDuplicate"},
    {eventFilterFlag::ResourceError, "ResourceError"},
    {eventFilterFlag::InputsLocked, "InputsLocked"},
    {eventFilterFlag::OutputsLocked, "OutputsLocked"},
    {eventFilterFlag::FieldCreated, "FieldCreated"},
    {eventFilterFlag::FieldGotError, "FieldGotError"},
    {eventFilterFlag::InputSet, "InputSet"},
    {eventFilterFlag::AllInputsSet, "AllInputsSet"},
    {eventFilterFlag::OutputSet, "OutputSet"},
    {eventFilterFlag::AllOutputsSet, "AllOutputsSet"},
    {eventFilterFlag::GenericOTWSet, "GenericOTWSet"},
    {eventFilterFlag::DynamicChanged, "DynamicChanged"},
}};

}  // namespace

// The type half stays default. Equality compares type, ID and mode together, so a leftover type
// would make two filters for the same ID differ.
ResourceFilter ResourceID::ResourceFilter() const {
  return schema0::ResourceFilter(schema0::ResourceType(), *this, ResourceFilterModeByID);
}

ResourceFilter ResourceType::ResourceFilter() const {
  return schema0::ResourceFilter(*this, schema0::ResourceID(), ResourceFilterModeByType);
}

// Only an exact match counts. The combined word 0x6 (ResourceCreated and ResourceDeleted) equals
// no entry and yields an empty view.
std::string_view EventFilterFlagName(eventFilterFlag bit) {
  for (const auto& [flag, name] : kFlagNames) {
    if (flag == bit) return name;
  }
  return {};
}

bool ResourceFilter::Accept(const ResourceChangeSummary& event) const {
  switch (mode_.Value()) {
    case 0:
      return true;
    case 1:
      // The version is ignored only when the filter holds "*": foo:* takes both foo:1 and foo:2,
      // while foo:1 takes only foo:1.
      return event.ResourceType.Name() == resource_type_.Name() &&
             (resource_type_.Version() == "*" ||
              resource_type_.Version() == event.ResourceType.Version());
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
      // An empty version is allowed, unlike an empty name, and then matches only events whose
      // version is empty as well.
      if (resource_type_.Name().empty()) {
        return kxerr::New("wrong resource filtration settings: empty resource type name in resource type filter");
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
      // One mode byte plus one length byte for each string: name "pod" with version "*" takes 3 +
      // 3 + 1 = 7 bytes.
      return 3 + resource_type_.Name().size() + resource_type_.Version().size();
    case 2:
      return 9;
    default:
      kxerr::Raise(
          kxerr::Newf("failed to calculate size of resource filter: unknown mode {}", kxfmt::Q{mode_.String()}));
  }
}

db::MarshalResult ResourceFilter::MarshalTo(db::MutableBytes buf) const {
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, kSerialize)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt8(mode_.Value()));
  if (IsTypeFilter()) {
    enc.MarshalField(db::String8(resource_type_.Name()));
    enc.MarshalField(db::String8(resource_type_.Version()));
  } else if (IsIDFilter()) {
    enc.MarshalField(resource_id_);
  }
  return {enc.Size(), kxerr::Wrap(enc.Error(), kSerialize)};
}

kxerr::Error ResourceFilter::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt8 mode;
  dec.UnmarshalField(mode);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), kDeserialize);
  ResourceFilterMode m(mode.value);
  schema0::ResourceType type;
  schema0::ResourceID id;
  if (m == ResourceFilterModeByType) {
    db::String8 name, version;
    dec.UnmarshalField(name);
    dec.UnmarshalField(version);
    type = schema0::ResourceType(std::move(name.value), std::move(version.value));
  } else if (m == ResourceFilterModeByID) {
    dec.UnmarshalField(id);
  } else if (m != ResourceFilterModeWildcard) {
    // Setting the error on the decoder sends an unknown mode through the same wrapped exit as a
    // short read. The filter is assigned only past that exit, so a failed decode leaves it
    // unchanged.
    dec.SetError(kxerr::Newf("unknown resource filtration mode {}", kxfmt::Q{m.String()}));
  }
  if (dec.Error()) return kxerr::Wrap(dec.Error(), kDeserialize);
  *this = schema0::ResourceFilter(std::move(type), id, m);
  return {};
}

}  // namespace orvane::migrations::schema0
