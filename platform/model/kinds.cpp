/*
 * Turns enumeration numbers into text, reads a field type back from JSON, and derives a resource's
 * kind from its feature flags. The name tables are indexed by the enumeration's number, so a
 * table's order must follow its constants: moving a name changes what is printed and, for field
 * types, which number is parsed.
 */
#include "platform/model/kinds.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>

#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

// Text of a number of an enumeration: its name from the table, or the
// "TypeName(n)" form for a number the table does not know.
template <size_t N>
std::string EnumText(std::string_view type, const std::array<std::string_view, N>& names, unsigned v) {
  // N is deduced from the table, so adding a name extends the range. With seven kind names, 6
  // gives "Singleton" and 7 gives "ResourceKind(7)".
  if (v < N) return std::string(names[v]);
  return fmt::format("{}({})", type, v);
}

constexpr std::array<std::string_view, 7> kResourceKindNames = {
    "Unknown", "Structural", "Value", "Root", "Ephemeral", "Service", "Singleton"};
constexpr std::array<std::string_view, 7> kFieldTypeNames = {
    "Unknown", "Input", "Output", "GenericOTW", "Dynamic", "GenericMTW", "Service"};
// Must stay parallel to kFieldTypeNames: index 3 is "GenericOTW" there and "OTW" here.
constexpr std::array<std::string_view, 7> kFieldTypeShortNames = {"U", "I", "O", "OTW", "D", "MTW", "S"};
constexpr std::array<std::string_view, 3> kValueStatusNames = {"Empty", "Assigned", "Resolved"};
constexpr std::array<std::string_view, 5> kResourceStatusNames = {"Unknown", "New", "Original",
                                                                   "Duplicate", "Error"};
constexpr std::array<std::string_view, 3> kResourceFilterModeNames = {"Wildcard", "ByType", "ByID"};

}  // namespace

namespace detail {

// An empty context returns the error as it is, without a wrapper that would add nothing.
kxerr::Error WrapByteError(const kxerr::Error& err, std::string_view context) {
  return context.empty() ? err : kxerr::Wrap(err, context);
}

}  // namespace detail

// The first constant equal to this flag set decides the kind. Without a match the result is
// ResourceKindUnknown, which Validate treats as an unsupported combination.
ResourceKind ResourceCoreFeatures::ToResourceKind() const {
  // The order of the comparisons is the one the engine has always used.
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
  auto item = [&](bool set, std::string_view name) {
    // The comma is decided before the "!" is added, so the first item never gets one. With
    // Metadata alone set, the result is "Metadata,!GC,!Fields,!IO,!Dedup".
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

std::string ResourceKind::String() const { return EnumText("ResourceKind", kResourceKindNames, v_); }

kxerr::Error FieldType::Validate() const {
  if (*this == FieldTypeUnknown) return kxerr::Newf("wrong field type: {}", kxfmt::Q{String()});
  return {};
}

std::string FieldType::String() const { return EnumText("FieldType", kFieldTypeNames, v_); }

// Unlike String, a number outside the table gives "U" and not its numeric form. The view refers to
// static text and stays valid.
std::string_view FieldType::StringShort() const {
  return v_ < kFieldTypeShortNames.size() ? kFieldTypeShortNames[v_] : kFieldTypeShortNames[0];
}

// The result includes the JSON quotes. A number outside the table becomes "FieldType(n)", a name
// that UnmarshalJSON refuses.
std::string FieldType::MarshalJSON() const { return nlohmann::json(String()).dump(); }

// The value changes only when a name matches, so every failure leaves it as it was. Parser
// exceptions are turned into returned errors.
kxerr::Error FieldType::UnmarshalJSON(std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return kxerr::Wrap(kxerr::New(e.what()), "failed to unmarshal FieldType");
  }
  if (!j.is_string()) {
    return kxerr::Wrap(kxerr::Newf("cannot unmarshal {} into a string", j.type_name()),
                       "failed to unmarshal FieldType");
  }
  // The reference points into j, and get_ref throws if the value is not a string, so the check
  // above must stay ahead of it.
  const auto& s = j.get_ref<const std::string&>();
  // The order in which names are tried is part of the format: Unknown first,
  // then Input, Output and Service, then the generic and dynamic types.
  static constexpr uint8_t kOrder[] = {0, 1, 2, 6, 3, 4, 5};
  // Each entry is both the index of a name and the value to store. The comparison is exact,
  // including case, and "Unknown" is accepted.
  for (uint8_t v : kOrder) {
    if (s == kFieldTypeNames[v]) {
      v_ = v;
      return {};
    }
  }
  return kxerr::Newf("unknown FieldType {}", kxfmt::Q{s});
}

std::string ValueStatus::String() const { return EnumText("ValueStatus", kValueStatusNames, v_); }

std::string ResourceStatus::String() const {
  return EnumText("ResourceStatus", kResourceStatusNames, v_);
}

std::string ResourceFilterMode::String() const {
  return EnumText("ResourceFilterMode", kResourceFilterModeNames, v_);
}

}  // namespace orvane::model
