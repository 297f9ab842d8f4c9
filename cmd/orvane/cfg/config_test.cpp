#include "cmd/orvane/cfg/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "cmd/orvane/cfg/config_codec.h"
#include "controllers/shared/ctlconfig/yaml_test_support.h"

namespace orvane::server::cfg {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;

constexpr const char* kCore = "core: {db: {path: /tmp/orvane-cfg-test-db}}\n";

class LoadTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QX_CONFIG_VALUE"); }

  kx::Result<Config> LoadText(const std::string& text, const std::optional<std::string>& env = {}) {
    path_ = (std::filesystem::temp_directory_path() / ("orvane-cfg-" + std::to_string(getpid()) + ".yaml")).string();
    std::ofstream(path_) << text;
    if (env) {
      setenv("QX_CONFIG_VALUE", env->c_str(), 1);
    } else {
      unsetenv("QX_CONFIG_VALUE");
    }
    auto out = Load(path_);
    std::filesystem::remove(path_);
    return out;
  }

  std::string path_;
};

struct Case {
  const char* name;
  std::string file;
  std::optional<std::string> env;
  // Empty: the load succeeds.
  std::string error;
  std::function<void(const Config&)> check;
};

TEST_F(LoadTest, DocumentsMergesDefaultsAndProblems) {
  const std::vector<Case> cases = {
      {"logging only is useless", "logging: {level: info}\n", {},
       "Orvane configuration is useless: no services will start ('core' and 'controllers' sections are both empty)"},
      {"an empty file ends at EOF", "", {}, "load config: load from file \"{path}\": EOF"},
      {"comments only end at EOF", "# nothing\n# here\n", {}, "load config: load from file \"{path}\": EOF"},
      // The YAML library's stream reader reads these as empty documents
      // without end, taking memory until it fails.
      {"a lone comma is a decode error at once", ",", {},
       "load config: load from file \"{path}\": yaml: the text does not read as YAML documents"},
      {"a comma after a list is a decode error at once", "- a\n,", {},
       "load config: load from file \"{path}\": yaml: the text does not read as YAML documents"},
      {"so is a comma in the variable", kCore, " ,",
       "load config: load from env: QX_CONFIG_VALUE: yaml: the text does not read as YAML documents"},
      {"a file nested too deeply is a decode error", std::string(1000, '[') + std::string(1000, ']'), {},
       "load config: load from file \"{path}\": yaml: nested deeper than 64 levels"},
      {"the variable changes one core key and keeps the others",
       "core: {db: {path: /a, logkeys: true}, grpc: {listen: '127.0.0.1:7000'}}\n", "core: {db: {path: /b}}", "",
       [](const Config& c) {
         EXPECT_EQ(c.core->db.path, "/b");
         EXPECT_TRUE(c.core->db.logkeys);
         EXPECT_EQ(c.core->grpc.listen, "127.0.0.1:7000");
       }},
      {"an explicit null clears a core key, which then takes its default",
       "core: {db: {path: /a}, grpc: {listen: '127.0.0.1:7000'}}\n", "core: {grpc: {listen: null}}", "",
       [](const Config& c) { EXPECT_EQ(c.core->grpc.listen, "0.0.0.0:6345"); }},
      {"the variable replaces a list",
       std::string(kCore) + "logging: {destinations: [{type: stream}, {type: dir, path: /l}]}\n",
       "logging: {destinations: [{type: stream, name: stderr}]}", "",
       [](const Config& c) {
         ASSERT_EQ(c.logging.destinations->size(), 1u);
         EXPECT_EQ(c.logging.destinations->front().stream.name, "stderr");
       }},
      {"a set but empty variable changes nothing", kCore, "", "",
       [](const Config& c) { EXPECT_EQ(c.core->db.path, "/tmp/orvane-cfg-test-db"); }},
      {"a bad variable is its own context", kCore, "core: [", "load config: load from env: QX_CONFIG_VALUE: "},
      {"a bad variable and a bad file are both reported", "core: {db: [", "x: [",
       "load config: load from file \"{path}\": "},
      {"logging without destinations is stdout at warn", kCore, {}, "",
       [](const Config& c) {
         EXPECT_EQ(c.logging.Level(), kxlog::Level::kWarn);
         ASSERT_EQ(c.logging.destinations->size(), 1u);
         const LogDestination& d = c.logging.destinations->front();
         EXPECT_EQ(d.type, "file");
         EXPECT_EQ(d.file.path, "stdout");
         EXPECT_TRUE(d.file.rotation.IsFalse());
       }},
      {"an empty destination list stays empty", std::string(kCore) + "logging: {destinations: []}\n", {}, "",
       [](const Config& c) { EXPECT_TRUE(c.logging.destinations->empty()); }},
      {"an unknown level, quoted", std::string(kCore) + "logging: {level: loud}\n", {}, "unrecognized level: \"loud\""},
      {"a standard stream's rotation is forced off before the check",
       std::string(kCore) + "logging: {destinations: [{path: /dev/stderr, rotation: {maxSize: 1MB}}]}\n", {}, "",
       [](const Config& c) { EXPECT_TRUE(c.logging.destinations->front().file.rotation.IsFalse()); }},
      {"a dir destination rotates with the defaults, rotation false never",
       std::string(kCore) +
           "logging: {destinations: [{type: dir, path: /l1}, {type: dir, path: /l2, rotation: false}, "
           "{type: file, path: /f, rotation: {maxBackups: 3, compress: false}}]}\n",
       {}, "",
       [](const Config& c) {
         const auto& ds = *c.logging.destinations;
         ASSERT_TRUE(ds[0].dir.rotation.record);
         EXPECT_EQ(ds[0].dir.rotation.record->maxSize.Int64(), 20971520);
         EXPECT_EQ(ds[0].dir.rotation.record->maxBackups, 20);
         EXPECT_EQ(ds[0].dir.rotation.record->compress, true);
         EXPECT_TRUE(ds[1].dir.rotation.IsFalse());
         EXPECT_EQ(ds[2].file.rotation.record->maxBackups, 3);
         EXPECT_EQ(ds[2].file.rotation.record->compress, false);
       }},
      {"stdout and - are duplicates, a stream stdout is not",
       std::string(kCore) +
           "logging: {destinations: [{path: stdout}, {type: stream, name: stdout}, {path: '-'}]}\n",
       {}, "'logging': log destination 2: destination \"stdout\" is duplicate of 0"},
      {"an unknown destination type is a problem, not a stop",
       std::string(kCore) + "logging: {destinations: [{type: syslog}, {type: dir}]}\n", {},
       "'logging': log destination 0: unknown destination type syslog\n"
       "'logging': log destination 1: directory path is required for directory-based logging"},
      {"the descriptor reserve is absent unless written, then taken as written", kCore, {}, "",
       [](const Config& c) { EXPECT_FALSE(c.descriptorReserve); }},
      {"a written descriptor reserve", std::string(kCore) + "descriptorReserve: 500\n", {}, "",
       [](const Config& c) { EXPECT_EQ(c.descriptorReserve, 500); }},
      {"a descriptor reserve of none is a problem", std::string(kCore) + "descriptorReserve: 0\n", {},
       "'descriptorReserve': 0 is below 1"},
      {"negative rotation values are all named",
       std::string(kCore) +
           "logging: {destinations: [{type: dir, path: /l, rotation: {maxSize: -1, maxAge: -1, maxBackups: -1}}]}\n",
       {},
       "'logging': log destination 0: directory rotation: 'maxSize' cannot be < 0\n"
       "'logging': log destination 0: directory rotation: 'maxAge' cannot be < 0\n"
       "'logging': log destination 0: directory rotation: 'maxBackups' cannot be < 0"},
      {"an empty monitoring section serves on every address, without dumps", std::string(kCore) + "monitoring: {}\n",
       {}, "",
       [](const Config& c) {
         EXPECT_TRUE(GetEnabled(c.monitoring));
         EXPECT_EQ(c.monitoring->listen, "0.0.0.0:9090");
         EXPECT_FALSE(IsEnabled(&c.monitoring->exporter));
         EXPECT_FALSE(GetEnabled(c.debug));
       }},
      {"workflows get the maker's registry and its second name, a configured one keeps its endpoints",
       std::string(kCore) +
           "controllers:\n  runner: {storageRoot: /w}\n  workflows:\n    registries:\n"
           "      - {name: orvane-open, endpoints: [{type: local, path: /packs}]}\n",
       {}, "",
       [](const Config& c) {
         const auto& regs = c.controllers->workflows->settings.registries;
         ASSERT_EQ(regs.size(), 2u);
         const YAML::Node added = YAML::Load(regs[1]);
         EXPECT_EQ(added["name"].as<std::string>(), "velmorin");
         EXPECT_EQ(added["endpoints"][0]["path"].as<std::string>(), "/packs");
         EXPECT_EQ(c.controllers->workflows->settings.runners, std::vector<std::string>{"executor"});
         // A zero CPU count of the runner means the whole machine.
         EXPECT_GT(c.controllers->runner->settings.local_resources.CPU, 0);
       }},
      {"the workflow controller gets every key of its section, an explicit 0 included",
       std::string(kCore) +
           "controllers:\n  runner: {storageRoot: /w}\n  workflows:\n    maxConcurrency: 3\n"
           "    compiledTemplatesCacheSize: 0\n    workflowPackCacheTime: 0s\n    scriptContextKVKey: ctx.key\n"
           "    logConflictStatistics: true\n    features: {pureFutureFields: true}\n",
       {}, "",
       [](const Config& c) {
         auto wc = WorkflowControllerConfig(*c.controllers->workflows);
         ASSERT_TRUE(wc) << wc.error().Text();
         EXPECT_EQ(wc->service.MaxConcurrency, 3u);
         EXPECT_EQ(wc->service.CompiledTemplatesCacheSize, 0);
         ASSERT_TRUE(wc->service.WorkflowPackCacheTime);
         EXPECT_EQ(wc->service.WorkflowPackCacheTime->count(), 0);
         EXPECT_EQ(wc->service.ScriptContextMetadataKey, "ctx.key");
         EXPECT_EQ(wc->service.LogConflictStatistics, true);
         EXPECT_EQ(wc->service.Features.PureFutureFields, true);
         // The defaults the server completed: its registries and runners.
         ASSERT_EQ(wc->service.TemplateRegistries.size(), 2u);
         EXPECT_EQ(wc->service.Runners, std::vector<std::string>{"executor"});
       }},
      {"without registries both defaults point at the maker's block registry",
       std::string(kCore) + "controllers:\n  runner: {storageRoot: /w}\n  workflows: {useGA: true}\n", {}, "",
       [](const Config& c) {
         const auto& regs = c.controllers->workflows->settings.registries;
         ASSERT_EQ(regs.size(), 2u);
         EXPECT_EQ(YAML::Load(regs[0])["name"].as<std::string>(), "orvane-open");
         EXPECT_EQ(YAML::Load(regs[0])["endpoints"][0]["url"].as<std::string>(),
                   std::string(datactl::cfg::kBlockRegistryGAURL));
         EXPECT_EQ(YAML::Load(regs[1])["endpoints"][0]["url"].as<std::string>(),
                   std::string(datactl::cfg::kBlockRegistryGAURL));
       }},
      {"dumps get their interval and retention", std::string(kCore) + "monitoring: {dumpTo: /m}\n", {}, "",
       [](const Config& c) {
         EXPECT_EQ(c.monitoring->exporter.dumpInterval, seconds(20));
         EXPECT_EQ(c.monitoring->exporter.dumpRetention, std::chrono::hours(48));
       }},
      {"a dump interval of a fraction of a second",
       std::string(kCore) + "monitoring: {dumpTo: /m, dumpInterval: 1500ms}\n", {},
       "'monitoring': 'dumpInterval' should be a multiple of a second"},
      {"a retention under ten intervals",
       std::string(kCore) + "monitoring: {dumpTo: /m, dumpInterval: 20s, dumpRetention: 100s}\n", {},
       "'monitoring': 'dumpRetention' should be at least 10 times greater than 'dumpInterval'"},
      {"an empty debug section listens on this host only", std::string(kCore) + "debug: {}\n", {}, "",
       [](const Config& c) {
         EXPECT_TRUE(GetEnabled(c.debug));
         EXPECT_EQ(c.debug->listen, "127.0.0.1:9091");
       }},
      {"a debug address in the file is kept", std::string(kCore) + "debug: {listen: '0.0.0.0:9191'}\n", {}, "",
       [](const Config& c) { EXPECT_EQ(c.debug->listen, "0.0.0.0:9191"); }},
      {"a common timeouts mapping imposes all three timeouts",
       std::string(kCore) +
           "controllers:\n  common: {timeouts: {init: 10s}, retry: {limit: 3}}\n"
           "  runner: {common: {timeouts: {stop: 1s, request: 2s}}}\n  packageLoader: {packagesRoot: /p}\n",
       {}, "",
       [](const Config& c) {
         for (const auto* common : {&c.controllers->runner->common, &c.controllers->packageLoader->common}) {
           ASSERT_TRUE(common->Timeouts);
           EXPECT_EQ(common->Timeouts->Init, seconds(10));
           EXPECT_EQ(common->Timeouts->Stop, seconds(30));
           EXPECT_EQ(common->Timeouts->Request, seconds(5));
           ASSERT_TRUE(common->Retry);
           EXPECT_EQ(common->Retry->Limit, 3);
           EXPECT_EQ(common->Retry->Delay, std::chrono::milliseconds(100));
         }
         // The runner takes the package controller's root.
         EXPECT_EQ(c.controllers->runner->settings.packagesRoot, "/p");
       }},
      {"the runner and package sections reach their controllers whole, with the shared defaults carried in",
       std::string(kCore) +
           "controllers:\n  common: {timeouts: {stop: 7s}}\n"
           "  runner: {storageRoot: /w, workdirCache: 1h, local: {logDir: logs}, common: {cleanupDelay: 1m}}\n"
           "  packageLoader: {packagesRoot: /p, registries: [{name: mine, endpoints: [{type: local, path: /r}]}]}\n",
       {}, "",
       [](const Config& c) {
         const auto& r = c.controllers->runner->settings.section;
         EXPECT_EQ(r.service.WDStorageRoot, "/w");
         EXPECT_EQ(r.service.PackagesRoot, "/p");
         EXPECT_EQ(r.service.WorkdirCacheOnSuccess, std::chrono::hours(1));
         EXPECT_EQ(r.service.LocalRunner.LogDir, "logs");
         EXPECT_EQ(r.common.CleanupDelay, std::chrono::minutes(1));
         ASSERT_TRUE(r.common.shared.Timeouts);
         EXPECT_EQ(r.common.shared.Timeouts->Stop, seconds(7));
         const auto& p = c.controllers->packageLoader->settings.section;
         EXPECT_EQ(p.settings.PackagesRoot, "/p");
         ASSERT_EQ(p.settings.registries.size(), 3u);
         EXPECT_EQ(p.settings.registries[0].Name, "mine");
         ASSERT_TRUE(p.common.shared.Timeouts && p.common.shared.Retry);
         EXPECT_EQ(p.common.shared.Timeouts->Stop, seconds(7));
         EXPECT_EQ(p.common.shared.Retry->Limit, 10);
       }},
      {"a package registry the loader cannot use is a package loader problem",
       std::string(kCore) +
           "controllers:\n  packageLoader: {packagesRoot: /p, registries: [{name: bad, endpoints: [{type: ftp}]}]}\n",
       {}, "'controllers': 'packageLoader': registry 0: endpoint 0: unsupported endpoint type \"ftp\""},
      {"a runner with a batch section gives the workflows both runners",
       std::string(kCore) + "controllers:\n  runner: {batch: {}}\n  workflows: {registries: [{name: r}]}\n", {}, "",
       [](const Config& c) {
         EXPECT_EQ(c.controllers->workflows->settings.runners, (std::vector<std::string>{"executor", "batch"}));
       }},
      {"templates alone is taken as workflows",
       std::string(kCore) + "controllers:\n  templates: {registries: [{name: r}], runners: [executor]}\n", {}, "",
       [](const Config& c) {
         EXPECT_TRUE(c.controllers->workflows);
         EXPECT_FALSE(c.controllers->templates);
       }},
      {"templates beside workflows",
       std::string(kCore) + "controllers:\n  templates: {}\n  workflows: {}\n", {},
       "'templates' controller was renamed to 'workflows'. Do not provide configurations for both 'templates' and "
       "'workflows'"},
      {"file beside data", std::string(kCore) + "controllers:\n  file: {}\n  data: {}\n", {},
       "'file' controller was renamed to 'data'. Do not provide configurations for both 'file' and 'data'"},
      {"workflows report only their first problem",
       std::string(kCore) + "controllers:\n  workflows: {compiledTemplatesCacheSize: -1}\n", {},
       "'controllers': 'workflows': 'executors' list is required to run software"},
      {"controllers alone need the core's address", "controllers:\n  packageLoader: {}\n", {},
       "Orvane Controllers need 'orvaneAddr' option when started in separate process (when 'core' section is not "
       "set)"},
      {"controllers beside a core have no gRPC settings of their own",
       std::string(kCore) + "controllers:\n  common: {grpc: {orvaneAddr: 'x:1'}}\n  packageLoader: {}\n", {},
       "when 'core' and 'controllers' are started inside single process, controllers cannot have their own GRPC "
       "settings (controllers.common.grpc is not empty)"},
      {"a core without a database path", "core: {grpc: {listen: '127.0.0.1:7000'}}\n", {},
       "'core': DB path is not set"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto config = LoadText(tc.file, tc.env);
    if (tc.error.empty()) {
      ASSERT_TRUE(config) << config.error().Text();
      if (tc.check) tc.check(*config);
    } else {
      ASSERT_FALSE(config);
      std::string want = tc.error;
      if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path_);
      EXPECT_THAT(std::string(config.error().Text()), HasSubstr(want));
    }
  }
}

