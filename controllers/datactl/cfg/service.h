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
  // YAML "orvaneAddr". Default empty: the server fills it from
  // controllers.common.grpc.orvaneAddr. The core's address.
  std::string OrvaneAddr;
  // YAML "timeouts". Default init 60 s, stop 30 s, request 5 s; values set
  // in controllers.common win over these. The controllers' start, stop and
  // per-request limits.
  std::optional<ctlconfig::TimeoutSettings> Timeouts;
  // YAML "retry". Default limit 10, delay 100 ms, jitter 0.1; values set in
  // controllers.common win. Bounds the retries of transactions and of the
  // wait for the main configuration.
  std::optional<ctlconfig::RetrySettings> Retry;
  // YAML "maxConcurrency". Default 10. Workers of each storage controller's
  // queue and of each transfer controller's queue.
  int64_t MaxConcurrency = 0;
  // YAML "copyBufferSize", bytes. Default 0: the copy's own buffer; must not
  // be negative. The buffer of the storage and transfer drivers' copies.
  int64_t CopyBufferSize = 0;
  // YAML "maxSpeedBytes", bytes a second. Default 0: no limit. Caps what the
  // storage drivers read when they index a blob and what the transfer
  // drivers copy.
  uint64_t MaxSpeedBytes = 0;
  // YAML "cleanupDelay". Default 5 min. How long finished index tasks,
  // uploads and transfers stay in the controllers' tables, so that progress
  // queries still find them.
  std::chrono::nanoseconds CleanupDelay{0};

  void LoadDefaults();
  // A negative copy buffer size is refused here rather than at copy time.
  kxerr::Error Validate() const;
  // The settings as the controllers' configuration debug records show them:
  // "{OrvaneAddr: \"…\", Timeouts: {…}, …, CleanupDelay: <n>ns}".
  std::string String() const;
};

struct URLRule {
  // YAML "prefix". Required (not blank). An external URL is allowed when it
  // begins with it.
  std::string Prefix;
  // YAML "rewrite". Default empty: the URL is downloaded as given.
  // Otherwise it replaces the prefix before the download; it and the prefix
  // must both end in "/" or both not.
  std::string rewrite;
  kxerr::Error Validate() const;
};

// Whether an allow rule's prefix stops inside the authority of a URL
// ("http://127.0.0.1:", "https://user@"): the rules are matched on whole
// authorities (scheme, host and port), so such a rule admits nothing. A
// prefix of a scheme alone ("https", "https://") is no such prefix.
bool EndsInsideAuthority(std::string_view prefix);

struct ProxyAuthSettings {
  // YAML "header". Default "Proxy-Authorization". The request header that
  // carries the credentials.
  std::string Header;
  // YAML "credentials". Required. The header's value, sent unchanged; a
  // secret, so String() prints "***".
  std::string credentials;
  void LoadDefaults();
  kxerr::Error Validate() const;
  std::string String() const;
};

struct ProxySettings {
  // YAML "url". Required. The proxy's address, scheme "https" or "http" (none
  // is taken as "https"); its host must resolve.
  std::string URL;
  // YAML "auth". Default absent: requests to the proxy carry no
  // credentials.
  std::optional<ProxyAuthSettings> Auth;
  void LoadDefaults();
  kxerr::Error Validate() const;
  // REQUIRES: settings that passed Validate.
  kxnet::kxurl::URL ParsedURL() const;
};

// The built-in allow rules' prefixes and their general-availability mirrors.
inline constexpr std::string_view kSoftwareRegistryURL = "https://packages.orvane.dev/";
inline constexpr std::string_view kBlockRegistryURL = "https://blocks.orvane.dev/";
inline constexpr std::string_view kSoftwareRegistryGAURL = "https://packages-ga.orvane.dev/";
inline constexpr std::string_view kBlockRegistryGAURL = "https://blocks-ga.orvane.dev/";

struct ImporterConfig {
  // YAML "useGA". Default false. True: the two built-in allow rules rewrite
  // to the general-availability mirrors, replacing a rewrite given for
  // them.
  bool UseGA = false;
  // YAML "allowRules". Default: the rules of kSoftwareRegistryURL and
  // kBlockRegistryURL are appended when missing (a rule whose prefix begins
  // with one, or is it without the final "/", counts as it). The external
  // URLs that may be imported.
  std::vector<URLRule> AllowRules;
  // YAML "proxy". Default absent: downloads go direct. An HTTP proxy for
  // all downloads of the importer.
  std::optional<ProxySettings> Proxy;

  bool IsEmpty() const { return AllowRules.empty(); }
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// One copying direction, served by one transfer controller.
struct TransferConfig {
  // YAML "src" and "dst": the full settings of the storage copied from and
  // of the one copied to; their identifiers must differ.
  StorageConfig Src, dst;
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// The section itself.
struct Service {
  // YAML "common". Default: see Common.
  Common common;
  // YAML "main". Default absent. The storages with their modes, the upload
  // and working-directory managers, the default downloadable storage and
  // the direct transfers, which the main data manager publishes.
  std::optional<MainConfig> Main;
  // YAML "importer". Default absent; the server puts an empty one in its
  // place, so that the importer always has the built-in allow rules.
  std::optional<ImporterConfig> Importer;
  // YAML "storages". Default empty. One storage controller each;
  // identifiers are unique and, with main, listed there.
  std::vector<StorageConfig> Storages;
  // YAML "transfers". Default absent: DefaultTransfers when
  // loadDefaultTransfers. One transfer controller each; no pair of source
  // and destination twice. Absent (no key) is told apart from an explicitly
  // empty list: only an absent one is derived from the storage modes.
  std::optional<std::vector<TransferConfig>> Transfers;
  // YAML "loadDefaultTransfers". Default true. Whether absent transfers are
  // derived from the storage modes.
  std::optional<bool> LoadDefaultTransfers;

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
