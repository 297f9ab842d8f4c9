#include "platform/migrations/schema0/kinds.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace orvane::migrations::schema0 {

std::string ResourceKind::String() const {
  static constexpr std::array<std::string_view, 7> kNames = {"Unknown",   "Structural", "Value",    "Root",
                                                             "Ephemeral", "Service",    "Singleton"};
  if (v_ < kNames.size()) return std::string(kNames[v_]);
  return fmt::format("ResourceKind({})", v_);
}

ResourceKind ResourceCoreFeatures::ToResourceKind() const {
  if (*this == ValueCoreFeatures) return ResourceKind(2);
  if (*this == SingletonCoreFeatures) return ResourceKind(6);
  if (*this == RootCoreFeatures) return ResourceKind(3);
  if (*this == ServiceCoreFeatures) return ResourceKind(5);
  if (*this == EphemeralCoreFeatures) return ResourceKind(4);
  if (*this == StructuralCoreFeatures) return ResourceKind(1);
  return ResourceKind(0);
}

kxerr::Error ResourceCoreFeatures::Validate() const {
  if (ToResourceKind() != ResourceKind(0)) return {};
  return kxerr::Mixin(
      kxerr::New("this resource feature flags combination is not supported by platform: " + String()),
      ErrWrongResourceFeatureFlags);
}

std::string ResourceCoreFeatures::String() const {
  std::string out;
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
