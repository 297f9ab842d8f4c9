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
inline constexpr std::chrono::nanoseconds kDefaultGRPCMaxIdleTime = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kDefaultCoreStopTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kDefaultCacheCleanupInterval = std::chrono::seconds(60);
// A commit acknowledged before a crash of the machine is on the disk once
// this much time and a sync have passed: well within a second.
inline constexpr std::chrono::nanoseconds kDefaultLogSyncInterval = std::chrono::milliseconds(200);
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
  // YAML "defaultLevel". Default "info". The core's logger keeps records of
  // this level and above.
  kxlog::Level default_level = kxlog::Level::kInfo;
  // YAML "apiLevel". Default absent. When present, the API server's logger
  // ("apiSrv") keeps records of this level and above.
  std::optional<kxlog::Level> api_level;
  // YAML "dbLevel". Default absent. When present, the database driver's
  // logger keeps records of this level and above.
  std::optional<kxlog::Level> db_level;
  // YAML "extendedInfo". Default true. Every engine transaction writes its
  // extended information records (the commit report at info level).
  std::optional<bool> extended_info;
  // YAML "dumpResourceData". Default absent (off). Every engine transaction
  // dumps the data of the resources it logs.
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
  // YAML "tlsEnabled". Default true exactly when tls names client CAs,
  // certificates or a client authentication mode. TLS on the core's public
  // listeners.
  std::optional<bool> tls_enabled;
  // YAML "tls". Default empty. The TLS material of the public listeners
  // ("clientAuthMode", "certificates", "allowedCACerts").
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
// "completionQueues", "maxIdleTime".
struct GRPCServer {
  // YAML "listen". Default "0.0.0.0:6345"; a value without a port gets
  // ":6345". The address of the public gRPC server.
  std::string listen;
  // YAML "compression". Default "gzip"; one of
  // AvailableConnectionCompressionValues. The compression of the API, which
  // Ping announces to clients.
  std::string compression;
  // YAML "enableReflection". Default false. Registers gRPC server reflection
  // on the public server.
  bool enable_reflection = false;
  // YAML "stopTimeout". Default the section's stopTimeout. How long a stop
  // waits for the gRPC server's calls to end.
  std::chrono::nanoseconds stop_timeout{0};
  // YAML "completionQueues". Default 0: as many as the CPUs the process may
  // use call for. The completion queues (a thread each) that serve the API's
  // Tx streams. Not negative.
  int completion_queues = 0;
  // YAML "maxIdleTime". Default 5m (kDefaultGRPCMaxIdleTime). A client
  // connection without a call for this long is closed (clients connect
  // again when they next call): connections that a peer opens and leaves
  // would otherwise hold the server's descriptors for good. Not negative.
  std::chrono::nanoseconds max_idle_time{0};

  bool IsEmpty() const { return listen.empty() && stop_timeout.count() == 0; }
  // An empty listen becomes "0.0.0.0:6345", one without a port gets ":6345";
  // an empty compression becomes "gzip", a zero maxIdleTime 5m.
  void LoadDefaults();
  kxerr::Error Validate() const;
  GRPCServer Patch(const GRPCServer& patch) const;
};

// YAML keys "listen", "stopTimeout".
struct HTTPServer {
  // YAML "listen". Default empty. The host and port of the HTTP server that
  // exposes the controllers' HTTP endpoints.
  std::string listen;
  // YAML "stopTimeout". Default 0. How long a stop waits for the HTTP
  // server's requests to end.
  std::chrono::nanoseconds stop_timeout{0};

  bool IsEmpty() const { return listen.empty() && stop_timeout.count() == 0; }
  void LoadDefaults() {}
  kxerr::Error Validate() const;
  HTTPServer Patch(const HTTPServer& patch) const;
};

// YAML keys "path" and "logkeys" (lower case, unlike the other keys).
struct DB {
  // YAML "path". Default empty: a new temporary directory on every start.
  // The database directory, made with the permissions 0700 when missing.
  std::string path;
  // YAML "logkeys". Default false. The storage layer logs every read, scan
  // and write.
  bool logkeys = false;

  void LoadDefaults() {}
  DB Patch(const DB& patch) const;
};

// The section. Its parts sit in the record by value; only the section as a
// whole can be missing (see Patch below).
struct Service {
  // YAML "logging". The core's loggers and the transactions' records.
  Logging logging;
  // YAML "tlsEnabled" and "tls", placed directly in the section.
  TLSConfig tls_config;
  // YAML "grpc". The public gRPC server.
  GRPCServer grpc;
  // YAML "http". The HTTP server of the controllers' endpoints.
  HTTPServer http;
  // YAML "db". The database.
  DB db;
  // YAML "authEnabled". Default true exactly when auth has entries.
  // Authentication of the public gRPC server.
  std::optional<bool> auth_enabled;
  // YAML "auth". Default empty. The authentication sources, tried in order
  // (auth.h).
  std::vector<AuthConfig> auth;
  // YAML "transactionStatistics". Default false. Every engine transaction
  // collects statistics.
  bool transaction_statistics = false;
  // YAML "expensiveAssertions". Default false. Engine transactions and the
  // in-server context resolver run their consistency checks that read
  // storage, and stop the process when indexes disagree.
  bool expensive_assertions = false;
  // YAML "cacheCleanupInterval". Default 60s. The interval of the core's
  // cleanup of expired field-cache records; a record with no value (defaults
  // not applied) runs no cleanup.
  std::optional<std::chrono::nanoseconds> cache_cleanup_interval;
  // YAML "logSyncInterval". Default 200ms. A commit is acknowledged once it
  // is in the database's log, without a sync of its own; the log is synced
  // this often in the background, so that a crash of the machine (a power
  // cut, a kernel crash) takes at most the commits of the last interval and
  // the time a sync takes. 0: every commit syncs the log before it is
  // acknowledged (slower small commits). Not negative; below a millisecond
  // counts as 0.
  std::optional<std::chrono::nanoseconds> log_sync_interval;
  // YAML "stopTimeout". Default 60s. The section's stop timeout, and the
  // gRPC server's where grpc.stopTimeout is 0.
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
  // staging limits and logSyncInterval do not count).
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
