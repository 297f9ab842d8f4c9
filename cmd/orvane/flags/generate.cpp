// The configuration generated from the options. It is built as the YAML
// document an operator would write and then read by the same decoder as a
// configuration file, so that a generated start and a file start cannot
// drift apart: every key the options set is a key of the file format, and
// every key they leave out gets the file format's defaults.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include "cmd/orvane/flags/flags.h"
#include "controllers/shared/ctlconfig/compute.h"
#include "util/kxtime/duration.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/values.h"
#include "util/kxnet/kxnet.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::server::flags {

namespace {

// The join is textual: lexically_normal folds "." and ".." without touching the disk, so the
// directories need not exist yet. The later parts must be relative, since operator/= drops
// everything before an absolute one. Join("/data/./main", "log", "orvane.log") gives
// "/data/main/log/orvane.log".
std::string Join(const std::string& a, const std::string& b, const std::string& c = {}) {
  std::filesystem::path p(a);
  p /= b;
  // Appending an empty part would leave a trailing separator on the path.
  if (!c.empty()) p /= c;
  return p.lexically_normal().string();
}

std::string Duration(std::chrono::nanoseconds d) { return ::orvane::kxtime::FormatDuration(d); }

// A duration text that passed the checks; an unchecked one becomes 0, which
// the section's defaults then replace.
std::string DurationText(const std::string& text) {
  auto d = ::orvane::kxtime::ParseDuration(text);
  return Duration(d ? *d : std::chrono::nanoseconds(0));
}

// UnmarshalText returns an error, so the true branch is the failing one: a text that cannot be
// read becomes 0 bytes.
int64_t Size(const std::string& text) {
  kxjson::SizeUnit s;
  if (s.UnmarshalText(text)) return 0;
  return s.Int64();
}

// The logging section and core.logging.defaultLevel both take the level from here, so they cannot
// differ.
std::string LevelName(const LoggingFlags& l) { return kxlog::LevelText(l.ZapLevel()); }

YAML::Node Rotation(const LoggingFlags& l) {
  // The "rotation" key has two shapes: the scalar false when rotation is off, a map of limits
  // otherwise.
  if (l.no_rotation) return YAML::Node(false);
  YAML::Node r;
  r["maxSize"] = Size(l.rotation_size);
  r["maxBackups"] = l.rotation_backups;
  r["compress"] = !l.no_compression;
  return r;
}

YAML::Node generateLoggingConfig(const std::string& root, const LoggingFlags& l) {
  std::string dst = l.destination.empty() ? "dir://" + Join(root, "log") : l.destination;
  YAML::Node d;
  auto rest = [&](size_t n) { return dst.substr(n); };
  if (dst.rfind("dir://", 0) == 0) {
    d["type"] = "dir";
    d["path"] = rest(6).empty() ? Join(root, "log") : rest(6);
    d["rotation"] = Rotation(l);
  } else if (dst.rfind("file://", 0) == 0) {
    d["type"] = "file";
    d["path"] = rest(7).empty() ? Join(root, "log", "orvane.log") : rest(7);
    d["rotation"] = Rotation(l);
  } else if (dst.rfind("stream://", 0) == 0) {
    d["type"] = "stream";
    d["name"] = rest(9).empty() ? "stdout" : rest(9);
  } else {
    // An unknown scheme ends up in the default directory without a word here;
    // LoggingFlags::validate is the place that reports it.
    d["type"] = "dir";
    d["path"] = Join(root, "log");
    d["rotation"] = Rotation(l);
  }
  YAML::Node out;
  out["level"] = LevelName(l);
  // push_back turns the unset node into a sequence, so the section holds a list with one
  // destination.
  out["destinations"].push_back(d);
  return out;
}

YAML::Node generateMonitoringConfig(const AppFlags& f) {
  const auto& m = f.Monitoring;
  YAML::Node out;
  out["enabled"] = !m.disabled;
  out["listen"] = m.ip + ":" + std::to_string(m.port);
  // The dumps read the metrics endpoint: without it there is nothing to
  // read, and the dumper's first reading would stop the start.
  if (!m.Dump.no_dumps && !m.disabled) {
    out["dumpTo"] = m.Dump.dir.empty() ? Join(f.MainStorage.MainRoot, "metrics") : m.Dump.dir;
    out["dumpInterval"] = DurationText(m.Dump.interval);
    out["dumpRetention"] = DurationText(m.Dump.retention);
  }
  return out;
}

YAML::Node generateDebugConfig(const DebugFlags& d) {
  YAML::Node out;
  out["enabled"] = d.enabled;
  out["listen"] = d.ip + ":" + std::to_string(d.port);
  return out;
}

// Writes into the caller's node. Without TLS neither "tlsEnabled" nor "tls" is written, which
// leaves both to the file format's defaults.
void generateTLSConfig(const std::string& root, const ListenFlags& l, YAML::Node& core) {
  if (!l.HasTLS()) return;
  core["tlsEnabled"] = true;
  YAML::Node cert;
  cert["format"] = "x509";
  cert["certFile"] = l.TLSCertFile(root);
  cert["keyFile"] = l.TLSKeyFile(root);
  YAML::Node tls;
  tls["clientAuthMode"] = "NoAuth";
  // A node typed as a sequence is emitted as an empty list; a default-constructed one would come
  // out as null.
  tls["allowedCACerts"] = YAML::Node(YAML::NodeType::Sequence);
  tls["certificates"].push_back(cert);
  core["tls"] = tls;
}

// The result cannot be empty: the token entry is added exactly when the htpasswd entry is not.
// LDAP is independent of both and sits between them in the order.
YAML::Node generateAuthConfig(const std::string& root, const AuthFlags& a) {
  YAML::Node list(YAML::NodeType::Sequence);
  if (a.HasHTpasswd()) {
    YAML::Node h;
    h["driver"] = "htpasswd";
    h["name"] = "htpasswd";
    h["path"] = a.HTpasswdCfg();
    list.push_back(h);
  }
  if (a.HasLDAP()) {
    const auto c = a.LDAP.LDAPCfg();
    YAML::Node l;
    l["driver"] = "ldap";
    l["name"] = "LDAP";
    l["serverUrl"] = c.serverUrl;
    l["useStartTLS"] = c.useStartTLS;
    if (c.defaultDN) l["defaultDN"] = *c.defaultDN;
    YAML::Node tls;
    for (const auto& cert : c.tls.certificates) {
      YAML::Node e;
      e["format"] = cert.format;
      e["certFile"] = cert.certFile;
      e["keyFile"] = cert.keyFile;
      tls["certificates"].push_back(e);
    }
    for (const auto& ca : c.tls.clientCAs) tls["clientCAs"].push_back(ca);
    for (const auto& ca : c.tls.trustedCAs) tls["trustedCAs"].push_back(ca);
    // The node stays null, with size 0, until a certificate or CA is put into it, so an LDAP setup
    // without any gets no "tls" key.
    if (tls.size() > 0) l["tls"] = tls;
    list.push_back(l);
  }
  if (!a.HasHTpasswd()) {
    YAML::Node t;
    t["driver"] = "token";
    t["name"] = "Token";
    // With authentication off the entry is still listed, but disabled; core.authEnabled is written
    // from the same Enabled() call.
    t["tokenEnabled"] = a.Enabled();
    t["tokenPath"] = Join(root, "token.htpasswd");
    list.push_back(t);
  }
  return list;
}

YAML::Node generateCoreConfig(const AppFlags& f) {
  const std::string& root = f.MainStorage.MainRoot;
  // The listen address may carry a scheme, which has no place in a host:port pair. The gRPC and
  // HTTP listeners share the remaining host and differ in the port.
  const std::string host = kxnet::kxurl::TrimSchema(f.Listen.address);
  YAML::Node core;
  core["logging"]["defaultLevel"] = LevelName(f.Logging);
  core["logging"]["extendedInfo"] = true;
  core["logging"]["dumpResourceData"] = f.Logging.extended;
  generateTLSConfig(root, f.Listen, core);
  core["grpc"]["listen"] = host + ":" + std::to_string(f.Listen.port);
  core["grpc"]["compression"] = f.Listen.compression;
  core["grpc"]["enableReflection"] = f.Listen.enable_reflection;
  core["http"]["listen"] = host + ":" + std::to_string(f.Listen.http_port);
  core["db"]["path"] = f.MainStorage.DBDir;
  core["authEnabled"] = f.Auth.Enabled();
  core["auth"] = generateAuthConfig(root, f.Auth);
  core["transactionStatistics"] = f.Behavior.feat_tx_stats;
  core["expensiveAssertions"] = f.Behavior.feat_expensive_assertions;
  return core;
}

// Called for the work storage and for the runner section, so that both keep work directories
// equally long. The general period is written even when it is zero. The two periods for success
// and failure are written only when set, because a written zero would be a value of its own and
// keep the default from applying.
void SetWorkdirCaches(const BehaviorFlags& b, YAML::Node& n) {
  n["workdirCache"] = Duration(b.keep_workdirs);
  if (b.keep_good_workdirs.count() != 0)
    n["workdirCacheOnSuccess"] = Duration(b.keep_good_workdirs);
  if (b.keep_faulty_workdirs.count() != 0)
    n["workdirCacheOnFailure"] = Duration(b.keep_faulty_workdirs);
}

YAML::Node S3Storage(const S3StorageOptions& s, const std::string& id, bool createBucket) {
  YAML::Node n;
  n["type"] = "S3";
  n["id"] = id;
  n["endpoint"] = s.Endpoint();
  n["presignEndpoint"] = s.ExternalEndpoint;
  n["region"] = s.Region;
  n["bucketName"] = s.Bucket();
  n["key"] = s.TypedKey();
  n["secret"] = s.TypedSecret();
  if (s.NoDataIntegrity) n["disableDataIntegrityChecks"] = true;
  // Prefix() is empty or ends in "/", so keys can be appended to it directly. Uploads use the same
  // prefix as stored data.
  n["keyPrefix"] = s.Prefix();
  n["uploadKeyPrefix"] = s.Prefix();
  n["createBucket"] = createBucket;
  return n;
}

YAML::Node Mode(const char* mode, bool downloadable) {
  YAML::Node m;
  m["mode"] = mode;
  m["uploadMode"] = "OnDelete";
  m["downloadable"] = downloadable;
  return m;
}

// The table and the list of storages are tied together by id: whatever is added to one needs an
// entry with the same id in the other. A library whose id is already taken makes the whole section
// fail.
kx::Result<YAML::Node> generateDataConfig(const kxlog::Logger& logger, const AppFlags& f) {
  YAML::Node table;
  table["primary"] = Mode("Primary", true);
  table["work"] = Mode("Active", false);
  YAML::Node storages(YAML::NodeType::Sequence);

  YAML::Node work;
  work["type"] = "FS";
  work["id"] = "work";
  // The runner's storageRoot comes from the same function; the two have to name one directory.
  work["rootPath"] = workStorageRoot(f);
  SetWorkdirCaches(f.Behavior, work);
  work["indexCachePeriod"] = "60s";
  work["advanceFactor"] = 2.0;
  work["resources"]["cpu"] = f.Runner.Exec.CPU;
  work["resources"]["memory"] = f.Runner.Exec.RAMBytes(logger);
  storages.push_back(work);

  if (f.Primary.IsS3()) {
    const S3StorageOptions s = f.Primary.S3.Storage();
    storages.push_back(S3Storage(s, "primary", !s.IsAWS()));
  } else {
    YAML::Node p;
    p["type"] = "FS";
    p["id"] = "primary";
    p["rootPath"] = f.Primary.FS.Path.empty() ? Join(f.MainStorage.MainRoot, "primary") : f.Primary.FS.Path;
    p["externalURL"] = f.Primary.FS.URL;
    // Remote access follows from the URL: without one there is no address to hand out.
    p["allowRemoteAccess"] = !f.Primary.FS.URL.empty();
    storages.push_back(p);
  }

  std::vector<kxerr::Error> errs;
  // The set starts with the two internal ids and grows with each accepted library. An id given
  // both as a folder and as an S3 library is therefore refused at the second one, just like
  // "primary" or "work".
  std::set<std::string> taken = {"primary", "work"};
  auto clash = [&](const std::string& id) {
    if (!taken.contains(id)) return false;
    errs.push_back(kxerr::Newf("name {} is already used by internal storage and cannot be set for data library",
                               kxfmt::Quote(id)));
    return true;
  };
  for (const auto& [id, dir] : f.DataLibrary.FS.Storages()) {
    // clash has already recorded the error; going on with the next library lets all bad names be
    // reported together.
    if (clash(id)) continue;
    taken.insert(id);
    table[id] = Mode("Passive", false);
    YAML::Node n;
    n["type"] = "FS";
    n["id"] = id;
    n["rootPath"] = dir;
    storages.push_back(n);
  }
  for (const auto& [id, s] : f.DataLibrary.S3.Storages()) {
    if (clash(id)) continue;
    taken.insert(id);
    // Unlike a folder library, an S3 library is marked as downloadable.
    table[id] = Mode("Passive", true);
    storages.push_back(S3Storage(s, id, false));
  }
  if (!errs.empty()) return kx::Err(kxerr::JoinList(errs));

  YAML::Node data;
  data["main"]["storages"] = table;
  // These names refer to the ids given to the internal storages above and must change together
  // with them.
  data["main"]["uploadManager"] = "primary";
  data["main"]["workdirManager"] = "work";
  data["main"]["defaultDownloadable"] = "primary";
  data["importer"]["useGA"] = f.Special.use_restricted_network_mode;
  data["storages"] = storages;
  data["loadDefaultTransfers"] = true;
  return data;
}

YAML::Node generateRunnerConfig(const kxlog::Logger& logger, const AppFlags& f) {
  YAML::Node r;
  r["storageRoot"] = workStorageRoot(f);
  r["packagesRoot"] = packagesStorageRoot(f);
  SetWorkdirCaches(f.Behavior, r);
  r["local"]["resources"]["cpu"] = f.Runner.Exec.CPU;
  r["local"]["resources"]["memory"] = f.Runner.Exec.RAMBytes(logger);
  const auto& g = f.Runner.GoogleBatch;
  if (g.IsEnabled()) {
    // Unchecked options (a version request) may bring a malformed volume:
    // its parts stay empty and the runner's own checks name them.
    SharedStorageInfo s;
    if (auto parsed = g.SharedStorage()) s = *parsed;
    YAML::Node b;
    b["type"] = "google-batch";
    b["performSelfCheck"] = !f.Special.skip_extended_self_check;
    b["storage"]["type"] = s.Type;
    b["storage"]["addr"] = s.Addr;
    b["storage"]["path"] = s.PathInStorage;
    b["storage"]["mount"] = s.MountPath;
    b["projectId"] = g.project;
    b["region"] = g.Region;
    b["provisioning"] = g.Provisioning;
    b["network"] = g.Network;
    b["subnetwork"] = g.Subnetwork;
    b["jobImage"] = g.JobImage;
    b["jobDebugScript"] = g.debug_script;
    b["jobDumpConfigs"] = g.dump_configs;
    b["jobNamePrefix"] = g.JobNamePrefix;
    // The "batch" key exists only when Google Batch is enabled.
    r["batch"] = b;
  }
  return r;
}

YAML::Node generatePackagesConfig(const AppFlags& f) {
  YAML::Node p;
  p["packagesRoot"] = packagesStorageRoot(f);
  p["useGA"] = f.Special.use_restricted_network_mode;
  return p;
}

YAML::Node generateWorkflowConfig(const AppFlags& f) {
  YAML::Node w;
  w["useGA"] = f.Special.use_restricted_network_mode;
  w["maxConcurrency"] = f.Workflow.MaxConcurrency;
  w["compiledTemplatesCacheSize"] = f.Workflow.compilation_cache_size;
  w["logConflictStatistics"] = f.Logging.extended;
  w["enableExpensiveAsserts"] = f.Behavior.feat_expensive_assertions;
  return w;
}

// Host and port of a URL on a loopback address; a host that does not
// resolve is not one.
bool OnLoopback(const std::string& url) {
  if (url.empty()) return false;
  auto u = kxnet::kxurl::Parse(url);
  return u && !u->host.empty() && kxnet::IsLocalhostAddr(u->host);
}

void checkS3Localhost(const kxlog::Logger& logger, const S3StorageOptions& s) {
  if (!OnLoopback(s.Endpoint())) return;
  if (!s.ExternalEndpoint.empty() && !OnLoopback(s.ExternalEndpoint)) return;
  logger.Warn(fmt::format("External address for S3 storage {} is set to localhost.\n"
                          "Desktop App might experience issues accessing data produced by Orvane Backend (tables, "
                          "charts, images and so on)\nPlease, make sure you did right configuration",
                          kxfmt::Quote(s.URL)));
}

// The two conditions are independent, so one start may log both warnings. Neither stops the start.
void checkGoogleBatchWarnings(const kxlog::Logger& logger, const GoogleBatchFlags& g) {
  if (g.Provisioning == "SPOT") {
    logger.Warn(
        "You are using SPOT instances for Google Batch jobs.\n"
        "This means, any calculations started for Orvane Block may be interrupted by\n"
        "Google Cloud at any moment, even after hours of computations.\n"
        "Please, consider using regular instances unless you work with small data\n"
        "or this is a test instance of Orvane Backend.");
  }
  if (g.debug_script) {
    logger.Warn(
        "You are using job debugging for Google Batch jobs (--google-batch-job-debug-script).\n"
        "It enables Batch Job script to print all commands in a plaintext into Google Cloud logs of the job.\n"
        "This warning is just a reminder, that you don't need this option in a normal operation.");
  }
}

}  // namespace

