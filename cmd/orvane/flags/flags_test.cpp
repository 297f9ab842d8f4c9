/*
 * Takes command lines through option parsing, defaulting, validation, configuration generation and
 * warnings, and compares the results with exact texts and values. Completed() turns an argument
 * list into options with defaults loaded. From there Report() gives the validation text,
 * Document() the generated YAML as a node tree, and Warnings() the messages logged for a generated
 * configuration. Completed() does not validate, so the generation and warning tests also work with
 * options that validation has not seen. The tests share one piece of outside state, the
 * AWS_DEFAULT_REGION variable, which the fixture clears before a test and puts back afterwards.
 */
#include "cmd/orvane/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "util/kxlog/capture.h"

namespace orvane::server::flags {
namespace {

using ::testing::HasSubstr;

// The options of args after their defaults, with the main root /r.
AppFlags Completed(std::vector<std::string> args) {
  // The parser gets a C-style argv, whose first entry is the program name. args is taken by value,
  // so these inserts change a copy and not the caller's table row.
  args.insert(args.begin(), "orvane");
  args.insert(args.end(), {"--main-root", "/r"});
  // The pointers refer to the strings inside args, so they are collected after both inserts: a
  // later insert could move the strings and leave them dangling. args also has to outlive the
  // ParseFlags call.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  auto parsed = ParseFlags(kxlog::Nop(), int(argv.size()), argv.data());
  EXPECT_TRUE(parsed) << parsed.error().Text();
  // EXPECT_TRUE records a failed parse but does not stop the function, so an empty AppFlags stands
  // in for the missing value and the failed result is not dereferenced.
  AppFlags f = parsed ? *parsed : AppFlags{};
  // The home directory is passed in as a fixed path, so the home of the user who runs the tests is
  // not what gets handed over.
  kxerr::Error err = f.loadDefaults("/home/u", kxlog::Nop());
  EXPECT_FALSE(err) << err.Text();
  return f;
}

// An empty result means the options pass. Defaults are loaded before validate() runs, so a problem
// can also come from a default value: --self-signed-tls alone is reported because the default
// listen address has the http scheme.
std::string Report(const std::vector<std::string>& args) {
  return GenerateErrMessage(Completed(args).validate());
}

// Builds the expected report: the heading, then each entry on its own line behind four spaces.
// Invalid({"a", "b"}) gives "Invalid command line options\n    a\n    b". An empty entry becomes a
// line of four spaces, and an entry that itself starts with two spaces ends up indented by six.
std::string Invalid(const std::vector<std::string>& lines) {
  std::string out = "Invalid command line options";
  for (const auto& l : lines) out += "\n    " + l;
  return out;
}

class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before unsetenv, because the pointer from getenv need not
    // stay valid once the environment changes.
    if (const char* r = std::getenv("AWS_DEFAULT_REGION")) region_ = r;
    unsetenv("AWS_DEFAULT_REGION");
  }
  // Restores the variable only if it was set before the test. If it was not, nothing is removed
  // here, so a test that sets the variable has to unset it itself.
  void TearDown() override {
    if (region_) setenv("AWS_DEFAULT_REGION", region_->c_str(), 1);
  }
  // Empty when the variable was not set at all, which differs from being set to an empty string:
  // the latter is put back as an empty value.
  std::optional<std::string> region_;
};

