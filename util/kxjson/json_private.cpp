/*
 * Holds the parts of JsonPrivate that do not depend on the dumped type: matching names against the
 * settings, raising the fault for a missing String, and ordering members.
 */
#include "util/kxjson/json_private.h"

namespace orvane::kxjson::detail {

bool PackageListed(std::string_view package, const JsonPrivateSettings& s) {
  for (const auto& p : s.Packages) {
    if (p == package) return true;
    // orvane/platform/ covers orvane/platform/model but not orvane/platform itself; without the
    // final slash an entry matches only the identical path.
    if (p.ends_with("/") && package.starts_with(p)) return true;
  }
  return false;
}

bool IsStringerType(std::string_view name, const JsonPrivateSettings& s) {
  for (const auto& t : s.StringerTypes) {
    if (t == name) return true;
  }
  return false;
}

void NoTextForm(std::string_view name) {
  kxerr::Raise(kxerr::Newf("JsonPrivate: type {} is listed in StringerTypes but has no String", name));
}

Json SortedObject(std::map<std::string, Json> members) {
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

}  // namespace orvane::kxjson::detail
