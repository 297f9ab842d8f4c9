// The command line of the server: the option record with its groups, the
// parsing of arguments, environment variables and defaults, the completion
// and checks of the options, the port check, and the text printed for a
// failure before the process ends.
//
// Thread safety: used by the main thread during start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/orvane/cfg/config.h"
#include "platform/pkg/cfg/auth.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::server::flags {

struct MainStorageConfig {
  std::string MainRoot;
  std::string DBDir;
  std::string WorkDir;
  std::string packages_dir;
};

struct LoggingFlags {
  std::string destination;
  bool quiet = false;
  std::string level;
  std::string rotation_size;
  int64_t rotation_backups = 0;
  bool no_rotation = false;
  bool no_compression = false;
  bool extended = false;

  kxerr::Error validate() const;

  // The level named by Level in any letter case, the empty text being info.
  // An unknown name gives info too: the option checks report it, and the
  // console logger must exist before they run.
  kxlog::Level ZapLevel() const;
};

struct ListenFlags {
  std::string address;
  int64_t port = 0;
  int64_t http_port = 0;
  std::string tls_files;  // "<certificate file>,<key file>"
  bool self_signed_tls = false;
  std::string self_signed_tls_org;
  std::vector<std::string> self_signed_tls_domains;
  std::vector<std::string> self_signed_tls_ips;
  std::string compression;
  bool enable_reflection = false;

  bool HasTLS() const { return !tls_files.empty() || self_signed_tls; }
  bool HasNonSelfSignedTLS() const { return !tls_files.empty(); }
  std::string TLSCertFile(const std::string& mainRoot) const;
  std::string TLSKeyFile(const std::string& mainRoot) const;
  kxerr::Error loadDefaults();
  kxerr::Error validate() const;
};

// The durations stay texts until the checks: a missing unit or a day
// suffix is reported with the other problems, not as a parse error.
struct MonitoringDumpFlags {
  bool no_dumps = false;
  std::string dir;
  std::string retention;
  std::string interval;

  kxerr::Error Validate() const;
};

struct MonitoringFlags {
  bool disabled = false;
  int64_t port = 0;
  std::string ip;
  MonitoringDumpFlags Dump;

  kxerr::Error validate() const;
};

struct DebugFlags {
  bool enabled = false;
  int64_t port = 0;
  std::string ip;

  kxerr::Error validate() const;
};

struct PrimaryFSFlags {
  std::string Path;
  std::string URL;
};

// One S3 storage as the options give it; optName names the option of the
// URL in messages and libID is empty for the primary storage.
struct S3StorageOptions {
  std::string optName;
  std::string libID;
  std::string URL;
  std::string Region;
  std::string Key;
  std::string Secret;
  std::string ExternalEndpoint;
  bool NoDataIntegrity = false;

  // Unchecked URLs give empty parts, never a failure.
  bool IsAWS() const;
  std::string Endpoint() const;
  std::string Bucket() const;
  // The key prefix: the path after the bucket as a folder, ending with
  // exactly one "/"; empty when the URL names the bucket alone.
  std::string Prefix() const;
  std::string TypedKey() const { return Key.empty() ? std::string() : "static:" + Key; }
  std::string TypedSecret() const { return Secret.empty() ? std::string() : "static:" + Secret; }
  kxerr::Error validate() const;
};

// The Google Batch volume: an NFS export mounted at MountPath in the jobs.
struct SharedStorageInfo {
  std::string Type;
  std::string Addr;
  std::string PathInStorage;
  std::string MountPath;
};

struct PrimaryS3Flags {
  std::string URL;
  std::string Region;
  std::string Key;
  std::string Secret;
  std::string ExternalEndpoint;
  bool NoDataIntegrity = false;

  S3StorageOptions Storage() const;
};

struct PrimaryFlags {
  PrimaryFSFlags FS;
  PrimaryS3Flags S3;

  bool IsS3() const { return !S3.URL.empty(); }
  bool IsFS() const { return !IsS3(); }
  kxerr::Error validate(bool hasTLS) const;
};

struct LibraryFSFlags {
  std::map<std::string, std::string> Paths;

  const std::map<std::string, std::string>& Storages() const { return Paths; }
  kxerr::Error validate() const;
};

