// An HTTP client over libcurl for the programs' outgoing requests that need
// streaming bodies or ranged transfers (the S3 client first of all): one
// request at a time per call, connections kept for reuse between calls.
//
// Thread safety: a Transport may be used by several threads at once; each
// Do call runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxcurl/proxy.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxcurl {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as is; the caller keeps it alive during Do.
  std::string_view body;
  // When set, each piece of the response body is handed here as it arrives
  // instead of being kept in Response::body; false stops the transfer.
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The header's value, "" when absent; name in any case.
  std::string Header(std::string_view name) const;
};

// What a transfer that stopped moving fails with (see Options).
inline const kxerr::Error ErrStalled = kxerr::New("transfer stalled");
// What a request whose answer never began fails with (see Options).
inline const kxerr::Error ErrNoResponse = kxerr::New("no response");
// Matches the failures of the connection itself, with libcurl's text: a
// connect refused or timed out, a reset, a connection closed before or
// during the answer. Another attempt on a new connection may succeed.
inline const kxerr::Error ErrConnection = kxerr::New("connection failed");

struct Options {
  // Default 0: libcurl's own. Limit of the TCP connect.
  std::chrono::milliseconds connect_timeout{0};
  // Default 0: none of its own. Limit of the TLS handshake of https URLs; it
  // and the connect share one limit, their sum, as libcurl bounds both
  // together.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // Default 0: the system's. Idle time before TCP keep-alive probes, and
  // their interval (whole seconds, at least one).
  std::chrono::milliseconds keep_alive{0};
  // Default 0: no "Expect: 100-continue" is sent and a body follows its head
  // at once. Positive: large bodies ask first and wait at most this long for
  // the "100 Continue" before they are sent anyway.
  std::chrono::milliseconds expect_continue_timeout{0};
  // Default 0: none. Idle connections older than this are not reused.
  std::chrono::milliseconds idle_timeout{0};
  // Default 0: none. Positive: a transfer fails with ErrStalled once less
  // than a byte a second has moved, either way, for this long (whole
  // seconds, at least one). No total limit: a slow transfer that keeps
  // moving goes on. A Stream's reader sets its own pace: there a Read fails
  // with ErrStalled once it has waited this long with no byte come.
  std::chrono::milliseconds stall_timeout{0};
  // Default 0: none. Positive: a request fails with ErrNoResponse, its text
  // naming the limit, when the head of its answer has not begun this long
  // after it was sent (after its connect, for a request without a body).
  // Checked about once a second. Do and Open alike.
  std::chrono::milliseconds first_byte_timeout{0};
  // Default 100. Connections kept for reuse, across the calls of all threads.
  int max_idle = 100;
  // Default false: every request goes direct. True: the proxy of
  // ProxyConfig::FromEnvironment, read once when the Transport is made.
  bool proxy_from_environment = false;
};

// A response whose body is read as it arrives, one piece per Read. Keeps its
// connection until destroyed; destroying it early drops the connection.
// Used by one thread at a time.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int Status() const;
  const std::map<std::string, std::string>& Headers() const;  // lower-case names
  // Up to p.size() bytes; 0 at the end of the body. Waits under the context
  // the stream was opened with.
  kx::Result<size_t> Read(std::span<char> p);

 private:
  friend class Transport;
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Transport {
 public:
  explicit Transport(Options options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the request under ctx (its deadline bounds the whole transfer; its
  // end stops it). Any HTTP status is a response; failures to connect or
  // transfer are errors with libcurl's text; a stopped context gives its error.
  // HTTP/2 is offered on TLS connections.
  kx::Result<Response> Do(const kxctx::Context& ctx, const Request& req);
  // Sends the request and waits for the response's head; the body is left
  // to the stream, read under ctx (which must outlive the stream).
  // REQUIRES: no body to send and no on_body.
  kx::Result<std::unique_ptr<Stream>> Open(const kxctx::Context& ctx, const Request& req);

 private:
  struct Pool;
  // The settings every request shares; an invalid proxy is its error.
  // stallCheck: the stall limit applies (Do, not Stream).
  [[nodiscard]] kxerr::Error configure(void* handle, const std::string& url, bool stallCheck) const;

  std::unique_ptr<Pool> pool_;
  Options options_;
  ProxyConfig proxy_;
};

}  // namespace orvane::kxcurl
