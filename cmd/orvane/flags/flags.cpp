/*
 * Turns the server's command line, environment variables and built-in defaults into one set of
 * flags, and then that set, or the configuration file it names, into the configuration the server
 * starts with. ParseFlags walks a single option table whose entries point straight into the flags
 * object, so that applying an option writes its field. GenerateConfig works on a copy of those
 * flags in a fixed order: fill derived defaults, validate, test the ports, create the main root,
 * prepare the TLS files, then generate or load the configuration. Failures come back as errors,
 * which GenerateErrMessage turns into text for the operator.
 */
#include "cmd/orvane/flags/flags.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <variant>

#include "cmd/orvane/tls/tls.h"
#include "util/kxtime/duration.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxnet.h"

namespace orvane::server::flags {

// GenerateErrMessage compares an error with this value and the three below and prints the matching
// text as it stands, without heading or indentation, which is why these texts carry their own line
// breaks. A new error of this kind needs a place in that list too, or it is shown under the
// general invalid-options heading.
const kxerr::Error ErrHTTPSButNoTLS = kxerr::New(
    "\nYou specified 'https://' protocol in '--listen-address' but did not set TLS settings.\n\n"
    "In order to use secured HTTPS protocol for remote connection, please,\n"
    "specify '--listen-tls' option and provide TLS certificate and key.\n"
    "Otherwise use 'http://' for plain HTTP connection or do not specify protocol at all.\n\n"
    "See --help for how to use --listen-tls option.");
const kxerr::Error ErrTLSAndSelfSignedTLS =
    kxerr::New("'--listen-tls' and '--self-signed-tls' options cannot be used together");
const kxerr::Error ErrSelfSignedTLSRequired = kxerr::New(
    "\n'--self-signed-tls' option is required when\n\n'--self-signed-tls-domain' or\n'--self-signed-tls-org'\n"
    "'--self-signed-tls-ip'\n\noptions are set.");
const kxerr::Error ErrPrimaryStorageS3Required = kxerr::New(
    "\n'--primary-storage-s3' option is required when\n\n'--primary-storage-s3-region',\n"
    "'--primary-storage-s3-key',\n'--primary-storage-s3-secret' or\n'--primary-storage-s3-external-endpoint'\n\n"
    "options are set.");

ErrAnotherQxIsRunning::ErrAnotherQxIsRunning(std::string home, std::string c)
    : homeDir(std::move(home)), causes(std::move(c)) {
  // Reads the members, not the parameters: home and c were moved from in the initializer list and
  // no longer hold their texts.
  text_ = fmt::format(
      "\nProbably another instance of Orvane Backend is running.\n"
      "If it's intentional, you can specify a set of settings for this instance:\n\n"
      "\t--listen-port 11234 \\\n\t--listen-http-port 11235 \\\n\t--monitoring-port 11236 \\\n"
      "\t--main-root {}/anotherOrvane\n\nDetailed errors:\n\n{}\n",
      homeDir, causes);
}

kxerr::Error NewErrAnotherQxIsRunning(std::string homeDir, std::string causes) {
  // Keeps the concrete type behind the general error, so that GenerateErrMessage can find it by
  // type with kxerr::As and print its own text.
  return kxerr::Error(std::make_shared<ErrAnotherQxIsRunning>(std::move(homeDir), std::move(causes)));
}

namespace {

std::string Lower(std::string s) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holds for bytes above 127 where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Paths joined with "/" and cleaned.
std::string JoinPath(const std::string& a, const std::string& b, const std::string& c = {}) {
  // Appending an absolute path would replace everything before it, so b and c have to be relative,
  // as they are in each call here. The clean-up is purely textual and follows no symbolic links:
  // ".", ".orvane" and "backend" give ".orvane/backend".
  std::filesystem::path p(a);
  p /= b;
  if (!c.empty()) p /= c;
  return p.lexically_normal().string();
}

// Splits at the first comma: "a.pem,b.pem" gives "a.pem" and "b.pem", while "a,b,c" gives "a" and
// "b,c". Without a comma both halves are empty, which LDAPCfg reads as no client certificate.
std::pair<std::string, std::string> SplitPair(const std::string& v) {
  const size_t comma = v.find(',');
  if (comma == std::string::npos) return {};
  return {v.substr(0, comma), v.substr(comma + 1)};
}

using Target = std::variant<bool*, std::string*, int64_t*, uint64_t*, std::chrono::nanoseconds*,
                            std::vector<std::string>*, std::map<std::string, std::string>*,
                            std::map<std::string, bool>*>;

// One row of the option table. The rows in Options are initialized by position, so the order of
// these fields is part of the table's format: a new field belongs at the end, with a default, or
// the existing rows change their meaning.
struct Opt {
  std::string name;  // without the dashes
  std::string value_name;
  // Empty when the option has no environment variable; ParseFlags then goes straight on to the
  // default.
  std::string env;
  // Kept as text and parsed by Apply exactly like a value the operator typed. Empty means that
  // there is no default, and a scalar field then keeps the initial value it has in the flags
  // object.
  std::string def;
  std::string desc;
  // Points into the AppFlags object given to Options. The pointer's type selects the parser in
  // Apply, and a bool pointer also makes ParseFlags register a flag that needs no value.
  Target target;
  std::string group;
  // A hidden option is accepted like the others; it is only left out of the help, because
  // ParseFlags registers it under an empty group name.
  bool hidden = false;
  // Options whose value is taken only when attached with "=".
  bool optional_value = false;
  // The value a bare option stands for: "--auth-ldap-tls" alone is stored as "enabled", and
  // "--listen-tls" alone as the empty string. Read only for options with optional_value.
  std::string optional_default;
};

// Builds the table for one flags object. The targets lead into f, so f has to outlive the table
// and stay in place while the table is used. A default written here is applied whenever neither
// the command line nor the environment gives a value, so it also replaces an initial value the
// field has from its struct.
std::vector<Opt> Options(AppFlags& f) {
  const std::string kMain = "Main Options", kStorage = "Local storage", kLog = "Logging options",
                    kListen = "Listen options", kMon = "Monitoring options (metrics, statistics, etc.)",
                    kDebug = "Debugging API (DB dumps, performance profiling, etc.)",
                    kPrimary = "Primary Storage options", kLib = "Data Library options", kRunner = "Runner options",
                    kBatch = "Runner options (Google Batch)", kWorkflow = "Workflow options",
                    kAuth = "Authentication options", kSpecial = "Special options", kBehavior = "Behavior options";
  auto& l = f.Logging;
  auto& li = f.Listen;
  auto& m = f.Monitoring;
  auto& d = f.Debugging;
  auto& p = f.Primary;
  auto& lib = f.DataLibrary;
  auto& gb = f.Runner.GoogleBatch;
  auto& a = f.Auth;
  auto& s = f.Special;
  auto& b = f.Behavior;
  std::vector<Opt> o = {
      {"version", "", "", "", "print the version and exit", &f.ShowVersion, kMain},
      {"full-version", "", "", "", "print the full version report and exit", &f.ShowFullVersion,
       kMain},
      {"config", "FILE.yaml", "QX_CONFIG_FILE", "",
       "read the configuration from this YAML file instead of generating it from the options",
       &f.ConfigFile, kMain},
      {"main-root", "DIRECTORY", "QX_MAIN_ROOT", "",
       "root of all local data (database, downloaded software, logs, metrics, certificates); "
       "default "
       "~/.orvane/backend",
       &f.MainStorage.MainRoot, kStorage},
      {"db-dir", "DIRECTORY", "QX_DB_DIR", "",
       "the database directory; best on a local drive when the main root lies on network storage; "
       "default "
       "<main-root>/rocksdb",
       &f.MainStorage.DBDir, kStorage},
      {"work-dir", "DIRECTORY", "QX_WORK_DIR", "",
       "working directories of commands; must be on storage shared with the batch jobs when a "
       "batch system is "
       "used; default <main-root>/work",
       &f.MainStorage.WorkDir, kStorage},
      {"packages-dir", "DIRECTORY", "QX_PACKAGES_DIR", "",
       "downloaded software packages; shared with batch jobs like the work directory; default "
       "<main-root>/packages",
       &f.MainStorage.packages_dir, kStorage},
      {"log-dst", "URL", "QX_LOG_DESTINATION", "",
       "log destination: dir://<path>, file://<path>, stream://stdout or stream://stderr; default "
       "dir://<main-root>/log",
       &l.destination, kLog},
      {"quiet", "", "", "", "no logging to standard output and standard error at start-up",
       &l.quiet, kLog},
      {"log-level", "LEVEL", "QX_LOG_LEVEL", "info", "logging level", &l.level, kLog},
      {"log-rotation-size", "SIZE", "QX_LOG_ROTATION_SIZE", "20MiB",
       "maximum size of a log file (KB, MB, KiB, MiB...)", &l.rotation_size, kLog},
      {"log-rotation-backups", "N", "QX_LOG_ROTATION_BACKUPS", "20",
       "number of rotated log files kept", &l.rotation_backups, kLog},
      {"no-log-rotation", "", "QX_NO_LOG_ROTATION", "", "no automatic rotation", &l.no_rotation,
       kLog},
      {"no-log-compression", "", "QX_NO_LOG_COMPRESSION", "",
       "rotated log files are not compressed with gzip", &l.no_compression, kLog},
      {"log-extended", "", "QX_LOG_EXTENDED", "", "extended logging in controllers and core",
       &l.extended, kLog, true},
      {"listen-address", "dns-name-or-ip-address", "QX_LISTEN_ADDRESS", "http://127.0.0.1",
       "host name or IP address the client API listens on, with an optional http:// or https:// in "
       "front and "
       "without a port",
       &li.address, kListen},
      {"listen-port", "PORT", "QX_LISTEN_PORT", "6345", "TCP port of the gRPC client API", &li.port,
       kListen},
      {"listen-http-port", "PORT", "QX_LISTEN_HTTP_PORT", "6347",
       "port of the server's HTTP endpoints", &li.http_port, kListen},
      {"listen-tls", "[<cert-path>,<key-path>]", "QX_LISTEN_TLS", "",
       "TLS for clients with a PEM certificate file and a PEM private-key file: "
       "--listen-tls=<cert>,<key>",
       &li.tls_files, kListen, false, true},
      {"self-signed-tls", "", "", "",
       "generate a self-signed certificate and key under <main-root>/tls and use them",
       &li.self_signed_tls, kListen},
      {"self-signed-tls-org", "ORG_NAME", "QX_LISTEN_TLS_ORG", "Orvane",
       "organisation name of the self-signed certificate", &li.self_signed_tls_org, kListen},
      {"self-signed-tls-domain", "DOMAIN", "QX_LISTEN_TLS_DOMAINS", "",
       "domain names the self-signed certificate is valid for (repeatable)",
       &li.self_signed_tls_domains, kListen},
      {"self-signed-tls-ip", "IP", "QX_LISTEN_TLS_IPS", "",
       "IP addresses the self-signed certificate is valid for (repeatable)", &li.self_signed_tls_ips,
       kListen},
      {"listen-compression", "COMPRESSION", "QX_LISTEN_COMPRESSION", "gzip",
       "compression between clients and server: gzip or none", &li.compression, kListen, true},
      {"enable-grpc-reflection", "", "QX_ENABLE_GRPC_REFLECTION", "", "gRPC server reflection",
       &li.enable_reflection, kListen, true},
      {"no-monitoring", "", "QX_NO_MONITORING", "", "no metrics endpoint", &m.disabled, kMon, true},
      {"monitoring-port", "PORT", "QX_MONITORING_PORT", "9090", "port of the metrics endpoint",
       &m.port, kMon, true},
      {"monitoring-ip", "IP", "QX_MONITORING_IP", "127.0.0.1", "IP address of the metrics endpoint",
       &m.ip, kMon, true},
      {"no-monitoring-dumps", "", "QX_NO_MONITORING_DUMPS", "", "no automatic metrics dumps",
       &m.Dump.no_dumps, kMon, true},
      {"monitoring-dump-dir", "PATH", "QX_MONITORING_DUMP_DIR", "",
       "directory of the metrics dumps", &m.Dump.dir, kMon, true},
      {"monitoring-dump-retention", "TIME", "QX_MONITORING_DUMP_RETENTION", "48h",
       "dump files older than this are deleted", &m.Dump.retention, kMon, true},
      {"monitoring-dump-interval", "TIME", "QX_MONITORING_DUMP_INTERVAL", "20s",
       "period of the dumps", &m.Dump.interval, kMon, true},
      {"debug-enabled", "", "QX_DEBUG_ENABLED", "", "serve the debug API", &d.enabled, kDebug,
       true},
      {"debug-port", "PORT", "QX_DEBUG_PORT", "9091", "port of the debug API", &d.port, kDebug,
       true},
      {"debug-ip", "IP", "QX_DEBUG_IP", "127.0.0.1", "IP address of the debug API", &d.ip, kDebug,
       true},
      {"primary-storage-fs", "", "QX_PRIMARY_STORAGE_FS", "", "", &p.FS.Path, kPrimary, true},
      {"primary-storage-fs-url", "URL", "QX_PRIMARY_STORAGE_FS_URL", "",
       "URL through which the file-system primary storage is reached from outside", &p.FS.URL,
       kPrimary},
      {"primary-storage-s3", "URL", "QX_PRIMARY_STORAGE_S3", "",
       "S3 bucket as the primary storage: s3://<bucket>[/<prefix>] or "
       "http(s)://<endpoint>/<bucket>[/<prefix>]",
       &p.S3.URL, kPrimary},
      {"primary-storage-s3-region", "REGION", "QX_PRIMARY_STORAGE_S3_REGION", "", "AWS S3 region",
       &p.S3.Region, kPrimary},
      {"primary-storage-s3-key", "KEY", "QX_PRIMARY_STORAGE_S3_KEY", "", "S3 access key ID",
       &p.S3.Key, kPrimary},
      {"primary-storage-s3-secret", "SECRET", "QX_PRIMARY_STORAGE_S3_SECRET", "", "S3 secret key",
       &p.S3.Secret, kPrimary},
      {"primary-storage-s3-external-endpoint", "URL", "QX_PRIMARY_STORAGE_S3_EXTERNAL_ENDPOINT", "",
       "S3 URL without bucket name for the desktop application, when it differs from the server's",
       &p.S3.ExternalEndpoint, kPrimary},
      {"primary-storage-s3-no-data-integrity", "", "QX_PRIMARY_STORAGE_S3_NO_DATA_INTEGRITY", "",
       "no data-integrity protection of uploads", &p.S3.NoDataIntegrity, kPrimary},
      {"no-host-data-library", "", "QX_NO_HOST_DATA_LIBRARY", "",
       "do not offer the server's file system as the data library \"host\"", &lib.HostDisabled,
       kLib},
      {"data-library-fs", "LibID=DIRECTORY", "QX_DATA_LIBRARY_FS_PATH", "",
       "attach a local directory as a data library", &lib.FS.Paths, kLib},
      {"data-library-s3", "LibID=URL", "QX_DATA_LIBRARY_S3_URL", "",
       "attach an S3 bucket as a data library", &lib.S3.URL, kLib},
      {"data-library-s3-region", "LibID=REGION", "QX_DATA_LIBRARY_S3_REGION", "",
       "AWS S3 region of that library", &lib.S3.Region, kLib},
      {"data-library-s3-key", "LibID=KEY", "QX_DATA_LIBRARY_S3_KEY", "",
       "S3 access key ID of that library", &lib.S3.Key, kLib},
      {"data-library-s3-secret", "LibID=SECRET", "QX_DATA_LIBRARY_S3_SECRET", "",
       "S3 secret key of that library", &lib.S3.Secret, kLib},
      {"data-library-s3-external-endpoint", "LibID=URL", "QX_DATA_LIBRARY_S3_EXTERNAL_ENDPOINT", "",
       "S3 URL without bucket name for the desktop application", &lib.S3.ExternalEndpoint, kLib},
      {"data-library-s3-no-data-integrity", "LibID=true", "QX_DATA_LIBRARY_S3_NO_DATA_INTEGRITY",
       "", "no data-integrity protection of uploads for that library", &lib.S3.NoDataIntegrity,
       kLib},
      {"runner-local-cpu", "CORES", "QX_RUNNER_LOCAL_CPU", "0",
       "CPU cores for local execution; 0 means the number of CPU cores of the host",
       &f.Runner.Exec.CPU, kRunner},
      {"runner-local-ram", "AMOUNT", "QX_RUNNER_LOCAL_RAM", "95%",
       "RAM for local execution: a size (KB, MB, GB, KiB, MiB, GiB...) or a percentage of the "
       "host's RAM",
       &f.Runner.Exec.RAM, kRunner},
      {"google-batch-storage", "PATH=URL", "QX_RUNNER_GOOGLE_BATCH_SHARED_STORAGE", "",
       "turns the Google Batch runner on: nfs://<server>/<path> mounted at PATH in every job",
       &gb.Storage, kBatch},
      {"google-batch-project", "ID", "QX_RUNNER_GOOGLE_BATCH_PROJECT", "",
       "Google Cloud project of the jobs", &gb.project, kBatch},
      {"google-batch-region", "REGION", "QX_RUNNER_GOOGLE_BATCH_REGION", "",
       "Google Cloud region of the jobs", &gb.Region, kBatch},
      {"google-batch-job-name-prefix", "PREFIX", "QX_RUNNER_GOOGLE_BATCH_JOB_NAME_PREFIX", "qx-cmd",
       "prefix of job names", &gb.JobNamePrefix, kBatch},
      {"google-batch-job-image", "IMAGE", "QX_RUNNER_GOOGLE_BATCH_JOB_IMAGE", "",
       "OS image of the jobs", &gb.JobImage, kBatch},
      {"google-batch-network", "NETWORK_FULL_NAME", "QX_RUNNER_GOOGLE_BATCH_NETWORK", "",
       "network of the jobs' allocation policy", &gb.Network, kBatch},
      {"google-batch-subnetwork", "SUBNETWORK_FULL_NAME", "QX_RUNNER_GOOGLE_BATCH_SUBNETWORK", "",
       "subnetwork of the jobs' allocation policy", &gb.Subnetwork, kBatch},
      {"google-batch-provisioning", "MODEL", "QX_RUNNER_GOOGLE_BATCH_PROVISIONING", "STANDARD",
       "provisioning model of the jobs: SPOT or STANDARD", &gb.Provisioning, kBatch},
      {"google-batch-job-debug-script", "", "QX_RUNNER_GOOGLE_BATCH_JOB_DEBUG_SCRIPT", "",
       "debugging in the job script", &gb.debug_script, kBatch, true},
      {"google-batch-job-dump-configs", "DIR", "QX_RUNNER_GOOGLE_BATCH_JOB_DUMP_CONFIGS", "",
       "save every job definition into this directory", &gb.dump_configs, kBatch, true},
      {"workflow-max-concurrency", "NUMBER", "QX_WORKFLOW_MAX_CONCURRENCY", "1",
       "number of workers that evaluate workflow templates", &f.Workflow.MaxConcurrency, kWorkflow,
       true},
      {"workflow-compilation-cache-size", "NUMBER", "QX_WORKFLOW_COMPILATION_CACHE_SIZE", "2000",
       "number of compiled templates kept in the cache; 0 switches the cache off",
       &f.Workflow.compilation_cache_size, kWorkflow, true},
      {"no-auth", "", "QX_NO_AUTH", "", "no authentication at all", &a.Disable, kAuth, true},
      {"auth-htpasswd", "FILE", "QX_AUTH_HTPASSWD", "",
       "authenticate against the users of this htpasswd file", &a.HTpasswd, kAuth},
      {"auth-ldap-server", "URL", "QX_AUTH_LDAP_SERVER", "",
       "turns LDAP authentication on: ldap(s)://<address>/", &a.LDAP.Server, kAuth},
      {"auth-ldap-dn", "DN", "QX_AUTH_LDAP_DN", "",
       "distinguished name for the LDAP bind; %u stands for the user's login", &a.LDAP.dn, kAuth},
      {"auth-ldap-start-tls", "", "QX_AUTH_LDAP_START_TLS", "",
       "secure a plain ldap:// connection with StartTLS", &a.LDAP.start_tls, kAuth},
      {"auth-ldap-tls", "[<cert-path>,<key-path>]", "QX_AUTH_LDAP_TLS", "",
       "TLS towards the LDAP server, with an optional client certificate and key: "
       "--auth-ldap-tls=<cert>,<key>",
       &a.LDAP.TLS, kAuth, false, true, "enabled"},
      {"auth-ldap-cas", "FILE", "QX_AUTH_LDAP_CLIENT_CAS", "",
       "files of CA certificates, as the LDAP client CAs", &a.LDAP.cas, kAuth},
      {"auth-ldap-root-cas", "FILE", "QX_AUTH_LDAP_ROOT_CAS", "",
       "files of CA certificates trusted for the LDAP server", &a.LDAP.root_cas, kAuth},
      {"use-restricted-network-mode", "", "QX_USE_RESTRICTED_NETWORK_MODE", "",
       "run in a network with limited access to the internet", &s.use_restricted_network_mode,
       kSpecial},
      {"skip-extended-self-check", "", "QX_SKIP_EXTENDED_SELF_CHECK", "",
       "skip the configuration checks at start-up that can take long", &s.skip_extended_self_check,
       kSpecial},
      {"cancel-running-blocks", "", "", "", "cancel the running blocks and exit",
       &s.CancelRunningBlocks, kSpecial},
      {"only-verify-config", "", "", "",
       "perform every deep verification of the configuration and exit", &s.only_verify_config,
       kSpecial},
      {"get-queue-limits", "", "", "",
       "print the CPU and RAM every compute queue would get and exit", &s.GetQueueLimits, kSpecial},
      {"keep-workdirs", "TIME", "QX_KEEP_WORKDIRS", "", "keep every working directory this long",
       &b.keep_workdirs, kBehavior, true},
      {"keep-good-workdirs", "TIME", "QX_KEEP_GOOD_WORKDIRS", "",
       "keep the working directories of successful commands", &b.keep_good_workdirs, kBehavior,
       true},
      {"keep-faulty-workdirs", "TIME", "QX_KEEP_FAULTY_WORKDIRS", "",
       "keep the working directories of failed commands", &b.keep_faulty_workdirs, kBehavior, true},
      {"feature-tx-stats", "", "QX_FEAT_TX_STATS", "", "collect transaction statistics",
       &b.feat_tx_stats, kBehavior, true},
      {"feature-expensive-assertions", "", "QX_FEAT_EXPENSIVE_ASSERTIONS", "",
       "expensive assertions", &b.feat_expensive_assertions, kBehavior, true},
  };
  return o;
}

kxerr::Error ParseBool(const std::string& text, bool& out) {
  // The empty string counts as true, so an environment variable that is set but empty switches its
  // flag on, and "lib" or "lib=" does the same in a map of booleans. Spellings outside the two
  // lists, such as "yes" or "off", are errors and leave out unchanged.
  static const std::vector<std::string> kYes = {"1", "t", "T", "true", "TRUE", "True", ""};
  static const std::vector<std::string> kNo = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kYes.begin(), kYes.end(), text) != kYes.end()) return out = true, kxerr::Error{};
  if (std::find(kNo.begin(), kNo.end(), text) != kNo.end()) return out = false, kxerr::Error{};
  return kxerr::Newf("invalid boolean value {}", kxfmt::Quote(text));
}

