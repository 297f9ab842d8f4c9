#include "controllers/runner/cfg/config.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "controllers/runner/cfg/config_codec.h"
#include "controllers/shared/ctlconfig/yaml_test_support.h"

namespace orvane::runner::cfg {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kCPUs = 8;
constexpr int64_t kRAM = 64 * kGiB;

Service Minimal() {
  Service s;
  s.WDStorageRoot = "/data/wd";
  s.PackagesRoot = "/data/packages";
  return s;
}

std::vector<std::string> Names(const std::vector<ctlconfig::QueueConfig>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) out.push_back(q.Name);
  return out;
}

const ctlconfig::QueueConfig& Find(const std::vector<ctlconfig::QueueConfig>& qs, std::string_view name) {
  for (const auto& q : qs) {
    if (q.Name == name) return q;
  }
  throw std::runtime_error("no queue " + std::string(name));
}

ctlconfig::QueueConfig Queue(std::string name, int64_t maxConcurrency = 0) {
  ctlconfig::QueueConfig q;
  q.Name = std::move(name);
  q.MaxConcurrency = maxConcurrency;
  return q;
}

std::string Text(const kxerr::Error& e) { return std::string(e.Text()); }

TEST(ServiceTest, MinimalSectionGetsTheStandardLocalExecutor) {
  Service s = Minimal();
  s.LoadDefaults(kCPUs, kRAM);
  ASSERT_FALSE(s.Validate()) << s.Validate().Text();
  const LocalConfig& l = s.LocalRunner;
  EXPECT_EQ(Names(l.Queues), (std::vector<std::string>{"heavy", "medium", "light", "ui-tasks"}));
  EXPECT_EQ(l.DefaultQueueName, "heavy");
  EXPECT_EQ(l.Logging.no_warn_unknown_queue, std::optional<bool>(true));
  EXPECT_EQ(l.LogFilePerm, 0600u);
  EXPECT_FALSE(s.BatchRunner);
  EXPECT_EQ(l.Environments.local.KillDelay, std::optional<Duration>(5s));
  EXPECT_EQ(l.Environments.local.Enabled, std::optional<bool>(true));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  EXPECT_EQ(l.Environments.local.CommandEnv, env);
  EXPECT_EQ(l.Resources.CPU, kCPUs);

  struct Want {
    const char* name;
    int64_t max, no_planning;
  };
  for (const Want& w : {Want{"ui-tasks", 100, 100}, Want{"light", 50, 50}, Want{"medium", 10, 10},
                        Want{"heavy", 4, 1}}) {
    const auto& q = Find(l.Queues, w.name);
    EXPECT_EQ(q.Cores, kCPUs) << w.name;
    EXPECT_EQ(q.MaxConcurrency, w.max) << w.name;
    EXPECT_EQ(q.MaxConcurrencyNoPlanning, w.no_planning) << w.name;
    const auto limits = ctlconfig::GetAutomaticRAMLimits(kRAM).at(w.name);
    EXPECT_EQ(q.RAMSoftLimit, limits.SoftLimit) << w.name;
    EXPECT_EQ(q.RAMHardLimit, limits.HardLimit) << w.name;
  }
}

TEST(LocalConfigTest, ConfiguredValuesWinAndGapsAreFilled) {
  LocalConfig l;
  l.Queues = {Queue("heavy", 8), Queue("custom")};
  l.DefaultQueueName = "custom";
  l.LoadDefaults(kCPUs, kRAM);
  EXPECT_FALSE(l.Validate()) << l.Validate().Text();
  EXPECT_EQ(Names(l.Queues), (std::vector<std::string>{"heavy", "custom", "medium", "light", "ui-tasks"}));
  EXPECT_EQ(Find(l.Queues, "heavy").MaxConcurrency, 8);
  EXPECT_EQ(Find(l.Queues, "heavy").MaxConcurrencyNoPlanning, 1);
  EXPECT_EQ(Find(l.Queues, "heavy").Cores, kCPUs);
  EXPECT_EQ(Find(l.Queues, "custom").Cores, kCPUs);
  EXPECT_EQ(Find(l.Queues, "custom").MaxConcurrencyNoPlanning, 100);
  // A configured default queue keeps the warning for unknown queues.
  EXPECT_FALSE(l.Logging.no_warn_unknown_queue);
}