// An explicit directory replaces the default as a whole and is not joined to the main root.
std::string workStorageRoot(const AppFlags& f) {
  return f.MainStorage.WorkDir.empty() ? Join(f.MainStorage.MainRoot, "work") : f.MainStorage.WorkDir;
}

// The runner and the package loader both ask here, so packages are looked for where they are
// unpacked to.
std::string packagesStorageRoot(const AppFlags& f) {
  return f.MainStorage.packages_dir.empty() ? Join(f.MainStorage.MainRoot, "packages")
                                            : f.MainStorage.packages_dir;
}

kx::Result<std::string> generateAppConfigYAML(const kxlog::Logger& logger, AppFlags f) {
  // The data section comes first because it is the one generator that can fail; on a clash of
  // library names nothing else is built.
  auto data = generateDataConfig(logger, f);
  if (!data) return kx::Err(data.error());
  const std::string action = serviceActionOf(f.Special);
  YAML::Node root;
  root["logging"] = generateLoggingConfig(f.MainStorage.MainRoot, f.Logging);
  root["monitoring"] = generateMonitoringConfig(f);
  root["debug"] = generateDebugConfig(f.Debugging);
  root["core"] = generateCoreConfig(f);
  // The explicit map type makes the empty section come out as {} and not as null.
  root["controllers"]["common"] = YAML::Node(YAML::NodeType::Map);
  root["controllers"]["data"] = *data;
  root["controllers"]["runner"] = generateRunnerConfig(logger, f);
  root["controllers"]["packageLoader"] = generatePackagesConfig(f);
  root["controllers"]["workflows"] = generateWorkflowConfig(f);
  root["serviceAction"] = action;
  YAML::Emitter out;
  out << root;
  // The text belongs to the emitter, which is destroyed on return, so it is copied into a string
  // first.
  return std::string(out.c_str());
}

