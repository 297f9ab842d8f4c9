// The choice of an HTTP proxy for one request from the standard environment
// variables: HTTP_PROXY for http URLs, HTTPS_PROXY for https URLs (each also
// in lower case, the upper-case name first), NO_PROXY for the hosts reached
// directly. Requests to localhost and loopback addresses never go through a
// proxy.
//
// Thread safety: a ProxyConfig is a plain value; For is const and pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxcurl {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  // Comma-separated entries: "*" (no proxy at all), an IP address or a CIDR
  // range, or a domain name (with or without a port) that also covers its
  // subdomains; a leading "." or "*." covers the subdomains only.
  std::string no_proxy;

  // The variables through getenv (unset and empty are alike).
  static ProxyConfig FromEnvironment(
      const std::function<const char*(const char*)>& getenv = nullptr);

  // The proxy URL for a request to url, "" for a direct connection. A proxy
  // given without a scheme is taken as "http://"; one that does not parse
  // is "invalid proxy address %q: <reason>".
  kx::Result<std::string> For(std::string_view url) const;
};

}  // namespace orvane::kxcurl
