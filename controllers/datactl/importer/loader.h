// The importer's downloader: which external addresses may be read (the allow
// rules, with their rewrites), how a source is opened with its size and
// version, and how one part of it is sent to a storage's upload address.
//
// Thread safety: a DataLoader holds only read-only settings and a transport
// that threads share; the free functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/importer/proxied.h"
#include "util/kxctx/kxctx.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::importer {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The URL to fetch for url under the first rule that admits it (its prefix
// replaced by the rule's rewrite when it has one); none when no rule does.
// A prefix that names only a scheme and a host admits a URL only of that
// very host and port and without user information, so that look-alike
// hosts ("https://host.evil") and "https://host@elsewhere" stay out.
std::optional<std::string> AllowedURL(const std::vector<cfg::URLRule>& rules, std::string_view url);
// Whether a redirect may go to target: it begins with a rule's prefix, or
// with its rewrite, matched as AllowedURL matches.
bool RedirectAllowed(const std::vector<cfg::URLRule>& rules, std::string_view target);

// url as logs may show it: the password of its user information and the
// values of its query as "***".
std::string RedactURL(std::string_view url);

// The first non-empty of the version headers; names in lower case.
std::string SourceVersion(const std::map<std::string, std::string>& headers);

// "data source with URL %q is not allowed by controller configuration..."
// (permanent).
kxerr::Error NotAllowedError(std::string_view url);

// An open source: its size, version and the body still to be read.
struct Source {
  std::string version;
  uint64_t size = 0;
  std::unique_ptr<Body> body;
};

class DataLoader {
 public:
  DataLoader(std::vector<cfg::URLRule> rules, std::optional<cfg::ProxySettings> proxy);

  // Opens url with headers, following at most 10 redirects that the rules
  // allow. Errors read "failed to open remote data source: ..."; a source
  // not allowed, a refused redirect, an HTTP status of 400 or above and a
  // source that gives no size are permanent.
  kx::Result<Source> OpenRead(const kxctx::Context& ctx, const std::string& url, const Headers& headers) const;

  // Sends one part to an address of the storage, never through the proxy:
  // part addresses are the server's own.
  [[nodiscard]] kxerr::Error SendPart(const kxctx::Context& ctx, const std::string& method, const std::string& url,
                                      const Headers& headers, std::string_view body) const;

  static constexpr size_t kErrorMessageLimit = 262144;

 private:
  [[nodiscard]] kxerr::Error statusError(int status, std::string_view body) const;

  const std::vector<cfg::URLRule> rules_;
  std::optional<ProxyRoute> proxy_;
  std::unique_ptr<kxcurl::Transport> source_;  // to the sources (through the proxy when there is one)
  std::unique_ptr<kxcurl::Transport> parts_;   // to the storage, direct
};

}  // namespace orvane::datactl::importer