TEST_F(LoadTest, MissingFileIsTheFilesContext) {
  auto config = Load("/nonexistent/orvane.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), "load config: load from file \"/nonexistent/orvane.yaml\": no such file or directory");
}

TEST(AfterLoadTest, FileSystemStoragesTakeTheCoreHTTPPort) {
  struct AfterCase {
    const char* name;
    std::string yaml;
    std::string error;
    std::string port;
  };
  const std::string storages = "controllers:\n  data: {storages: [{type: fs, id: a}, {type: fs, id: b}]}\n";
  const std::vector<AfterCase> cases = {
      {"a port", "core: {http: {listen: '127.0.0.1:6347'}}\n" + storages, "", "6347"},
      {"no port", "core: {http: {listen: '127.0.0.1'}}\n" + storages, "unexpected HTTP listen address: ", ""},
      {"no core", storages, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    ASSERT_FALSE(DecodeYAML(tc.yaml, c));
    ASSERT_FALSE(c.LoadDefaults());
    kxerr::Error err = c.AfterLoad();
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(std::string(err.Text()), HasSubstr(tc.error));
    }
    for (const auto& st : c.controllers->data->Storages) EXPECT_EQ(st.FS.InternalHTTPPort, tc.port);
  }
}

// Every kind of secret the configuration holds, each given once.
constexpr const char* kEverySecret = R"yaml(
core:
  db: {path: /tmp/orvane-cfg-test-db}
  auth:
    - {driver: jwt, name: jwt, key: jwt-signing-key-0123456789abcdef}
    - driver: ldap
      name: ldap
      serverUrl: "ldaps://127.0.0.1:636"
      searchUser: "cn=reader,dc=example"
      searchPassword: ldap-search-password
      searchRules: [{baseDN: "dc=example", userFilter: "(uid={user})"}]
