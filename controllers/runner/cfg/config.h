// The `controllers.runner` section: where working directories and installed
// software lie, how long working directories are retained, how the local
// executor plans and runs processes, the secrets sources, and whether and how
// commands run as Google Batch jobs. Each record fills what is absent
// (LoadDefaults), collects every problem into one joined error (Validate),
// and most can be overlaid by another record of their kind (Patch).
//
// Thread safety: plain values, filled once at start and read-only after.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/shared/ctlconfig/common.h"
#include "controllers/shared/ctlconfig/compute.h"
#include "util/kxerr/kxerr.h"

namespace orvane::runner::cfg {

using Duration = std::chrono::nanoseconds;

// One secrets source: names and values written here, or a secrets file.
struct Secret {
  std::optional<std::map<std::string, std::string>> Map;  // present even when empty
  std::string File;

  void LoadDefaults() {}
  // An absent source is valid: callers pass nullptr.
  static kxerr::Error Validate(const Secret* s);
  kxerr::Error Validate() const { return Validate(this); }
};

enum class RunResourceType { kExecutor, kBatch };
// "executor" or "batch".
std::string_view ToString(RunResourceType t);
// "Runner/executor" or "Runner/batch".
std::string ControllerType(RunResourceType t);

inline constexpr std::string_view kBatchSystemGoogleBatch = "google-batch";
using BatchSystemType = std::string;

// The regions known to run Google Batch jobs, in their fixed order.
extern const std::vector<std::string_view> GoogleBatchRegions;

struct Common {
  ctlconfig::Common Shared;  // key "common" inside this record's "common"
  Duration CleanupDelay{0};  // default 300 s

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};
std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch);

struct LoggingConfig {
  std::optional<bool> NoWarnUnknownQueue;
};

struct LocalRunEnvironmentConfig {
  std::optional<bool> Enabled;                          // default true
  std::optional<std::vector<std::string>> CommandEnv;  // absent told apart from empty
  std::optional<Duration> KillDelay;                   // default 5 s

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};
std::optional<LocalRunEnvironmentConfig> Patch(const std::optional<LocalRunEnvironmentConfig>& base,
                                               const std::optional<LocalRunEnvironmentConfig>& patch);

struct LocalRunEnvironments {
  LocalRunEnvironmentConfig Local;

  void LoadDefaults() { Local.LoadDefaults(); }
  kxerr::Error Validate() const { return {}; }
};
LocalRunEnvironments Patch(const LocalRunEnvironments& base, const LocalRunEnvironments& patch);

struct LocalConfig {
  LoggingConfig Logging;
  std::vector<std::string> CommandEnv;
  std::string LogDir;
  mode_t LogFilePerm = 0;  // default 0600
  std::vector<ctlconfig::QueueConfig> Queues;
  std::string DefaultQueueName;  // default "heavy"
  ctlconfig::ComputeResources Resources;
  LocalRunEnvironments Environments;

  void LoadDefaults();
  // The machine's CPU count and memory given, for tests.
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  kxerr::Error Validate() const;
};
std::optional<LocalConfig> Patch(const std::optional<LocalConfig>& base, const std::optional<LocalConfig>& patch);

struct BatchConfigGoogleStorage {
  std::string Type;  // default "nfs"
  std::string Addr;
  std::string Path;
  std::string Mount;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

struct BatchConfigGoogle {
  BatchConfigGoogleStorage Storage;
  std::string ProjectID;
  std::string Region;
  std::string Provisioning;  // default "STANDARD"
  std::string Network;
  std::string Subnetwork;
  std::string JobImage;
  bool JobDebugScript = false;
  std::string JobDumpConfigs;
  Duration JobListPollInterval{0};  // default 3 s
  std::string JobNamePrefix;        // default "qx-cmd"
  Duration JobMaxDuration{0};       // default 7 days

  void LoadDefaults();
  kxerr::Error Validate() const;
};
BatchConfigGoogle Patch(const BatchConfigGoogle& base, const BatchConfigGoogle& patch);

inline constexpr std::string_view kDefaultJobImage = "projects/ubuntu-os-cloud/global/images/family/ubuntu-2404-lts-amd64";

struct BatchConfig {
  BatchSystemType Type;
  bool PerformSelfCheck = false;
  Duration MaxDuration{0};          // default 7 days
  Duration JobsRefreshInterval{0};  // default 3 s
  std::vector<std::string> CommandEnv;
  std::optional<std::vector<ctlconfig::QueueConfig>> Queues;  // absent: one unlimited queue "batch"
  std::string DefaultQueueName;                               // default "batch"
  BatchConfigGoogle Google;                                   // inline keys

  void LoadDefaults();
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  // wdRoot and packagesRoot: those of the enclosing Service.
  kxerr::Error Validate(std::string_view wdRoot, std::string_view packagesRoot) const;
  // The batch system plans against pools without a practical limit.
  static ctlconfig::ComputeResources Resources();
};
std::optional<BatchConfig> Patch(const std::optional<BatchConfig>& base, const std::optional<BatchConfig>& patch);

struct Service {
  std::vector<Secret> Secrets;
  std::string WDStorageRoot;
  std::string PackagesRoot;
  Duration WorkdirCache{0};
  std::optional<Duration> WorkdirCacheOnSuccess;
  std::optional<Duration> WorkdirCacheOnFailure;
  bool NoLocalRunner = false;
  LocalConfig LocalRunner;
  std::optional<BatchConfig> BatchRunner;

  void LoadDefaults();
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  kxerr::Error Validate() const;
};

struct Config {
  Common common;
  Service service;
};

// The command-environment rule shared by the local and batch environments:
// a configured list gets bare PATH and TMPDIR entries when it names neither;
// an empty one becomes the server's whole environment but for the variables
// that carry the server's own secrets. A configured list may still name
// those, and then they pass.
void ApplyCommandEnvDefaults(std::vector<std::string>& env);
// Whether the variable name carries a secret of the server itself: its
// QX_*_SECRET and QX_*_KEY settings, QX_CONFIG_VALUE, and the credentials
// the S3 client reads from the environment.
bool IsServerSecretVariable(std::string_view name);

}  // namespace orvane::runner::cfg

namespace orvane::runner::cfg {

// Reads the section from the text of a `controllers` mapping (YAML): its
// "runner" key; without one out stays empty. Durations must carry units.
// Reading problems are returned; defaults and validation are the caller's.
[[nodiscard]] kxerr::Error ReadSection(std::string_view controllers_yaml, std::optional<Config>& out);
// The section's own mapping (what stands under "runner").
[[nodiscard]] kx::Result<Config> ParseConfig(std::string_view section_yaml);

}  // namespace orvane::runner::cfg