// Compares whole reports, so wording, order and the number of problems are all fixed. A change to
// one message or to the order of the checks in validate() shows up here.
TEST_F(FlagsTest, ValidationReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    // Only the options under test; Completed() adds the program name and --main-root /r.
    std::vector<std::string> args;
    std::string report;  // empty: the options pass
  };
  const std::vector<Case> cases = {
      {"the defaults pass", {}, ""},
      {"every group, in the fixed order",
       {"--log-level", "loud", "--listen-port", "70000", "--monitoring-dump-retention", "2d",
        "--monitoring-dump-interval", "500ms", "--debug-ip", "localhost", "--runner-local-cpu", "-1",
        "--only-verify-config", "--skip-extended-self-check", "--primary-storage-fs-url", "http://localhost:8080"},
       Invalid({"'log-level': unrecognized level: \"loud\"",
                "'--listen-port': number 70000 is above the maximum of 65535",
                "'--monitoring-dump-retention' should have time suffix (i.e. '1s', '1m', '1h')",
                "'--monitoring-dump-interval' duration should be at least 1 second",
                "'debug-ip': address \"localhost\" has unsupported format",
                "'runner-local-cpu' must be greater than 0",
                "'--only-verify-config' and '--skip-extended-self-check' options cannot be used together.",
                "--primary-storage-fs-url should contain the same port as '--listen-http-port' (default: \"6347\") "
                "when listening on localhost (was: 8080 and 6347)"})},
      {"a sentinel alone beside other problems", {"--log-level", "loud", "--primary-storage-s3-region", "eu"},
       std::string(ErrPrimaryStorageS3Required.Text())},
      {"self-signed settings without the switch", {"--listen-port", "70000", "--self-signed-tls-ip", "10.0.0.1"},
       std::string(ErrSelfSignedTLSRequired.Text())},
      {"dump durations that are not whole seconds, checked under --no-monitoring",
       {"--no-monitoring", "--monitoring-ip", "metrics.local", "--monitoring-dump-interval", "1.5s",
        "--monitoring-dump-retention", ""},
       Invalid({"'monitoring-ip': address \"metrics.local\" has unsupported format",
                "'--monitoring-dump-retention' should have time suffix (i.e. '1s', '1m', '1h')",
                "'--monitoring-dump-interval' duration should be a multiple of a second"})},
      {"a listen address with a port", {"--listen-address", "127.0.0.1:8080", "--primary-storage-fs-url",
                                        "http://127.0.0.1:6347"},
       Invalid({"'--listen-address': address \"http://127.0.0.1:8080\": a port cannot be specified, please remove "
                "it."})},
      {"a TLS value without a comma loads nothing", {"--listen-tls=cert.pem"},
       Invalid({"'--listen-tls': value must have format '<certificate file>,<key file>' or be empty for automatic "
                "self-signed certificate generation inside '--main-root'",
                // The default address keeps its http scheme, so the storage
                // URL made from it does not match TLS.
                "failed to parse primary storage URL \"http://127.0.0.1:6347\": URL schema 'http://' is not "
                "supported. Valid schemas are: https; with TLS the client API and the HTTP endpoints are served "
                "over https: add '--listen-address https://127.0.0.1'"})},
      {"self-signed TLS alone names the option to add", {"--self-signed-tls"},
       Invalid({"failed to parse primary storage URL \"http://127.0.0.1:6347\": URL schema 'http://' is not "
                "supported. Valid schemas are: https; with TLS the client API and the HTTP endpoints are served "
                "over https: add '--listen-address https://127.0.0.1'"})},
      {"self-signed TLS with an https address", {"--self-signed-tls", "--listen-address", "https://127.0.0.1"}, ""},
      {"log destinations", {"--log-dst", "/var/log/x.log"},
       Invalid({"'--log-dst' option is invalid: value \"/var/log/x.log\" has unsupported schema. Use 'dir://', "
                "'file://', or 'stream://' prefix in value to select appropriate logging mode, i.e. '--log-dst "
                "file:///var/log/orvane.log'."})},
      {"a bare stream destination is standard output", {"--log-dst", "stream://"}, ""},
      {"RAM above 100%", {"--runner-local-ram", "150%"},
       Invalid({"'runner-local-ram': you want to provide 150% of total host RAM to Orvane Backend. Attempt to "
                "consume more RAM than you have will cause OOM errors.",
                "  If you're sure you want to set the limit above 100% of total host RAM, set it in bytes"})},
      {"a tiny negative RAM share is both zero and negative", {"--runner-local-ram", "-0.005%"},
       Invalid({"'runner-local-ram': zero percentage value is not allowed.",
                "  If you want Orvane Backend to automatically detect RAM on host and use 95% of it, set parameter "
                "to 0 (without percent sign)",
                "'runner-local-ram': you want to provide -0.005% of total host RAM to Orvane Backend. RAM amount "
                "could not have negative value"})},
      {"RAM that is no number", {"--runner-local-ram", "abc%"},
       Invalid({"'runner-local-ram': \"abc%\" is not a valid percentage: \"abc%\" is not a percentage string: "
                "strconv.ParseFloat: parsing \"abc\": invalid syntax"})},
      {"RAM as sizes", {"--runner-local-ram", "16GiB"}, ""},
      {"RAM zero lets the runner choose", {"--runner-local-ram", "0"}, ""},
      {"Google Batch volume and provisioning",
       {"--google-batch-storage", "/mnt/shared", "--google-batch-provisioning", "spot"},
       Invalid({"'--google-batch-storage' URL is invalid: '--google-batch-storage' option format is PATH=URL",
                "'--google-batch-provisioning' value \"spot\" is not supported: must be one of: SPOT, STANDARD"})},
      {"a Google Batch volume without a path", {"--google-batch-storage", "=nfs://10.0.0.2/export"},
       Invalid({"'--google-batch-storage' URL is invalid: '--google-batch-storage' option format is PATH=URL, "
                "'PATH' part must not be empty"})},
      {"an s3 primary storage needs a region", {"--primary-storage-s3", "s3://results/runs"},
       Invalid({"", "When official S3 service is used as storage through a native protocol (s3:// URL),",
                "region is required:", "", "    --primary-storage-s3-region"}) + "\n"},
      {"an http storage needs a bucket", {"--primary-storage-s3", "https://10.0.0.7:9000/"},
       Invalid({"the http/https S3 bucket URL format should follow this notaion:",
                "  https://<S3-API-endpoint>/<bucketName>[/<keysPrefix]",
                "Bucket name is required (--primary-storage-s3)"})},
      {"an S3 library on localhost without an external endpoint",
       {"--data-library-s3", "raw=http://localhost:9000/bucket/x"},
       Invalid({"data library 'raw': Local S3 service is set as a storage ('--data-library-s3' S3 URL points to "
                "localhost).",
                "  Please, provide the external IP address of this S3 service in '--data-library-s3-external-endpoint' "
                "option, so Desktop App could download files from it.",
                "  If you're sure Desktop App could reach S3 storage on localhost address (say, you use SSH tunnels), "
                "provide address to '--data-library-s3-external-endpoint' without bucket name in the URL to confirm "
                "that's what you really want:",
                "    --data-library-s3-external-endpoint \"raw=http://localhost:9000\""})},
      {"an S3 library named like the host library", {"--data-library-s3", "host=https://10.0.0.7:9000/b"},
       Invalid({"data library 'host': library can be either FS, either S3 (duplicate option for the same data "
                "library name)"})},
      {"a library setting without its URL", {"--data-library-s3-region", "x=eu"},
       Invalid({"data library 'x': no S3 URL for data library was specified. \"--data-library-s3-region\" option "
                "cannot be applied to data library storage"})},
      {"a directory library without its directory", {"--data-library-fs", "raw="},
       Invalid({"data library: library FS path must follow format <LibID>=<DIRECTORY>"})},
      {"LDAPS with StartTLS", {"--auth-ldap-server", "ldaps://127.0.0.1/", "--auth-ldap-start-tls"},
       Invalid({"'ldap-start-tls' enables StartTLS LDAP extension which is available only for insecure LDAP "
                "connections (ldap:// protocol)"})},
      {"a version request checks nothing", {"--version", "--log-level", "loud", "--runner-local-ram", "150%"}, ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace puts the row's name into the
  // failure output.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Report(tc.args), tc.report);
  }
  setenv("AWS_DEFAULT_REGION", "eu-west-1", 1);
  EXPECT_EQ(Report({"--primary-storage-s3", "s3://results/runs"}), "");
  // TearDown only writes back an earlier value, so without this line eu-west-1 would stay in the
  // process when the variable was unset at the start.
  unsetenv("AWS_DEFAULT_REGION");
}