struct LibraryS3Flags {
  std::map<std::string, std::string> URL;
  std::map<std::string, std::string> Region;
  std::map<std::string, std::string> Key;
  std::map<std::string, std::string> Secret;
  std::map<std::string, std::string> ExternalEndpoint;
  std::map<std::string, bool> NoDataIntegrity;

  std::map<std::string, S3StorageOptions> Storages() const;
  kxerr::Error validate() const;
};

struct LibraryFlags {
  bool HostDisabled = false;
  LibraryFSFlags FS;
  LibraryS3Flags S3;

  bool HasLibs() const { return !S3.URL.empty() || !FS.Paths.empty(); }
  kxerr::Error validate() const;
};

struct ExecFlags {
  int64_t CPU = 0;
  std::string RAM;

  // Bytes: a percentage of the host's effective memory limit, or a size;
  // an unreadable value gives 0, which lets the runner choose.
  int64_t RAMBytes(const kxlog::Logger& logger) const;
  kx::Result<double> RAMpercentage() const;
  kxerr::Error Validate() const;
};

struct GoogleBatchFlags {
  std::string Storage;
  std::string project;
  std::string Region;
  std::string JobNamePrefix;
  std::string JobImage;
  std::string Network;
  std::string Subnetwork;
  std::string Provisioning;
  bool debug_script = false;
  std::string dump_configs;

  bool IsEnabled() const { return !Storage.empty(); }
  kx::Result<SharedStorageInfo> SharedStorage() const;
  kxerr::Error Validate() const;
};

struct RunnerFlags {
  ExecFlags Exec;
  GoogleBatchFlags GoogleBatch;

  kxerr::Error validate() const { return kxerr::Join(Exec.Validate(), GoogleBatch.Validate()); }
};

struct WorkflowFlags {
  uint64_t MaxConcurrency = 0;
  int64_t compilation_cache_size = 0;
};

struct AuthLDAPFlags {
  std::string Server;
  std::string dn;
  bool start_tls = false;
  std::string TLS;  // "enabled" for the bare option
  std::vector<std::string> cas;
  std::vector<std::string> root_cas;

  bool HasLDAP() const { return !Server.empty(); }
  bool HasTLS() const { return !TLS.empty(); }
  std::string TLSCertFile() const;
  std::string TLSKeyFile() const;
  ::orvane::pkg::cfg::AuthLDAPConfig LDAPCfg() const;
  kxerr::Error Validate() const;
};

struct AuthFlags {
  bool Disable = false;
  std::string HTpasswd;
  AuthLDAPFlags LDAP;

  bool Enabled() const { return !Disable; }
  bool HasHTpasswd() const { return !HTpasswd.empty(); }
  const std::string& HTpasswdCfg() const { return HTpasswd; }
  // (enabled, path of the generated token file).
  std::tuple<bool, std::string> TokenCfg(const std::string& mainRoot) const;
  bool HasLDAP() const { return LDAP.HasLDAP(); }
  kxerr::Error validate() const;
};

struct SpecialFlags {
  bool use_restricted_network_mode = false;
  bool skip_extended_self_check = false;
  bool CancelRunningBlocks = false;
  bool only_verify_config = false;
  bool GetQueueLimits = false;
};

struct BehaviorFlags {
  std::chrono::nanoseconds keep_workdirs{0};
  std::chrono::nanoseconds keep_good_workdirs{0};
  std::chrono::nanoseconds keep_faulty_workdirs{0};
  bool feat_tx_stats = false;
  bool feat_expensive_assertions = false;
};

struct AppFlags {
  bool ShowVersion = false;
  bool ShowFullVersion = false;
  std::string ConfigFile;
  MainStorageConfig MainStorage;
  LoggingFlags Logging;
  ListenFlags Listen;
  MonitoringFlags Monitoring;
  DebugFlags Debugging;
  PrimaryFlags Primary;
  LibraryFlags DataLibrary;
  RunnerFlags Runner;
  WorkflowFlags Workflow;
  AuthFlags Auth;
  SpecialFlags Special;
  BehaviorFlags Behavior;

  // Every problem of the completed options, joined in a fixed order; nil
  // without a check when the options only ask for a version, the queue
  // limits or a configuration file.
  kxerr::Error validate() const;
  // Completes the options: scheme of the listen address, main root, the
  // database directory, the file-system storage URL and the "host" library.
  kxerr::Error loadDefaults(const std::string& home, const kxlog::Logger& logger);
};

