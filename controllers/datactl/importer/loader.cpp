#include "controllers/datactl/importer/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>

#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::datactl::importer {
namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A prefix that is only "scheme://host[:port]" (with at most a final "/").
std::optional<kxurl::URL> hostOnly(std::string_view prefix) {
  auto u = kxurl::Parse(prefix);
  if (!u || u->scheme.empty() || u->host.empty() || u->user) return std::nullopt;
  if (!(u->path.empty() || u->path == "/") || !u->raw_query.empty() || u->force_query || !u->fragment.empty())
    return std::nullopt;
  return *u;
}

std::string portOf(const kxurl::URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return "";
}

bool matches(std::string_view prefix, std::string_view url) {
  if (prefix.empty() || !url.starts_with(prefix)) return false;
  auto host = hostOnly(prefix);
  if (!host) return true;
  auto u = kxurl::Parse(url);
  if (!u || u->user) return false;
  return u->scheme == host->scheme && lower(u->Hostname()) == lower(host->Hostname()) && portOf(*u) == portOf(*host);
}

// The standard reason phrases of the statuses a source is likely to give.
std::string_view reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Canonical header form: "content-type" becomes "Content-Type".
std::string canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Location resolved against the address that answered with it.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto b = kxurl::Parse(base);
  if (!b) return location;
  if (location.starts_with("//")) return b->scheme + ":" + location;
  std::string root = b->scheme + "://" + b->host;
  if (location.starts_with("/")) return root + location;
  std::string dir = b->path.substr(0, b->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return root + dir + location;
}

kxerr::Error openErr(const kxerr::Error& err) { return kxerr::Wrap(err, "failed to open remote data source"); }

class StreamBody final : public Body {
 public:
  explicit StreamBody(std::unique_ptr<kxcurl::Stream> s) : s_(std::move(s)) {}
  kx::Result<size_t> Read(std::span<char> p) override { return s_->Read(p); }

 private:
  std::unique_ptr<kxcurl::Stream> s_;
};

// One answer's head with the body still to read.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::unique_ptr<Body> body;
};

}  // namespace

std::optional<std::string> AllowedURL(const std::vector<cfg::URLRule>& rules, std::string_view url) {
  for (const auto& r : rules) {
    if (!matches(r.Prefix, url)) continue;
    if (r.Rewrite.empty()) return std::string(url);
    return r.Rewrite + std::string(url.substr(r.Prefix.size()));
  }
  return std::nullopt;
}

bool RedirectAllowed(const std::vector<cfg::URLRule>& rules, std::string_view target) {
  return std::any_of(rules.begin(), rules.end(), [&](const cfg::URLRule& r) {
    return matches(r.Prefix, target) || (!r.Rewrite.empty() && matches(r.Rewrite, target));
  });
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // The password: between the first ':' after "://" and the '@' that ends
  // the user information.
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = out.find_first_of("/?#", start);
    const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const size_t hash = out.find('#', q);
  std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string redacted;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair(query.data() + pos, amp - pos);
    if (!redacted.empty() || pos > 0) redacted += '&';
    const size_t eq = pair.find('=');
    redacted += eq == std::string_view::npos ? std::string(pair) : std::string(pair.substr(0, eq)) + "=***";
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + redacted + (hash == std::string::npos ? "" : out.substr(hash));
}

std::string SourceVersion(const std::map<std::string, std::string>& headers) {
  for (const char* name :
       {"etag", "last-modified", "content-md5", "digest", "x-goog-generation", "x-ms-blob-sequence-number"}) {
    if (auto it = headers.find(name); it != headers.end() && !it->second.empty()) return it->second;
  }
  return "";
}

kxerr::Error NotAllowedError(std::string_view url) {
  return qxapi::NewPermanentError(kxerr::Newf(
      "data source with URL {} is not allowed by controller configuration.\nAsk your administrator to add this "
      "service's URL to list of allowed sources.",
      kxfmt::Quote(url)));
}

