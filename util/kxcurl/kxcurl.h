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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxctx/kxctx.h"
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

struct Options {
  // Default 0: libcurl's own. Limit of connecting (and of the TLS handshake).
  std::chrono::milliseconds connect_timeout{0};
  // Default 0: none. Idle connections older than this are not reused.
  std::chrono::milliseconds idle_timeout{0};
  // Default 100. Connections kept for reuse, across the calls of all threads.
  int max_idle = 100;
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
  kx::Result<Response> Do(const kxctx::Context& ctx, const Request& req);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  Options options_;
};

}  // namespace orvane::kxcurl
