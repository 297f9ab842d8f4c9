// A GET sent through a configured HTTP proxy, with a header meant for the
// proxy alone, its body read as it arrives. The shared transport reaches
// proxies only as the environment names them and never for loopback
// addresses, while an importer's proxy is its own setting and must carry
// every source request.
//
// Thread safety: a ProxiedStream is used by one thread at a time; its
// transfer runs on a thread of its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::importer {

// The body of an open source.
class Body {
 public:
  virtual ~Body() = default;
  // Up to p.size() bytes; 0 at the end of the body.
  virtual kx::Result<size_t> Read(std::span<char> p) = 0;
};

// How long a source may keep the importer waiting: for its connect, for
// the head of its answer once the request is out, and for the next byte of
// its body while the body is read.
struct SourceLimits {
  // Default 10 s. The connect, its TLS handshake included.
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // Default 30 s. From the request sent to the head of the answer.
  std::chrono::milliseconds first_byte = std::chrono::seconds(30);
  // Default 60 s. A read of the body that waits this long with no byte come
  // fails.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
};

struct ProxyRoute {
  std::string url;                                         // the proxy
  std::optional<std::pair<std::string, std::string>> auth;  // sent to the proxy only
};

class ProxiedStream final : public Body {
 public:
  // Sends the GET and waits for the answer's head under ctx, which must
  // outlive the stream, and under the limits, which its reads keep too.
  static kx::Result<std::unique_ptr<ProxiedStream>> Open(const kxctx::Context& ctx, const std::string& url,
                                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                                         const ProxyRoute& proxy, const SourceLimits& limits);
  ~ProxiedStream() override;

  int Status() const;
  const std::map<std::string, std::string>& Headers() const;  // lower-case names
  kx::Result<size_t> Read(std::span<char> p) override;

  struct State;

 private:
  explicit ProxiedStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  kxctx::StopRegistration stop_;  // aborts the transfer when the context ends
};

}  // namespace orvane::datactl::importer
