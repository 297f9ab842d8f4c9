#include "cmd/orvane/cfg/config.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "configuration/tls.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::server::cfg {

namespace {

constexpr std::chrono::nanoseconds kDefaultInit = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultStop = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kDefaultRequest = std::chrono::seconds(5);

void DefaultRotation(RotationSetting& r) {
  if (r.record) {
    r.record->LoadDefaults();
    return;
  }
  if (r.IsFalse()) return;
  r.flag.reset();
  r.record = LogRotation{};
  r.record->LoadDefaults();
}

kxerr::Error ValidateRotation(const RotationSetting& r) { return r.record ? r.record->Validate() : kxerr::Error{}; }

// Prefixes every problem of a joined report with the section's key, so that
// each line still names where it comes from.
kxerr::Error WrapLines(const kxerr::Error& err, std::string_view context) {
  if (!err) return {};
  std::string text;
  std::string_view rest = err.Text();
  while (true) {
    const size_t nl = rest.find('\n');
    text += fmt::format("{}: {}", context, rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text += '\n';
    rest.remove_prefix(nl + 1);
  }
  return kxerr::WithMessage(err, std::move(text));
}

bool WholeSeconds(std::chrono::nanoseconds d) {
  return d.count() > 0 && d.count() % std::chrono::nanoseconds(std::chrono::seconds(1)).count() == 0;
}

kxerr::Error ValidateListen(const std::string& listen) {
  return kxerr::Wrap(configuration::ValidateAddr(listen), "wrong 'listen' configuration parameter value");
}

// Imposes the shared settings on one controller's own: the common record's
// non-zero values win, the controller keeps its own for the rest.
void TransferCommon(const CtlCommon& from, std::string& addr, std::optional<ctlconfig::TimeoutSettings>& timeouts,
                    std::optional<ctlconfig::RetrySettings>& retry) {
  if (addr.empty()) addr = from.grpc.client.OrvaneAddr;
  if (from.timeouts) {
    if (!timeouts) timeouts = ctlconfig::TimeoutSettings{};
    if (from.timeouts->Init.count() != 0) timeouts->Init = from.timeouts->Init;
    if (from.timeouts->Stop.count() != 0) timeouts->Stop = from.timeouts->Stop;
    if (from.timeouts->Request.count() != 0) timeouts->Request = from.timeouts->Request;
  }
  if (from.retry) {
    if (!retry) retry = ctlconfig::RetrySettings{};
    if (from.retry->Limit != 0) retry->Limit = from.retry->Limit;
    if (from.retry->Delay.count() != 0) retry->Delay = from.retry->Delay;
    if (from.retry->Jitter != 0) retry->Jitter = from.retry->Jitter;
  }
}

template <class S>
void TransferCommon(const CtlCommon& from, ControllerCfg<S>& c) {
  TransferCommon(from, c.common.OrvaneAddr, c.common.Timeouts, c.common.Retry);
}

// A controller's own shared settings, written in its section, win field by
// field over those the server worked out for it.
void CarryCommon(const ctlconfig::Common& from, ctlconfig::Common& to) {
  if (to.OrvaneAddr.empty()) to.OrvaneAddr = from.OrvaneAddr;
  if (!to.Timeouts) {
    to.Timeouts = from.Timeouts;
  } else if (from.Timeouts) {
    if (to.Timeouts->Init.count() == 0) to.Timeouts->Init = from.Timeouts->Init;
    if (to.Timeouts->Stop.count() == 0) to.Timeouts->Stop = from.Timeouts->Stop;
    if (to.Timeouts->Request.count() == 0) to.Timeouts->Request = from.Timeouts->Request;
  }
  if (!to.Retry) {
    to.Retry = from.Retry;
  } else if (from.Retry) {
    if (to.Retry->Limit == 0) to.Retry->Limit = from.Retry->Limit;
    if (to.Retry->Delay.count() == 0) to.Retry->Delay = from.Retry->Delay;
    if (to.Retry->Jitter == 0) to.Retry->Jitter = from.Retry->Jitter;
  }
}

// The storage of data.storages the working directories live on: the first
// file-system one named by main.workdirManager.
datactl::cfg::StorageConfig* WorkdirStorage(std::optional<datactl::cfg::Service>& data) {
  if (!data || !data->Main) return nullptr;
  for (auto& st : data->Storages) {
    if (st.ID == data->Main->WorkdirManager && datactl::cfg::IsFS(st.Type)) return &st;
  }
  return nullptr;
}

}  // namespace

void LogRotation::LoadDefaults() {
  if (maxSize.Int64() == 0) maxSize = kxjson::SizeUnit(kDefaultRotationMaxSize);
  if (maxBackups == 0) maxBackups = kDefaultRotationMaxBackups;
  if (!compress) compress = true;
}

kxerr::Error LogRotation::Validate() const {
  kxerr::Error size, age, backups;
  if (maxSize.Int64() < 0) size = kxerr::New("'maxSize' cannot be < 0");
  if (maxAge < 0) age = kxerr::New("'maxAge' cannot be < 0");
  if (maxBackups < 0) backups = kxerr::New("'maxBackups' cannot be < 0");
  return kxerr::Join(size, age, backups);
}

std::string LogDestination::ID() const {
  if (type == "file") return file.path;
  if (type == "dir") return dir.path;
  if (type == "stream") return stream.name;
  kxlog::Nop().Panic(fmt::format("internal error: destination ID for type {} is not defined", kxfmt::Quote(type)));
  return {};
}

void LogDestination::LoadDefaults() {
  if (type.empty()) type = "file";
  if (type == "file") {
    if (file.path.empty() || file.path == "-") file.path = "stdout";
    if (file.IsStdOut() || file.IsStdErr()) {
      file.rotation = RotationSetting{false, std::nullopt};
    } else {
      DefaultRotation(file.rotation);
    }
  } else if (type == "dir") {
    DefaultRotation(dir.rotation);
  } else if (type == "stream") {
    if (stream.name.empty()) stream.name = "stdout";
  }
}

kxerr::Error LogDestination::Validate() const {
  if (type == "file") {
    if ((file.IsStdOut() || file.IsStdErr()) && file.HasRotation()) {
      return kxerr::New("file rotation: not possible for standard streams");
    }
    return WrapLines(ValidateRotation(file.rotation), "file rotation");
  }
  if (type == "dir") {
    if (dir.path.empty()) return kxerr::New("directory path is required for directory-based logging");
    return WrapLines(ValidateRotation(dir.rotation), "directory rotation");
  }
  if (type == "stream") {
    if (stream.name != "stdout" && stream.name != "stderr") {
      return kxerr::Newf("unsupported stream name: {} (supported: stdout, stderr)", stream.name);
    }
    return {};
  }
  return kxerr::Newf("unknown destination type {}", type);
}

void Logging::LoadDefaults() {
  if (!level) level = kxlog::Level::kWarn;
  if (!destinations) destinations.emplace(1);
  for (auto& d : *destinations) d.LoadDefaults();
}

kxerr::Error Logging::Validate() const {
  if (!destinations) return {};
  std::vector<kxerr::Error> errs;
  // First position of each (type, ID).
  std::map<std::pair<std::string, std::string>, size_t> seen;
  for (size_t i = 0; i < destinations->size(); ++i) {
    const LogDestination& d = (*destinations)[i];
    if (d.type != "file" && d.type != "dir" && d.type != "stream") {
      errs.push_back(kxerr::Wrapf(kxerr::Newf("unknown destination type {}", d.type), "log destination {}", i));
      continue;
    }
    auto [it, fresh] = seen.emplace(std::pair(d.type, d.ID()), i);
    if (!fresh) {
      errs.push_back(kxerr::Newf("log destination {}: destination {} is duplicate of {}", i, kxfmt::Quote(d.ID()),
                                 it->second));
      continue;
    }
    errs.push_back(WrapLines(d.Validate(), fmt::format("log destination {}", i)));
  }
  return kxerr::JoinList(errs);
}

void Monitoring::LoadDefaults() {
  if (!enabled) enabled = true;
  if (listen.empty()) listen = kDefaultMonitoringListen;
  if (!exporter.dumpTo.empty()) {
    if (exporter.dumpInterval.count() == 0) exporter.dumpInterval = kDefaultDumpInterval;
    if (exporter.dumpRetention.count() == 0) exporter.dumpRetention = kDefaultDumpRetention;
  }
}

kxerr::Error Monitoring::Validate() const {
  std::vector<kxerr::Error> errs{ValidateListen(listen)};
  if (!exporter.dumpTo.empty()) {
    if (!WholeSeconds(exporter.dumpInterval)) errs.push_back(kxerr::New("'dumpInterval' should be a multiple of a second"));
    if (!WholeSeconds(exporter.dumpRetention)) {
      errs.push_back(kxerr::New("'dumpRetention' should be a multiple of a second"));
    }
    if (exporter.dumpRetention < exporter.dumpInterval * 10) {
      errs.push_back(kxerr::New("'dumpRetention' should be at least 10 times greater than 'dumpInterval'"));
    }
  }
  return kxerr::JoinList(errs);
}

void Debug::LoadDefaults() {
  if (!enabled) enabled = true;
  if (listen.empty()) listen = kDefaultDebugListen;
}

kxerr::Error Debug::Validate() const { return ValidateListen(listen); }

bool GetEnabled(const std::optional<Monitoring>& m) { return m && m->enabled.value_or(false); }
bool GetEnabled(const std::optional<Debug>& d) { return d && d->enabled.value_or(false); }
bool IsEnabled(const MonitoringExporter* e) { return e && !e->dumpTo.empty(); }

bool IsEmpty(const ctlconfig::GRPCSettings& g) {
  return g.client.OrvaneAddr.empty() && !g.client.TLS.useTls &&
         (!g.client.TLS.certificates || g.client.TLS.certificates->empty()) && g.server.IsEmpty();
}

std::optional<CtlCommon> Patch(const std::optional<CtlCommon>& base, const std::optional<CtlCommon>& other) {
  if (!base) return other;
  if (!other) return base;
  CtlCommon out;
  out.grpc.client = *ctlconfig::Patch(std::optional(base->grpc.client), std::optional(other->grpc.client));
  out.grpc.server = *ctlconfig::Patch(std::optional(base->grpc.server), std::optional(other->grpc.server));
  out.timeouts = ctlconfig::Patch(base->timeouts, other->timeouts);
  out.retry = ctlconfig::Patch(base->retry, other->retry);
  return out;
}

kxerr::Error Controllers::LoadDefaults() {
  common.LoadDefaults();
  if (common.timeouts) {
    auto& t = *common.timeouts;
    if (t.Init.count() == 0) t.Init = kDefaultInit;
    if (t.Stop.count() == 0) t.Stop = kDefaultStop;
    if (t.Request.count() == 0) t.Request = kDefaultRequest;
  }
  if (common.retry) common.retry->LoadDefaults();

  if (data && file) {
    return kxerr::New(
        "'file' controller was renamed to 'data'. Do not provide configurations for both 'file' and 'data'");
  }
  if (file) data = std::move(file), file.reset();
  if (workflows && templates) {
    return kxerr::New(
        "'templates' controller was renamed to 'workflows'. Do not provide configurations for both 'templates' and "
        "'workflows'");
  }
  if (templates) workflows = std::move(templates), templates.reset();

  if (runner) {
    auto& rs = runner->settings;
    if (rs.packagesRoot.empty() && packageLoader) rs.packagesRoot = packageLoader->settings.packagesRoot;
    if (rs.storageRoot.empty()) {
      if (auto* wd = WorkdirStorage(data)) rs.storageRoot = wd->FS.RootPath;
    }
    rs.LoadDefaults();
    TransferCommon(common, *runner);
    auto& sec = rs.section;
    if (sec.service.WDStorageRoot.empty()) sec.service.WDStorageRoot = rs.storageRoot;
    if (sec.service.PackagesRoot.empty()) sec.service.PackagesRoot = rs.packagesRoot;
    CarryCommon(runner->common, sec.common.shared);
    sec.common.LoadDefaults();
    sec.service.LoadDefaults();
  }
  if (data) {
    if (!data->Importer) data->Importer = datactl::cfg::ImporterConfig{};
    if (auto* wd = WorkdirStorage(data); wd && runner) {
      auto& res = wd->FS.Resources;
      if (res.CPU == 0 && res.RAM.Int64() == 0) res = runner->settings.local_resources;
      if (wd->FS.RootPath.empty()) wd->FS.RootPath = runner->settings.storageRoot;
    }
    data->common.LoadDefaults();
    data->LoadDefaults();
    TransferCommon(common, data->common.OrvaneAddr, data->common.Timeouts, data->common.Retry);
  }
  if (packageLoader) {
    auto& ps = packageLoader->settings;
    if (ps.packagesRoot.empty() && runner) ps.packagesRoot = runner->settings.packagesRoot;
    ps.LoadDefaults();
    TransferCommon(common, *packageLoader);
    auto& sec = ps.section;
    if (sec.settings.PackagesRoot.empty()) sec.settings.PackagesRoot = ps.packagesRoot;
    CarryCommon(packageLoader->common, sec.common.shared);
    sec.common.LoadDefaults();
    packagectl::cfg::LoadDefaults(&sec.settings);
  }
  if (workflows) {
    workflows->settings.LoadDefaults();
    TransferCommon(common, *workflows);
    auto& runners = workflows->settings.runners;
    if (runners.empty() && runner) {
      if (!runner->settings.noLocalRunner) runners.emplace_back("executor");
      if (runner->settings.has_batch) runners.emplace_back("batch");
    }
  }
  return {};
}

kxerr::Error Controllers::Validate() const {
  std::vector<kxerr::Error> errs;
  errs.push_back(WrapLines(common.Validate(), "'common'"));
  if (data) errs.push_back(WrapLines(data->Validate(), "'file'"));
  if (runner) errs.push_back(WrapLines(runner->settings.Validate(), "'runner'"));
  if (packageLoader) errs.push_back(WrapLines(packageLoader->settings.Validate(), "'packageLoader'"));
  if (workflows) {
    const auto& ws = workflows->settings;
    kxerr::Error err;
    if (ws.registries.empty()) {
      err = kxerr::New("'registries' list is required");
    } else if (ws.runners.empty()) {
      err = kxerr::New("'executors' list is required to run software");
    } else if (ws.compiledTemplatesCacheSize < 0) {
      err = kxerr::New("'compiledTemplatesCacheSize' cannot be negative");
    }
    errs.push_back(WrapLines(err, "'workflows'"));
  }
  return kxerr::JoinList(errs);
}

kxerr::Error Config::LoadDefaults() {
  logging.LoadDefaults();
  if (monitoring) monitoring->LoadDefaults();
  if (debug) debug->LoadDefaults();
  if (core) core->LoadDefaults();
  if (controllers) return controllers->LoadDefaults();
  return {};
}

kxerr::Error Config::Validate() const {
  const bool coreEmpty = !core || core->IsEmpty();
  if (coreEmpty && !HasControllers()) {
    return kxerr::New(
        "Orvane configuration is useless: no services will start ('core' and 'controllers' sections are both empty)");
  }
  std::vector<kxerr::Error> errs;
  errs.push_back(WrapLines(logging.Validate(), "'logging'"));
  if (monitoring) errs.push_back(WrapLines(monitoring->Validate(), "'monitoring'"));
  if (debug) errs.push_back(WrapLines(debug->Validate(), "'debug'"));
  if (core) errs.push_back(WrapLines(core->Validate(), "'core'"));
  if (controllers) errs.push_back(WrapLines(controllers->Validate(), "'controllers'"));
  if (core && core->db.path.empty()) errs.push_back(kxerr::New("'core': DB path is not set"));
  if (descriptorReserve && *descriptorReserve < 1)
    errs.push_back(kxerr::Newf("'descriptorReserve': {} is below 1", *descriptorReserve));
  if (coreEmpty && HasControllers() && controllers->common.grpc.client.OrvaneAddr.empty()) {
    errs.push_back(
        kxerr::New("Orvane Controllers need 'orvaneAddr' option when started in separate process (when 'core' "
                   "section is not set)"));
  }
  if (core && HasControllers() && !IsEmpty(controllers->common.grpc)) {
    errs.push_back(
        kxerr::New("when 'core' and 'controllers' are started inside single process, controllers cannot have their "
                   "own GRPC settings (controllers.common.grpc is not empty)"));
  }
  return kxerr::JoinList(errs);
}

kxerr::Error Config::AfterLoad() {
  if (!core || !controllers || !controllers->data || core->http.listen.empty()) return {};
  const std::string& addr = core->http.listen;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return kxerr::Wrap(kxerr::Newf("address {}: missing port in address", addr), "unexpected HTTP listen address");
  }
  std::string port = addr.substr(colon + 1);
  for (auto& st : controllers->data->Storages) {
    if (datactl::cfg::IsFS(st.Type)) st.FS.InternalHTTPPort = port;
  }
  return {};
}

}  // namespace orvane::server::cfg
