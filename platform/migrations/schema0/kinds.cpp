/*
 * Turns schema 0's one-byte kinds, feature sets and field types into stored bytes and text, and
 * reads bytes and field type names back. Stored forms go through MarshalByte and UnmarshalByte,
 * which pass the number on without checking it and add an error context when the caller gives one.
 * Names come from tables indexed by the number, so entries must keep their positions. Feature sets
 * are recognised by comparing the whole byte with six constants, and Validate rests on that
 * comparison.
 */
#include "platform/migrations/schema0/kinds.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "util/kxfmt/kxfmt.h"

namespace orvane::migrations::schema0 {
namespace {

// A number inside the table gives its name; one past the end keeps its value in the text, so 7
// with the type "FieldType" gives "FieldType(7)".
template <size_t N>
std::string EnumText(std::string_view type, const std::array<std::string_view, N>& names, unsigned v) {
  if (v < N) return std::string(names[v]);
  return fmt::format("{}({})", type, v);
}

constexpr std::array<std::string_view, 7> kFieldTypeNames = {"Unknown", "Input",      "Output", "GenericOTW",
                                                             "Dynamic", "GenericMTW", "Service"};
constexpr std::array<std::string_view, 7> kFieldTypeShortNames = {"U", "I", "O", "OTW", "D", "MTW", "S"};
constexpr std::array<std::string_view, 5> kResourceStatusNames = {"Unknown", "New", "Original", "Duplicate",
                                                                  "Error"};
constexpr std::array<std::string_view, 3> kResourceFilterModeNames = {"Wildcard", "ByType", "ByID"};

db::MarshalResult MarshalByte(uint8_t v, db::MutableBytes buffer, std::string_view context) {
  db::MarshalResult r = db::UInt8(v).MarshalTo(buffer);
  // An empty context means the error goes out unwrapped, as the feature set asks for; the byte
  // count is passed on unchanged in both cases.
  if (r.err && !context.empty()) r.err = kxerr::Wrap(r.err, context);
  return r;
}

kxerr::Error UnmarshalByte(uint8_t& v, db::ByteView data, std::string_view context) {
  db::UInt8 b;
  if (kxerr::Error err = b.UnmarshalBinary(data)) return context.empty() ? err : kxerr::Wrap(err, context);
  // Assigned only after a successful decode, so a failed read leaves the caller's value as it was.
  v = b.value;
  return {};
}

}  // namespace

db::MarshalResult ResourceKind::MarshalTo(db::MutableBytes buffer) const {
  return MarshalByte(v_, buffer, "can't serialize 'ResourceKind' type");
}

kxerr::Error ResourceKind::UnmarshalBinary(db::ByteView data) {
  return UnmarshalByte(v_, data, "can't deserialize 'ResourceKind' type");
}

db::MarshalResult ResourceCoreFeatures::MarshalTo(db::MutableBytes buffer) const {
  return MarshalByte(bits_, buffer, "");
}

kxerr::Error ResourceCoreFeatures::UnmarshalBinary(db::ByteView data) { return UnmarshalByte(bits_, data, ""); }

kxerr::Error FieldType::Validate() const {
  if (v_ == 0) return kxerr::Newf("wrong field type: {}", kxfmt::Q{String()});
  return {};
}

std::string FieldType::String() const { return EnumText("FieldType", kFieldTypeNames, v_); }

std::string_view FieldType::StringShort() const {
  return v_ < kFieldTypeShortNames.size() ? kFieldTypeShortNames[v_] : kFieldTypeShortNames[0];
}

db::MarshalResult FieldType::MarshalTo(db::MutableBytes buffer) const {
  return MarshalByte(v_, buffer, "can't serialize 'FieldType' type");
}

kxerr::Error FieldType::UnmarshalBinary(db::ByteView data) {
  return UnmarshalByte(v_, data, "can't deserialize 'FieldType' type");
}

std::string FieldType::MarshalJSON() const { return nlohmann::json(String()).dump(); }

kxerr::Error FieldType::UnmarshalJSON(std::string_view data) {
  nlohmann::json j;
  try {
    // The parser reports malformed text by throwing; catching it here keeps the method's contract
    // of returning errors.
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return kxerr::Wrap(kxerr::New(e.what()), "failed to unmarshal FieldType");
  }
  // Must come before get_ref, which throws on a value that isn't a string. The input 7 ends here
  // with "cannot unmarshal number into a string".
  if (!j.is_string()) {
    return kxerr::Wrap(kxerr::Newf("cannot unmarshal {} into a string", j.type_name()),
                       "failed to unmarshal FieldType");
  }
  const auto& s = j.get_ref<const std::string&>();
  // Names are tried in the order schema-0 builds tried them.
  static constexpr uint8_t kOrder[] = {0, 1, 2, 6, 3, 4, 5};
  // The seven names differ and each index occurs once in the list, so the order can't change which
  // number is found.
  for (uint8_t v : kOrder) {
    if (s == kFieldTypeNames[v]) {
      v_ = v;
      return {};
    }
  }
  return kxerr::Newf("unknown FieldType {}", kxfmt::Q{s});
}

std::string ResourceStatus::String() const { return EnumText("ResourceStatus", kResourceStatusNames, v_); }

std::string ResourceFilterMode::String() const {
  return EnumText("ResourceFilterMode", kResourceFilterModeNames, v_);
}

std::string ResourceKind::String() const {
  static constexpr std::array<std::string_view, 7> kNames = {"Unknown",   "Structural", "Value",    "Root",
                                                             "Ephemeral", "Service",    "Singleton"};
  if (v_ < kNames.size()) return std::string(kNames[v_]);
  return fmt::format("ResourceKind({})", v_);
}

// Compares the whole byte, so a missing or an extra bit gives Unknown: 0x07 (Metadata, GC,
// Deduplication) is Value, while 0x06 or 0x27 matches nothing. The six constants are all
// different, so the order of the tests doesn't matter.
ResourceKind ResourceCoreFeatures::ToResourceKind() const {
  if (*this == ValueCoreFeatures) return ResourceKindValue;
  if (*this == SingletonCoreFeatures) return ResourceKindSingleton;
  if (*this == RootCoreFeatures) return ResourceKindRoot;
  if (*this == ServiceCoreFeatures) return ResourceKindService;
  if (*this == EphemeralCoreFeatures) return ResourceKindEphemeral;
  if (*this == StructuralCoreFeatures) return ResourceKindStructural;
  return ResourceKindUnknown;
}

kxerr::Error ResourceCoreFeatures::Validate() const {
  if (ToResourceKind() != ResourceKindUnknown) return {};
  return kxerr::Mixin(
      kxerr::New("this resource feature flags combination is not supported by platform: " + String()),
      ErrWrongResourceFeatureFlags);
}

std::string ResourceCoreFeatures::String() const {
  std::string out;
  // The separator is added before an item when something is already there, so the text has no
  // leading or trailing comma.
  auto item = [&](bool set, std::string_view name) {
    if (!out.empty()) out.push_back(',');
    if (!set) out.push_back('!');
    out.append(name);
  };
  item(Metadata(), "Metadata");
  item(GC(), "GC");
  item(Fields(), "Fields");
  item(IO(), "IO");
  item(Deduplication(), "Dedup");
  return out;
}

}  // namespace orvane::migrations::schema0
