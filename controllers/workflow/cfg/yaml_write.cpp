// The writer follows the reader key by key (yaml.cpp); a round trip in the
// tests keeps the two in step.
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/mask.h"
#include "controllers/workflow/cfg/config_codec.h"

namespace orvane::workflow::cfg {
namespace {

using ctlconfig::detail::Write;
using ctlconfig::detail::WriteEach;

YAML::Node writeRegistry(const TemplateRegistry& r) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "name", r.Name);
  WriteEach(n, "endpoints", r.Endpoints, [](const TemplateEndpoint& e) {
    YAML::Node en(YAML::NodeType::Map);
    Write(en, "type", e.Type);
    Write(en, "path", e.LocalPath);
    Write(en, "url", ctlconfig::MaskedURL(e.URL));
    return en;
  });
  return n;
}

}  // namespace

YAML::Node EncodeConfig(const Config& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = c.common;
  const Service& s = c.service;
  Write(n, "useGA", s.UseGA);
  WriteEach(n, "registries", s.TemplateRegistries, &writeRegistry);
  Write(n, "runners", s.Runners);
  Write(n, "workflowPackCacheTime", s.WorkflowPackCacheTime);
  Write(n, "compiledTemplatesCacheSize", s.CompiledTemplatesCacheSize);
  Write(n, "scriptContextKVKey", s.ScriptContextMetadataKey);
  Write(n, "maxConcurrency", s.MaxConcurrency);
  YAML::Node features(YAML::NodeType::Map);
  Write(features, "pureFutureFields", s.Features.PureFutureFields);
  Write(features, "commandExpressions", s.Features.CommandExpressions);
  Write(features, "workdirLimits", s.Features.WorkdirLimits);
  Write(features, "fullFeaturedAPI", s.Features.FullFeaturedAPI);
  Write(features, "serviceFields", s.Features.ServiceFields);
  n["features"] = features;
  Write(n, "logConflictStatistics", s.LogConflictStatistics);
  Write(n, "enableExpensiveAsserts", s.EnableExpensiveAssertions);
  return n;
}

}  // namespace orvane::workflow::cfg
