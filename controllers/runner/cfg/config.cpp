/*
 * Merges, completes and checks the settings of the runner service, its local executor and its
 * batch runner. Patch lays an overlay over a base, LoadDefaults fills what is still unset, and
 * Validate gathers the remaining problems into one error. The three belong in that order: Patch
 * reads a zero, empty or absent value as not set, so defaults loaded into an overlay beforehand
 * would override the base, and Validate refuses some values that only the defaults make valid.
 * Service passes the CPU count and RAM limit down to both runners, and gives the batch runner its
 * storage roots to check.
 */
#include "controllers/runner/cfg/config.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::runner::cfg {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultCleanupDelay = 300s;
constexpr Duration kDefaultKillDelay = 5s;
// 168 hours is 7 times 24; both the batch MaxDuration and the Google job limit fall back to it.
constexpr Duration kSevenDays = 168h;
constexpr Duration kDefaultRefresh = 3s;
constexpr mode_t kDefaultLogFilePerm = 0600;

// The CPU settings of the standard queues, each used where the queue has 0.
struct StandardCPU {
  std::string_view name;
  int64_t max_concurrency;
  int64_t max_concurrency_no_planning;
};
// Matched by exact queue name; any other queue keeps its zeros here and leaves them to
// QueueConfig::LoadDefaults. A heavy queue with both fields 0 gets 4 and 1.
constexpr StandardCPU kStandardCPU[] = {
    {ctlconfig::kQueueUITasks, 100, 100},
    {ctlconfig::kQueueLight, 50, 50},
    {ctlconfig::kQueueMedium, 10, 10},
    {ctlconfig::kQueueHeavy, 4, 1},
};
// The order in which missing standard queues are appended.
constexpr std::string_view kStandardOrder[] = {ctlconfig::kQueueHeavy, ctlconfig::kQueueMedium,
                                               ctlconfig::kQueueLight, ctlconfig::kQueueUITasks};

// Matches a bare name or a NAME=value entry. For PATH, both PATH and PATH=/bin match, but
// PATHEXT=x does not, as the character after the name must be '='. The size check keeps that index
// inside the string.
bool HasEntry(const std::vector<std::string>& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    return e == name || (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=');
  });
}

std::string Q(std::string_view s) { return kxfmt::Quote(s); }

// Keeps the order, a before b, and drops no duplicates, so in a merged environment the overlay's
// entries come after the base's.
std::vector<std::string> Concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string Size(int64_t n) { return kxjson::SizeUnit(n).Unit().String(); }

}  // namespace

const std::vector<std::string_view> GoogleBatchRegions = {
    "asia-east1",           "asia-east2",           "asia-northeast1",         "asia-northeast2",
    "asia-northeast3",      "asia-south1",          "asia-south2",             "asia-southeast1",
    "asia-southeast2",      "australia-southeast1", "australia-southeast2",    "europe-central2",
    "europe-north1",        "europe-southwest1",    "europe-west1",            "europe-west2",
    "europe-west3",         "europe-west4",         "europe-west6",            "europe-west8",
    "europe-west9",         "europe-west10",        "europe-west12",           "me-central1",
    "me-central2",          "me-west1",             "northamerica-northeast1", "northamerica-northeast2",
    "southamerica-east1",   "southamerica-west1",   "us-central1",             "us-east1",
    "us-east4",             "us-east5",             "us-south1",               "us-west1",
    "us-west2",             "us-west3",             "us-west4",
};

std::string_view ToString(RunResourceType t) { return t == RunResourceType::kExecutor ? "executor" : "batch"; }

std::string ControllerType(RunResourceType t) { return fmt::format("Runner/{}", ToString(t)); }

// Tells which variables must not be copied from the server's environment into commands. The QX_
// rule needs both ends: QX_DB_KEY is held back, QX_LOG_LEVEL is not.
bool IsServerSecretVariable(std::string_view name) {
  if (name == "QX_CONFIG_VALUE") return true;
  if (name.starts_with("QX_") && (name.ends_with("_SECRET") || name.ends_with("_KEY"))) return true;
  // What the S3 client's standard credential chain takes from the
  // environment.
  return name == "AWS_ACCESS_KEY_ID" || name == "AWS_SECRET_ACCESS_KEY" || name == "AWS_SESSION_TOKEN";
}

