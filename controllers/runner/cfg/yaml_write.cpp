// The writer follows the reader key by key (yaml.cpp); a round trip in the
// tests keeps the two in step.
#include <fmt/format.h>

#include "controllers/runner/cfg/config_codec.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/compute_codec.h"
#include "controllers/shared/ctlconfig/mask.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::runner::cfg {
namespace {

using ctlconfig::detail::Write;
using ctlconfig::detail::WriteEach;

// c.shared goes in as one value through its YAML conversion, under the inner "common" where
// readCommon looks for it.
YAML::Node writeCommon(const Common& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = c.shared;
  Write(n, "cleanupDelay", c.CleanupDelay);
  return n;
}

// Names are written in clear and values only through MaskedSecret, so the output is meant for
// showing the config and does not carry the secrets back to a reader.
YAML::Node writeSecret(const Secret& s) {
  YAML::Node n(YAML::NodeType::Map);
  // An engaged but empty map is still written, as an empty mapping, which readSecret tells apart
  // from a missing key.
  if (s.Map) {
    YAML::Node m(YAML::NodeType::Map);
    for (const auto& [name, value] : *s.Map) m[name] = ctlconfig::MaskedSecret(value);
    n["map"] = m;
  }
  Write(n, "file", s.File);
  return n;
}

// The file mode is written as text with a leading zero, since fileMode picks the base from it: 384
// becomes "0600" and reads back as 384. Mode 0 becomes "00", which is octal zero again.
YAML::Node writeLocal(const LocalConfig& l) {
  YAML::Node n(YAML::NodeType::Map);
  YAML::Node logging(YAML::NodeType::Map);
  Write(logging, "noWarnUnknownQueue", l.Logging.no_warn_unknown_queue);
  n["logging"] = logging;
  Write(n, "commandEnv", l.CommandEnv);
  Write(n, "logDir", l.LogDir);
  // Octal, as file modes are written.
  Write(n, "logFilePerm", fmt::format("0{:o}", l.LogFilePerm));
  Write(n, "queues", l.Queues);
  Write(n, "defaultQueueName", l.DefaultQueueName);
  Write(n, "resources", l.Resources);
  const LocalRunEnvironmentConfig& c = l.Environments.local;
  YAML::Node local(YAML::NodeType::Map);
  Write(local, "enabled", c.Enabled);
  Write(local, "commandEnv", c.CommandEnv);
  Write(local, "killDelay", c.KillDelay);
  // Subscripting a missing key on a non-const node creates it, so the "environments" mapping comes
  // into being here.
  n["environments"]["local"] = local;
  return n;
}

YAML::Node writeBatch(const BatchConfig& b) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "type", b.Type);
  Write(n, "performSelfCheck", b.PerformSelfCheck);
  Write(n, "maxDuration", b.MaxDuration);
  Write(n, "jobsRefreshInterval", b.JobsRefreshInterval);
  Write(n, "commandEnv", b.CommandEnv);
  Write(n, "queues", b.Queues);
  Write(n, "defaultQueueName", b.DefaultQueueName);
  // Apart from storage, these keys go straight into n beside the general ones, because readBatch
  // looks for them at that level.
  const BatchConfigGoogle& g = b.google;
  YAML::Node storage(YAML::NodeType::Map);
  Write(storage, "type", g.Storage.Type);
  Write(storage, "addr", g.Storage.Addr);
  Write(storage, "path", g.Storage.Path);
  Write(storage, "mount", g.Storage.Mount);
  n["storage"] = storage;
  Write(n, "projectId", g.ProjectID);
  Write(n, "region", g.Region);
  Write(n, "provisioning", g.Provisioning);
  Write(n, "network", g.Network);
  Write(n, "subnetwork", g.Subnetwork);
  Write(n, "jobImage", g.JobImage);
  Write(n, "jobDebugScript", g.JobDebugScript);
  Write(n, "jobDumpConfigs", g.JobDumpConfigs);
  Write(n, "jobListPollInterval", g.JobListPollInterval);
  Write(n, "jobNamePrefix", g.JobNamePrefix);
  Write(n, "jobMaxDuration", g.JobMaxDuration);
  return n;
}

}  // namespace

// Builds a fresh tree from the config. Keys are added in the order of the calls, so that order
// also shapes the emitted text. A key added here needs its counterpart in readConfig, or it is
// lost on the way back.
YAML::Node EncodeConfig(const Config& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = writeCommon(c.common);
  const Service& s = c.service;
  WriteEach(n, "secrets", s.Secrets, &writeSecret);
  Write(n, "storageRoot", s.WDStorageRoot);
  Write(n, "packagesRoot", s.PackagesRoot);
  Write(n, "workdirCache", s.WorkdirCache);
  Write(n, "workdirCacheOnSuccess", s.WorkdirCacheOnSuccess);
  Write(n, "workdirCacheOnFailure", s.WorkdirCacheOnFailure);
  Write(n, "noLocalRunner", s.NoLocalRunner);
  n["local"] = writeLocal(s.LocalRunner);
  // Written only when set: an empty "batch" mapping would read back as a configured batch runner
  // with default values.
  if (s.BatchRunner) n["batch"] = writeBatch(*s.BatchRunner);
  return n;
}

}  // namespace orvane::runner::cfg
