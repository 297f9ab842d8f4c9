// The YAML reading of the section. Every duration must carry a unit: a bare
// number is almost always a forgotten "s", and read as nanoseconds it would
// silently make a delay useless.
#include <yaml-cpp/yaml.h>

#include "controllers/runner/cfg/config.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/compute_codec.h"
#include "controllers/shared/ctlconfig/read_error.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::runner::cfg {
namespace {

using ctlconfig::ReadError;

// Both the plain and the optional durations in get pass through here, so the unit rule holds for
// each of them.
Duration duration(const YAML::Node& v) { return ctlconfig::ReadStrictDuration(v); }

// A key written without a value ("logDir:") parses as null and counts as missing, so the default
// stays. Where null must mean something else, the reader tests the node itself, as readSecret does
// for "map".
bool present(const YAML::Node& v) { return v && !v.IsNull(); }

// Assigns out only when the key has a value, so the default already in the config struct survives
// a missing or null key. The field's type picks the conversion at compile time. A value that does
// not convert throws, which is why ParseConfig and ReadSection run the readers inside
// CatchReadErrors.
template <class T>
void get(const YAML::Node& node, const char* key, T& out) {
  const YAML::Node v = node[key];
  if (!present(v)) return;
  if constexpr (std::is_same_v<T, Duration>) {
    out = duration(v);
  } else if constexpr (std::is_same_v<T, std::optional<Duration>>) {
    // Optional fields are read as their inner type and engaged by the assignment, so an empty
    // optional still means that no value was given.
    out = duration(v);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    out = v.as<bool>();
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    out = v.as<std::vector<std::string>>();
  } else {
    out = v.as<T>();
  }
}

// File mode bits: octal as written in a file ("0600" or "0o600"), or a plain
// number.
mode_t fileMode(const YAML::Node& v) {
  // Taken as text, because a conversion to a number would lose the leading zero that selects
  // octal.
  std::string text = v.as<std::string>();
  int base = 10;
  if (text.starts_with("0o") || text.starts_with("0O")) {
    text = text.substr(2);
    base = 8;
  } else if (text.size() > 1 && text[0] == '0') {
    // "0600" gives 384, the same as "0o600" and a plain "384"; "600" without the zero is decimal
    // and equals octal 1130. The size test leaves a lone "0" as decimal zero.
    base = 8;
  }
  size_t used = 0;
  unsigned long m = 0;
  try {
    m = std::stoul(text, &used, base);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoul stops at the first character it cannot use, so "08" uses one of two characters and is
  // refused. "0o" leaves an empty text, stoul throws and used is 0. "-1" wraps round to a huge
  // value, which the upper bound of 07777 (4095) catches.
  if (used == 0 || used != text.size() || m > 07777) {
    throw ReadError{kxerr::Newf("'logFilePerm': {} is not a file mode", v.as<std::string>())};
  }
  return static_cast<mode_t>(m);
}

std::vector<ctlconfig::QueueConfig> queues(const YAML::Node& n) { return n.as<std::vector<ctlconfig::QueueConfig>>(); }

// The shared settings sit one level deeper, in a "common" inside the section's own "common", while
// cleanupDelay stands beside that inner mapping. writeCommon produces the same nesting.
Common readCommon(const YAML::Node& n) {
  Common c;
  if (const YAML::Node s = n["common"]; present(s)) {
    get(s, "orvaneAddr", c.shared.OrvaneAddr);
    ctlconfig::ReadStrictSettings<ctlconfig::TimeoutSettings>(
        s, "timeouts", ctlconfig::detail::DecodeTimeouts, c.shared.Timeouts);
    ctlconfig::ReadStrictSettings<ctlconfig::RetrySettings>(
        s, "retry", ctlconfig::detail::DecodeRetry, c.shared.Retry);
  }
  get(n, "cleanupDelay", c.CleanupDelay);
  return c;
}

Secret readSecret(const YAML::Node& n) {
  Secret s;
  // Tests the node and not present(): "map:" with no value gives an engaged, empty map, while a
  // missing key leaves Map unset.
  if (const YAML::Node m = n["map"]) {
    s.Map.emplace();
    if (!m.IsNull()) *s.Map = m.as<std::map<std::string, std::string>>();
  }
  get(n, "file", s.File);
  return s;
}

LocalConfig readLocal(const YAML::Node& n) {
  LocalConfig l;
  if (const YAML::Node g = n["logging"]; present(g))
    get(g, "noWarnUnknownQueue", l.Logging.no_warn_unknown_queue);
  get(n, "commandEnv", l.CommandEnv);
  get(n, "logDir", l.LogDir);
  // Cannot go through get, which would read the mode as an ordinary number and miss the octal
  // forms.
  if (const YAML::Node p = n["logFilePerm"]; present(p)) l.LogFilePerm = fileMode(p);
  if (const YAML::Node q = n["queues"]; present(q)) l.Queues = queues(q);
  get(n, "defaultQueueName", l.DefaultQueueName);
  get(n, "resources", l.Resources);
  if (const YAML::Node e = n["environments"]; present(e)) {
    if (const YAML::Node loc = e["local"]; present(loc)) {
      auto& c = l.Environments.local;
      get(loc, "enabled", c.Enabled);
      // An explicit empty list is given; only a missing key is absent.
      if (const YAML::Node ce = loc["commandEnv"]) {
        // Engaged before the null test, so "commandEnv:" with no value also yields an empty list.
        // The outer commandEnv above is read by get, where null keeps the default.
        c.CommandEnv.emplace();
        if (!ce.IsNull()) *c.CommandEnv = ce.as<std::vector<std::string>>();
      }
      get(loc, "killDelay", c.KillDelay);
    }
  }
  return l;
}

BatchConfig readBatch(const YAML::Node& n) {
  BatchConfig b;
  get(n, "type", b.Type);
  get(n, "performSelfCheck", b.PerformSelfCheck);
  get(n, "maxDuration", b.MaxDuration);
  get(n, "jobsRefreshInterval", b.JobsRefreshInterval);
  get(n, "commandEnv", b.CommandEnv);
  if (const YAML::Node q = n["queues"]; present(q)) b.Queues = queues(q);
  get(n, "defaultQueueName", b.DefaultQueueName);
  // The provider's settings share one flat mapping with the general batch keys; only storage has a
  // mapping of its own. g refers into b, so filling it fills the returned value.
  BatchConfigGoogle& g = b.google;
  if (const YAML::Node s = n["storage"]; present(s)) {
    get(s, "type", g.Storage.Type);
    get(s, "addr", g.Storage.Addr);
    get(s, "path", g.Storage.Path);
    get(s, "mount", g.Storage.Mount);
  }
  get(n, "projectId", g.ProjectID);
  get(n, "region", g.Region);
  get(n, "provisioning", g.Provisioning);
  get(n, "network", g.Network);
  get(n, "subnetwork", g.Subnetwork);
  get(n, "jobImage", g.JobImage);
  get(n, "jobDebugScript", g.JobDebugScript);
  get(n, "jobDumpConfigs", g.JobDumpConfigs);
  get(n, "jobListPollInterval", g.JobListPollInterval);
  get(n, "jobNamePrefix", g.JobNamePrefix);
  get(n, "jobMaxDuration", g.JobMaxDuration);
  return b;
}

Config readConfig(const YAML::Node& n) {
  Config c;
  // Must come before the IsMap test: a null node is not a map, and an empty section means all
  // defaults, not an error.
  if (n.IsNull()) return c;
  if (!n.IsMap()) throw ReadError{kxerr::New("the 'runner' section must be a mapping")};
  if (const YAML::Node cm = n["common"]; present(cm)) c.common = readCommon(cm);
  Service& s = c.service;
  if (const YAML::Node sec = n["secrets"]; present(sec)) {
    for (const auto& item : sec) s.Secrets.push_back(readSecret(item));
  }
  get(n, "storageRoot", s.WDStorageRoot);
  get(n, "packagesRoot", s.PackagesRoot);
  get(n, "workdirCache", s.WorkdirCache);
  get(n, "workdirCacheOnSuccess", s.WorkdirCacheOnSuccess);
  get(n, "workdirCacheOnFailure", s.WorkdirCacheOnFailure);
  get(n, "noLocalRunner", s.NoLocalRunner);
  if (const YAML::Node l = n["local"]; present(l)) s.LocalRunner = readLocal(l);
  // The assignment engages BatchRunner, so without a "batch" value it stays unset and EncodeConfig
  // leaves the key out again.
  if (const YAML::Node b = n["batch"]; present(b)) s.BatchRunner = readBatch(b);
  return c;
}

}  // namespace

// c is replaced only once readConfig has returned, so an error part way through never yields a
// half-read config.
kx::Result<Config> ParseConfig(std::string_view section_yaml) {
  Config c;
  if (auto err = ctlconfig::CatchReadErrors(
          [&] { c = readConfig(ctlconfig::ParseSectionText(section_yaml)); }))
    return tl::unexpected(err);
  return c;
}

// Leaves out untouched when the text is not a mapping, has no "runner" key or fails to read; only
// the last gives an error. A "runner:" key without a value does set out, to a default Config.
kxerr::Error ReadSection(std::string_view controllers_yaml, std::optional<Config>& out) {
  return ctlconfig::CatchReadErrors([&] {
    YAML::Node controllers = ctlconfig::ParseSectionText(controllers_yaml);
    if (!controllers.IsMap()) return;
    if (const YAML::Node n = controllers["runner"]) out = readConfig(n);
  });
}

}  // namespace orvane::runner::cfg
