// The YAML reading of the section. Durations must carry a unit: a bare
// number would be read as nanoseconds and make a cache time useless.
#include <yaml-cpp/yaml.h>

#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/read_error.h"
#include "controllers/workflow/cfg/config.h"

namespace orvane::workflow::cfg {
namespace {

using ctlconfig::ReadError;

bool present(const YAML::Node& v) { return v && !v.IsNull(); }

template <class T>
void get(const YAML::Node& node, const char* key, T& out) {
  const YAML::Node v = node[key];
  if (!present(v)) return;
  if constexpr (std::is_same_v<T, std::optional<Duration>>) {
    out = ctlconfig::ReadStrictDuration(v);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    out = v.as<bool>();
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    out = v.as<int64_t>();
  } else {
    out = v.as<T>();
  }
}

TemplateEndpoint readEndpoint(const YAML::Node& n) {
  if (!n.IsMap()) throw ReadError{kxerr::New("a registry endpoint must be a mapping")};
  TemplateEndpoint e;
  get(n, "type", e.Type);
  get(n, "path", e.LocalPath);
  get(n, "url", e.URL);
  return e;
}

TemplateRegistry readRegistry(const YAML::Node& n) {
  if (!n.IsMap()) throw ReadError{kxerr::New("a registry must be a mapping")};
  TemplateRegistry r;
  get(n, "name", r.Name);
  if (const YAML::Node eps = n["endpoints"]; present(eps)) {
    for (const auto& e : eps) r.Endpoints.push_back(readEndpoint(e));
  }
  return r;
}

Config readConfig(const YAML::Node& n) {
  Config c;
  if (n.IsNull()) return c;
  if (!n.IsMap()) throw ReadError{kxerr::New("the 'workflows' section must be a mapping")};
  if (const YAML::Node s = n["common"]; present(s)) {
    get(s, "orvaneAddr", c.common.OrvaneAddr);
    ctlconfig::ReadStrictSettings<ctlconfig::TimeoutSettings>(s, "timeouts", ctlconfig::detail::DecodeTimeouts,
                                                              c.common.Timeouts);
    ctlconfig::ReadStrictSettings<ctlconfig::RetrySettings>(s, "retry", ctlconfig::detail::DecodeRetry,
                                                            c.common.Retry);
  }
  Service& s = c.service;
  get(n, "useGA", s.UseGA);
  if (const YAML::Node rs = n["registries"]; present(rs)) {
    for (const auto& r : rs) s.TemplateRegistries.push_back(readRegistry(r));
  }
  get(n, "runners", s.Runners);
  get(n, "workflowPackCacheTime", s.WorkflowPackCacheTime);
  get(n, "compiledTemplatesCacheSize", s.CompiledTemplatesCacheSize);
  get(n, "scriptContextKVKey", s.ScriptContextMetadataKey);
  get(n, "maxConcurrency", s.MaxConcurrency);
  if (const YAML::Node f = n["features"]; present(f)) {
    get(f, "pureFutureFields", s.Features.PureFutureFields);
    get(f, "commandExpressions", s.Features.CommandExpressions);
    get(f, "workdirLimits", s.Features.WorkdirLimits);
    get(f, "fullFeaturedAPI", s.Features.FullFeaturedAPI);
    get(f, "serviceFields", s.Features.ServiceFields);
  }
  get(n, "logConflictStatistics", s.LogConflictStatistics);
  get(n, "enableExpensiveAsserts", s.EnableExpensiveAssertions);
  return c;
}

}  // namespace

kx::Result<Config> ParseConfig(std::string_view section_yaml) {
  Config c;
  if (auto err = ctlconfig::CatchReadErrors(
          [&] { c = readConfig(ctlconfig::ParseSectionText(section_yaml)); })) {
    return tl::unexpected(err);
  }
  return c;
}

}  // namespace orvane::workflow::cfg