kxerr::Error ParseInt(const std::string& text, int64_t& out) {
  try {
    size_t used = 0;
    // Conversion stops at the first character that is no digit, so the count of characters used
    // decides: "12" uses 2 of 2 and passes, "12abc" uses 2 of 5 and falls through to the error,
    // with out already set to 12. Empty text and values beyond 64 bits throw and end in the same
    // error.
    out = std::stoll(text, &used, 10);
    if (used == text.size()) return {};
  } catch (const std::exception&) {
  }
  return kxerr::Newf("invalid integer {}", kxfmt::Quote(text));
}

kxerr::Error ParseUint(const std::string& text, uint64_t& out) {
  try {
    size_t used = 0;
    // std::stoull accepts a minus sign and wraps the result, so "-1" would become
    // 18446744073709551615. A leading '-' is therefore turned away before the conversion.
    if (!text.empty() && text[0] != '-') {
      out = std::stoull(text, &used, 10);
      if (used == text.size()) return {};
    }
  } catch (const std::exception&) {
  }
  return kxerr::Newf("invalid unsigned integer {}", kxfmt::Quote(text));
}

// Stores the values of one option (from the command line, else from its
// variable, else its default) in its field.
kxerr::Error Apply(const Opt& o, const std::vector<std::string>& values) {
  // Picks the parser at compile time from the type behind the target pointer. The last branch
  // takes whatever type is left and parses it as a duration, so a new alternative in Target needs
  // a branch of its own before that one.
  return std::visit(
      [&](auto* t) -> kxerr::Error {
        using T = std::remove_pointer_t<decltype(t)>;
        // A list takes over the values whole: repeated options keep their order, and with no
        // values the field becomes empty.
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          *t = values;
          return {};
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                             std::is_same_v<T, std::map<std::string, bool>>) {
          // Entries are added to what the map already holds, and for a repeated key the last one
          // wins. Only the first '=' separates, so the value may contain more of them: "lib=a=b"
          // gives the key "lib" and the value "a=b".
          for (const auto& v : values) {
            const size_t eq = v.find('=');
            std::string key = v.substr(0, eq);
            std::string val = eq == std::string::npos ? std::string() : v.substr(eq + 1);
            // A boolean entry needs no '=': the whole text is then the key, and its empty value
            // parses as true. For string entries a missing '=' is an error instead.
            if constexpr (std::is_same_v<T, std::map<std::string, bool>>) {
              bool bv = false;
              if (kxerr::Error err = ParseBool(val, bv)) return err;
              (*t)[key] = bv;
            } else {
              if (eq == std::string::npos) return kxerr::Newf("invalid key-value pair {}", kxfmt::Quote(v));
              (*t)[key] = val;
            }
          }
          return {};
        } else {
          // With no value from the command line, the environment or the table, the field stays as
          // it is. Otherwise the last value counts, so "--log-level info --log-level debug" ends
          // with debug.
          if (values.empty()) return {};
          const std::string& v = values.back();
          if constexpr (std::is_same_v<T, bool>) {
            return ParseBool(v, *t);
          } else if constexpr (std::is_same_v<T, std::string>) {
            *t = v;
            return {};
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return ParseInt(v, *t);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            return ParseUint(v, *t);
          } else {
            auto d = ::orvane::kxtime::ParseDuration(v);
            if (!d) return d.error();
            *t = *d;
            return {};
          }
        }
      },
      o.target);
}