// An empty list means inherit: the server's own environment is copied, less the variables
// IsServerSecretVariable names. A list with entries is kept and only gets PATH and TMPDIR as bare
// names where it has no entry for them, so {LANG=C} becomes {LANG=C, PATH, TMPDIR}.
void ApplyCommandEnvDefaults(std::vector<std::string>& env) {
  if (env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      if (!IsServerSecretVariable(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
    }
    return;
  }
  if (!HasEntry(env, "PATH")) env.emplace_back("PATH");
  if (!HasEntry(env, "TMPDIR")) env.emplace_back("TMPDIR");
}

// ---- Secret

kxerr::Error Secret::Validate(const Secret* s) {
  // A null secret is valid, as is one with neither source; only map together with file is refused,
  // and a file must exist at the time of the check.
  if (!s) return {};
  if (!s->File.empty() && s->Map) return kxerr::New("secret source cannot be both 'map' and 'file'");
  if (!s->File.empty()) {
    auto exists = kxfs::Exists(s->File);
    if (!exists) return kxerr::Wrap(exists.error(), "'file'");
    if (!*exists) return kxerr::Newf("'file': secrets file {} does not exist", Q(s->File));
  }
  return {};
}

// ---- Common

void Common::LoadDefaults() {
  shared.LoadDefaults();
  if (CleanupDelay == Duration::zero()) CleanupDelay = kDefaultCleanupDelay;
}

// With one side absent the other is returned whole. A zero CleanupDelay in the patch counts as not
// set, so it cannot reset the base's delay to zero.
std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch) {
  if (!base) return patch;
  if (!patch) return base;
  Common out = *base;
  out.shared = *ctlconfig::Patch(base->shared, patch->shared);
  if (patch->CleanupDelay != Duration::zero()) out.CleanupDelay = patch->CleanupDelay;
  return out;
}

// ---- Local run environments

void LocalRunEnvironmentConfig::LoadDefaults() {
  if (!Enabled) Enabled = true;
  if (!CommandEnv) CommandEnv.emplace();
  ApplyCommandEnvDefaults(*CommandEnv);
  // Only an absent delay gets 5 seconds; a configured zero stays zero.
  if (!KillDelay) KillDelay = kDefaultKillDelay;
}

std::optional<LocalRunEnvironmentConfig> Patch(const std::optional<LocalRunEnvironmentConfig>& base,
                                               const std::optional<LocalRunEnvironmentConfig>& patch) {
  if (!base) return patch;
  if (!patch) return base;
  LocalRunEnvironmentConfig out;
  out.Enabled = patch->Enabled ? patch->Enabled : base->Enabled;
  // Stays absent when neither side has it, because LocalConfig::LoadDefaults fills an absent list
  // from its own CommandEnv.
  if (base->CommandEnv || patch->CommandEnv) {
    out.CommandEnv = Concat(base->CommandEnv.value_or(std::vector<std::string>{}),
                            patch->CommandEnv.value_or(std::vector<std::string>{}));
  }
  out.KillDelay = base->KillDelay;
  // A zero delay in the overlay does not erase one the base has.
  if (patch->KillDelay && !(*patch->KillDelay == Duration::zero() && base->KillDelay)) out.KillDelay = patch->KillDelay;
  return out;
}

LocalRunEnvironments Patch(const LocalRunEnvironments& base, const LocalRunEnvironments& patch) {
  return LocalRunEnvironments{*Patch(std::optional(base.local), std::optional(patch.local))};
}

// ---- Local executor

void LocalConfig::LoadDefaults() {
  LoadDefaults(ctlconfig::UsableCPUCount(), ctlconfig::DefaultRAMLimit());
}