// Fills the option structs directly, without parsing or defaults, so only the splitting of the
// URLs is under test.
TEST_F(FlagsTest, S3AndBatchValuesDerivedFromTheirURLs) {
  struct Case {
    std::string url, bucket, prefix, endpoint;
    bool aws;
  };
  const std::vector<Case> cases = {
      {"s3://results/runs/2024", "results", "runs/2024/", "", true},
      {"results/runs", "results", "runs/", "", true},
      {"https://10.0.0.7:9000/results/runs", "results", "runs/", "https://10.0.0.7:9000", false},
      {"http://minio:9000/results", "results", "", "http://minio:9000", false},
      {"gs://results/p", "results", "p/", "https://storage.googleapis.com", false},
      // The prefix is a folder: one "/" at its end, however it was written.
      {"http://minio:9000/audit/pfx/", "audit", "pfx/", "http://minio:9000", false},
      {"http://minio:9000/audit/pfx//", "audit", "pfx/", "http://minio:9000", false},
      {"http://minio:9000/audit/", "audit", "", "http://minio:9000", false},
      {"s3://results/", "results", "", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    S3StorageOptions s{"--primary-storage-s3", "", tc.url};
    EXPECT_EQ(s.Bucket(), tc.bucket);
    EXPECT_EQ(s.Prefix(), tc.prefix);
    EXPECT_EQ(s.Endpoint(), tc.endpoint);
    EXPECT_EQ(s.IsAWS(), tc.aws);
  }
  GoogleBatchFlags g;
  // The part before "=" is the mount path. The rest is a URL whose scheme gives the type (nfs),
  // whose host gives the address and whose path gives the directory inside the storage.
  g.Storage = "/mnt/shared=nfs://10.0.0.2/export";
  auto info = g.SharedStorage();
  // Fatal, because the lines below dereference info.
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Type, "nfs");
  EXPECT_EQ(info->MountPath, "/mnt/shared");
  EXPECT_EQ(info->Addr, "10.0.0.2");
  EXPECT_EQ(info->PathInStorage, "/export");
}

