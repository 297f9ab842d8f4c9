// The writer follows the reader key by key (yaml.cpp); a round trip in the
// tests keeps the two in step.
#include "controllers/packagectl/cfg/config_codec.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/mask.h"

namespace orvane::packagectl::cfg {
namespace {

using ctlconfig::detail::Write;
using ctlconfig::detail::WriteEach;

YAML::Node writeCommon(const Common& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = c.shared;
  if (c.signature_key) {
    // Whether a key is one to sign with is not told here: none is shown.
    WriteEach(n, "signatureKey", *c.signature_key, &ctlconfig::MaskedSecret);
  }
  return n;
}

YAML::Node writeRegistry(const SoftwareRegistry& r) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "name", r.Name);
  Write(n, "requireSignatures", r.require_signatures);
  WriteEach(n, "endpoints", r.Endpoints, [](const SoftwareEndpoint& e) {
    YAML::Node en(YAML::NodeType::Map);
    Write(en, "type", e.Type);
    Write(en, "url", ctlconfig::MaskedURL(e.URL.URL));
    Write(en, "path", e.FS.Path);
    return en;
  });
  return n;
}

}  // namespace

YAML::Node EncodeConfig(const PackageCfg& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = writeCommon(c.common);
  const SoftwareConfig& s = c.settings;
  Write(n, "packagesRoot", s.PackagesRoot);
  Write(n, "useGA", s.UseGA);
  WriteEach(n, "registries", s.registries, &writeRegistry);
  return n;
}

}  // namespace orvane::packagectl::cfg
