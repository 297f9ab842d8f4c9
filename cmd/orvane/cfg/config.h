// The whole configuration of one server process: the service log, the
// monitoring and debug servers, the core and the controllers. It is read
// from a YAML file (with QX_CONFIG_VALUE decoded over it) or built from the
// command line, then gets its defaults once and is checked once, every
// problem reported together; from then on it is only read.
//
// Thread safety: built by the main thread before any service starts; read
// only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/datactl/cfg/service.h"
#include "controllers/packagectl/cfg/config.h"
#include "controllers/runner/cfg/config.h"
#include "controllers/shared/ctlconfig/common.h"
#include "controllers/shared/ctlconfig/compute.h"
#include "controllers/workflow/cfg/config.h"
#include "platform/pkg/cfg/core.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"
#include "util/kxlog/kxlog.h"

namespace orvane::server::cfg {

inline constexpr int64_t kDefaultRotationMaxSize = 20 * 1024 * 1024;
inline constexpr int kDefaultRotationMaxBackups = 20;
inline constexpr std::string_view kDefaultMonitoringListen = "0.0.0.0:9090";
// The debug server answers with the whole database and neither
// authenticates nor encrypts, so by default it is reachable from this host only.
inline constexpr std::string_view kDefaultDebugListen = "127.0.0.1:9091";
inline constexpr std::chrono::nanoseconds kDefaultDumpInterval = std::chrono::seconds(20);
inline constexpr std::chrono::nanoseconds kDefaultDumpRetention = std::chrono::hours(48);
inline constexpr std::string_view kLogDirFileName = "orvane.log";

// YAML keys "maxSize", "maxAge", "maxBackups", "compress".
struct LogRotation {
  // YAML "maxSize". Default 20 MiB. The size at which the file is rotated
  // (whole mebibytes, at least one).
  kxjson::SizeUnit maxSize;
  // YAML "maxAge". Default 0: old files are kept regardless of age. Days an
  // old file is kept.
  int maxAge = 0;
  // YAML "maxBackups". Default 20; 0 keeps all. Old files kept.
  int maxBackups = 0;
  // YAML "compress". Default true. Old files are compressed with gzip and
  // get ".gz" appended.
  std::optional<bool> compress;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// A boolean or a rotation record: absent, true or a record rotate (with the
// record's defaults); false never does.
struct RotationSetting {
  // The boolean form: true rotates with every default, false never rotates.
  std::optional<bool> flag;
  // The record form.
  std::optional<LogRotation> record;

  bool IsFalse() const { return !record && flag && !*flag; }
};

struct FileLogOptions {
  // YAML "path". Default "stdout" ("-" is rewritten to it). The log file;
  // "stdout", "/dev/stdout", "stderr" and "/dev/stderr" name the standard
  // streams.
  std::string path;
  // YAML "rotation". Default rotation with every default; always off for a
  // standard stream.
  RotationSetting rotation;

  bool IsStdOut() const { return path == "-" || path == "stdout" || path == "/dev/stdout"; }
  bool IsStdErr() const { return path == "stderr" || path == "/dev/stderr"; }
  bool HasRotation() const { return rotation.record || (rotation.flag && *rotation.flag); }
};

struct DirLogOptions {
  // YAML "path". No default: required. The directory that receives the log
  // file "orvane.log".
  std::string path;
  // YAML "rotation". Default rotation with every default.
  RotationSetting rotation;

  bool HasRotation() const { return rotation.record || (rotation.flag && *rotation.flag); }
};

struct StreamLogOptions {
  // YAML "name". Default "stdout". "stdout" or "stderr".
  std::string name;
};

// YAML keys "type", "path", "rotation", "name"; path and rotation go to the
// options of the destination's type.
struct LogDestination {
  // YAML "type". Default "file". "file", "dir" or "stream": which of the
  // options below apply.
  std::string type;
  FileLogOptions file;
  DirLogOptions dir;
  StreamLogOptions stream;

  bool IsStdOut() const { return file.IsStdOut(); }
  bool IsStdErr() const { return file.IsStdErr(); }
  // Identifies the destination among those of its type. REQUIRES: a type
  // that passed validation.
  std::string ID() const;
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "level", "destinations".
struct Logging {
  // YAML "level". Default warn. The service log keeps records of this level
  // and above; a name in lower or upper case.
  std::optional<kxlog::Level> level;
  // YAML "destinations". Default absent: the standard output; present and
  // empty: no destination at all. Where the service log goes.
  std::optional<std::vector<LogDestination>> destinations;

