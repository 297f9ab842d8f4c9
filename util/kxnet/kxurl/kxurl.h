// Network URLs of the configuration: the one parser and checker that every
// setting naming an endpoint goes through (S3 endpoints, proxies, LDAP
// servers, package registries, listen options). It accepts full URLs and the
// bare forms host, host:port and ip:port.
//
// Thread safety: every function is pure (ValidateNetworkURL may ask the system
// resolver) and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxnet::kxurl {

// The user information of a URL.
struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

// A parsed URL: scheme://[userinfo@]host/path?query#fragment, or
// scheme:opaque?query#fragment.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;  // host or host:port
  std::string path;  // unescaped
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;
  bool omit_host = false;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port without the colon; empty when there is none.
  std::string Port() const;
  // The URL reassembled.
  std::string String() const;
};

// Parse reads a URL the way the configuration always has: a scheme is only
// taken when the text up to the first ':' is a valid scheme, a relative path
// whose first segment holds a ':' is refused, and so on. Failures read
// "parse <quoted url>: <reason>".
kx::Result<URL> Parse(std::string_view raw);

// ValidateNetworkURL parses u (also as a bare host, host:port or ip:port),
// checks its scheme against validSchemas (empty: any; an empty element lets
// a scheme-less URL pass; the single empty element demands no scheme), demands
// a host, optionally resolves it, and gives scheme-less URLs the first valid
// scheme.
kx::Result<URL> ValidateNetworkURL(std::string_view u, const std::vector<std::string>& validSchemas,
                                   bool resolve);

// QueryUnescape decodes a name or a value of a query: "+" is a blank and
// %XX a byte; a broken escape fails with "invalid URL escape <quoted>".
kx::Result<std::string> QueryUnescape(std::string_view s);

// TrimSchema removes a leading "http://", then a leading "https://".
std::string TrimSchema(std::string_view url);

}  // namespace orvane::kxnet::kxurl
