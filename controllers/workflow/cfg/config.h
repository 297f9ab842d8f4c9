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

struct TemplateEndpointFS {
  // YAML "path". Required for a "local" endpoint. The directory packs are
  // read from.
  std::string LocalPath;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  bool operator==(const TemplateEndpointFS&) const = default;
};

struct TemplateEndpointURL {
  // YAML "url". Required for a "url" endpoint, with a scheme. The base URL
  // packs are fetched from.
  std::string URL;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  bool operator==(const TemplateEndpointURL&) const = default;
};

// One flat mapping: "type", "path", "url"; the key of the other type is
// ignored.
struct TemplateEndpoint : TemplateEndpointFS, TemplateEndpointURL {
  // YAML "type". Required: "url" or "local", compared exactly.
  TemplateEndpointType Type;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  bool operator==(const TemplateEndpoint&) const = default;
};

struct TemplateRegistry {
  // YAML "name". Required. What templates name the registry by.
  std::string Name;
  // YAML "endpoints". Default empty. Where the registry's packs come from,
  // in this order.
  std::vector<TemplateEndpoint> Endpoints;

  void LoadDefaults() {}
  // Every problem, one per line: "'name' is required", "endpoint <i>: ...".
  kxerr::Error Validate() const;
};

// Five flags handed to the template runtime under their YAML keys, each
// on unless configured off. The server acts on none of them itself: a
// template asks `isFeatureEnabled("<key>")` and chooses what to do by the
// answer, so an operator can turn a template pack's newer behaviour off
// without changing the pack.
struct FeatureFlags {
  // YAML "pureFutureFields". Default true. isFeatureEnabled answers it to
  // templates under "pureFutureFields".
  std::optional<bool> PureFutureFields;
  // YAML "commandExpressions". Default true. Answered under
  // "commandExpressions".
  std::optional<bool> CommandExpressions;
  // YAML "workdirLimits". Default true. Answered under "workdirLimits".
  std::optional<bool> WorkdirLimits;
  // YAML "fullFeaturedAPI". Default true. Answered under "fullFeaturedAPI".
  std::optional<bool> FullFeaturedAPI;
  // YAML "serviceFields". Default true. Answered under "serviceFields".
  std::optional<bool> ServiceFields;

  void LoadDefaults();
  // Flag key to value; built on the first call and the same map afterwards.
  // Meant for a record after LoadDefaults (an unset flag reads false).
  const std::map<std::string, bool>& ToMap() const;

 private:
  mutable std::optional<std::map<std::string, bool>> flags_cache_;
};

struct Service {
  // YAML "useGA". Default false. True: an added "orvane-open" registry
  // points at kDefaultRegistryGAURL in place of kDefaultRegistryURL.
  bool UseGA = false;
  // YAML "registries". Default: "orvane-open" (one url endpoint, the block
  // registry) and "velmorin" (the endpoints of "orvane-open") are appended
  // when missing; required, and after the defaults never empty. The
  // registries packs are fetched from.
  std::vector<TemplateRegistry> TemplateRegistries;
  // YAML "runners". Required (the server fills an empty list with "executor"
  // and "batch", as the runner section has them). The runner names offered
  // to templates.
  std::vector<std::string> Runners;
  // YAML "workflowPackCacheTime". Default absent: 168 h. The cache period
  // set on the field that receives a fetched pack; 0 sets none.
  std::optional<Duration> WorkflowPackCacheTime;
  // YAML "compiledTemplatesCacheSize". Default absent: 2000; must not be
  // negative. Entries of the compiled-template cache.
  std::optional<int64_t> CompiledTemplatesCacheSize;
  // YAML "scriptContextKVKey". Default "templates/script-context". The
  // key-value key under which a render resource keeps its persistent script
  // context.
  std::string ScriptContextMetadataKey;
  // YAML "maxConcurrency". Default 1. Workers of the template execution
  // queue.
  uint64_t MaxConcurrency = 0;
  // YAML "features". Default: every flag on.
  FeatureFlags Features;
  // YAML "logConflictStatistics". Default false. True: a failed commit of a
  // template evaluation is logged as a warning with that evaluation's
  // statistics.
  std::optional<bool> LogConflictStatistics;
  // YAML "enableExpensiveAsserts". Default false. True: the template
  // runtime runs its costly self-checks.
  std::optional<bool> EnableExpensiveAssertions;

  void LoadDefaults();
  // The first failing rule only.
  kxerr::Error Validate() const;

 private:
  void defaultRegistries();
};

// Timeouts and retry are created when absent so that the controller always
// has its request time-out and its retry policy.
struct Config {
  // YAML "common". Default: timeouts init 60 s, stop 30 s, request 5 s;
  // retry limit 10, delay 100 ms, jitter 0.1 (the server lets values set in
  // controllers.common win). Each attempt of the controller's transactions
  // is limited by request and retried by retry; stop is how long running
  // work (pack fetches, queued tasks, the notification loop) may go on
  // once the controller stops.
  ctlconfig::Common common;
  // Keys inline, next to "common".
  Service service;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// Reads the section's own mapping (what stands under "workflows").
[[nodiscard]] kx::Result<Config> ParseConfig(std::string_view section_yaml);

}  // namespace orvane::workflow::cfg
