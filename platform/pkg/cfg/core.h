// The `core` section of the server configuration: the core's logging, its
// database, its public gRPC server and TLS, the HTTP server of the
// controllers' endpoints, authentication and a few switches of the core
// object; with the defaults, validation messages and patch rules of every
// part. The server program loads the section, calls LoadDefaults and then
// Validate, and the Core service takes its values from the record. The YAML
// conversions live in core_codec.h.
//
// Thread safety: plain values; a record is changed by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/tls.h"
#include "platform/pkg/cfg/auth.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"
#include "util/kxlog/kxlog.h"

namespace orvane::pkg::cfg {

inline constexpr std::string_view kDefaultGRPCPort = "6345";
inline constexpr std::string_view kDefaultGRPCListen = "0.0.0.0:6345";
inline constexpr std::string_view kDefaultGRPCCompression = "gzip";
inline constexpr std::chrono::nanoseconds kDefaultCoreStopTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kDefaultCacheCleanupInterval = std::chrono::seconds(60);
// No legitimate client stages this much in one transaction.
inline constexpr int64_t kDefaultTxStagedLimit = int64_t{1} << 30;

// A quarter of the machine's physical memory, the default bound on what all
// open transactions of the server hold together; 4 GiB where the system does
// not tell.
int64_t DefaultOpenTxStagedLimit();

// The compressions the API may announce, in this order.
inline const std::vector<std::string> AvailableConnectionCompressionValues = {"none", "gzip"};

// YAML keys "defaultLevel", "apiLevel", "dbLevel", "extendedInfo",
// "dumpResourceData". The level keys can only make a logger stricter.
struct Logging {
  kxlog::Level default_level = kxlog::Level::kInfo;
  std::optional<kxlog::Level> api_level;
  std::optional<kxlog::Level> db_level;
  std::optional<bool> extended_info;
  std::optional<bool> dump_resource_data;

  // An absent extended_info becomes true.
  void LoadDefaults();
  // default_level is always the patch's; the optional levels the patch's when
  // present; extended_info and dump_resource_data the patch's when present and
  // either this one's is absent or the patch's is true (a patch can turn them
  // on, and off only where this record leaves them absent).
  Logging Patch(const Logging& patch) const;
};

// The keys "tlsEnabled" and "tls", placed directly in the section.
struct TLSConfig {
  std::optional<bool> tls_enabled;
  configuration::TLSServer tls;

  // No client CAs, certificates or client authentication mode (tls_enabled
  // does not count).
  bool IsEmpty() const { return tls.IsEmpty(); }
  // An absent tls_enabled becomes whether tls names anything.
  void LoadDefaults();
  // Only when enabled: the TLS material's problems, wrapped "config".
  kxerr::Error Validate() const;
  TLSConfig Patch(const TLSConfig& patch) const;
};

// YAML keys "listen", "compression", "enableReflection", "stopTimeout",
// "completionQueues".
struct GRPCServer {
  std::string listen;
  std::string compression;
  bool enable_reflection = false;
  std::chrono::nanoseconds stop_timeout{0};
  // The completion queues (a thread each) that serve the API's Tx streams;
  // 0: as many as the CPUs the process may use call for. Not negative.
  int completion_queues = 0;

  bool IsEmpty() const { return listen.empty() && stop_timeout.count() == 0; }
  // An empty listen becomes "0.0.0.0:6345", one without a port gets ":6345";
  // an empty compression becomes "gzip".
  void LoadDefaults();
  kxerr::Error Validate() const;
  GRPCServer Patch(const GRPCServer& patch) const;
};

// YAML keys "listen", "stopTimeout".
struct HTTPServer {
  std::string listen;
  std::chrono::nanoseconds stop_timeout{0};

  bool IsEmpty() const { return listen.empty() && stop_timeout.count() == 0; }
  void LoadDefaults() {}
  kxerr::Error Validate() const;
  HTTPServer Patch(const HTTPServer& patch) const;
};

// YAML keys "path" and "logkeys" (lower case, unlike the other keys).
struct DB {
  // Empty: a new temporary directory on every start.
  std::string path;
  // The storage layer logs every read, scan and write.
  bool logkeys = false;

  void LoadDefaults() {}
  DB Patch(const DB& patch) const;
};

// The section. Its parts sit in the record by value; only the section as a
// whole can be missing (see Patch below).
struct Service {
  Logging logging;
  TLSConfig tls_config;
  GRPCServer grpc;
  HTTPServer http;
  DB db;
  std::optional<bool> auth_enabled;
  std::vector<AuthConfig> auth;
  bool transaction_statistics = false;
  bool expensive_assertions = false;
  std::optional<std::chrono::nanoseconds> cache_cleanup_interval;
  std::chrono::nanoseconds stop_timeout{0};
  // YAML keys "txStagedLimit" and "openTxStagedLimit": the bytes of client
  // requests (values, resource data, key-values, names) that one open
  // transaction, and all open transactions of the server together, may
  // stage; a request above either is refused and its transaction kept. 0:
  // no limit. Absent: 1 GiB, and DefaultOpenTxStagedLimit().
  std::optional<kxjson::SizeUnit> tx_staged_limit;
  std::optional<kxjson::SizeUnit> open_tx_staged_limit;

  // Nothing counted is set: grpc.listen, grpc.stopTimeout, the logging keys
  // (a default level of info counts as unset), db.path, db.logkeys, the
  // switches, the two durations, authEnabled true or an auth entry (the
  // staging limits do not count).
  bool IsEmpty() const;
  void LoadDefaults();
  // Every problem, one per line; nil when valid.
  kxerr::Error Validate() const;
  bool IsAuthEnabled() const { return auth_enabled.value_or(false); }
  bool IsTLSEnabled() const { return tls_config.tls_enabled.value_or(false); }
  Service Patch(const Service& patch) const;
};

// The section's Patch over possibly missing sides: a missing side yields the
// other one (nothing when both are missing).
std::optional<Service> Patch(const Service* base, const Service* patch);

}  // namespace orvane::pkg::cfg
