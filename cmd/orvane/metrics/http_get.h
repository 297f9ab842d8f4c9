// A plain HTTP/1.1 GET over a connection that the dialer opens: the host in
// the request only fills the Host header, and no proxy of the environment is
// ever consulted. Internal to the metrics dumper.
#pragma once

#include <memory>
#include <string>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxnet {
class Dialer;
}

namespace orvane::server::metrics {

struct HTTPResponse {
  int status = 0;
  std::string status_text;  // "503 Service Unavailable"
  std::string body;        // what arrived of it
  kxerr::Error body_err;    // why the body ended early
};

// A failure before the status and headers were read fails the request. The
// connection is closed when ctx ends, which ends a read that hangs.
kx::Result<HTTPResponse> httpGet(const kxctx::Context& ctx, kxnet::Dialer& dialer,
                                 const std::string& host, const std::string& path);

}  // namespace orvane::server::metrics
