// The `controllers.workflows` section: where template packs are fetched
// from (registries of URL and local endpoints), which runners templates may
// name, how long fetched packs are cached, how many compiled templates are
// kept, where a render resource keeps its persistent script context, how
// many templates run at once, and the feature flags handed to the template
// runtime. LoadDefaults fills what is absent, Validate reports the first
// rule that fails; registry rules are checked when the registries are
// built, not here.
//
// Thread safety: filled and checked by one thread before the controller
// starts, read-only afterwards (FeatureFlags::ToMap fills its cache on the
// first call, which happens before any concurrent use).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/shared/ctlconfig/common.h"
#include "util/kxerr/kxerr.h"

namespace orvane::workflow::cfg {

using Duration = std::chrono::nanoseconds;

// Deployment settings: the block registry every server knows, in its
// regular and its general-availability variant.
inline constexpr std::string_view kDefaultRegistryURL = "https://blocks.orvane.dev/templates";
inline constexpr std::string_view kDefaultRegistryGAURL = "https://blocks-ga.orvane.dev/templates";

inline constexpr std::string_view kRegistryOrvaneOpen = "orvane-open";
inline constexpr std::string_view kRegistryVelmorin = "velmorin";
inline constexpr std::string_view kDefaultScriptContextKVKey = "templates/script-context";
inline constexpr Duration kDefaultWorkflowPackCacheTime = std::chrono::hours(168);
inline constexpr int kDefaultCompiledTemplatesCacheSize = 2000;

using TemplateEndpointType = std::string;
inline constexpr std::string_view kEndpointTypeURL = "url";
inline constexpr std::string_view kEndpointTypeLocal = "local";

// YAML key "path".
struct TemplateEndpointFS {
  std::string LocalPath;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  bool operator==(const TemplateEndpointFS&) const = default;
};

// YAML key "url".
struct TemplateEndpointURL {
  std::string URL;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  bool operator==(const TemplateEndpointURL&) const = default;
};

// One flat mapping: "type", "path", "url"; the key of the other type is
// ignored.
struct TemplateEndpoint : TemplateEndpointFS, TemplateEndpointURL {
  TemplateEndpointType Type;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  bool operator==(const TemplateEndpoint&) const = default;
};

// YAML keys "name", "endpoints".
struct TemplateRegistry {
  std::string Name;
  std::vector<TemplateEndpoint> Endpoints;

  void LoadDefaults() {}
  // Every problem, one per line: "'name' is required", "endpoint <i>: ...".
  kxerr::Error Validate() const;
};

// Five flags, each on unless configured off.
struct FeatureFlags {
  std::optional<bool> PureFutureFields;
  std::optional<bool> CommandExpressions;
  std::optional<bool> WorkdirLimits;
  std::optional<bool> FullFeaturedAPI;
  std::optional<bool> ServiceFields;

  void LoadDefaults();
  // Flag key to value; built on the first call and the same map afterwards.
  // Meant for a record after LoadDefaults (an unset flag reads false).
  const std::map<std::string, bool>& ToMap() const;

 private:
  mutable std::optional<std::map<std::string, bool>> flagsCache;
};

struct Service {
  bool UseGA = false;
  std::vector<TemplateRegistry> TemplateRegistries;  // "registries"
  std::vector<std::string> Runners;
  std::optional<Duration> WorkflowPackCacheTime;     // 0 sets no cache time
  std::optional<int64_t> CompiledTemplatesCacheSize;
  std::string ScriptContextMetadataKey;              // "scriptContextKVKey"
  uint64_t MaxConcurrency = 0;
  FeatureFlags Features;
  std::optional<bool> LogConflictStatistics;
  std::optional<bool> EnableExpensiveAssertions;     // "enableExpensiveAsserts"

  void LoadDefaults();
  // The first failing rule only.
  kxerr::Error Validate() const;

 private:
  void defaultRegistries();
};

// Timeouts and retry are created when absent so that the controller always
// has its request time-out and its retry policy.
struct Config {
  ctlconfig::Common common;
  Service service;  // inline keys next to "common"

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// Reads the section's own mapping (what stands under "workflows").
[[nodiscard]] kx::Result<Config> ParseConfig(std::string_view section_yaml);

}  // namespace orvane::workflow::cfg