  kxlog::Level Level() const { return level.value_or(kxlog::Level::kWarn); }
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "dumpTo", "dumpInterval", "dumpRetention".
struct MonitoringExporter {
  // YAML "dumpTo". Default empty: no dumps. The directory of the metrics
  // dumps.
  std::string dumpTo;
  // YAML "dumpInterval". Default 20s when dumpTo is set. The time between two
  // dumps, a whole number of seconds.
  std::chrono::nanoseconds dumpInterval{0};
  // YAML "dumpRetention". Default 48h when dumpTo is set. The age after which
  // dumps are removed; at least ten intervals.
  std::chrono::nanoseconds dumpRetention{0};
};

// YAML keys "enabled", "listen" and those of the exporter.
struct Monitoring {
  // YAML "enabled". Default true when the section is present. Serves the
  // metrics over HTTP.
  std::optional<bool> enabled;
  // YAML "listen". Default "0.0.0.0:9090". The host and port of the
  // monitoring HTTP server.
  std::string listen;
  // The dump keys, in the same mapping.
  MonitoringExporter exporter;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "enabled", "listen".
struct Debug {
  // YAML "enabled". Default true when the section is present. Serves the
  // debug API.
  std::optional<bool> enabled;
  // YAML "listen". Default "127.0.0.1:9091" (kDefaultDebugListen). The host
  // and port of the debug HTTP server.
  std::string listen;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

bool GetEnabled(const std::optional<Monitoring>& m);
bool GetEnabled(const std::optional<Debug>& d);
bool IsEnabled(const MonitoringExporter* e);

// The runner, package and workflow settings keep only what the shared
// defaults and checks read; each controller owns the rest of its section.
struct RunnerSettings {
  // YAML "storageRoot". Default the workdir storage's root path. Where the
  // runner keeps working directories.
  std::string storageRoot;
  // YAML "packagesRoot". Default the package loader's packagesRoot. Where
  // installed packages lie.
  std::string packagesRoot;
  // YAML "noLocalRunner". Default false. No local executor is run.
  bool noLocalRunner = false;
  // YAML "local.resources". Default zero: the whole machine. What the local
  // executor may use; the workdir storage's compute takes it when it has none.
  ctlconfig::ComputeResources local_resources;
  // Whether a "batch" mapping is given, and its YAML "type".
  bool has_batch = false;
  std::string batch_type;
  // The whole section as the runner reads it; the shared defaults above
  // are carried into it before its own.
  runner::cfg::Config section;

  // A zero CPU count or RAM amount means the whole machine, as the runner
  // itself reads them.
  void LoadDefaults() { local_resources.LoadDefaults(); }
  // The runner checks its section itself when it is built: a section that
  // only feeds the workflows' runner list need not be complete.
  kxerr::Error Validate() const { return {}; }
};

struct PackageSettings {
  // YAML "packagesRoot". Default empty. Where the software packages are
  // installed; the runner's default.
  std::string packagesRoot;
  // The whole section as the package loader reads it; the shared defaults
  // above are carried into it before its own.
  packagectl::cfg::PackageCfg section;

  void LoadDefaults() {}
  kxerr::Error Validate() const { return packagectl::cfg::Validate(&section.settings); }
};

struct WorkflowSettings {
  // YAML "registries". Default "orvane-open" and "velmorin" appended when
  // absent. One entry per configured registry, in the file's order (its YAML
  // text).
  std::vector<std::string> registries;
  // YAML "runners". Default "executor" unless the runner has noLocalRunner,
  // and "batch" when the runner has a batch mapping. The runners the
  // templates may run on (their YAML text); required.
  std::vector<std::string> runners;
  // YAML "compiledTemplatesCacheSize". Default unset here: the workflow
  // controller's own, 2000. How many compiled templates the controller
  // keeps; not negative.
  int64_t compiledTemplatesCacheSize = 0;
  // YAML "useGA". Default false. Read and carried with the section; the
  // workflow controller reads its own copy.
  bool useGA = false;
  // The whole section (its YAML text) as the workflow controller reads it;
  // the registries and runners above, defaults included, replace its own.
  std::string section;