// Generates the YAML text and parses it again, so the tests look at keys and values and not at
// layout. If generation fails, the failure is recorded with its text and an empty node is
// returned.
YAML::Node Document(const AppFlags& f) {
  auto text = generateAppConfigYAML(kxlog::Nop(), f);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? YAML::Load(*text) : YAML::Node();
}

// A missing key gives "<absent>", so comparing with "" proves more than emptiness: the key has to
// be in the document and hold an empty string.
std::string Str(const YAML::Node& n) { return n ? n.as<std::string>() : "<absent>"; }

// With --main-root as the only option, the default paths fall under /r, which makes them
// predictable. The first half checks the generated text, the second half the typed configuration
// made from the same options.
TEST_F(FlagsTest, GeneratedConfigurationOfTheDefaults) {
  const AppFlags f = Completed({});
  // Held as const, so looking up a missing key yields a node that tests false and leaves the
  // document alone.
  const YAML::Node d = Document(f);
  const YAML::Node dst = d["logging"]["destinations"];
  // Fatal, since dst[0] is read below.
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(Str(d["logging"]["level"]), "info");
  EXPECT_EQ(Str(dst[0]["type"]), "dir");
  EXPECT_EQ(Str(dst[0]["path"]), "/r/log");
  // The limit is written in bytes: 20 * 1024 * 1024 is 20971520.
  EXPECT_EQ(dst[0]["rotation"]["maxSize"].as<int64_t>(), 20 * 1024 * 1024);
  EXPECT_EQ(dst[0]["rotation"]["maxBackups"].as<int>(), 20);
  EXPECT_TRUE(dst[0]["rotation"]["compress"].as<bool>());
  EXPECT_EQ(Str(d["monitoring"]["listen"]), "127.0.0.1:9090");
  EXPECT_TRUE(d["monitoring"]["enabled"].as<bool>());
  EXPECT_EQ(Str(d["monitoring"]["dumpTo"]), "/r/metrics");
  EXPECT_FALSE(d["debug"]["enabled"].as<bool>());
  EXPECT_EQ(Str(d["debug"]["listen"]), "127.0.0.1:9091");
  const YAML::Node core = d["core"];
  EXPECT_EQ(Str(core["grpc"]["listen"]), "127.0.0.1:6345");
  EXPECT_EQ(Str(core["grpc"]["compression"]), "gzip");
  EXPECT_EQ(Str(core["http"]["listen"]), "127.0.0.1:6347");
  EXPECT_EQ(Str(core["db"]["path"]), "/r/rocksdb");
  // Testing the node itself checks that the key is absent. A key that is present with the value
  // false is checked with as<bool>() instead, as for debug.enabled above.
  EXPECT_FALSE(core["tlsEnabled"]);
  EXPECT_TRUE(core["authEnabled"].as<bool>());
  ASSERT_EQ(core["auth"].size(), 1u);
  EXPECT_EQ(Str(core["auth"][0]["driver"]), "token");
  EXPECT_EQ(Str(core["auth"][0]["tokenPath"]), "/r/token.htpasswd");
  // The key is written even when no action was asked for, with an empty value.
  EXPECT_EQ(Str(d["serviceAction"]), "");

  const YAML::Node data = d["controllers"]["data"];
  const YAML::Node st = data["storages"];
  // The storages form a list in a fixed order: work, primary, host. The checks below go by index,
  // so a new storage placed before the end would shift them.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(Str(st[0]["id"]), "work");
  EXPECT_EQ(Str(st[0]["rootPath"]), "/r/work");
  EXPECT_EQ(Str(st[0]["indexCachePeriod"]), "60s");
  EXPECT_EQ(st[0]["advanceFactor"].as<double>(), 2.0);
  EXPECT_EQ(st[0]["resources"]["cpu"].as<int64_t>(), 0);
  EXPECT_FALSE(st[0]["workdirCacheOnSuccess"]);
  EXPECT_EQ(Str(st[1]["id"]), "primary");
  EXPECT_EQ(Str(st[1]["type"]), "FS");
  EXPECT_EQ(Str(st[1]["rootPath"]), "/r/primary");
  // Built from the HTTP listen address, so it carries the same host and port as core.http.listen
  // above.
  EXPECT_EQ(Str(st[1]["externalURL"]), "http://127.0.0.1:6347");
  EXPECT_TRUE(st[1]["allowRemoteAccess"].as<bool>());
  EXPECT_EQ(Str(st[2]["id"]), "host");
  // The host library's root is written as an empty string; the key is not left out.
  EXPECT_EQ(Str(st[2]["rootPath"]), "");
  // Here the storages are a map keyed by the ids from the list above, so an id has to agree in
  // both places.
  EXPECT_EQ(Str(data["main"]["storages"]["primary"]["mode"]), "Primary");
  EXPECT_TRUE(data["main"]["storages"]["primary"]["downloadable"].as<bool>());
  EXPECT_EQ(Str(data["main"]["storages"]["work"]["mode"]), "Active");
  EXPECT_EQ(Str(data["main"]["storages"]["host"]["mode"]), "Passive");
  EXPECT_FALSE(data["main"]["storages"]["host"]["downloadable"].as<bool>());
  EXPECT_EQ(Str(data["main"]["workdirManager"]), "work");
  EXPECT_TRUE(data["loadDefaultTransfers"].as<bool>());
  const YAML::Node runner = d["controllers"]["runner"];
  EXPECT_EQ(Str(runner["storageRoot"]), "/r/work");
  EXPECT_EQ(Str(runner["packagesRoot"]), "/r/packages");
  // The batch section appears only when Google Batch options are given; one of the option sets
  // below covers that.
  EXPECT_FALSE(runner["batch"]);
  EXPECT_EQ(d["controllers"]["workflows"]["maxConcurrency"].as<int>(), 1);
  EXPECT_EQ(d["controllers"]["workflows"]["compiledTemplatesCacheSize"].as<int>(), 2000);

  // The same document read as a file would be: the defaults and checks
  // pass and the sections the report reads are there.
  auto generated = generateAppConfig(kxlog::Nop(), f);
  // Fatal, because the result is dereferenced on the next line. The same holds for the ASSERT_TRUE
  // checks on the sections below, each of which comes before the first use of its section.
  ASSERT_TRUE(generated) << generated.error().Text();
  const cfg::Config& config = *generated;
  ASSERT_TRUE(config.core);
  EXPECT_EQ(config.core->grpc.listen, "127.0.0.1:6345");
  EXPECT_TRUE(config.core->IsAuthEnabled());
  ASSERT_TRUE(config.monitoring);
  // The intervals are compared as durations, so these lines also cover turning the option text
  // into time values: 20 seconds between dumps and 48 hours of retention.
  EXPECT_EQ(config.monitoring->exporter.dumpInterval, std::chrono::seconds(20));
  EXPECT_EQ(config.monitoring->exporter.dumpRetention, std::chrono::hours(48));
  ASSERT_TRUE(config.HasControllers());
  ASSERT_TRUE(config.controllers->data);
  EXPECT_EQ(config.controllers->data->Storages.size(), 3u);
  ASSERT_TRUE(config.controllers->workflows);
  EXPECT_EQ(config.controllers->workflows->settings.registries.size(), 2u);
  // No CPU count was given on the command line, so the check asks for a positive number without
  // fixing which one.
  EXPECT_GT(config.controllers->runner->settings.local_resources.CPU, 0);
}