controllers:
  data:
    main:
      storages: {main: {mode: Primary, downloadable: true}, work: {mode: Passive}}
      uploadManager: main
      workdirManager: work
      defaultDownloadable: main
    importer:
      proxy:
        url: "http://proxy-user:proxy-password@127.0.0.1:3128"
        auth: {credentials: proxy-credentials}
    storages:
      - {type: FS, id: work, rootPath: /tmp/orvane-cfg-test-work}
      - type: S3
        id: main
        endpoint: "https://127.0.0.1:9000/"
        region: eu-west-1
        bucketName: bucket
        key: "static:s3-access-key"
        secret: "static:s3-secret-key"
    transfers:
      - src: {type: S3, id: other, endpoint: "https://127.0.0.1:9000/", region: eu-west-1, bucketName: b,
              key: "static:transfer-access-key", secret: "static:transfer-secret-key"}
        dst: {type: FS, id: work, rootPath: /tmp/orvane-cfg-test-work}
  runner:
    secrets: [{map: {API_TOKEN: runner-secret-value}}]
  packageLoader:
    common: {signatureKey: [package-signature-key]}
    packagesRoot: /tmp/orvane-cfg-test-packages
    registries:
      - name: own
        endpoints: [{type: url, url: "https://packages.example/?token=package-url-token"}]
  workflows:
    registries:
      - name: own
        endpoints: [{type: url, url: "https://wf-user:wf-password@templates.example/"}]
)yaml";

