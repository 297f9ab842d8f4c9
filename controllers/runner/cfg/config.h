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
  // YAML "map". Default absent. Secret names and their values given in the
  // configuration itself; a "map" key with no entries is still a source.
  std::optional<std::map<std::string, std::string>> Map;
  // YAML "file". Default empty. A secrets file (".json", ".yaml", ".yml" or
  // the name=value lines of ".list"), reloaded when it changes. It must
  // exist at start, and a source gives either it or "map", not both.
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
  // YAML "common" inside this record's own "common". Default: the shared
  // settings' own (core address, timeouts, retry).
  ctlconfig::Common shared;
  // YAML "cleanupDelay". Default 300 s. How long the local executor keeps
  // the entry of a finished background task (run-environment save, asset
  // copy) before it drops it. The batch runner does not read it.
  Duration CleanupDelay{0};

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};
std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch);

struct LoggingConfig {
  // YAML "noWarnUnknownQueue". Default absent: a command that names a queue
  // the executor does not have is logged as a warning before it goes to the
  // default queue; true runs it there silently. Defaulted to true when no
  // defaultQueueName is configured.
  std::optional<bool> no_warn_unknown_queue;
};

struct LocalRunEnvironmentConfig {
  // YAML "enabled". Default true. Kept and shown in the debug output; no
  // behaviour depends on it.
  std::optional<bool> Enabled;
  // YAML "commandEnv". Default absent: the local executor's commandEnv.
  // The environment of local run commands: "NAME=value" entries, or a bare
  // NAME whose value comes from the server's own environment. Bare PATH and
  // TMPDIR are added when not named; an empty list becomes the server's
  // whole environment but for its own secrets (ApplyCommandEnvDefaults).
  std::optional<std::vector<std::string>> CommandEnv;
  // YAML "killDelay". Default 5 s. Between the stop signal and the kill of
  // a local process.
  std::optional<Duration> KillDelay;

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};
std::optional<LocalRunEnvironmentConfig> Patch(const std::optional<LocalRunEnvironmentConfig>& base,
                                               const std::optional<LocalRunEnvironmentConfig>& patch);

struct LocalRunEnvironments {
  // YAML "local". The one environment local run commands run in.
  LocalRunEnvironmentConfig local;

  void LoadDefaults() { local.LoadDefaults(); }
  kxerr::Error Validate() const { return {}; }
};
LocalRunEnvironments Patch(const LocalRunEnvironments& base, const LocalRunEnvironments& patch);

struct LocalConfig {
  // YAML "logging". Default: see LoggingConfig.
  LoggingConfig Logging;
  // YAML "commandEnv". Default empty. Only the starting point of
  // environments.local.commandEnv when that one is absent.
  std::vector<std::string> CommandEnv;
  // YAML "logDir". Default empty: no per-command log files. Otherwise each
  // local command's output is also written to "0x<run command>.log" in this
  // directory below storageRoot.
  std::string LogDir;
  // YAML "logFilePerm", octal ("0600", "0o600") or a plain number.
  // Default 0600. The mode of the per-command log files.
  mode_t LogFilePerm = 0;
  // YAML "queues". Default: the standard queues "heavy", "medium", "light"
  // and "ui-tasks" are added where missing, with automatic RAM limits from
  // resources.memory, cores from resources.cpu and concurrencies 4/1,
  // 10/10, 50/50 and 100/100 (maxConcurrency/maxConcurrencyNoPlanning);
  // every value a queue sets itself is kept. Each queue runs
  // maxConcurrencyNoPlanning commands without a compute allocation at once.
  std::vector<ctlconfig::QueueConfig> Queues;
  // YAML "defaultQueueName". Default "heavy". Where a command goes that
  // names no queue or one that does not exist; it must be a configured
  // queue.
  std::string DefaultQueueName;
  // YAML "resources". Default from the machine: its usable CPUs, its memory
  // less a reserve. The budget the executor plans its commands against;
  // no queue's memoryHardLimit may exceed it (less the memory soft limit of
  // "ui-tasks", held for it).
  ctlconfig::ComputeResources Resources;
  // YAML "environments". Default: see LocalRunEnvironmentConfig.
  LocalRunEnvironments Environments;

  void LoadDefaults();
  // The machine's CPU count and memory given, for tests.
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  kxerr::Error Validate() const;
};
std::optional<LocalConfig> Patch(const std::optional<LocalConfig>& base, const std::optional<LocalConfig>& patch);

