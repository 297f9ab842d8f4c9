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
  std::chrono::nanoseconds Init{0};     // start-up time limit; default 60 s
  std::chrono::nanoseconds Stop{0};     // graceful stop; default 30 s
  std::chrono::nanoseconds Request{0};  // one request to the core; default 5 s

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};

// YAML keys "limit", "delay", "jitter" (each left out when zero).
struct RetrySettings {
  int Limit = 0;                       // repeats of a failed attempt; default 10
  std::chrono::nanoseconds Delay{0};   // pause between attempts; default 100 ms
  double Jitter = 0;                   // relative spread of the pause; exactly 0 becomes 0.1

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
  qxapi::RetryOpts QxRetryOpts() const { return {Limit, Delay, Jitter}; }
};

// YAML keys "orvaneAddr", "timeouts", "retry".
struct Common {
  std::string OrvaneAddr;
  std::optional<TimeoutSettings> Timeouts;
  std::optional<RetrySettings> Retry;

  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};

// How a controller reaches the core. YAML keys "orvaneAddr" (left out when
// empty) and the client TLS record.
struct GRPCClient {
  std::string OrvaneAddr;
  configuration::TLSClient TLS;

  bool IsEmpty() const { return OrvaneAddr.empty() && TLS.IsEmpty(); }
  void LoadDefaults() {}
  // No error for an empty record; "'orvaneAddr': ..." and "'tls': ...".
  kxerr::Error Validate() const;
};

// The gRPC server of a controller. YAML keys "listen", "tlsEnabled", "tls",
// "publicAddr", "stopTimeout".
struct GRPCServer {
  std::string Listen;
  std::optional<bool> TLSEnabled;  // absent is told apart from false
  configuration::TLSServer TLS;
  std::string PublicAddr;  // where clients reach this server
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
  GRPCClient client;
  GRPCServer server;
};

// The `controllers.common` section: "grpc", "timeouts", "retry".
struct CommonSection {
  GRPCSettings grpc;
  std::optional<TimeoutSettings> timeouts;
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