// Puts four spaces before each line but adds none after a final newline: "a\nb\n" becomes "    a\n
// b\n". Empty text gives the four spaces alone.
std::string Indent(std::string_view text) {
  std::string out = "    ";
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) out += "    ";
  }
  return out;
}

// An unset HOME and an empty one are treated alike: err is set and the empty string returned. On
// success err is not touched, so the caller has to pass it in empty.
std::string HomeDir(kxerr::Error& err) {
  // Only the variable: an account's entry is no substitute for a home the
  // operator chose not to give.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  err = kxerr::New("$HOME is not defined");
  return {};
}

}  // namespace

// Never fails: an empty or unknown level gives info. The comparison ignores case, since the text
// is lowered before it is parsed.
kxlog::Level LoggingFlags::ZapLevel() const {
  kxlog::Level l = kxlog::Level::kInfo;
  if (level.empty() || !kxlog::ParseLevel(Lower(level), &l)) return kxlog::Level::kInfo;
  return l;
}

// The certificate path, empty without TLS. A self-signed certificate goes before the files of
// '--listen-tls' and lies at <mainRoot>/tls/certificate.cer. GenerateConfig passes this same
// result to the generator and to the start report, so both name one file.
std::string ListenFlags::TLSCertFile(const std::string& mainRoot) const {
  if (!HasTLS()) return {};
  if (self_signed_tls) return JoinPath(mainRoot, "tls", "certificate.cer");
  return SplitPair(tls_files).first;
}

