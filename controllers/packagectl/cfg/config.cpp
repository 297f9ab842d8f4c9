#include "controllers/packagectl/cfg/config.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::packagectl::cfg {

kxerr::Error SoftwareEndpointFS::Validate() const {
  if (Path.empty()) return kxerr::New("'path' parameter is required for 'local' endpoint");
  return {};
}

kxerr::Error SoftwareEndpointURL::Validate() const {
  if (URL.empty()) return kxerr::New("'url' parameter is required for 'http' endpoint");
  auto parsed = kxnet::kxurl::Parse(URL);
  if (!parsed) return kxerr::Wrap(parsed.error(), "'url' parameter is no a valid URL");
  if (parsed->scheme.empty()) return kxerr::Newf("'url' has no scheme: {}", parsed->String());
  return {};
}

kxerr::Error SoftwareEndpoint::Validate() const {
  if (Type == kEndpointURL) return URL.Validate();
  if (Type == kEndpointLocal) return FS.Validate();
  return kxerr::Newf("unsupported endpoint type {}", kxfmt::Quote(Type));
}

void SoftwareRegistry::LoadDefaults() {
  for (auto& e : Endpoints) e.LoadDefaults();
}

kxerr::Error SoftwareRegistry::Validate() const {
  std::vector<kxerr::Error> errs;
  if (Name.empty()) errs.push_back(kxerr::New("'name' is required"));
  for (size_t i = 0; i < Endpoints.size(); ++i) {
    if (kxerr::Error err = Endpoints[i].Validate())
      errs.push_back(kxerr::Wrapf(err, "endpoint {}", i));
  }
  return kxerr::JoinList(errs);
}

namespace {

// Fills in the two registries every installation can download from unless
// the configuration names them itself. "velmorin" mirrors whatever
// "orvane-open" ends up being, so a site that points "orvane-open" at its own
// mirror gets the same for the maker's name.
void defaultRegistries(std::vector<SoftwareRegistry>& regs, bool useGA) {
  bool has_open = false, has_maker = false;
  bool open_signatures = false;
  std::vector<SoftwareEndpoint> open_endpoints;
  for (const auto& r : regs) {
    if (r.Name == kOpenRegistryName) {
      has_open = true;
      open_signatures = r.require_signatures;
      open_endpoints = r.Endpoints;
    }
    if (r.Name == kMakerRegistryName) has_maker = true;
  }
  if (!has_open) {
    SoftwareEndpoint e;
    e.Type = std::string(kEndpointURL);
    e.URL.URL = std::string(useGA ? kSoftwareRegistryGAURL : kSoftwareRegistryURL);
    regs.push_back(SoftwareRegistry{std::string(kOpenRegistryName), false, {e}});
    open_signatures = false;
    open_endpoints = regs.back().Endpoints;
  }
  if (!has_maker)
    regs.push_back(
        SoftwareRegistry{std::string(kMakerRegistryName), open_signatures, open_endpoints});
}

}  // namespace

void SoftwareConfig::LoadDefaults() {
  defaultRegistries(registries, UseGA);
  for (auto& r : registries) r.LoadDefaults();
}

kxerr::Error SoftwareConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  if (PackagesRoot.empty()) errs.push_back(kxerr::New("'packagesRoot' parameter is required"));
  if (registries.empty())
    errs.push_back(kxerr::New("packageLoader controller is useless: registries list is empty"));
  for (size_t i = 0; i < registries.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (registries[j].Name == registries[i].Name) {
        errs.push_back(kxerr::Newf("registry {}: name {} is already used by registry {}", i,
                                   kxfmt::Quote(registries[i].Name), j));
        break;
      }
    }
    if (kxerr::Error err = registries[i].Validate())
      errs.push_back(kxerr::Wrapf(err, "registry {}", i));
  }
  return kxerr::JoinList(errs);
}

void LoadDefaults(SoftwareConfig* c) {
  if (c) c->LoadDefaults();
}

kxerr::Error Validate(const SoftwareConfig* c) { return c ? c->Validate() : kxerr::Error{}; }

std::optional<SoftwareConfig> Patch(const std::optional<SoftwareConfig>& base,
                                    const std::optional<SoftwareConfig>& patch) {
  if (!base) return patch;
  if (!patch) return base;
  SoftwareConfig out;
  out.PackagesRoot = patch->PackagesRoot.empty() ? base->PackagesRoot : patch->PackagesRoot;
  out.UseGA = patch->UseGA;
  out.registries = patch->registries;
  for (const auto& r : base->registries) {
    bool taken = false;
    for (const auto& have : out.registries) taken = taken || have.Name == r.Name;
    if (!taken) out.registries.push_back(r);
  }
  return out;
}

void Common::LoadDefaults() {
  if (!shared.Timeouts) shared.Timeouts.emplace();
  if (!shared.Retry) shared.Retry.emplace();
  shared.LoadDefaults();
}

std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch) {
  if (!base) return patch;
  if (!patch) return base;
  Common out;
  out.shared = *ctlconfig::Patch(base->shared, patch->shared);
  out.signature_key = patch->signature_key ? patch->signature_key : base->signature_key;
  return out;
}

}  // namespace orvane::packagectl::cfg
