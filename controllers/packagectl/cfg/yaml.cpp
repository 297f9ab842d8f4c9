// The YAML reading of the section. The shared settings take the strict
// readers of every controller section: a duration without its unit is
// refused rather than read as nanoseconds.
#include <yaml-cpp/yaml.h>

#include "controllers/packagectl/cfg/config.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/read_error.h"

namespace orvane::packagectl::cfg {
namespace {

using ctlconfig::ReadError;

bool present(const YAML::Node& v) { return v && !v.IsNull(); }

template <class T>
void get(const YAML::Node& node, const char* key, T& out) {
  if (const YAML::Node v = node[key]; present(v)) out = v.as<T>();
}

void requireMap(const YAML::Node& n, std::string_view what) {
  if (!n.IsMap()) throw ReadError{kxerr::Newf("the '{}' section must be a mapping", what)};
}

Common readCommon(const YAML::Node& n) {
  Common c;
  requireMap(n, "common");
  if (const YAML::Node s = n["common"]; present(s)) {
    requireMap(s, "common");
    get(s, "orvaneAddr", c.shared.OrvaneAddr);
    ctlconfig::ReadStrictSettings<ctlconfig::TimeoutSettings>(
        s, "timeouts", ctlconfig::detail::DecodeTimeouts, c.shared.Timeouts);
    ctlconfig::ReadStrictSettings<ctlconfig::RetrySettings>(
        s, "retry", ctlconfig::detail::DecodeRetry, c.shared.Retry);
  }
  // An empty list is told apart from none: it overrides a base's keys.
  if (const YAML::Node k = n["signatureKey"]) {
    c.signature_key.emplace();
    if (!k.IsNull()) *c.signature_key = k.as<std::vector<std::string>>();
  }
  return c;
}

SoftwareEndpoint readEndpoint(const YAML::Node& n) {
  SoftwareEndpoint e;
  requireMap(n, "endpoints");
  get(n, "type", e.Type);
  get(n, "url", e.URL.URL);
  get(n, "path", e.FS.Path);
  return e;
}

SoftwareRegistry readRegistry(const YAML::Node& n) {
  SoftwareRegistry r;
  requireMap(n, "registries");
  get(n, "name", r.Name);
  get(n, "requireSignatures", r.require_signatures);
  if (const YAML::Node e = n["endpoints"]; present(e)) {
    for (const auto& item : e) r.Endpoints.push_back(readEndpoint(item));
  }
  return r;
}

PackageCfg readConfig(const YAML::Node& n) {
  PackageCfg c;
  if (n.IsNull()) return c;
  requireMap(n, "packageLoader");
  if (const YAML::Node cm = n["common"]; present(cm)) c.common = readCommon(cm);
  SoftwareConfig& s = c.settings;
  get(n, "packagesRoot", s.PackagesRoot);
  get(n, "useGA", s.UseGA);
  if (const YAML::Node r = n["registries"]; present(r)) {
    for (const auto& item : r) s.registries.push_back(readRegistry(item));
  }
  return c;
}

}  // namespace

kx::Result<PackageCfg> ParseConfig(std::string_view section_yaml) {
  PackageCfg c;
  if (auto err = ctlconfig::CatchReadErrors(
          [&] { c = readConfig(ctlconfig::ParseSectionText(section_yaml)); }))
    return tl::unexpected(err);
  return c;
}

kxerr::Error ReadSection(std::string_view controllers_yaml, std::optional<PackageCfg>& out) {
  return ctlconfig::CatchReadErrors([&] {
    YAML::Node controllers = ctlconfig::ParseSectionText(controllers_yaml);
    if (!controllers.IsMap()) return;
    if (const YAML::Node n = controllers["packageLoader"]) out = readConfig(n);
  });
}

}  // namespace orvane::packagectl::cfg
