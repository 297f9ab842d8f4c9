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
// The rules are matched against the URL as it will be fetched: scheme and
// host in lower case, ports compared with the scheme's default filled in.
// A rule names a whole authority: "https://host" admits only that host and
// port, without user information, so that look-alike hosts
// ("https://host.evil") and "https://host@elsewhere" stay out; a rule of a
// scheme alone ("https") is a prefix of the URL's text. A URL whose path
// holds a "." or ".." segment, plain or percent-encoded, is admitted by no
// rule: a client or a server resolving it would leave the rule's path.
std::optional<std::string> AllowedURL(const std::vector<cfg::URLRule>& rules, std::string_view url);
// Whether a redirect may go to target: a rule's prefix, or its rewrite,
// admits it as AllowedURL admits.
bool RedirectAllowed(const std::vector<cfg::URLRule>& rules, std::string_view target);
// Whether the path of url holds a "." or ".." segment, plain or
// percent-encoded.
bool HasDotSegments(std::string_view url);

// url as logs may show it: the password of its user information and the
// values of its query as "***".
std::string RedactURL(std::string_view url);

// The first non-empty of the version headers; names in lower case.
std::string SourceVersion(const std::map<std::string, std::string>& headers);

// "data source with URL %q is not allowed by controller configuration..."
// followed by why (permanent).
kxerr::Error NotAllowedError(std::string_view url, std::string_view why = {});

// An open source: its size, version and the body still to be read.
struct Source {
  std::string version;
  uint64_t size = 0;
  std::unique_ptr<Body> body;
};

class DataLoader {
 public:
  // Every request to a source and to a storage keeps limits.
  DataLoader(std::vector<cfg::URLRule> rules, std::optional<cfg::ProxySettings> proxy, SourceLimits limits = {});

  // Opens url with headers, following at most 10 redirects that the rules
  // allow. Errors read "failed to open remote data source: ..."; a source
  // not allowed, a refused redirect, an HTTP status of 400 or above and a
  // source that gives no size are permanent. A source past one of the
  // limits fails the open or the read with an error that names the source
  // and the limit.
  kx::Result<Source> OpenRead(const kxctx::Context& ctx, const std::string& url, const Headers& headers) const;

  // Sends one part to an address of the storage, never through the proxy:
  // part addresses are the server's own.
  [[nodiscard]] kxerr::Error SendPart(const kxctx::Context& ctx, const std::string& method, const std::string& url,
                                      const Headers& headers, std::string_view body) const;

  static constexpr size_t kErrorMessageLimit = 262144;

 private:
  [[nodiscard]] kxerr::Error statusError(int status, std::string_view body) const;
  // The lines that tell why url is not allowed: a dot segment of its path,
  // and every rule that admits nothing.
  std::string refusalReason(std::string_view url) const;

  const std::vector<cfg::URLRule> rules_;
  const SourceLimits limits_;
  std::optional<ProxyRoute> proxy_;
  std::unique_ptr<kxcurl::Transport> source_;  // to the sources (through the proxy when there is one)
  std::unique_ptr<kxcurl::Transport> parts_;   // to the storage, direct
};

}  // namespace orvane::datactl::importer