TEST(LocalConfigTest, ValidationMessages) {
  struct Case {
    const char* name;
    std::function<void(LocalConfig&)> edit;  // after LoadDefaults
    std::string want;
  };
  const Case cases[] = {
      {"unknown default queue", [](LocalConfig& l) { l.DefaultQueueName = "nowhere"; },
       "no configuratio for default queue \"nowhere\""},
      {"duplicate queue is reported once",
       [](LocalConfig& l) {
         l.Queues.push_back(l.Queues[0]);
         l.Queues.back().MaxConcurrency = -1;
       },
       "queues: item 4: duplicate queue name \"heavy\""},
      {"queue's own problems", [](LocalConfig& l) { l.Queues[1].MaxConcurrency = -2; },
       "queues: item 1: has max concurrency set to -2 (<=0), which makes queue useless"},
      {"hard limit above the memory left beside ui-tasks",
       [](LocalConfig& l) {
         l.Resources.RAM = kxjson::SizeUnit(16 * kGiB);
         for (auto& q : l.Queues) {
           q.RAMSoftLimit = kxjson::SizeUnit(2 * kGiB);
           q.RAMHardLimit = kxjson::SizeUnit(q.Name == "light" ? 15 * kGiB : 4 * kGiB);
         }
       },
       "queue \"light\": queue RAM hard limit (15GiB) is larger than overall RAM available for executor (14GiB). "
       "Remeber that executor reserves RAM for special queue, that is used for tasks that affect UI rendering "
       "(2GiB)."},
      {"resources", [](LocalConfig& l) { l.Resources.CPU = -1; },
       "resources: cpu: amount of available CPU cannot be zero negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConfig l;
    l.LoadDefaults(kCPUs, kRAM);
    c.edit(l);
    EXPECT_EQ(Text(l.Validate()), c.want);
  }
}

TEST(LocalRunEnvironmentConfigTest, CommandEnvironmentRule) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"A=1"}, {"A=1", "PATH", "TMPDIR"}},
      {{"PATH=/bin", "TMPDIR"}, {"PATH=/bin", "TMPDIR"}},
      {{"PATHX=1"}, {"PATHX=1", "PATH", "TMPDIR"}},
      {{"TMPDIR=/t", "PATH"}, {"TMPDIR=/t", "PATH"}},
  };
  for (const auto& c : cases) {
    LocalRunEnvironmentConfig e;
    e.CommandEnv = c.in;
    e.LoadDefaults();
    EXPECT_EQ(*e.CommandEnv, c.want);
  }
  // The executor-wide list is the start of an environment that is absent,
  // not of one given explicitly.
  LocalConfig l;
  l.CommandEnv = {"A=1"};
  l.LoadDefaults(kCPUs, kRAM);
  EXPECT_EQ(*l.Environments.local.CommandEnv, (std::vector<std::string>{"A=1", "PATH", "TMPDIR"}));
  LocalConfig own;
  own.CommandEnv = {"A=1"};
  own.Environments.local.CommandEnv = std::vector<std::string>{"B=2"};
  own.LoadDefaults(kCPUs, kRAM);
  EXPECT_EQ(*own.Environments.local.CommandEnv,
            (std::vector<std::string>{"B=2", "PATH", "TMPDIR"}));
}