// The order of steps matters. The environment takes over CommandEnv before its own defaults would
// fill it, the missing standard queues are added before the loop that completes queues, and
// Resources gets its defaults before the RAM limits are computed from it.
void LocalConfig::LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit) {
  if (!Environments.local.CommandEnv) Environments.local.CommandEnv = CommandEnv;
  if (LogFilePerm == 0) LogFilePerm = kDefaultLogFilePerm;
  std::set<std::string, std::less<>> present;
  for (const auto& q : Queues) present.insert(q.Name);
  if (DefaultQueueName.empty()) {
    DefaultQueueName = ctlconfig::kQueueHeavy;
    // Without a configured default every unknown queue falls back silently.
    if (!Logging.no_warn_unknown_queue) Logging.no_warn_unknown_queue = true;
  }
  // A config that lists only the medium queue ends up with medium, heavy, light and UI tasks, in
  // that order.
  for (std::string_view name : kStandardOrder) {
    if (!present.contains(name)) {
      ctlconfig::QueueConfig q;
      q.Name = std::string(name);
      Queues.push_back(q);
    }
  }
  Resources.LoadDefaults(usable_cpus, default_ram_limit);
  Environments.LoadDefaults();
  const auto limits = ctlconfig::GetAutomaticRAMLimits(Resources.RAM.Int64());
  // The steps before q.LoadDefaults fill only zeros, so configured values win. That call comes
  // last and sees the automatic RAM limits and standard concurrency already in place.
  for (auto& q : Queues) {
    if (auto it = limits.find(q.Name); it != limits.end()) {
      if (q.RAMSoftLimit.Int64() == 0) q.RAMSoftLimit = it->second.SoftLimit;
      if (q.RAMHardLimit.Int64() == 0) q.RAMHardLimit = it->second.HardLimit;
    }
    if (q.Cores == 0) q.Cores = Resources.CPU;
    for (const auto& s : kStandardCPU) {
      if (q.Name != s.name) continue;
      if (q.MaxConcurrency == 0) q.MaxConcurrency = s.max_concurrency;
      if (q.MaxConcurrencyNoPlanning == 0) q.MaxConcurrencyNoPlanning = s.max_concurrency_no_planning;
    }
    q.LoadDefaults(Resources.CPU, Resources.RAM.Int64());
  }
}

// Gathers all problems rather than stopping at the first. Results of nested checks are pushed even
// when they hold no error, so this counts on JoinList passing over empty ones.
kxerr::Error LocalConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  int64_t uiReserve = 0;
  for (const auto& q : Queues) {
    if (q.Name == ctlconfig::kQueueUITasks) {
      uiReserve = q.RAMSoftLimit.Int64();
      break;
    }
  }
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < Queues.size(); ++i) {
    const auto& q = Queues[i];
    if (!seen.insert(q.Name).second) {
      errs.push_back(kxerr::Newf("queues: item {}: duplicate queue name {}", i, Q(q.Name)));
      // A repeated name is reported at each repeat, and the repeat's other settings are not
      // checked.
      continue;
    }
    errs.push_back(kxerr::Wrapf(q.Validate(), "queues: item {}", i));
    // RAM for UI tasks is set aside from every other queue. With 64 GiB in total and a UI soft
    // limit of 4 GiB, another queue's hard limit may reach 60 GiB, while the UI queue's own may
    // reach 64.
    const int64_t reserved = q.Name == ctlconfig::kQueueUITasks ? 0 : uiReserve;
    const int64_t available = Resources.RAM.Int64() - reserved;
    if (q.RAMHardLimit.Int64() > available) {
      errs.push_back(kxerr::Newf(
          "queue {}: queue RAM hard limit ({}) is larger than overall RAM available for executor ({}). Remeber that "
          "executor reserves RAM for special queue, that is used for tasks that affect UI rendering ({}).",
          Q(q.Name), Size(q.RAMHardLimit.Int64()), Size(available), Size(reserved)));
    }
  }
  if (!DefaultQueueName.empty() && !seen.contains(DefaultQueueName)) {
    errs.push_back(kxerr::Newf("no configuratio for default queue {}", Q(DefaultQueueName)));
  }
  errs.push_back(kxerr::Wrap(Resources.Validate(), "resources"));
  errs.push_back(kxerr::Wrap(Environments.Validate(), "environments"));
  return kxerr::JoinList(errs);
}

std::optional<LocalConfig> Patch(const std::optional<LocalConfig>& base, const std::optional<LocalConfig>& patch) {
  if (!base) return patch;
  if (!patch) return base;
  LocalConfig out;
  std::set<std::string, std::less<>> seen;
  // The patch goes first and the first entry of a name wins, so its queue replaces the base's
  // whole, not field by field. Base {heavy, light} with patch {heavy} gives the patch's heavy and
  // the base's light.
  for (const auto* list : {&patch->Queues, &base->Queues}) {
    for (const auto& q : *list) {
      if (seen.insert(q.Name).second) out.Queues.push_back(q);
    }
  }
  out.CommandEnv = Concat(base->CommandEnv, patch->CommandEnv);
  out.LogDir = patch->LogDir.empty() ? base->LogDir : patch->LogDir;
  out.DefaultQueueName = patch->DefaultQueueName.empty() ? base->DefaultQueueName : patch->DefaultQueueName;
  out.LogFilePerm = patch->LogFilePerm != 0 ? patch->LogFilePerm : base->LogFilePerm;
  out.Resources.CPU = patch->Resources.CPU != 0 ? patch->Resources.CPU : base->Resources.CPU;
  out.Resources.RAM = patch->Resources.RAM.Int64() != 0 ? patch->Resources.RAM : base->Resources.RAM;
  out.Environments = Patch(base->Environments, patch->Environments);
  return out;
}

