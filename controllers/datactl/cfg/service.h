// The `controllers.data` section (also read under its older key
// `controllers.file`): the settings every data controller shares (Common),
// the storages, the transfers between them, the importer, and the main data
// configuration. The server application reads it (ReadSection), fills the
// defaults (Common, then Service) and validates it; problems come joined one
// per line.
//
// Thread safety: plain values, filled once at start and read-only after.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/datactl/cfg/storage.h"
#include "controllers/shared/ctlconfig/common.h"
#include "util/kxerr/kxerr.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::datactl::cfg {

// Key "common".
struct Common {
  std::string OrvaneAddr;
  std::optional<ctlconfig::TimeoutSettings> Timeouts;  // 60 s, 30 s, 5 s
  std::optional<ctlconfig::RetrySettings> Retry;       // 10, 100 ms, 0.1
  int64_t MaxConcurrency = 0;                          // default 10
  int64_t CopyBufferSize = 0;                          // 0: the copy's own buffer
  uint64_t MaxSpeedBytes = 0;                          // 0: no limit
  std::chrono::nanoseconds CleanupDelay{0};            // default 5 min

  void LoadDefaults();
  // A negative copy buffer size is refused here rather than at copy time.
  kxerr::Error Validate() const;
};

struct URLRule {
  std::string Prefix;
  std::string Rewrite;
  kxerr::Error Validate() const;
};

// Whether an allow rule's prefix stops inside the authority of a URL
// ("http://127.0.0.1:", "https://user@"): the rules are matched on whole
// authorities (scheme, host and port), so such a rule admits nothing. A
// prefix of a scheme alone ("https", "https://") is no such prefix.
bool EndsInsideAuthority(std::string_view prefix);

struct ProxyAuthSettings {
  std::string Header;       // default "Proxy-Authorization"
  std::string Credentials;  // a secret: String() prints "***"
  void LoadDefaults();
  kxerr::Error Validate() const;
  std::string String() const;
};

struct ProxySettings {
  std::string URL;
  std::optional<ProxyAuthSettings> Auth;
  void LoadDefaults();
  kxerr::Error Validate() const;
  // REQUIRES: settings that passed Validate.
  kxurl::URL ParsedURL() const;
};

// The built-in allow rules' prefixes and their general-availability mirrors.
inline constexpr std::string_view kSoftwareRegistryURL = "https://packages.orvane.dev/";
inline constexpr std::string_view kBlockRegistryURL = "https://blocks.orvane.dev/";
inline constexpr std::string_view kSoftwareRegistryGAURL = "https://packages-ga.orvane.dev/";
inline constexpr std::string_view kBlockRegistryGAURL = "https://blocks-ga.orvane.dev/";

struct ImporterConfig {
  bool UseGA = false;
  std::vector<URLRule> AllowRules;
  std::optional<ProxySettings> Proxy;

  bool IsEmpty() const { return AllowRules.empty(); }
  void LoadDefaults();
  kxerr::Error Validate() const;
};

struct TransferConfig {
  StorageConfig Src, Dst;
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// The section itself.
struct Service {
  Common common;  // key "common"
  std::optional<MainConfig> Main;
  std::optional<ImporterConfig> Importer;
  std::vector<StorageConfig> Storages;
  // Absent (no key) is told apart from an explicitly empty list: only an
  // absent one is derived from the storage modes.
  std::optional<std::vector<TransferConfig>> Transfers;
  std::optional<bool> LoadDefaultTransfers;  // default true

  bool IsEmpty() const { return !Main && Storages.empty() && (!Transfers || Transfers->empty()); }
  void LoadDefaults();
  kxerr::Error Validate() const;
  // For logs: every secret as "***".
  std::string String() const;
};

// The transfers that the storage modes imply (empty unless main is present
// and storages are given): primary to and from each Active storage, and each
// Passive storage into each Active one.
std::vector<TransferConfig> DefaultTransfers(const Service& s);

// Reads the section from the text of a `controllers` mapping (YAML): its
// "data" key, or "file"; both given is refused. No key leaves out empty.
// Durations must carry units. Reading problems are returned; defaults and
// validation are the caller's.
[[nodiscard]] kxerr::Error ReadSection(std::string_view controllers_yaml,
                                       std::optional<Service>& out);
// The section's own mapping (what stands under "data").
[[nodiscard]] kx::Result<Service> ParseService(std::string_view section_yaml);

}  // namespace orvane::datactl::cfg