// The server's own secrets stay out of the environment copied into every
// command, local or batch, while its other variables go on; a configured
// list that names one passes it.
TEST(LocalRunEnvironmentConfigTest, TheCopiedEnvironmentLeavesTheServersSecretsOut) {
  const std::vector<std::pair<std::string, bool>> vars = {
      {"QX_S3_SECRET", false},      {"QX_TOKEN_KEY", false},       {"QX_CONFIG_VALUE", false},
      {"AWS_ACCESS_KEY_ID", false}, {"AWS_SECRET_ACCESS_KEY", false}, {"AWS_SESSION_TOKEN", false},
      {"QX_LISTEN_PORT", true},     {"QX_KEYS", true},             {"QX_SECRETS", true},
      {"MY_SECRET", true},          {"APP_KEY", true},             {"AWS_REGION", true},
  };
  for (const auto& [name, passes] : vars) ASSERT_EQ(::setenv(name.c_str(), "v", 1), 0);
  LocalRunEnvironmentConfig local;
  local.CommandEnv.emplace();
  local.LoadDefaults();
  BatchConfig batch;
  batch.LoadDefaults(kCPUs, kRAM);
  for (const auto& [name, passes] : vars) {
    SCOPED_TRACE(name);
    for (const auto* env : {&*local.CommandEnv, &batch.CommandEnv}) {
      EXPECT_EQ(std::count(env->begin(), env->end(), name + "=v"), passes ? 1 : 0);
    }
  }
  LocalRunEnvironmentConfig named;
  named.CommandEnv = std::vector<std::string>{"AWS_SECRET_ACCESS_KEY", "QX_CONFIG_VALUE=x"};
  named.LoadDefaults();
  EXPECT_EQ(*named.CommandEnv,
            (std::vector<std::string>{"AWS_SECRET_ACCESS_KEY", "QX_CONFIG_VALUE=x", "PATH", "TMPDIR"}));
  for (const auto& [name, passes] : vars) ::unsetenv(name.c_str());
}