// The shared volume that the server and the jobs both see.
struct BatchConfigGoogleStorage {
  // YAML "type". Default "nfs", the only type there is.
  std::string Type;
  // YAML "addr". Required. The volume's server.
  std::string Addr;
  // YAML "path". Default empty. The exported path on that server.
  std::string Path;
  // YAML "mount". Required. Where the volume is mounted inside a job; it
  // must be a prefix of both storageRoot and packagesRoot, so that a job
  // finds its working directory and its software at the server's paths.
  std::string Mount;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// Google Batch settings; their keys stand directly in "batch".
struct BatchConfigGoogle {
  // YAML "storage". Default: see BatchConfigGoogleStorage.
  BatchConfigGoogleStorage Storage;
  // YAML "projectId". Default empty: the gcloud tool's default project.
  std::string ProjectID;
  // YAML "region". Default empty: the gcloud tool's default region. A region
  // outside GoogleBatchRegions is warned about and used all the same.
  std::string Region;
  // YAML "provisioning". Default "STANDARD". The jobs' provisioning model.
  std::string Provisioning;
  // YAML "network". Default empty. The network of the jobs' instances.
  std::string Network;
  // YAML "subnetwork". Default empty. Their subnetwork.
  std::string Subnetwork;
  // YAML "jobImage". Default kDefaultJobImage. The jobs' boot image.
  std::string JobImage;
  // YAML "jobDebugScript". Default false. True: the job's script traces its
  // commands and prints the user and the mount it runs with.
  bool JobDebugScript = false;
  // YAML "jobDumpConfigs". Default empty: no dumps. A directory (created at
  // start) that receives each submitted job definition as
  // "<jobNamePrefix>-0x<run command>.json".
  std::string JobDumpConfigs;
  // YAML "jobListPollInterval". Default 3 s. How often the job list is read;
  // each job's watcher polls it every quarter of this.
  Duration JobListPollInterval{0};
  // YAML "jobNamePrefix". Default "qx-cmd". Jobs are named
  // "<prefix>-0x<run command>", and only jobs of this prefix are listed.
  std::string JobNamePrefix;
  // YAML "jobMaxDuration". Default 7 days. The longest a job may run.
  Duration JobMaxDuration{0};

  void LoadDefaults();
  kxerr::Error Validate() const;
};
BatchConfigGoogle Patch(const BatchConfigGoogle& base, const BatchConfigGoogle& patch);

inline constexpr std::string_view kDefaultJobImage = "projects/ubuntu-os-cloud/global/images/family/ubuntu-2404-lts-amd64";

struct BatchConfig {
  // YAML "type". Required: "google-batch" is the one batch system.
  BatchSystemType Type;
  // YAML "performSelfCheck". Default false. True: before it registers, the
  // batch runner submits a verification job and waits for it; a failed check
  // keeps it from starting.
  bool PerformSelfCheck = false;
  // YAML "maxDuration". Default 7 days; must not be negative. Shown in the
  // debug output only: a job's limit is jobMaxDuration.
  Duration MaxDuration{0};
  // YAML "jobsRefreshInterval". Default 3 s; must be above zero. Shown in
  // the debug output only: the job list is polled every
  // jobListPollInterval.
  Duration JobsRefreshInterval{0};
  // YAML "commandEnv". Default: the server's whole environment but for its
  // own secrets. The environment of batch run commands, by the same rule as
  // the local environment's commandEnv.
  std::vector<std::string> CommandEnv;
  // YAML "queues". Default absent: one unlimited queue "batch". Each queue
  // gets the general queue defaults.
  std::optional<std::vector<ctlconfig::QueueConfig>> Queues;
  // YAML "defaultQueueName". Default "batch". Where a command goes that
  // names no queue.
  std::string DefaultQueueName;
  // Keys inline. Defaulted and checked only when type is "google-batch".
  BatchConfigGoogle google;

  void LoadDefaults();
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  // wdRoot and packagesRoot: those of the enclosing Service.
  kxerr::Error Validate(std::string_view wdRoot, std::string_view packagesRoot) const;
  // The batch system plans against pools without a practical limit.
  static ctlconfig::ComputeResources Resources();
};
std::optional<BatchConfig> Patch(const std::optional<BatchConfig>& base, const std::optional<BatchConfig>& patch);

// The keys directly in the section, beside "common".
struct Service {
  // YAML "secrets". Default empty. The sources of the secrets that run
  // commands may ask for; each is checked on its own.
  std::vector<Secret> Secrets;
  // YAML "storageRoot". Required (the server fills an empty one with the
  // rootPath of the data section's working-directory manager). The root
  // directory of the working directories.
  std::string WDStorageRoot;
  // YAML "packagesRoot". Required (the server fills an empty one from the
  // package loader's section). The root directory of installed software.
  std::string PackagesRoot;
  // YAML "workdirCache". Default 0; must not be negative. Only the default
  // of the two periods below.
  Duration WorkdirCache{0};
  // YAML "workdirCacheOnSuccess". Default absent: workdirCache; must not be
  // negative. Above zero: how long the working directory a successful
  // command made is kept, as the cache period of its storage field.
  std::optional<Duration> WorkdirCacheOnSuccess;
  // YAML "workdirCacheOnFailure". Default absent: workdirCache; must not be
  // negative. The same for the working directory of a failed command.
  std::optional<Duration> WorkdirCacheOnFailure;
  // YAML "noLocalRunner". Default false. True: no local executor is built,
  // and "local" is neither defaulted nor checked.
  bool NoLocalRunner = false;
  // YAML "local". Default: see LocalConfig.
  LocalConfig LocalRunner;
  // YAML "batch". Default absent: no batch runner.
  std::optional<BatchConfig> BatchRunner;

  void LoadDefaults();
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  kxerr::Error Validate() const;
};

// What the runner group is built from; made by the server, never read from
// YAML as a whole.
struct Config {
  // The section's "common".
  Common common;
  // The section's other keys.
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