// The order matters: decoding fills in what the options set, LoadDefaults completes the rest, and
// Validate then judges the complete configuration. The first step that fails ends the chain with
// its error.
kx::Result<cfg::Config> generateAppConfig(const kxlog::Logger& logger, const AppFlags& f) {
  auto text = generateAppConfigYAML(logger, f);
  if (!text) return kx::Err(text.error());
  cfg::Config config;
  if (kxerr::Error err = cfg::DecodeYAML(*text, config)) return kx::Err(err);
  if (kxerr::Error err = config.LoadDefaults()) return kx::Err(err);
  if (kxerr::Error err = config.Validate()) return kx::Err(err);
  return config;
}

// Needs the finished configuration besides the options, because the memory limit is read after the
// defaults were applied. Everything here is logged and nothing is returned, so a start goes on
// regardless.
void checkConfigurationWarnings(const kxlog::Logger& logger, const AppFlags& f, const cfg::Config& config) {
  // A limit given as a size makes RAMpercentage fail, which skips the check. 99% is accepted
  // quietly, 99.5% warns.
  if (auto p = f.Runner.Exec.RAMpercentage(); p && *p > 99) {
    logger.Warn(
        "You are trying to use more than 99% of RAM available on the server.\n"
        "This might lead to performance issues and even system instability.\n"
        "Please, consider setting a lower percentage to leave more memory to OS needs.");
  }
  if (f.Primary.IsS3()) checkS3Localhost(logger, f.Primary.S3.Storage());
  for (const auto& [id, s] : f.DataLibrary.S3.Storages()) checkS3Localhost(logger, s);
  if (config.controllers && config.controllers->runner) {
    const int64_t ram = config.controllers->runner->settings.local_resources.RAM.Int64();
    // The bound is decimal, 15 * 10^9 bytes, in line with the "15GB" in the message. What is
    // compared is the runner's local limit: half of a 16 GB machine is 8 GB and warns.
    if (ram < 15000000000) {
      logger.Warn("This server has small amount of RAM available for normal service functioning. Orvane Backend "
                  "might exerience issues.",
                  kxlog::String("RAM available", kxjson::SizeUnit(ram).ApproxString()),
                  kxlog::String("Min RAM required", "15GB"));
    }
  }
  if (f.Runner.GoogleBatch.IsEnabled()) checkGoogleBatchWarnings(logger, f.Runner.GoogleBatch);
  // The same condition under which generateMonitoringConfig drops the dump keys although dumps
  // were not turned off, so the operator learns why none appear.
  if (f.Monitoring.disabled && !f.Monitoring.Dump.no_dumps) {
    logger.Info("Metrics dumps are off: '--no-monitoring' leaves no metrics endpoint to read them from");
  }
}

}  // namespace orvane::server::flags