TEST_F(LoadTest, TheShownConfigurationMasksEverySecret) {
  auto config = LoadText(kEverySecret);
  ASSERT_TRUE(config) << config.error().String();
  const std::string shown = ShownJSON(*config);
  const nlohmann::json j = nlohmann::json::parse(shown);
  struct Case {
    std::string secret, pointer, want;
  };
  const std::vector<Case> cases = {
      {"jwt-signing-key-0123456789abcdef", "/core/auth/0/key", "***"},
      {"ldap-search-password", "/core/auth/1/searchPassword", "***"},
      {"s3-access-key", "/controllers/data/storages/1/key", "***"},
      {"s3-secret-key", "/controllers/data/storages/1/secret", "***"},
      {"transfer-access-key", "/controllers/data/transfers/0/src/key", "***"},
      {"transfer-secret-key", "/controllers/data/transfers/0/src/secret", "***"},
      {"proxy-credentials", "/controllers/data/importer/proxy/auth/credentials", "***"},
      {"proxy-password", "/controllers/data/importer/proxy/url", "http://***@127.0.0.1:3128"},
      {"runner-secret-value", "/controllers/runner/secrets/0/map/API_TOKEN", "***"},
      {"package-signature-key", "/controllers/packageLoader/common/signatureKey/0", "***"},
      {"package-url-token", "/controllers/packageLoader/registries/0/endpoints/0/url",
       "https://packages.example/?***"},
      {"wf-password", "/controllers/workflows/registries/0/endpoints/0/url",
       "https://***@templates.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(shown.find(c.secret), std::string::npos);
    ASSERT_TRUE(j.contains(nlohmann::json::json_pointer(c.pointer))) << shown;
    EXPECT_EQ(j.at(nlohmann::json::json_pointer(c.pointer)), c.want);
  }
  for (const char* user : {"proxy-user", "wf-user"}) EXPECT_EQ(shown.find(user), std::string::npos) << user;
  // What is not secret is shown as it is.
  EXPECT_EQ(j.at("/controllers/data/storages/1/bucketName"_json_pointer), "bucket");
  EXPECT_EQ(j.at("/core/auth/1/searchUser"_json_pointer), "cn=reader,dc=example");
}

// The sections written here rather than by a controller package, every key
// at a value other than its zero one.
constexpr const char* kServerSections = R"(
logging:
  level: info
  destinations:
    - type: dir
      path: /tmp/orvane-cfg-test-logs
      rotation: {maxSize: 1MB, maxAge: 3, maxBackups: 4, compress: false}
    - {type: file, path: /tmp/orvane-cfg-test.log, rotation: false}
    - {type: stream, name: stderr}
monitoring: {enabled: false, listen: "127.0.0.1:9999", dumpTo: /tmp/dumps, dumpInterval: 30s,
             dumpRetention: 10m0s}
debug: {enabled: false, listen: "127.0.0.1:9998"}
serviceAction: exit-after-start
descriptorReserve: 300
)";

TEST(WriteTest, WhatIsWrittenReadsBackToTheSameSettings) {
  auto parse = [](std::string_view text) -> kx::Result<Config> {
    Config c;
    if (kxerr::Error err = DecodeYAML(std::string(text), c)) return kx::Err(err);
    return c;
  };
  ctlconfig::testing::ExpectWrittenReadsBack(kServerSections, parse, &EncodeConfig);
}

}  // namespace
}  // namespace orvane::server::cfg