std::string ListenFlags::TLSKeyFile(const std::string& mainRoot) const {
  if (!HasTLS()) return {};
  if (self_signed_tls) return JoinPath(mainRoot, "tls", "certificate.key");
  return SplitPair(tls_files).second;
}

kxerr::Error ListenFlags::loadDefaults() {
  if (address.rfind("http", 0) != 0) {
    address = (HasTLS() ? "https://" : "http://") + address;
  } else if (address.rfind("https", 0) == 0 && !HasTLS()) {
    return ErrHTTPSButNoTLS;
  }
  return {};
}

// Both paths are empty for a value without a comma, such as the "enabled" that a bare
// '--auth-ldap-tls' stores.
std::string AuthLDAPFlags::TLSCertFile() const { return SplitPair(TLS).first; }
std::string AuthLDAPFlags::TLSKeyFile() const { return SplitPair(TLS).second; }

::orvane::pkg::cfg::AuthLDAPConfig AuthLDAPFlags::LDAPCfg() const {
  ::orvane::pkg::cfg::AuthLDAPConfig c;
  c.serverUrl = Server;
  c.useStartTLS = start_tls;
  // A client certificate is added only when a key file is named. With "enabled" in place of a pair
  // the list stays empty, while the CA files below are still handed on.
  if (!TLSKeyFile().empty()) {
    c.tls.certificates.push_back({std::string(configuration::kTLSFileFormatX509), TLSCertFile(), TLSKeyFile()});
  }
  c.tls.clientCAs = cas;
  c.tls.trustedCAs = root_cas;
  if (!dn.empty()) c.defaultDN = dn;
  return c;
}

