// The settings records all controllers share: where the core is
// (GRPCClient), the gRPC server a controller serves when it does not share
// the core's process (GRPCServer), time limits (TimeoutSettings) and how
// requests to the core are retried (RetrySettings), each with its defaults
// step, its check and its overlay; and the `controllers.common` section
// made of them. The YAML conversions and the generic loader live in
// common_codec.h and load.h.
//
// Thread safety: plain values; a record is changed by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/tls.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxerr/kxerr.h"

namespace orvane::ctlconfig {

inline constexpr std::string_view kDefaultControllerGRPCListen = "0.0.0.0:6345";

// YAML keys "init", "stop", "request" (each left out when zero).
struct TimeoutSettings {
  // YAML "init". Default 60 s. The start-up time limit; kept and shown with
  // the settings, no start waits on it.
  std::chrono::nanoseconds Init{0};
  // YAML "stop". Default 30 s. How long a stopping controller's notification
  // loop and running work may go on before they are cut off.
  std::chrono::nanoseconds Stop{0};
  // YAML "request". Default 5 s. The time limit of one request to the core,
  // each attempt of a transaction counted on its own.
  std::chrono::nanoseconds Request{0};

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};

// YAML keys "limit", "delay", "jitter" (each left out when zero).
struct RetrySettings {
  // YAML "limit". Default 10. How many times a failed transaction, or a
  // failed notification, is tried again.
  int Limit = 0;
  // YAML "delay". Default 100 ms. The pause between attempts.
  std::chrono::nanoseconds Delay{0};
  // YAML "jitter". Default 0.1 (only exactly 0 is replaced; a negative one
  // stays). The relative spread of the pause.
  double Jitter = 0;

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
  qxapi::RetryOpts QxRetryOpts() const { return {Limit, Delay, Jitter}; }
};

// YAML keys "orvaneAddr", "timeouts", "retry".
struct Common {
  // YAML "orvaneAddr". Default empty. The core's address, kept with the
  // settings; the connection to the core is the server's.
  std::string OrvaneAddr;
  // YAML "timeouts". Default absent (each controller section says what an
  // absent one means); present, its zero values get their defaults.
  std::optional<TimeoutSettings> Timeouts;
  // YAML "retry". Default absent, like timeouts.
  std::optional<RetrySettings> Retry;

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};

// How a controller reaches the core. YAML keys "orvaneAddr" (left out when
// empty) and the client TLS record.
struct GRPCClient {
  // YAML "orvaneAddr". Default empty. Host and port of the core's gRPC
  // server, which the controllers of a process without the core dial; it
  // must resolve.
  std::string OrvaneAddr;
  // YAML "tls" ("clientTls" in controllers.common.grpc). Default off. Whether
  // and how the connection to the core uses TLS.
  configuration::TLSClient TLS;

  bool IsEmpty() const { return OrvaneAddr.empty() && TLS.IsEmpty(); }
  void LoadDefaults() {}
  // No error for an empty record; "'orvaneAddr': ..." and "'tls': ...".
  kxerr::Error Validate() const;
};

// The gRPC server of a controller. YAML keys "listen", "tlsEnabled", "tls",
// "publicAddr", "stopTimeout".
struct GRPCServer {
  // YAML "listen". Default "0.0.0.0:6345" once anything of the server is
  // set. Host and port to listen on; it must resolve.
  std::string Listen;
  // YAML "tlsEnabled". Default absent: true exactly when the TLS record
  // names anything; false written stays false. True: the TLS record is
  // checked and used.
  std::optional<bool> TLSEnabled;
  // YAML "tls". Default empty. The server's certificates, allowed CA
  // certificates and client-auth mode.
  configuration::TLSServer TLS;
  // YAML "publicAddr". Default empty: a process without the core registers
  // no resource API features with the core (and warns). The address under
  // which clients reach this server.
  std::string PublicAddr;
  // YAML "stopTimeout". Default 0: no grace period, running calls are cut
  // off at once. Otherwise how long running calls may finish once the
  // server stops.
  std::chrono::nanoseconds StopTimeout{0};

  bool IsEmpty() const;
  // An empty record stays empty (no server is configured); otherwise an
  // empty Listen becomes "0.0.0.0:6345" and an absent TLSEnabled whether the
  // TLS record names anything.
  void LoadDefaults();
  // No error for an empty record; "'listen': ...", "'publicAddr': ...",
  // "tls: ..." (when enabled), one per line.
  kxerr::Error Validate() const;
};

// `controllers.common.grpc`: the client's and the server's keys side by
// side in one mapping. Both records have a TLS record: "tls" is the
// server's, "clientTls" the client's.
struct GRPCSettings {
  // The keys of GRPCClient.
  GRPCClient client;
  // The keys of GRPCServer.
  GRPCServer server;
};

// The `controllers.common` section: "grpc", "timeouts", "retry".
struct CommonSection {
  // YAML "grpc". Default empty: no gRPC server of the controllers' own.
  GRPCSettings grpc;
  // YAML "timeouts". Default absent. The values set here are merged into
  // each controller section's own timeouts.
  std::optional<TimeoutSettings> timeouts;
  // YAML "retry". Default absent. Handed on like timeouts.
  std::optional<RetrySettings> retry;

  // The server record's defaults, and those of the present records.
  void LoadDefaults();
  // The client's and the server's problems, prefixed "'grpc'".
  kxerr::Error Validate() const;
};

// Overlays: an absent base gives the patch, an absent patch the base;
// otherwise the values set in the patch win.
std::optional<TimeoutSettings> Patch(const std::optional<TimeoutSettings>& base,
                                     const std::optional<TimeoutSettings>& patch);
std::optional<RetrySettings> Patch(const std::optional<RetrySettings>& base,
                                   const std::optional<RetrySettings>& patch);
std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch);
std::optional<GRPCServer> Patch(const std::optional<GRPCServer>& base, const std::optional<GRPCServer>& patch);
std::optional<GRPCClient> Patch(const std::optional<GRPCClient>& base, const std::optional<GRPCClient>& patch);

}  // namespace orvane::ctlconfig
