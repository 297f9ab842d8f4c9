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
  std::string PackagesDir;
};

struct LoggingFlags {
  std::string Destination;
  bool Quiet = false;
  std::string Level;
  std::string RotationSize;
  int64_t RotationBackups = 0;
  bool NoRotation = false;
  bool NoCompression = false;
  bool Extended = false;

  // The level named by Level in any letter case, the empty text being info.
  // An unknown name gives info too: the option checks report it, and the
  // console logger must exist before they run.
  kxlog::Level ZapLevel() const;
};

struct ListenFlags {
  std::string Address;
  int64_t Port = 0;
  int64_t HTTPPort = 0;
  std::string TLS;  // "<certificate file>,<key file>"
  bool SelfSignedTLS = false;
  std::string SelfSignedTLSOrg;
  std::vector<std::string> SelfSignedTLSDomains;
  std::vector<std::string> SelfSignedTLSIPs;
  std::string Compression;
  bool EnableReflection = false;

  bool HasTLS() const { return !TLS.empty() || SelfSignedTLS; }
  bool HasNonSelfSignedTLS() const { return !TLS.empty(); }
  std::string TLSCertFile(const std::string& mainRoot) const;
  std::string TLSKeyFile(const std::string& mainRoot) const;
  kxerr::Error loadDefaults();
};

struct MonitoringDumpFlags {
  bool NoDumps = false;
  std::string Dir;
  std::chrono::nanoseconds Retention{0};
  std::chrono::nanoseconds Interval{0};
};

struct MonitoringFlags {
  bool Disabled = false;
  int64_t Port = 0;
  std::string IP;
  MonitoringDumpFlags Dump;
};

struct DebugFlags {
  bool Enabled = false;
  int64_t Port = 0;
  std::string IP;
};

struct PrimaryFSFlags {
  std::string Path;
  std::string URL;
};

struct PrimaryS3Flags {
  std::string URL;
  std::string Region;
  std::string Key;
  std::string Secret;
  std::string ExternalEndpoint;
  bool NoDataIntegrity = false;
};

struct PrimaryFlags {
  PrimaryFSFlags FS;
  PrimaryS3Flags S3;
};

struct LibraryFSFlags {
  std::map<std::string, std::string> Paths;
};

struct LibraryS3Flags {
  std::map<std::string, std::string> URL;
  std::map<std::string, std::string> Region;
  std::map<std::string, std::string> Key;
  std::map<std::string, std::string> Secret;
  std::map<std::string, std::string> ExternalEndpoint;
  std::map<std::string, bool> NoDataIntegrity;
};

struct LibraryFlags {
  bool HostDisabled = false;
  LibraryFSFlags FS;
  LibraryS3Flags S3;
};

struct ExecFlags {
  int64_t CPU = 0;
  std::string RAM;
};

struct GoogleBatchFlags {
  std::string Storage;
  std::string Project;
  std::string Region;
  std::string JobNamePrefix;
  std::string JobImage;
  std::string Network;
  std::string Subnetwork;
  std::string Provisioning;
  bool DebugScript = false;
  std::string DumpConfigs;
};

struct RunnerFlags {
  ExecFlags Exec;
  GoogleBatchFlags GoogleBatch;
};

struct WorkflowFlags {
  uint64_t MaxConcurrency = 0;
  int64_t CompilationCacheSize = 0;
};

struct AuthLDAPFlags {
  std::string Server;
  std::string DN;
  bool StartTLS = false;
  std::string TLS;  // "enabled" for the bare option
  std::vector<std::string> CAs;
  std::vector<std::string> RootCAs;

  bool HasLDAP() const { return !Server.empty(); }
  bool HasTLS() const { return !TLS.empty(); }
  std::string TLSCertFile() const;
  std::string TLSKeyFile() const;
  ::orvane::cfg::AuthLDAPConfig LDAPCfg() const;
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
};

struct SpecialFlags {
  bool UseRestrictedNetworkMode = false;
  bool SkipExtendedSelfCheck = false;
  bool CancelRunningBlocks = false;
  bool OnlyVerifyConfig = false;
  bool GetQueueLimits = false;
};

struct BehaviorFlags {
  std::chrono::nanoseconds KeepWorkdirs{0};
  std::chrono::nanoseconds KeepGoodWorkdirs{0};
  std::chrono::nanoseconds KeepFaultyWorkdirs{0};
  bool FeatTxStats = false;
  bool FeatExpensiveAssertions = false;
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
};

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

// Completes a copy of the options, checks them and the ports, creates the
// main root, writes a self-signed certificate when asked, and reads the
// configuration file.
std::tuple<FlagsOnlyInfo, cfg::Config, kxerr::Error> GenerateConfig(const AppFlags& flags, const kxctx::Context& ctx,
                                                                   const kxlog::Logger& logger);

// Refuses a core that would serve the API, and the database with it, on
// other hosts than this one without authentication, unless the
// configuration wrote authEnabled: false; nil when the start may go on.
kxerr::Error CheckUnauthenticatedListen(const cfg::Config& config);

// The text printed for an error of GenerateConfig; empty for none.
std::string GenerateErrMessage(const kxerr::Error& err);

// "Invalid command line options" and the error indented by four blanks.
std::string InvalidOptionsMessage(const kxerr::Error& err);

}  // namespace orvane::server::flags