// ---- Batch

void BatchConfigGoogleStorage::LoadDefaults() {
  if (Type.empty()) Type = "nfs";
}

kxerr::Error BatchConfigGoogleStorage::Validate() const {
  std::vector<kxerr::Error> errs;
  if (Type != "nfs") errs.push_back(kxerr::Newf("'type': storage type {} is not supported", Q(Type)));
  if (Addr.empty()) {
    errs.push_back(kxerr::New("'addr': parameter is required: batch job needs a shared storage with orvane server "
                              "to access software and working directories"));
  }
  if (Mount.empty()) {
    errs.push_back(kxerr::New("'mount': parameter is required: shared storage should be mounted to some path inside "
                              "batch job filesystem"));
  }
  return kxerr::JoinList(errs);
}

void BatchConfigGoogle::LoadDefaults() {
  if (JobListPollInterval == Duration::zero()) JobListPollInterval = 3s;
  if (JobMaxDuration == Duration::zero()) JobMaxDuration = kSevenDays;
  if (JobImage.empty()) JobImage = kDefaultJobImage;
  if (JobNamePrefix.empty()) JobNamePrefix = "qx-cmd";
  if (Provisioning.empty()) Provisioning = "STANDARD";
  Storage.LoadDefaults();
}

kxerr::Error BatchConfigGoogle::Validate() const { return kxerr::Wrap(Storage.Validate(), "'storage'"); }

BatchConfigGoogle Patch(const BatchConfigGoogle& base, const BatchConfigGoogle& patch) {
  // An empty string in the patch keeps the base's value, so an overlay can replace a setting but
  // not clear it.
  auto pick = [](const std::string& b, const std::string& p) { return p.empty() ? b : p; };
  BatchConfigGoogle out;
  out.ProjectID = pick(base.ProjectID, patch.ProjectID);
  out.Region = pick(base.Region, patch.Region);
  out.Provisioning = pick(base.Provisioning, patch.Provisioning);
  out.JobNamePrefix = pick(base.JobNamePrefix, patch.JobNamePrefix);
  out.Storage.Type = pick(base.Storage.Type, patch.Storage.Type);
  out.Storage.Addr = pick(base.Storage.Addr, patch.Storage.Addr);
  out.Storage.Path = pick(base.Storage.Path, patch.Storage.Path);
  out.Storage.Mount = pick(base.Storage.Mount, patch.Storage.Mount);
  return out;
}

void BatchConfig::LoadDefaults() { LoadDefaults(ctlconfig::UsableCPUCount(), ctlconfig::DefaultRAMLimit()); }

void BatchConfig::LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit) {
  ApplyCommandEnvDefaults(CommandEnv);
  if (MaxDuration == Duration::zero()) MaxDuration = kSevenDays;
  if (JobsRefreshInterval == Duration::zero()) JobsRefreshInterval = kDefaultRefresh;
  // Tests presence, not size: a configured empty list stays empty, and only an absent one becomes
  // the single unlimited queue "batch".
  if (!Queues) {
    ctlconfig::QueueConfig q;
    q.Name = "batch";
    q.Unlimited = true;
    Queues = std::vector<ctlconfig::QueueConfig>{q};
  }
  if (DefaultQueueName.empty()) DefaultQueueName = "batch";
  for (auto& q : *Queues) q.LoadDefaults(usable_cpus, default_ram_limit);
  // The Google settings are filled only for their own type, as Validate checks them only then.
  if (Type == kBatchSystemGoogleBatch) google.LoadDefaults();
}

kxerr::Error BatchConfig::Validate(std::string_view wdRoot, std::string_view packagesRoot) const {
  std::vector<kxerr::Error> errs;
  if (MaxDuration < Duration::zero()) errs.push_back(kxerr::New("'maxDuration' option cannot be negative"));
  // Zero is refused as well, so LoadDefaults has to run first to turn an unset interval into 3
  // seconds.
  if (JobsRefreshInterval <= Duration::zero()) {
    errs.push_back(kxerr::New("'jobsRefreshInterval' option cannot be negative"));
  }
  if (Type == kBatchSystemGoogleBatch) {
    const std::string& mount = google.Storage.Mount;
    // A plain string prefix test: mount /mnt/share accepts packages root /mnt/share/packages. An
    // empty mount is a prefix of anything and passes here, but google.Validate reports it below.
    if (!packagesRoot.starts_with(mount)) {
      errs.push_back(kxerr::Newf(
          "Google Batch job mount path {} is not in the same root as 'packages' storage {} (mount path should be a "
          "prefix of packages storage). Batch job would not be able to run installed software",
          Q(mount), Q(packagesRoot)));
    }
    if (!wdRoot.starts_with(mount)) {
      errs.push_back(kxerr::Newf(
          "Google Batch job mount path {} is not in the same root as 'working directories' storage {} (mount path "
          "should be a prefix of working directories storage). Batch job would not be able to use working directory "
          "created for it",
          Q(mount), Q(wdRoot)));
    }
    errs.push_back(google.Validate());
  } else {
    errs.push_back(kxerr::Newf(
        "batch system type {} is not supported by this version of Orvane Backend. Supported batch systems: {}",
        Q(Type), kBatchSystemGoogleBatch));
  }
  return kxerr::JoinList(errs);
}