TEST(ServiceTest, SectionValidationTable) {
  auto dir = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string present = (dir / "s.list").string();
  std::ofstream(present) << "A=1\n";
  struct Case {
    const char* name;
    std::function<void(Service&)> edit;  // before LoadDefaults
    std::string want;
  };
  const Case cases[] = {
      {"roots required",
       [](Service& s) {
         s.WDStorageRoot.clear();
         s.PackagesRoot.clear();
       },
       "'storageRoot' option is required\n'packagesRoot' option is required"},
      {"negative cache periods",
       [](Service& s) {
         s.WorkdirCache = -1s;
         s.WorkdirCacheOnFailure = 1s;
       },
       "'workdirCache': cache period cannot be negative\n'workdirCacheOnSuccess': cache period cannot be negative"},
      {"local problems are prefixed",
       [](Service& s) { s.LocalRunner.DefaultQueueName = "x"; }, "'local': no configuratio for default queue \"x\""},
      {"no local runner skips local", [](Service& s) {
         s.NoLocalRunner = true;
         s.LocalRunner.DefaultQueueName = "x";
       }, ""},
      {"secret with map and file",
       [&](Service& s) {
         s.Secrets = {Secret{std::map<std::string, std::string>{{"A", "1"}}, ""},
                      Secret{std::map<std::string, std::string>{}, present}};
       },
       "'secrets[1]': secret source cannot be both 'map' and 'file'"},
      {"secret file missing",
       [](Service& s) { s.Secrets = {Secret{std::nullopt, "/nonexistent/s.json"}}; },
       "'secrets[0]': 'file': secrets file \"/nonexistent/s.json\" does not exist"},
      {"secret file present", [&](Service& s) { s.Secrets = {Secret{std::nullopt, present}}; }, ""},
      {"batch without type", [](Service& s) { s.BatchRunner.emplace(); },
       "'batch': batch system type \"\" is not supported by this version of Orvane Backend. Supported batch "
       "systems: google-batch"},
      {"google batch without storage",
       [](Service& s) {
         s.BatchRunner.emplace().Type = "google-batch";
         s.WDStorageRoot = "/mnt/shared/wd";
         s.PackagesRoot = "/mnt/shared/packages";
       },
       "'batch': 'storage': 'addr': parameter is required: batch job needs a shared storage with orvane server to "
       "access software and working directories\n'mount': parameter is required: shared storage should be mounted "
       "to some path inside batch job filesystem"},
      {"google batch mount outside the packages root",
       [](Service& s) {
         auto& b = s.BatchRunner.emplace();
         b.Type = "google-batch";
         b.google.Storage.Addr = "nfs.local";
         b.google.Storage.Mount = "/mnt/shared";
         s.WDStorageRoot = "/mnt/shared/wd";
         s.PackagesRoot = "/data/packages";
       },
       "'batch': Google Batch job mount path \"/mnt/shared\" is not in the same root as 'packages' storage "
       "\"/data/packages\" (mount path should be a prefix of packages storage). Batch job would not be able to run "
       "installed software"},
      {"google batch mount as a plain text prefix passes",
       [](Service& s) {
         auto& b = s.BatchRunner.emplace();
         b.Type = "google-batch";
         b.google.Storage.Addr = "nfs.local";
         b.google.Storage.Mount = "/mnt/shared";
         s.WDStorageRoot = "/mnt/shared/wd";
         s.PackagesRoot = "/mnt/shared-other/packages";
       },
       ""},
      {"storage type", [](Service& s) {
         auto& b = s.BatchRunner.emplace();
         b.Type = "google-batch";
         b.google.Storage = {"smb", "a", "", "/"};
       }, "'batch': 'storage': 'type': storage type \"smb\" is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = Minimal();
    c.edit(s);
    s.LoadDefaults(kCPUs, kRAM);
    EXPECT_EQ(Text(s.Validate()), c.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(BatchConfigTest, ZeroRefreshIntervalIsRefusedAndDefaultsFill) {
  BatchConfig b;
  b.Type = "google-batch";
  b.CommandEnv = {"A=1"};
  b.LoadDefaults(kCPUs, kRAM);
  EXPECT_EQ(b.MaxDuration, 168h);
  EXPECT_EQ(b.JobsRefreshInterval, 3s);
  ASSERT_TRUE(b.Queues);
  ASSERT_EQ(b.Queues->size(), 1u);
  EXPECT_EQ((*b.Queues)[0].Name, "batch");
  EXPECT_TRUE((*b.Queues)[0].Unlimited);
  EXPECT_EQ(b.DefaultQueueName, "batch");
  EXPECT_EQ(b.CommandEnv, (std::vector<std::string>{"A=1", "PATH", "TMPDIR"}));
  EXPECT_EQ(b.google.JobImage,
            "projects/ubuntu-os-cloud/global/images/family/ubuntu-2404-lts-amd64");
  EXPECT_EQ(b.google.JobNamePrefix, "qx-cmd");
  EXPECT_EQ(b.google.Provisioning, "STANDARD");
  EXPECT_EQ(b.google.Storage.Type, "nfs");
  EXPECT_EQ(b.google.JobListPollInterval, 3s);
  EXPECT_EQ(b.google.JobMaxDuration, 168h);
  b.google.Storage.Addr = "a";
  b.google.Storage.Mount = "/";
  b.JobsRefreshInterval = 0s;
  b.MaxDuration = -1s;
  EXPECT_EQ(Text(b.Validate("/wd", "/pk")),
            "'maxDuration' option cannot be negative\n'jobsRefreshInterval' option cannot be negative");
  EXPECT_EQ(BatchConfig::Resources().CPU, 2147483647);
  EXPECT_EQ(BatchConfig::Resources().RAM.Int64(), 9223372036854775807);
}

TEST(ServiceTest, CachePeriodsTellAbsentFromZero) {
  Service s = Minimal();
  s.WorkdirCache = 10min;
  s.WorkdirCacheOnFailure = 0s;
  s.LoadDefaults(kCPUs, kRAM);
  EXPECT_EQ(s.WorkdirCacheOnSuccess, std::optional<Duration>(10min));
  EXPECT_EQ(s.WorkdirCacheOnFailure, std::optional<Duration>(0s));
}

TEST(PatchTest, OverlayRules) {
  LocalConfig base, over;
  base.Queues = {Queue("a"), Queue("b", 1)};
  over.Queues = {Queue("b", 2), Queue("c")};
  base.CommandEnv = {"A=1"};
  over.CommandEnv = {"B=2"};
  base.LogDir = "/logs";
  over.DefaultQueueName = "c";
  base.LogFilePerm = 0640;
  base.Resources.CPU = 4;
  over.Resources.RAM = kxjson::SizeUnit(kGiB);
  base.Environments.local.KillDelay = 7s;
  over.Environments.local.KillDelay = 0s;
  base.Logging.no_warn_unknown_queue = true;
  auto p = *Patch(std::optional(base), std::optional(over));
  EXPECT_EQ(Names(p.Queues), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(p.Queues[0].MaxConcurrency, 2);
  EXPECT_EQ(p.CommandEnv, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(p.LogDir, "/logs");
  EXPECT_EQ(p.DefaultQueueName, "c");
  EXPECT_EQ(p.LogFilePerm, 0640u);
  EXPECT_EQ(p.Resources.CPU, 4);
  EXPECT_EQ(p.Resources.RAM.Int64(), kGiB);
  // A zero kill delay does not erase the base's; a non-zero one wins.
  EXPECT_EQ(p.Environments.local.KillDelay, std::optional<Duration>(7s));
  over.Environments.local.KillDelay = 2s;
  EXPECT_EQ(Patch(std::optional(base), std::optional(over))->Environments.local.KillDelay,
            std::optional<Duration>(2s));
  // Unnamed fields are not carried into the merge.
  EXPECT_FALSE(p.Logging.no_warn_unknown_queue);
  EXPECT_EQ(Names(Patch(std::optional(base), std::nullopt)->Queues), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(Patch(std::nullopt, std::optional(over))->Queues), (std::vector<std::string>{"b", "c"}));

  BatchConfig bb, bo;
  bb.Type = "google-batch";
  bb.Queues = std::vector<ctlconfig::QueueConfig>{Queue("x")};
  bb.google.Region = "us-east1";
  bo.google.Region = "europe-west1";
  bo.google.Storage.Mount = "/m";
  bo.JobsRefreshInterval = 9s;
  auto pb = *Patch(std::optional(bb), std::optional(bo));
  EXPECT_EQ(pb.Type, "google-batch");
  EXPECT_EQ(Names(*pb.Queues), (std::vector<std::string>{"x"}));
  EXPECT_EQ(pb.google.Region, "europe-west1");
  EXPECT_EQ(pb.google.Storage.Mount, "/m");
  EXPECT_EQ(pb.JobsRefreshInterval, 9s);

  Common cb, co;
  cb.CleanupDelay = 1s;
  co.shared.OrvaneAddr = "core:1";
  auto pc = *Patch(std::optional(cb), std::optional(co));
  EXPECT_EQ(pc.CleanupDelay, 1s);
  EXPECT_EQ(pc.shared.OrvaneAddr, "core:1");
}

TEST(ReadSectionTest, KeysOfTheSectionAndAbsentOrZeroValues) {
  std::optional<Config> got;
  ASSERT_FALSE(ReadSection(R"(
runner:
  common:
    common: {orvaneAddr: "core:6345", timeouts: {stop: 10s}}
    cleanupDelay: 1m
  secrets:
    - map: {A: "1"}
    - file: /etc/s.list
    - {map: {}, file: /etc/both.yaml}
  storageRoot: /data/wd
  packagesRoot: /data/packages
  workdirCache: 10m
  workdirCacheOnFailure: 0s
  local:
    logging: {noWarnUnknownQueue: false}
    commandEnv: [A=1]
    logFilePerm: "0640"
    defaultQueueName: custom
    queues: [{name: custom, maxConcurrencyNoPlanning: 3}]
    resources: {cpu: 6}
    environments: {local: {commandEnv: [], killDelay: 0s}}
  batch:
    type: google-batch
    region: europe-west1
    storage: {addr: nfs.local, mount: /mnt}
    jobListPollInterval: 5s
)", got));
  ASSERT_TRUE(got);
  const Service& s = got->service;
  EXPECT_EQ(got->common.shared.OrvaneAddr, "core:6345");
  EXPECT_EQ(got->common.shared.Timeouts->Stop, 10s);
  EXPECT_EQ(got->common.CleanupDelay, 1min);
  ASSERT_EQ(s.Secrets.size(), 3u);
  EXPECT_EQ(s.Secrets[0].Map->at("A"), "1");
  EXPECT_FALSE(s.Secrets[1].Map);
  EXPECT_EQ(s.Secrets[1].File, "/etc/s.list");
  ASSERT_TRUE(s.Secrets[2].Map);
  EXPECT_TRUE(s.Secrets[2].Map->empty());
  EXPECT_EQ(s.WorkdirCache, 10min);
  EXPECT_FALSE(s.WorkdirCacheOnSuccess);
  EXPECT_EQ(s.WorkdirCacheOnFailure, std::optional<Duration>(0s));
  const LocalConfig& l = s.LocalRunner;
  EXPECT_EQ(l.Logging.no_warn_unknown_queue, std::optional<bool>(false));
  EXPECT_EQ(l.LogFilePerm, 0640u);
  EXPECT_EQ(l.Queues.at(0).MaxConcurrencyNoPlanning, 3);
  EXPECT_EQ(l.Resources.CPU, 6);
  // Given as empty: the server's environment later, not local.commandEnv.
  ASSERT_TRUE(l.Environments.local.CommandEnv);
  EXPECT_TRUE(l.Environments.local.CommandEnv->empty());
  EXPECT_EQ(l.Environments.local.KillDelay, std::optional<Duration>(0s));
  ASSERT_TRUE(s.BatchRunner);
  EXPECT_EQ(s.BatchRunner->google.Region, "europe-west1");
  EXPECT_EQ(s.BatchRunner->google.Storage.Mount, "/mnt");
  EXPECT_EQ(s.BatchRunner->google.JobListPollInterval, 5s);

  std::optional<Config> none;
  ASSERT_FALSE(ReadSection("data: {}\n", none));
  EXPECT_FALSE(none);
  auto minimal = ParseConfig("storageRoot: /wd\npackagesRoot: /pk\n");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->service.LocalRunner.Environments.local.CommandEnv);
  EXPECT_FALSE(minimal->service.LocalRunner.Environments.local.KillDelay);
}

TEST(ReadSectionTest, ReadingProblems) {
  struct Case {
    const char* yaml;
    const char* want;  // the start of the problem's text
  };
  const Case cases[] = {
      {"workdirCache: 5\n", "time: missing unit in duration"},
      {"local: {logFilePerm: rw}\n", "'logFilePerm': rw is not a file mode"},
      {"[1, 2]\n", "the 'runner' section must be a mapping"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(std::string(r.error().Text()).rfind(c.want, 0), 0u) << r.error().Text();
  }
}

TEST(RegionsTest, TheKnownRegionsInOrder) {
  ASSERT_EQ(GoogleBatchRegions.size(), 39u);
  EXPECT_EQ(GoogleBatchRegions.front(), "asia-east1");
  EXPECT_EQ(GoogleBatchRegions[22], "europe-west12");
  EXPECT_EQ(GoogleBatchRegions.back(), "us-west4");
  EXPECT_EQ(ControllerType(RunResourceType::kExecutor), "Runner/executor");
  EXPECT_EQ(ControllerType(RunResourceType::kBatch), "Runner/batch");
}

// Every key the reader reads, none at its zero value; the secrets' values
// left out, as they are written masked.
constexpr const char* kEverySetting = R"(
common:
  common:
    orvaneAddr: 127.0.0.1:6345
    timeouts: {init: 1m0s, stop: 30s, request: 5s}
    retry: {limit: 3, delay: 100ms, jitter: 0.25}
  cleanupDelay: 5m0s
secrets:
  - {map: {}, file: /etc/orvane/secrets}
storageRoot: /srv/work
packagesRoot: /srv/packages
workdirCache: 1m0s
workdirCacheOnSuccess: 2m0s
workdirCacheOnFailure: 3m0s
noLocalRunner: true
local:
  logging: {noWarnUnknownQueue: true}
  commandEnv: [PATH, HOME]
  logDir: /var/log/orvane
  logFilePerm: "0640"
  queues: [{name: heavy, cores: 2, maxConcurrency: 3}]
  defaultQueueName: heavy
  resources: {cpu: 4, memory: 8GB}
  environments:
    local: {enabled: false, commandEnv: [LANG], killDelay: 7s}
batch:
  type: google-batch
  performSelfCheck: true
  maxDuration: 2h0m0s
  jobsRefreshInterval: 4s
  commandEnv: [TMPDIR]
  queues: [{name: batch, unlimited: true}]
  defaultQueueName: batch
  storage: {type: nfs, addr: 10.0.0.2, path: /share, mount: /mnt/share}
  projectId: project
  region: us-central1
  provisioning: SPOT
  network: net
  subnetwork: subnet
  jobImage: image
  jobDebugScript: true
  jobDumpConfigs: /tmp/dumps
  jobListPollInterval: 5s
  jobNamePrefix: job
  jobMaxDuration: 3h0m0s
)";

// A setting the writer leaves out, or writes under another key than the
// reader's, is lost on the way back.
TEST(SectionWriterTest, WhatIsWrittenReadsBackToTheSameSettings) {
  ctlconfig::testing::ExpectWrittenReadsBack(kEverySetting, &ParseConfig, &EncodeConfig);
}

}  // namespace
}  // namespace orvane::runner::cfg
