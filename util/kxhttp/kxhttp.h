// An HTTP server run as a service: the monitoring endpoint, the debug API and
// the controllers' HTTP endpoints. Start opens the listener; Stop shuts the
// server down gracefully, waiting for the requests in flight up to the grace
// period, then stops at once.
//
// Connections are served by a few event-loop threads: one waiting for a slow
// peer (a request head or body arriving a few bytes at a time, a download
// read slowly) holds no thread. A server without connections runs one loop,
// to accept; more run while connections are open. Handlers and the content providers of their
// answers run on worker threads, one provider call at a time, the answer
// written between calls without a thread; a streaming handler waiting for
// its body's next bytes gives its worker back. Workers end when idle.
//
// Thread safety: Start once; Stop and Wait from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/kxhttp/message.h"
#include "util/kxlog/kxlog.h"
#include "util/service/service.h"

namespace orvane::kxhttp {

using Handler = std::function<void(const Request&, Response&)>;

// Hands a request's body to the receiver piece by piece as it arrives (a
// chunked body unchunked); the receiver answers false to stop. The reader
// answers false when the body was stopped or ended short.
using BodyReceiver = std::function<bool(const char* data, size_t n)>;
using BodyReader = std::function<bool(const BodyReceiver& receive)>;
// A handler that reads the body itself: the server holds no body in memory
// and interprets none (a form-encoded one included). The reader may be used
// once, during the call. A body the server could not read (its framing
// broken, or too slow) is answered 400 or 408 by the server, whatever the
// handler set, and the connection closed.
using StreamingHandler = std::function<void(const Request&, Response&, const BodyReader&)>;

struct Route {
  std::string method;  // "GET", "POST", "PUT", "DELETE", ...
  // The whole decoded path must match it: an RE2 expression (a plain path
  // matches itself, as long as it has none of RE2's special characters).
  // Its groups are the request's matches. Routes are tried in order.
  std::string pattern;
  Handler handle;
  StreamingHandler stream;  // in place of handle when set
};

struct TLSCertificateFiles {
  std::string cert_file;
  std::string key_file;
};

// The server to run: where it listens, what it serves and, with at least one
// certificate, HTTPS on the same listener.
struct HTTPServer {
  std::string Addr;  // host:port; empty: port 80 on every interface
  std::vector<Route> routes;
  std::vector<TLSCertificateFiles> tls_certificates;
  // What HTTPS asks of clients' certificates, numbered as the configuration's
  // client-authentication modes: 0 none, 1 asked for, 2 required, 3 verified
  // when given, 4 required and verified. Verification trusts client_ca_files
  // (PEM files) only.
  int client_auth = 0;
  std::vector<std::string> client_ca_files;
  // Default 10 s. The time a connection has for its TLS handshake and its
  // whole request head, from when the server starts waiting for it (the
  // connection's start, the end of the previous answer); one that has not
  // sent it by then is closed.
  std::chrono::nanoseconds request_head_timeout = std::chrono::seconds(10);
  // Default 128. The connections one client address may hold at once; a
  // connection past them is closed as it is accepted.
  int max_connections_per_client = 128;
  // Default 1024. The slowest a request body may arrive, in bytes a second,
  // averaged: a body starts with request_head_timeout of time, each byte
  // received adds 1/rate s (up to a minute's worth), and a body that uses up
  // its time ends with a 408 and the connection. Only the time the server
  // waits for the peer counts, not the handler's own.
  size_t request_body_min_rate = 1024;
  // Default 10 s. How long a worker thread with nothing to run stays, and an
  // event loop beyond one a connection.
  std::chrono::nanoseconds worker_idle_timeout = std::chrono::seconds(10);
};

class Server : public service::Service {
 public:
  Server(std::string name, const kxlog::Logger& logger, HTTPServer server,
         std::chrono::nanoseconds graceStopPeriod);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Name() const override { return name_; }
  kxerr::Error Init(const kxctx::Context&) override { return {}; }
  kxerr::Error Start() override;
  void Stop(kxerr::Error cause) override;
  kxerr::Error Wait(const kxctx::Context& ctx) override;
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;

  // The listening address once started ("host:port"); empty before.
  std::string Addr() const;

 private:
  struct Impl;
  const std::string name_;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Server> NewServer(std::string name, const kxlog::Logger& logger, HTTPServer server,
                                  std::chrono::nanoseconds graceStopPeriod);

}  // namespace orvane::kxhttp