// Reports the largest numbers of the two integer types used: 2147483647 CPUs, and the int64
// maximum for RAM. Adding to the RAM value as an int64 would overflow, so callers should only
// compare against it or subtract from it.
ctlconfig::ComputeResources BatchConfig::Resources() {
  ctlconfig::ComputeResources r;
  r.CPU = std::numeric_limits<int32_t>::max();
  r.RAM = kxjson::SizeUnit(std::numeric_limits<int64_t>::max());
  return r;
}

std::optional<BatchConfig> Patch(const std::optional<BatchConfig>& base, const std::optional<BatchConfig>& patch) {
  if (!base) return patch;
  if (!patch) return base;
  BatchConfig out;
  out.Type = patch->Type.empty() ? base->Type : patch->Type;
  out.DefaultQueueName = patch->DefaultQueueName.empty() ? base->DefaultQueueName : patch->DefaultQueueName;
  out.MaxDuration = patch->MaxDuration != Duration::zero() ? patch->MaxDuration : base->MaxDuration;
  out.JobsRefreshInterval =
      patch->JobsRefreshInterval != Duration::zero() ? patch->JobsRefreshInterval : base->JobsRefreshInterval;
  // Unlike the local queues, which merge by name, the patch's list replaces the base's as a whole,
  // even when it is empty.
  out.Queues = patch->Queues ? patch->Queues : base->Queues;
  out.google = Patch(base->google, patch->google);
  return out;
}

// ---- Service

void Service::LoadDefaults() { LoadDefaults(ctlconfig::UsableCPUCount(), ctlconfig::DefaultRAMLimit()); }

void Service::LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit) {
  // WorkdirCache is the fallback for both outcomes. Only an absent value is replaced: with
  // WorkdirCache at 1h and the success period set to 0, success keeps 0 and failure gets 1h.
  if (!WorkdirCacheOnSuccess) WorkdirCacheOnSuccess = WorkdirCache;
  if (!WorkdirCacheOnFailure) WorkdirCacheOnFailure = WorkdirCache;
  if (!NoLocalRunner) LocalRunner.LoadDefaults(usable_cpus, default_ram_limit);
  if (BatchRunner) BatchRunner->LoadDefaults(usable_cpus, default_ram_limit);
}

kxerr::Error Service::Validate() const {
  std::vector<kxerr::Error> errs;
  for (size_t i = 0; i < Secrets.size(); ++i) errs.push_back(kxerr::Wrapf(Secrets[i].Validate(), "'secrets[{}]'", i));
  if (WDStorageRoot.empty()) errs.push_back(kxerr::New("'storageRoot' option is required"));
  if (PackagesRoot.empty()) errs.push_back(kxerr::New("'packagesRoot' option is required"));
  if (WorkdirCache < Duration::zero()) errs.push_back(kxerr::New("'workdirCache': cache period cannot be negative"));
  if (WorkdirCacheOnSuccess && *WorkdirCacheOnSuccess < Duration::zero()) {
    errs.push_back(kxerr::New("'workdirCacheOnSuccess': cache period cannot be negative"));
  }
  if (WorkdirCacheOnFailure && *WorkdirCacheOnFailure < Duration::zero()) {
    errs.push_back(kxerr::New("'workdirCacheOnFailure': cache period cannot be negative"));
  }
  // A disabled local runner got no defaults above, so it is not checked either.
  if (!NoLocalRunner) errs.push_back(kxerr::Wrap(LocalRunner.Validate(), "'local'"));
  if (BatchRunner) errs.push_back(kxerr::Wrap(BatchRunner->Validate(WDStorageRoot, PackagesRoot), "'batch'"));
  return kxerr::JoinList(errs);
}

}  // namespace orvane::runner::cfg