// The file-system primary storage's URL against the listen options.
std::vector<kxerr::Error> validateMainStorage(const ListenFlags& listen, const PrimaryFlags& primary);

// --work-dir, else <main-root>/work; --packages-dir, else <main-root>/packages.
std::string workStorageRoot(const AppFlags& f);
std::string packagesStorageRoot(const AppFlags& f);

// The configuration the completed options describe, as the YAML document a
// configuration file would hold; fails only on a data library that takes
// the name of an internal storage.
kx::Result<std::string> generateAppConfigYAML(const kxlog::Logger& logger, AppFlags f);
// That document decoded, with its defaults filled and checked.
kx::Result<cfg::Config> generateAppConfig(const kxlog::Logger& logger, const AppFlags& f);
// Warnings about a generated configuration; never fails.
void checkConfigurationWarnings(const kxlog::Logger& logger, const AppFlags& f, const cfg::Config& config);

struct FlagsOnlyInfo {
  bool ShowVersion = false;
  bool ShowFullVersion = false;
  bool QuietLogging = false;
  bool GetQueueLimits = false;
  std::string MainRoot;
  std::string ConnectionAddress;
  bool IsAddressLocalhost = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool IsSelfSignedTLS = false;
  std::string SelfSignedTLSOrgName;
  std::vector<std::string> SelfSignedTLSDomains;
  std::vector<std::string> SelfSignedTLSIPs;
};

extern const kxerr::Error ErrHTTPSButNoTLS;
extern const kxerr::Error ErrTLSAndSelfSignedTLS;
extern const kxerr::Error ErrSelfSignedTLSRequired;
extern const kxerr::Error ErrPrimaryStorageS3Required;

// Another server holds the ports (or the database); found with kxerr::As.
class ErrAnotherQxIsRunning : public kxerr::ErrorNode {
 public:
  ErrAnotherQxIsRunning(std::string homeDir, std::string causes);
  std::string_view Text() const noexcept override { return text_; }
  std::string Error() const { return text_; }

  const std::string homeDir;
  const std::string causes;

 private:
  std::string text_;
};
kxerr::Error NewErrAnotherQxIsRunning(std::string homeDir, std::string causes);

// The outcome of parsing: the record, or the parse error (already printed
// by the parser on the standard error). Help exits the process (status 1).
kx::Result<AppFlags> ParseFlags(const kxlog::Logger& logger, int argc, const char* const* argv);

// What the server starts from: the options that no configuration holds,
// and the configuration.
struct GeneratedConfig {
  FlagsOnlyInfo info;
  cfg::Config config;
};

// Completes a copy of the options, checks them and the ports, creates the
// main root, writes a self-signed certificate when asked, and reads the
// configuration file.
kx::Result<GeneratedConfig> GenerateConfig(const AppFlags& flags, const kxctx::Context& ctx,
                                           const kxlog::Logger& logger);

// Refuses a core that would serve the API, and the database with it, on
// other hosts than this one without authentication, unless the
// configuration wrote authEnabled: false; nil when the start may go on.
kxerr::Error CheckUnauthenticatedListen(const cfg::Config& config);

// An action the server does not know, or one that needs the core in a
// configuration without one; nil when the start may go on.
kxerr::Error CheckServiceAction(const cfg::Config& config);

// The service action the special options ask for: "exit-after-start" for
// --only-verify-config (which wins), "cancel-running-blocks", or none.
std::string serviceActionOf(const SpecialFlags& s);
// The options fill a file's serviceAction when it sets none; an action of
// the file that differs from the one they ask for is an error.
kxerr::Error fillServiceAction(const SpecialFlags& s, cfg::Config& config);

// The address clients reach the configured core on, with its scheme: the
// core's gRPC listen address, or for controllers alone the core they dial;
// empty when there is none.
std::string ConnectionAddressOf(const cfg::Config& config);

// The text printed for an error of GenerateConfig; empty for none.
std::string GenerateErrMessage(const kxerr::Error& err);

// "Invalid command line options" and the error indented by four blanks.
std::string InvalidOptionsMessage(const kxerr::Error& err);

}  // namespace orvane::server::flags