  // Appends "orvane-open" (the maker's block registry) and "velmorin" (the
  // endpoints of "orvane-open") when they are not configured.
  void LoadDefaults();
};

// A controller's section: its own "common" mapping beside its settings.
template <class S>
struct ControllerCfg {
  // YAML "common". The controller's own address, timeouts and retries; the
  // section-wide `controllers.common` fills what it leaves unset.
  ctlconfig::Common common;
  // The controller's settings, at the same level as "common".
  S settings;
};
using RunnerCfg = ControllerCfg<RunnerSettings>;
using PackageCfg = ControllerCfg<PackageSettings>;
using WorkflowCfg = ControllerCfg<WorkflowSettings>;

// The workflow controller's own record of its section: the section as
// given, with the registries and runners that the defaults completed, and
// "common" as the server patched it.
[[nodiscard]] kx::Result<workflow::cfg::Config> WorkflowControllerConfig(const WorkflowCfg& section);

// `controllers.common`.
using CtlCommon = ctlconfig::CommonSection;

// No core address, no client TLS and an empty server record.
bool IsEmpty(const ctlconfig::GRPCSettings& g);
// Either side missing gives the other; otherwise both gRPC sides, and the
// timeouts and retries field by field, the non-zero values of other winning.
std::optional<CtlCommon> Patch(const std::optional<CtlCommon>& base, const std::optional<CtlCommon>& other);

struct Controllers {
  // YAML "common". Default the timeouts 60s, 30s and 5s and the retries 10,
  // 100ms and 0.1 where given. How controllers reach the core and what every
  // controller's own settings take where they leave a value unset.
  CtlCommon common;
  // YAML "data". Default absent: not run. The data controllers.
  std::optional<datactl::cfg::Service> data;
  // YAML "file". The former name of data; both at once fail to load.
  std::optional<datactl::cfg::Service> file;
  // YAML "runner". Default absent: not run. The command runners.
  std::optional<RunnerCfg> runner;
  // YAML "packageLoader". Default absent: not run. The software package
  // controller.
  std::optional<PackageCfg> packageLoader;
  // YAML "workflows". Default absent: not run. The workflow template
  // controller.
  std::optional<WorkflowCfg> workflows;
  // YAML "templates". The former name of workflows; both at once fail to
  // load.
  std::optional<WorkflowCfg> templates;

  bool HasControllers() const { return data || file || runner || packageLoader || workflows; }
  // Fails only on a section given under both its names.
  [[nodiscard]] kxerr::Error LoadDefaults();
  kxerr::Error Validate() const;
};

struct Config {
  // YAML "logging". The service log.
  Logging logging;
  // YAML "monitoring". Default absent: no monitoring server and no dumps.
  std::optional<Monitoring> monitoring;
  // YAML "debug". Default absent: no debug server.
  std::optional<Debug> debug;
  // YAML "core". Default absent: no core in this process (core.h).
  std::optional<::orvane::pkg::cfg::Service> core;
  // YAML "controllers". Default absent: no controllers in this process.
  std::optional<Controllers> controllers;
  // YAML "serviceAction". Default empty: none. "exit-after-start" or
  // "cancel-running-blocks", run once the server has started, which then
  // ends.
  std::string serviceAction;
  // YAML "descriptorReserve". Default absent: a tenth of the process's
  // open-file limit, at least 64 (kxfd::DefaultReserve). While the
  // descriptors in use are within this many of the limit, the server's
  // listeners (the gRPC API, the HTTP servers) take no new connection, so
  // that connections peers open leave the database and the storages the
  // descriptors for their files; they take them again once the descriptors
  // in use are a quarter of the reserve lower. At least 1.
  std::optional<int64_t> descriptorReserve;
  // core.authEnabled as the file (or QX_CONFIG_VALUE) wrote it, before the
  // defaults: only a written false lets a core serve other hosts than this
  // one without authentication.
  std::optional<bool> core_auth_enabled_written;

  bool HasCore() const { return core.has_value(); }
  bool HasControllers() const { return controllers && controllers->HasControllers(); }
  [[nodiscard]] kxerr::Error LoadDefaults();
  kxerr::Error Validate() const;
  // Gives the file-system storages the port of the core's HTTP listener.
  [[nodiscard]] kxerr::Error AfterLoad();
};

// The whole configuration as JSON text, for the start-up record: every
// section with the keys the file would use, the values of secret settings
// as "***".
std::string ShownJSON(const Config& c);

// Reads path, decodes QX_CONFIG_VALUE over it, then defaults and checks.
kx::Result<Config> Load(const std::string& path);

// The document's text decoded into a record, for the loader and the tests;
// the text of env, when given, is merged over it first.
kxerr::Error DecodeYAML(const std::string& text, Config& out);

}  // namespace orvane::server::cfg