// The first element says whether the token file is used: authentication is on and no htpasswd file
// is given. The path in the second element is filled in either way, so callers have to look at the
// first.
std::tuple<bool, std::string> AuthFlags::TokenCfg(const std::string& mainRoot) const {
  return {Enabled() && !HasHTpasswd(), JoinPath(mainRoot, "token.htpasswd")};
}

std::string InvalidOptionsMessage(const kxerr::Error& err) {
  return "Invalid command line options\n" + Indent(err.Text());
}

// For each option the first source that has something wins: the command line, then the environment
// variable, then the table's default. Usage and value errors are printed to standard error here
// and also returned, while a request for help ends the process.
kx::Result<AppFlags> ParseFlags(const kxlog::Logger& /*logger*/, int argc, const char* const* argv) {
  AppFlags f;
  // The table points into f, so f must not be moved or replaced before the last Apply below; it is
  // returned only after that.
  std::vector<Opt> opts = Options(f);

  // Optional values are taken only when attached with "=": a bare option
  // must not swallow the next argument, which CLI11 would do.
  std::vector<std::string> args;
  // Values of options with an optional value, keyed by their index in opts. Each occurrence
  // replaces the one before, so the last one on the command line counts.
  std::map<size_t, std::vector<std::string>> given;
  bool rest = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // After "--" nothing is matched as an option with an optional value any more. The "--" itself
    // is passed on, so that CLI11 stops reading options at the same point.
    if (!rest && a == "--") rest = true;
    bool taken = false;
    for (size_t k = 0; !rest && k < opts.size(); ++k) {
      if (!opts[k].optional_value) continue;
      const std::string flag = "--" + opts[k].name;
      // The match is the exact name or the name followed by "=", so a longer option that begins
      // with the same text, such as "--self-signed-tls-org" next to "--self-signed-tls", could not
      // be mistaken for the shorter one.
      if (a == flag) {
        given[k] = {opts[k].optional_default};
        taken = true;
      } else if (a.rfind(flag + "=", 0) == 0) {
        given[k] = {a.substr(flag.size() + 1)};
        taken = true;
      }
    }
    if (!taken) args.push_back(std::move(a));
  }

  CLI::App app{"", "orvane"};
  app.set_help_flag("-h,--help", "Show this help message");
  app.positionals_at_end(false);
  std::vector<std::string> positionals;
  // Arguments that belong to no option are collected here instead of failing the parse. The empty
  // group name keeps the entry out of the help.
  app.add_option("args", positionals)->group("");
  // CLI11 keeps references to the elements of raw and counts and writes to them during parse, so
  // both get their full size now. Growing them later could move the elements and leave those
  // references dangling.
  std::vector<std::vector<std::string>> raw(opts.size());
  std::vector<int64_t> counts(opts.size(), 0);
  std::vector<CLI::Option*> cli(opts.size(), nullptr);
  for (size_t k = 0; k < opts.size(); ++k) {
    const Opt& o = opts[k];
    std::string desc = o.desc;
    if (!o.def.empty()) desc += fmt::format(" (default: {})", o.def);
    if (!o.env.empty()) desc += fmt::format(" [${}]", o.env);
    const std::string group = o.hidden ? std::string() : o.group;
    // Options with an optional value are registered as well, although the loop above has already
    // taken them out of the arguments; this is what puts them in the help. A flag writes to
    // counts, the other options to raw.
    if (std::holds_alternative<bool*>(o.target)) {
      cli[k] = app.add_flag("--" + o.name, counts[k], desc)->group(group);
    } else {
      // Each occurrence takes exactly one argument and all of them are kept: "--x a --x b" leaves
      // a and b in raw. Without this limit an option could swallow the arguments that follow it.
      // Apply then decides between the whole list and the last value.
      cli[k] = app.add_option("--" + o.name, raw[k], desc)
                   ->expected(1)
                   ->allow_extra_args(false)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                   ->type_name(o.value_name)
                   ->group(group);
    }
  }
  // The overload of parse that takes a vector expects the arguments in reverse order, last one
  // first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so its handler has to stand before the general one.
    // exit() on the app only prints the help and returns a code; the process ends on the next
    // line, with status 1.
    app.exit(e);
    std::exit(1);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kx::Err(kxerr::New(e.what()));
  }

  for (size_t k = 0; k < opts.size(); ++k) {
    const Opt& o = opts[k];
    std::vector<std::string> values;
    bool fromCLI = false;
    // The three command-line cases set fromCLI, which only selects the wording of the error below:
    // the option's name alone, or the environment variable together with it.
    if (auto it = given.find(k); it != given.end()) {
      values = it->second;
      fromCLI = true;
    } else if (std::holds_alternative<bool*>(o.target) && cli[k]->count() > 0) {
      // The option's count tells that the flag was given, the number in counts which way:
      // "--quiet" makes it positive, while "--quiet=false" does not and is stored as false. An
      // explicit false thus still goes before the environment.
      values = {counts[k] > 0 ? "true" : "false"};
      fromCLI = true;
    } else if (!raw[k].empty()) {
      values = raw[k];
      fromCLI = true;
    } else if (const char* env = o.env.empty() ? nullptr : std::getenv(o.env.c_str())) {
      // A variable yields exactly one value, also for repeatable options: "a,b" is a single list
      // entry and is not split. A variable that is set but empty still counts as given and keeps
      // the default from being used.
      values = {env};
    } else if (!o.def.empty()) {
      values = {o.def};
    }
    // Called even when values is empty, which clears list fields and leaves the other kinds as
    // they are. The first bad value ends the parse, so one error is reported at a time.
    if (kxerr::Error err = Apply(o, values)) {
      kxerr::Error full =
          fromCLI ? kxerr::Wrapf(err, "invalid argument for flag '--{}'", o.name)
                  : kxerr::Wrapf(err, "invalid value of environment variable {} for flag '--{}'", o.env, o.name);
      std::cerr << full.Text() << "\n";
      return kx::Err(full);
    }
  }
  return f;
}