DataLoader::DataLoader(std::vector<cfg::URLRule> rules, std::optional<cfg::ProxySettings> proxy)
    : rules_(std::move(rules)),
      source_(std::make_unique<kxcurl::Transport>()),
      parts_(std::make_unique<kxcurl::Transport>()) {
  if (!proxy) return;
  ProxyRoute route;
  route.url = proxy->URL;
  if (proxy->Auth && (!proxy->Auth->Header.empty() || !proxy->Auth->Credentials.empty()))
    route.auth = std::pair{canonical(proxy->Auth->Header), proxy->Auth->Credentials};
  proxy_ = std::move(route);
}

kxerr::Error DataLoader::statusError(int status, std::string_view body) const {
  std::string_view msg = body.substr(0, std::min(body.size(), kErrorMessageLimit));
  return qxapi::NewPermanentError(
      kxerr::Newf("failed to get data from remote source: HTTP status is: {} {}\nerror message: '{}'", status,
                  reason(status), msg));
}

kx::Result<Source> DataLoader::OpenRead(const kxctx::Context& ctx, const std::string& url,
                                        const Headers& headers) const {
  auto fetch = AllowedURL(rules_, url);
  if (!fetch) return kx::Err(openErr(NotAllowedError(url)));
  kxcurl::Request req;
  req.url = *fetch;
  for (const auto& [name, value] : headers) req.headers.emplace_back(canonical(name), value);
  auto open = [&]() -> kx::Result<Answer> {
    if (proxy_) {
      auto s = ProxiedStream::Open(ctx, req.url, req.headers, *proxy_);
      if (!s) return kx::Err(s.error());
      Answer a{(*s)->Status(), (*s)->Headers(), nullptr};
      a.body = std::move(*s);
      return a;
    }
    auto s = source_->Open(ctx, req);
    if (!s) return kx::Err(s.error());
    Answer a{(*s)->Status(), (*s)->Headers(), nullptr};
    a.body = std::make_unique<StreamBody>(std::move(*s));
    return a;
  };
  for (int redirects = 0;; ++redirects) {
    auto answer = open();
    if (!answer) return kx::Err(openErr(answer.error()));
    const int status = answer->status;
    const auto& h = answer->headers;
    if (status >= 300 && status < 400 && status != 304 && h.contains("location")) {
      if (redirects == kMaxRedirects) return kx::Err(openErr(qxapi::NewPermanentError(kxerr::New("stopped after 10 redirects"))));
      const std::string target = resolve(req.url, h.at("location"));
      if (!RedirectAllowed(rules_, target)) return kx::Err(openErr(NotAllowedError(target)));
      req.url = target;
      continue;
    }
    if (status >= 400) {
      std::string body;
      char buf[16384];
      while (body.size() < kErrorMessageLimit) {
        auto n = answer->body->Read(buf);
        if (!n) return kx::Err(openErr(kxerr::Wrap(n.error(), "failed to read response error message")));
        if (*n == 0) break;
        body.append(buf, *n);
      }
      return kx::Err(openErr(statusError(status, body)));
    }
    auto length = h.find("content-length");
    if (length == h.end()) {
      // Without a size the upload would be made empty and reported done.
      return kx::Err(openErr(qxapi::NewPermanentError(
          kxerr::New("remote data source did not give the size of its data (no Content-Length header)"))));
    }
    uint64_t size = 0;
    const std::string& v = length->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
      return kx::Err(openErr(kxerr::Wrap(kxerr::Newf("strconv.ParseUint: parsing {}: invalid syntax", kxfmt::Quote(v)),
                                         "failed to parse source's size from Content-Length header")));
    }
    return Source{SourceVersion(h), size, std::move(answer->body)};
  }
}

kxerr::Error DataLoader::SendPart(const kxctx::Context& ctx, const std::string& method, const std::string& url,
                                  const Headers& headers, std::string_view body) const {
  kxcurl::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "content-length") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size())
        return kxerr::Wrap(kxerr::Newf("invalid content length {}", kxfmt::Quote(value)),
                           "failed to parse content-length header got from storage upload API");
      continue;  // the transport sends the body's own length
    }
    req.headers.emplace_back(canonical(name), value);
  }
  auto resp = parts_->Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return statusError(resp->status, resp->body);
  return {};
}

}  // namespace orvane::datactl::importer
