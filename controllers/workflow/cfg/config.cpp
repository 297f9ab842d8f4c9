/*
 * Fills in and checks the workflow configuration. Config hands both LoadDefaults and Validate on
 * to its common and service parts, and Service completes its registry list, cache settings and
 * feature flags. Defaults replace values that are unset, empty or zero, so load them before
 * Validate, which refuses an empty registry list.
 */
#include "controllers/workflow/cfg/config.h"

#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::workflow::cfg {

kxerr::Error TemplateEndpointFS::Validate() const {
  if (LocalPath.empty()) return kxerr::New("'path' parameter is required for 'local' endpoint");
  return {};
}

kxerr::Error TemplateEndpointURL::Validate() const {
  if (URL.empty()) return kxerr::New("'url' parameter is required for 'http' endpoint");
  auto u = kxnet::kxurl::Parse(URL);
  if (!u) return kxerr::Wrap(u.error(), "'url' parameter is no a valid URL");
  // A relative reference such as "templates/list" can parse as a URL and still not say which
  // protocol to use.
  if (u->scheme.empty()) return kxerr::Newf("'url' has no scheme: {}", u->String());
  return {};
}

kxerr::Error TemplateEndpoint::Validate() const {
  // The endpoint inherits the fields of both variants, and the qualified call checks just the one
  // Type selects. An empty Type matches neither and is refused.
  if (Type == kEndpointTypeURL) return TemplateEndpointURL::Validate();
  if (Type == kEndpointTypeLocal) return TemplateEndpointFS::Validate();
  return kxerr::Newf("unsupported endpoint type {}", kxfmt::Quote(Type));
}

kxerr::Error TemplateRegistry::Validate() const {
  std::vector<kxerr::Error> errs;
  if (Name.empty()) errs.push_back(kxerr::New("'name' is required"));
  // Carries on past a bad endpoint so that one run collects every failure. The index counts from
  // 0: the second entry is reported as "endpoint 1".
  for (size_t i = 0; i < Endpoints.size(); ++i) {
    if (auto err = Endpoints[i].Validate()) errs.push_back(kxerr::Wrapf(err, "endpoint {}", i));
  }
  return kxerr::JoinList(errs);
}

void FeatureFlags::LoadDefaults() {
  for (auto* f : {&PureFutureFields, &CommandExpressions, &WorkdirLimits, &FullFeaturedAPI, &ServiceFields}) {
    // Tests whether the optional is empty, not the value in it: an explicit false survives and an
    // unset flag becomes true.
    if (!*f) *f = true;
  }
}

const std::map<std::string, bool>& FeatureFlags::ToMap() const {
  // Built on the first call and then kept, so flags changed afterwards, by LoadDefaults too, do
  // not show in the map.
  if (!flags_cache_) {
    flags_cache_ = std::map<std::string, bool>{
        {"pureFutureFields", PureFutureFields.value_or(false)},
        {"commandExpressions", CommandExpressions.value_or(false)},
        {"workdirLimits", WorkdirLimits.value_or(false)},
        {"fullFeaturedAPI", FullFeaturedAPI.value_or(false)},
        {"serviceFields", ServiceFields.value_or(false)},
    };
  }
  return *flags_cache_;
}

void Service::defaultRegistries() {
  bool hasVelmorin = false, hasOpen = false;
  std::vector<TemplateEndpoint> openEndpoints;
  for (const auto& r : TemplateRegistries) {
    if (r.Name == kRegistryVelmorin) hasVelmorin = true;
    if (r.Name == kRegistryOrvaneOpen) {
      hasOpen = true;
      // A copy, since the push_back calls below may reallocate the list. If the name occurs twice,
      // the last entry's endpoints win.
      openEndpoints = r.Endpoints;
    }
  }
  if (!hasOpen) {
    TemplateEndpoint e;
    e.Type = std::string(kEndpointTypeURL);
    e.URL = std::string(UseGA ? kDefaultRegistryGAURL : kDefaultRegistryURL);
    openEndpoints = {e};
    TemplateRegistries.push_back({std::string(kRegistryOrvaneOpen), openEndpoints});
  }
  // Shares the open registry's endpoints, configured or default: if that registry lists one local
  // path, this one gets the same path.
  if (!hasVelmorin) TemplateRegistries.push_back({std::string(kRegistryVelmorin), openEndpoints});
}

void Service::LoadDefaults() {
  defaultRegistries();
  if (!WorkflowPackCacheTime) WorkflowPackCacheTime = kDefaultWorkflowPackCacheTime;
  // Replaces an absent size only. An explicit 0 stays 0 and passes Validate, while -1 also stays
  // and is refused there.
  if (!CompiledTemplatesCacheSize) CompiledTemplatesCacheSize = kDefaultCompiledTemplatesCacheSize;
  if (ScriptContextMetadataKey.empty()) ScriptContextMetadataKey = std::string(kDefaultScriptContextKVKey);
  if (!LogConflictStatistics) LogConflictStatistics = false;
  if (MaxConcurrency == 0) MaxConcurrency = 1;
  if (!EnableExpensiveAssertions) EnableExpensiveAssertions = false;
  Features.LoadDefaults();
}

kxerr::Error Service::Validate() const {
  if (TemplateRegistries.empty()) return kxerr::New("'registries' list is required");
  if (Runners.empty()) return kxerr::New("'executors' list is required to run software");
  if (CompiledTemplatesCacheSize && *CompiledTemplatesCacheSize < 0) {
    return kxerr::New("'compiledTemplatesCacheSize' cannot be negative");
  }
  return {};
}

void Config::LoadDefaults() {
  // Created first so that common.LoadDefaults finds both sections present.
  if (!common.Timeouts) common.Timeouts.emplace();
  if (!common.Retry) common.Retry.emplace();
  common.LoadDefaults();
  service.LoadDefaults();
}

// Both parts are checked even when the first one fails, because both results are arguments of
// Join.
kxerr::Error Config::Validate() const { return kxerr::Join(common.Validate(), service.Validate()); }

}  // namespace orvane::workflow::cfg