std::string GenerateErrMessage(const kxerr::Error& err) {
  if (!err) return {};
  // These errors are found with kxerr::Is, and the text printed is that of the known error itself,
  // so context added around it does not reach the operator. Errors matched neither here nor by
  // type below get the general heading and indentation.
  for (const kxerr::Error* s : {&ErrHTTPSButNoTLS, &ErrTLSAndSelfSignedTLS, &ErrSelfSignedTLSRequired,
                                &ErrPrimaryStorageS3Required}) {
    if (kxerr::Is(err, *s)) return std::string(s->Text());
  }
  if (const auto* another = kxerr::As<ErrAnotherQxIsRunning>(err)) return another->Error();
  return InvalidOptionsMessage(err);
}

namespace {

}  // namespace

// Fills in what depends on other flags, so the order matters: the listen address gets its scheme
// before the storage URL is built from it, and the main root is settled before the database
// directory is placed under it. Values the operator gave are kept, apart from a missing scheme and
// the host library, which S3 primary storage switches off.
kxerr::Error AppFlags::loadDefaults(const std::string& home, const kxlog::Logger& logger) {
  AppFlags& f = *this;
  kxerr::Error err = kxerr::Wrap(f.Listen.loadDefaults(), "ListenFlags: failed to load defaults");
  if (!err && f.MainStorage.MainRoot.empty()) {
    std::string base = home;
    if (base.empty()) {
      logger.Warn("Failed to detect user's home directory, '--main-root' will be stored in a currend directory.");
      // Without a home directory the root falls under the working directory, and
      // std::filesystem::absolute below fixes it to a full path. That overload reports through ec
      // instead of throwing.
      base = ".";
    }
    std::error_code ec;
    auto abs = std::filesystem::absolute(JoinPath(base, ".orvane", "backend"), ec);
    if (ec) {
      err = kxerr::Wrap(kxerr::New(ec.message()), "failed to get absolute path for main root");
    } else {
      f.MainStorage.MainRoot = abs.lexically_normal().string();
    }
  }
  if (err) return kxerr::Wrap(err, "AppFlags: failed to load defaults");
  if (f.MainStorage.DBDir.empty()) f.MainStorage.DBDir = JoinPath(f.MainStorage.MainRoot, "rocksdb");
  if (f.Primary.S3.URL.empty()) {
    auto& url = f.Primary.FS.URL;
    if (url.empty()) url = f.Listen.address + ":" + std::to_string(f.Listen.http_port);
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
      url = (f.Listen.HasTLS() ? "https://" : "http://") + url;
    }
  } else {
    // With the primary storage in S3 the server's own file system is not offered as a library,
    // whatever the option said. The test for the "host" library below reads this, so it has to
    // come first.
    f.DataLibrary.HostDisabled = true;
  }
  // An entry the operator named "host" stays as it is; otherwise one with an empty path is added.
  if (!f.DataLibrary.HostDisabled && !f.DataLibrary.FS.Paths.contains("host")) f.DataLibrary.FS.Paths["host"] = "";
  return {};
}