// Each row checks only the keys its options influence; the untouched defaults are covered by the
// previous test.
TEST_F(FlagsTest, GeneratedConfigurationOfOptionSets) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A fatal assertion inside a check leaves only that lambda, so the remaining rows still run.
    // Such assertions need a function returning void, which this signature provides.
    std::function<void(const YAML::Node&)> check;
  };
  const std::vector<Case> cases = {
      {"a bare stream destination is stdout, without rotation", {"--log-dst", "stream://"},
       [](const YAML::Node& d) {
         EXPECT_EQ(Str(d["logging"]["destinations"][0]["type"]), "stream");
         EXPECT_EQ(Str(d["logging"]["destinations"][0]["name"]), "stdout");
         // A stream has no rotation key at all, whereas the file in the next row has the key with
         // the value false. The two checks are not interchangeable.
         EXPECT_FALSE(d["logging"]["destinations"][0]["rotation"]);
       }},
      {"a file without rotation", {"--log-dst", "file:///var/log/x.log", "--no-log-rotation"},
       [](const YAML::Node& d) {
         EXPECT_EQ(Str(d["logging"]["destinations"][0]["path"]), "/var/log/x.log");
         EXPECT_FALSE(d["logging"]["destinations"][0]["rotation"].as<bool>());
       }},
      {"a self-signed https listener",
       {"--listen-address", "https://127.0.0.1", "--self-signed-tls", "--listen-port", "6345"},
       [](const YAML::Node& d) {
         EXPECT_EQ(Str(d["core"]["grpc"]["listen"]), "127.0.0.1:6345");
         EXPECT_TRUE(d["core"]["tlsEnabled"].as<bool>());
         ASSERT_EQ(d["core"]["tls"]["certificates"].size(), 1u);
         // With --self-signed-tls and no files named, the certificate and key paths point into the
         // tls directory under the main root.
         EXPECT_EQ(Str(d["core"]["tls"]["certificates"][0]["certFile"]), "/r/tls/certificate.cer");
         EXPECT_EQ(Str(d["core"]["tls"]["certificates"][0]["keyFile"]), "/r/tls/certificate.key");
         EXPECT_EQ(Str(d["core"]["tls"]["clientAuthMode"]), "NoAuth");
       }},
      {"verification wins over cancellation", {"--only-verify-config", "--cancel-running-blocks"},
       [](const YAML::Node& d) { EXPECT_EQ(Str(d["serviceAction"]), "exit-after-start"); }},
      {"cancellation", {"--cancel-running-blocks"},
       [](const YAML::Node& d) { EXPECT_EQ(Str(d["serviceAction"]), "cancel-running-blocks"); }},
      {"no authentication keeps the token source, switched off", {"--no-auth"},
       [](const YAML::Node& d) {
         EXPECT_FALSE(d["core"]["authEnabled"].as<bool>());
         // The list still has one entry: the token source stays in the document and is turned off
         // by its own tokenEnabled, next to the global authEnabled.
         ASSERT_EQ(d["core"]["auth"].size(), 1u);
         EXPECT_FALSE(d["core"]["auth"][0]["tokenEnabled"].as<bool>());
       }},
      {"htpasswd then LDAP, no token", {"--auth-htpasswd", "/etc/users", "--auth-ldap-server", "ldap://h/"},
       [](const YAML::Node& d) {
         // Exactly two entries shows that the default token source is dropped once other sources
         // are configured.
         ASSERT_EQ(d["core"]["auth"].size(), 2u);
         EXPECT_EQ(Str(d["core"]["auth"][0]["driver"]), "htpasswd");
         EXPECT_EQ(Str(d["core"]["auth"][0]["path"]), "/etc/users");
         EXPECT_EQ(Str(d["core"]["auth"][1]["driver"]), "ldap");
         EXPECT_EQ(Str(d["core"]["auth"][1]["serverUrl"]), "ldap://h/");
       }},
      {"a cache size of 0 stays", {"--workflow-compilation-cache-size", "0"},
       [](const YAML::Node& d) { EXPECT_EQ(d["controllers"]["workflows"]["compiledTemplatesCacheSize"].as<int>(), 0); }},
      {"no dumps leaves the exporter empty", {"--no-monitoring-dumps", "--no-monitoring"},
       [](const YAML::Node& d) {
         EXPECT_FALSE(d["monitoring"]["enabled"].as<bool>());
         // By default dumpTo is /r/metrics. With dumps off the keys are left out, not written as
         // empty values.
         EXPECT_FALSE(d["monitoring"]["dumpTo"]);
         EXPECT_FALSE(d["monitoring"]["dumpInterval"]);
       }},
      {"the work directory of both sections", {"--work-dir", "/w", "--keep-good-workdirs", "1h"},
       [](const YAML::Node& d) {
         // One option feeds both the data controller's work storage and the runner. The two paths
         // have to stay equal, as they are with the default /r/work.
         EXPECT_EQ(Str(d["controllers"]["data"]["storages"][0]["rootPath"]), "/w");
         EXPECT_EQ(Str(d["controllers"]["runner"]["storageRoot"]), "/w");
         // The duration is written in its full form, so 1h becomes 1h0m0s. The failure counterpart
         // was not given, and its key is left out.
         EXPECT_EQ(Str(d["controllers"]["runner"]["workdirCacheOnSuccess"]), "1h0m0s");
         EXPECT_FALSE(d["controllers"]["runner"]["workdirCacheOnFailure"]);
       }},
      {"an s3 primary: no endpoint, no bucket creation, no host library",
       {"--primary-storage-s3", "s3://results/runs", "--primary-storage-s3-region", "eu"},
       [](const YAML::Node& d) {
         const YAML::Node st = d["controllers"]["data"]["storages"];
         // Two storages instead of the three of the defaults: with this S3 primary no host library
         // is added.
         ASSERT_EQ(st.size(), 2u);
         EXPECT_EQ(Str(st[1]["type"]), "S3");
         EXPECT_EQ(Str(st[1]["endpoint"]), "");
         EXPECT_EQ(Str(st[1]["bucketName"]), "results");
         EXPECT_EQ(Str(st[1]["keyPrefix"]), "runs/");
         EXPECT_EQ(Str(st[1]["uploadKeyPrefix"]), "runs/");
         // No credentials were given, so the key is written empty. The next row shows that a given
         // key K becomes "static:K".
         EXPECT_EQ(Str(st[1]["key"]), "");
         EXPECT_FALSE(st[1]["createBucket"].as<bool>());
       }},
      {"an http primary with credentials creates its bucket",
       {"--primary-storage-s3", "http://10.0.0.7:9000/b/p", "--primary-storage-s3-key", "K",
        "--primary-storage-s3-secret", "S"},
       [](const YAML::Node& d) {
         const YAML::Node p = d["controllers"]["data"]["storages"][1];
         EXPECT_EQ(Str(p["endpoint"]), "http://10.0.0.7:9000");
         EXPECT_EQ(Str(p["key"]), "static:K");
         EXPECT_EQ(Str(p["secret"]), "static:S");
         EXPECT_TRUE(p["createBucket"].as<bool>());
       }},
      {"an s3 data library's prefix is a folder too",
       {"--data-library-s3", "raw=http://10.0.0.7:9000/audit/pfx"},
       [](const YAML::Node& d) {
         const YAML::Node st = d["controllers"]["data"]["storages"];
         // The primary is still the file system one here, so the host library stays at index 2 and
         // the new library follows at index 3.
         ASSERT_EQ(st.size(), 4u);
         EXPECT_EQ(Str(st[3]["id"]), "raw");
         EXPECT_EQ(Str(st[3]["bucketName"]), "audit");
         // The URL ends in "pfx" without a slash; the slash is added, as for the primary storage.
         EXPECT_EQ(Str(st[3]["keyPrefix"]), "pfx/");
       }},
      {"a batch runner without the self-check",
       {"--google-batch-storage", "/mnt/shared=nfs://10.0.0.2/export", "--skip-extended-self-check"},
       [](const YAML::Node& d) {
         const YAML::Node b = d["controllers"]["runner"]["batch"];
         EXPECT_EQ(Str(b["type"]), "google-batch");
         // The key is present and false because of --skip-extended-self-check. The batch section
         // itself comes from --google-batch-storage.
         EXPECT_FALSE(b["performSelfCheck"].as<bool>());
         EXPECT_EQ(Str(b["storage"]["mount"]), "/mnt/shared");
         EXPECT_EQ(Str(b["storage"]["addr"]), "10.0.0.2");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Runs the whole path for a row: parse, load defaults, generate, read back, check. validate()
    // is not part of it.
    tc.check(Document(Completed(tc.args)));
  }
}

// The ids work and primary belong to the generated storages, so a data library may not take them.
// The text generation itself refuses such names, without validate() having been called.
TEST_F(FlagsTest, LibrariesThatTakeAnInternalNameFailTheGeneration) {
  auto text = generateAppConfigYAML(
      kxlog::Nop(), Completed({"--data-library-fs", "work=/a", "--data-library-fs", "primary=/b"}));
  // Fatal, because error() is read next and a successful result has none to read.
  ASSERT_FALSE(text);
  // Both clashes are reported in one error, a line for each. "primary" comes before "work"
  // although the options were given the other way round.
  EXPECT_EQ(text.error().Text(),
            "name \"primary\" is already used by internal storage and cannot be set for data library\n"
            "name \"work\" is already used by internal storage and cannot be set for data library");
  // A clash between the two kinds of library is the S3 one's.
  auto both = generateAppConfigYAML(
      kxlog::Nop(), Completed({"--no-host-data-library", "--data-library-fs", "raw=/a", "--data-library-s3",
                               "raw=http://10.0.0.7:9000/b"}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(),
            "name \"raw\" is already used by internal storage and cannot be set for data library");
}

// Returns the texts logged at warning level or above by checkConfigurationWarnings. Generation
// gets the Nop logger, so nothing it logs can mix into the result.
std::vector<std::string> Warnings(const std::vector<std::string>& args) {
  auto capture = std::make_shared<kxlog::Capture>();
  const kxlog::Logger logger(kxlog::NewCaptureCore(capture, kxlog::Level::kWarn));
  const AppFlags f = Completed(args);
  auto config = generateAppConfig(kxlog::Nop(), f);
  // The empty list returned here looks the same as "no warnings". ADD_FAILURE makes sure that a
  // test expecting no warnings still fails.
  if (!config) {
    ADD_FAILURE() << config.error().Text();
    return {};
  }
  checkConfigurationWarnings(logger, f, *config);
  std::vector<std::string> out;
  for (const auto& r : capture->Records()) {
    std::string line = r.message;
    // The RAM warning carries its amounts as fields, not in the message, so they are appended to
    // make them comparable: "<message> | 1GiB | 15GB". Other records keep the bare message.
    if (auto v = r.Text("RAM available")) line += " | " + *v + " | " + r.Text("Min RAM required").value_or("");
    out.push_back(line);
  }
  return out;
}

TEST_F(FlagsTest, WarningsOfAGeneratedConfiguration) {
  const std::string ram100 =
      "You are trying to use more than 99% of RAM available on the server.\n"
      "This might lead to performance issues and even system instability.\n"
      "Please, consider setting a lower percentage to leave more memory to OS needs.";
  const std::string small =
      "This server has small amount of RAM available for normal service functioning. Orvane Backend might exerience "
      "issues. | 1GiB | 15GB";
  // The message names the storage URL, although the value being judged is the external endpoint,
  // as the two S3 checks below show.
  const std::string localS3 =
      "External address for S3 storage \"http://localhost:9000/bucket\" is set to localhost.\n"
      "Desktop App might experience issues accessing data produced by Orvane Backend (tables, charts, images and so "
      "on)\nPlease, make sure you did right configuration";
  // A fixed 64GiB is above the 15GB minimum and keeps the RAM warnings out of the way whatever
  // memory the host has. The storage and batch checks below use it for the same reason.
  EXPECT_EQ(Warnings({"--runner-local-ram", "64GiB"}), std::vector<std::string>{});
  EXPECT_EQ(Warnings({"--runner-local-ram", "1GiB"}), std::vector<std::string>{small});
  // A percentage depends on the host's memory, so a small machine may add the low-RAM warning as
  // well. Only the first entry is compared, after a fatal check that there is one.
  const auto w100 = Warnings({"--runner-local-ram", "100%"});
  ASSERT_FALSE(w100.empty());
  EXPECT_EQ(w100[0], ram100);
  // The limit is "more than 99%", so exactly 99% must not trigger it. Other warnings are tolerated
  // because they depend on the host.
  const auto w99 = Warnings({"--runner-local-ram", "99%"});
  EXPECT_TRUE(w99.empty() || w99[0] != ram100);
  EXPECT_EQ(Warnings({"--runner-local-ram", "64GiB", "--primary-storage-s3", "http://localhost:9000/bucket",
                      "--primary-storage-s3-external-endpoint", "http://127.0.0.1:9000"}),
            std::vector<std::string>{localS3});
  EXPECT_EQ(Warnings({"--runner-local-ram", "64GiB", "--primary-storage-s3", "http://localhost:9000/bucket",
                      "--primary-storage-s3-external-endpoint", "http://10.0.0.7:9000"}),
            std::vector<std::string>{});
  const auto spot = Warnings({"--runner-local-ram", "64GiB", "--google-batch-storage", "/m=nfs://10.0.0.2/e",
                              "--google-batch-provisioning", "SPOT", "--google-batch-job-debug-script"});
  // Fatal, because both entries are indexed below. The order is fixed, with the provisioning
  // warning before the debugging one, and only the start of each text is compared.
  ASSERT_EQ(spot.size(), 2u);
  EXPECT_THAT(spot[0], ::testing::StartsWith("You are using SPOT instances for Google Batch jobs.\n"));
  EXPECT_THAT(spot[1], ::testing::StartsWith("You are using job debugging for Google Batch jobs"));
}

}  // namespace
}  // namespace orvane::server::flags
