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
  kxjson::SizeUnit maxSize;
  int maxAge = 0;  // days; 0 keeps old files regardless of age
  int maxBackups = 0;
  std::optional<bool> compress;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// A boolean or a rotation record: absent, true or a record rotate (with the
// record's defaults); false never does.
struct RotationSetting {
  std::optional<bool> flag;
  std::optional<LogRotation> record;

  bool IsFalse() const { return !record && flag && !*flag; }
};

struct FileLogOptions {
  std::string path;
  RotationSetting rotation;

  bool IsStdOut() const { return path == "-" || path == "stdout" || path == "/dev/stdout"; }
  bool IsStdErr() const { return path == "stderr" || path == "/dev/stderr"; }
  bool HasRotation() const { return rotation.record || (rotation.flag && *rotation.flag); }
};

struct DirLogOptions {
  std::string path;
  RotationSetting rotation;

  bool HasRotation() const { return rotation.record || (rotation.flag && *rotation.flag); }
};

struct StreamLogOptions {
  std::string name;
};

// YAML keys "type", "path", "rotation", "name"; path and rotation go to the
// options of the destination's type.
struct LogDestination {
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
  std::optional<kxlog::Level> level;
  // Absent: the standard output; present and empty: no destination at all.
  std::optional<std::vector<LogDestination>> destinations;

  kxlog::Level Level() const { return level.value_or(kxlog::Level::kWarn); }
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "dumpTo", "dumpInterval", "dumpRetention".
struct MonitoringExporter {
  std::string dumpTo;
  std::chrono::nanoseconds dumpInterval{0};
  std::chrono::nanoseconds dumpRetention{0};
};

// YAML keys "enabled", "listen" and those of the exporter.
struct Monitoring {
  std::optional<bool> enabled;
  std::string listen;
  MonitoringExporter exporter;

  void LoadDefaults();
  kxerr::Error Validate() const;
};

// YAML keys "enabled", "listen".
struct Debug {
  std::optional<bool> enabled;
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
  std::string storageRoot;
  std::string packagesRoot;
  bool noLocalRunner = false;
  ctlconfig::ComputeResources local_resources;  // "local.resources"
  bool has_batch = false;                       // a "batch" mapping is given
  std::string batch_type;                       // its "type"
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
  std::string packagesRoot;
  // The whole section as the package loader reads it; the shared defaults
  // above are carried into it before its own.
  packagectl::cfg::PackageCfg section;

  void LoadDefaults() {}
  kxerr::Error Validate() const { return packagectl::cfg::Validate(&section.settings); }
};

struct WorkflowSettings {
  // One entry per configured registry, in the file's order (its YAML text).
  std::vector<std::string> registries;
  std::vector<std::string> runners;
  int64_t compiledTemplatesCacheSize = 0;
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
  ctlconfig::Common common;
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
  CtlCommon common;
  std::optional<datactl::cfg::Service> data;
  std::optional<datactl::cfg::Service> file;  // the former name of data
  std::optional<RunnerCfg> runner;
  std::optional<PackageCfg> packageLoader;
  std::optional<WorkflowCfg> workflows;
  std::optional<WorkflowCfg> templates;  // the former name of workflows

  bool HasControllers() const { return data || file || runner || packageLoader || workflows; }
  // Fails only on a section given under both its names.
  [[nodiscard]] kxerr::Error LoadDefaults();
  kxerr::Error Validate() const;
};

struct Config {
  Logging logging;
  std::optional<Monitoring> monitoring;
  std::optional<Debug> debug;
  std::optional<::orvane::pkg::cfg::Service> core;
  std::optional<Controllers> controllers;
  std::string serviceAction;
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