namespace {

// Tests each address the flags would make the server listen on and gathers the failures, so the
// operator sees all occupied ports at once. The monitoring address counts unless monitoring is
// off, the debugging address only when debugging is on. The first two addresses carry the scheme
// from loadDefaults, the others are a bare IP and port. The home directory serves only the
// suggestion in the message.
kxerr::Error ValidateAnotherQxIsRunning(const AppFlags& f, const kxctx::Context& ctx, const std::string& home) {
  std::vector<std::pair<std::string, std::string>> addrs = {
      {"Listen address", f.Listen.address + ":" + std::to_string(f.Listen.port)},
      {"HTTP address", f.Listen.address + ":" + std::to_string(f.Listen.http_port)},
  };
  if (!f.Monitoring.disabled)
    addrs.emplace_back("Monitoring address",
                       f.Monitoring.ip + ":" + std::to_string(f.Monitoring.port));
  if (f.Debugging.enabled)
    addrs.emplace_back("Debugging address",
                       f.Debugging.ip + ":" + std::to_string(f.Debugging.port));
  std::vector<std::string> causes;
  for (const auto& [label, addr] : addrs) {
    auto free = kxnet::IsAddressFree(ctx, addr);
    if (!free) causes.push_back(fmt::format("{}: {}", label, free.error().Text()));
  }
  if (causes.empty()) return {};
  return NewErrAnotherQxIsRunning(home, fmt::format("{}", fmt::join(causes, "\n")));
}

}  // namespace

kx::Result<GeneratedConfig> GenerateConfig(const AppFlags& flags, const kxctx::Context& ctx,
                                           const kxlog::Logger& logger) {
  // Defaults are filled into a copy, so the caller's flags stay as they were parsed.
  AppFlags f = flags;
  kxerr::Error homeErr;
  const std::string home = HomeDir(homeErr);
  if (homeErr) logger.Warn("failed to detect user home location", kxlog::Err(homeErr));
  auto fail = [](kxerr::Error err) { return kx::Err(std::move(err)); };

  // These three checks run before anything is written to disk, so bad options or an occupied port
  // leave no directory behind. validate has to follow loadDefaults to see the completed values.
  if (kxerr::Error err = f.loadDefaults(home, logger)) return fail(err);
  if (kxerr::Error err = f.validate()) return fail(err);
  if (kxerr::Error err = ValidateAnotherQxIsRunning(f, ctx, home)) return fail(err);

  // A configuration file names every path the server keeps; the main root
  // is only where the generated configuration puts them.
  std::error_code ec;
  // A directory that already exists is no error. With a configuration file the call is skipped, ec
  // stays clear and the test below passes.
  if (f.ConfigFile.empty()) std::filesystem::create_directories(f.MainStorage.MainRoot, ec);
  if (ec) {
    return fail(kxerr::Wrap(kxerr::Wrap(kxerr::Newf("mkdir {}: {}", f.MainStorage.MainRoot, ec.message()),
                                        "failed to create main root directory"),
                            "AppFlags: failed to create directories"));
  }
  const std::string& root = f.MainStorage.MainRoot;
  // Comes after the main root exists, since the self-signed pair goes into its tls directory.
  tls::GenerateSelfSigned(logger, f.Listen.self_signed_tls, f.Listen.TLSCertFile(root),
                          f.Listen.TLSKeyFile(root), f.Listen.self_signed_tls_org,
                          f.Listen.self_signed_tls_domains, f.Listen.self_signed_tls_ips);

  FlagsOnlyInfo info;
  info.ShowVersion = f.ShowVersion;
  info.ShowFullVersion = f.ShowFullVersion;
  info.QuietLogging = f.Logging.quiet;
  info.GetQueueLimits = f.Special.GetQueueLimits;
  info.MainRoot = root;
  info.ConnectionAddress = f.Listen.address + ":" + std::to_string(f.Listen.port);
  info.IsAddressLocalhost = f.Listen.address.find("127.0.0.1") != std::string::npos;
  info.TLSCertFile = f.Listen.TLSCertFile(root);
  info.TLSKeyFile = f.Listen.TLSKeyFile(root);
  info.IsSelfSignedTLS = f.Listen.self_signed_tls;
  info.SelfSignedTLSOrgName = f.Listen.self_signed_tls_org;
  info.SelfSignedTLSDomains = f.Listen.self_signed_tls_domains;
  info.SelfSignedTLSIPs = f.Listen.self_signed_tls_ips;

  if (f.ConfigFile.empty()) {
    logger.Debug("Generating configuration from command flags");
    auto config = generateAppConfig(logger, f);
    if (!config) return fail(config.error());
    checkConfigurationWarnings(logger, f, *config);
    // The generated configuration goes through the same check of its service action as a loaded
    // one does below.
    if (kxerr::Error err = CheckServiceAction(*config)) return fail(err);
    return GeneratedConfig{std::move(info), std::move(*config)};
  }
  logger.Debug("Loading configuration from file", kxlog::String("configPath", f.ConfigFile));
  auto loaded = cfg::Load(f.ConfigFile);
  if (!loaded) return fail(loaded.error());
  cfg::Config& config = *loaded;
  // The action asked for by an option is merged in before CheckServiceAction runs, so that it is
  // checked against the file's contents too: "--cancel-running-blocks" with a file that has no
  // core section fails there.
  if (kxerr::Error err = fillServiceAction(f.Special, config)) return fail(err);
  if (kxerr::Error err = CheckUnauthenticatedListen(config)) return fail(err);
  if (kxerr::Error err = CheckServiceAction(config)) return fail(err);
  // What the report names is what the file configures, not the options'
  // defaults beside it.
  info.MainRoot.clear();
  info.ConnectionAddress = ConnectionAddressOf(config);
  info.IsAddressLocalhost = info.ConnectionAddress.find("127.0.0.1") != std::string::npos;
  return GeneratedConfig{std::move(info), std::move(config)};
}

// When both options are set, verifying goes first and the cancellation is not asked for. The error
// text in fillServiceAction chooses the option's name in the same order, so the two have to change
// together.
std::string serviceActionOf(const SpecialFlags& s) {
  if (s.only_verify_config) return "exit-after-start";
  if (s.CancelRunningBlocks) return "cancel-running-blocks";
  return {};
}

// The file and the option may name the same action, or just one of them may name one; two
// different actions are an error, and neither silently overrides the other.
kxerr::Error fillServiceAction(const SpecialFlags& s, cfg::Config& config) {
  const std::string asked = serviceActionOf(s);
  if (asked.empty() || asked == config.serviceAction) return {};
  if (config.serviceAction.empty()) {
    config.serviceAction = asked;
    return {};
  }
  return kxerr::Newf(
      "'--{}' asks for the service action {}, but the configuration file sets serviceAction {}",
      s.only_verify_config ? "only-verify-config" : "cancel-running-blocks", kxfmt::Quote(asked),
      kxfmt::Quote(config.serviceAction));
}

// A configuration with a core is reached at the core's own listen address. Without one, the
// address is that of the core its controllers connect to, and it is empty when there are no
// controllers or they name no address.
std::string ConnectionAddressOf(const cfg::Config& config) {
  if (config.core) return (config.core->IsTLSEnabled() ? "https://" : "http://") + config.core->grpc.listen;
  if (!config.controllers) return {};
  const auto& client = config.controllers->common.grpc.client;
  if (client.OrvaneAddr.empty()) return {};
  return (client.TLS.useTls ? "https://" : "http://") + client.OrvaneAddr;
}

// Accepts no action or one of the two known names, compared exactly. Only the cancellation depends
// on the rest of the configuration; "exit-after-start" passes without a core.
kxerr::Error CheckServiceAction(const cfg::Config& config) {
  const std::string& a = config.serviceAction;
  if (a.empty() || a == "exit-after-start") return {};
  if (a == "cancel-running-blocks") {
    if (config.HasCore()) return {};
    return kxerr::New(
        "serviceAction \"cancel-running-blocks\" needs the core: the running blocks are cancelled in its "
        "transactions, and this configuration has no 'core' section");
  }
  return kxerr::Newf("unknown serviceAction {}: must be empty, \"exit-after-start\" or \"cancel-running-blocks\"",
                     kxfmt::Quote(a));
}

// Refuses a core without authentication on an address other than loopback, unless the file says so
// itself. GenerateConfig calls it for loaded files only.
kxerr::Error CheckUnauthenticatedListen(const cfg::Config& config) {
  if (!config.core || config.core->IsAuthEnabled()) return {};
  // Only a written false counts as consent. When the key is absent the optional is empty, which
  // does not equal false, and the address is checked.
  if (config.core_auth_enabled_written == std::optional<bool>(false)) return {};
  const std::string& listen = config.core->grpc.listen;
  std::string host = listen;
  if (!host.empty() && host.front() == '[') {
    // Takes what stands between the brackets: in "[::1]:6345" the ']' is at index 4, so three
    // characters from index 1 give "::1". If the ']' is missing, everything after the '[' is
    // taken.
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  // An empty host, as in ":6345", names no loopback address and is refused like a public one.
  if (!host.empty() && kxnet::IsLocalhostAddr(host)) return {};
  return kxerr::Newf(
      "core.grpc.listen {} is not a loopback address and authentication is off: every client there could use "
      "the API and the whole database; configure sources in 'core.auth', or write 'core.authEnabled: false' to "
      "serve it without authentication",
      kxfmt::Quote(listen));
}

}  // namespace orvane::server::flags
