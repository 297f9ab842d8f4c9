/*
 * Decides which addresses may be fetched, opens the source behind an admitted one, and sends
 * finished parts to the addresses the storage gave. URLs and rule prefixes are both brought into
 * one form by split, so that afterPrefix can compare them piece by piece. OpenRead maps the
 * requested URL through the first matching rule, then follows redirects itself so that each new
 * address passes the rules before it is asked. It returns the size, a version and the unread body.
 * Refusals by rule or by HTTP status are permanent errors, which the importer doesn't try again.
 */
#include "controllers/datactl/importer/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>

#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "util/kxtime/duration.h"

namespace orvane::datactl::importer {
namespace {

// Ten redirects are followed, so at most eleven requests are made. The error text in OpenRead
// spells the number out and has to change with it.
constexpr int kMaxRedirects = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A scheme without a known port gives an empty string, so its authority ends in a bare ":". Rule
// and URL get the same ending and still compare equal.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// RFC 3986 5.2.4: "." and ".." segments of an absolute path removed.
std::string removeDotSegments(std::string_view in) {
  // Moves segments from in to out and takes one back for each "..". For "/a/b/../c", out grows to
  // "/a/b", falls back to "/a" and ends as "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two characters go and not three: the second slash stays as the start of the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written. With nothing written yet out stays empty, so "/../x"
      // becomes "/x" and can't climb above the root.
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash. At least one
      // character is therefore moved each time, which is what ends the loop.
      const size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Gives -1 for a character that isn't a hex digit, which hasDotSegment uses to leave a malformed
// escape as it stands.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a path, read as a server that decodes it may read it, holds a
// "." or ".." segment: plain, percent-encoded, or made of encoded slashes
// or backslashes.
bool hasDotSegment(std::string_view path) {
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits have to lie inside the path, so a "%" or "%2" at its end is copied unchanged.
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  size_t pos = 0;
  while (pos <= decoded.size()) {
    // A backslash separates segments too: "/a%5c..%5cb" decodes to "/a\..\b", whose segments are
    // an empty one, "a", ".." and "b", and is reported.
    size_t end = decoded.find_first_of("/\\", pos);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + pos, end - pos);
    if (segment == "." || segment == "..") return true;
    pos = end + 1;
  }
  return false;
}

// A URL or a rule's prefix as the rules compare it: scheme and host in
// lower case, the port made explicit, the path without dot segments; the
// path and query keep their bytes.
struct Split {
  // The authority is for comparing and shown is for fetching: a host h under http without a port
  // has the authority "h:80", while shown adds no port that the text didn't have.
  std::string scheme;
  std::string authority;  // userinfo "@" host ":" port, the port defaulted by the scheme
  std::string shown;      // scheme "://" userinfo "@" host ":" port, the port as given
  std::string tail;       // path and query; the fragment is never fetched
};

std::optional<Split> split(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  // The parser only judges whether the text is a URL with a host. The pieces are cut from the text
  // itself, so that path and query keep their exact bytes.
  auto parsed = kxnet::kxurl::Parse(text);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  Split out;
  out.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#". The min turns "not found" into the end of the
  // text.
  const size_t authEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authEnd);
  rest.remove_prefix(authEnd);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  // The last "@" ends the user information, and user keeps that "@" and its letter case. As it is
  // part of the authority, a rule for "h" doesn't admit "u@h".
  const size_t at = authority.rfind('@');
  const std::string user = at == std::string_view::npos ? "" : std::string(authority.substr(0, at + 1));
  const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const size_t bracket = hostPort.rfind(']');
  const size_t colon = hostPort.rfind(':');
  // A colon counts as the port's only when it stands after the closing bracket. "[::1]" therefore
  // has no port, and "[::1]:8080" has 8080.
  const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string host = lower(hasPort ? hostPort.substr(0, colon) : hostPort);
  const std::string port = hasPort ? std::string(hostPort.substr(colon + 1)) : "";
  out.authority = user + host + ":" + (port.empty() ? defaultPort(out.scheme) : port);
  out.shown = out.scheme + "://" + user + host + (port.empty() ? "" : ":" + port);
  const size_t q = std::min(rest.find('?'), rest.size());
  // Dot segments are removed from the path alone; dots in the query are data and stay.
  out.tail = removeDotSegments(rest.substr(0, q)) + std::string(rest.substr(q));
  return out;
}

// The part of url that comes after the rule's prefix; none when the rule
// does not admit url. A rule of a scheme alone is a prefix of the URL's
// text; every other rule names a whole authority and the start of a path.
std::optional<std::string> afterPrefix(std::string_view prefix, const Split& url) {
  if (prefix.empty() || cfg::EndsInsideAuthority(prefix)) return std::nullopt;
  auto rule = split(prefix);
  if (!rule) {
    // Only a scheme (and perhaps "://"): any host of it. A prefix with more
    // that cannot be read admits nothing.
    const size_t sep = prefix.find("://");
    // Text after "://" means that a host was intended, so a rule like that isn't treated as one of
    // a scheme alone.
    if (sep != std::string_view::npos && sep + 3 < prefix.size()) return std::nullopt;
    const std::string whole = url.shown + url.tail;
    const std::string p = lower(prefix);
    if (!whole.starts_with(p)) return std::nullopt;
    return whole.substr(p.size());
  }
  // The authority is compared as a whole, so a host or port that merely begins like the rule's
  // doesn't match. After that, a rule path "/pub/" and a URL path "/pub/a?x=1" leave "a?x=1".
  if (rule->scheme != url.scheme || rule->authority != url.authority) return std::nullopt;
  if (!url.tail.starts_with(rule->tail)) return std::nullopt;
  return url.tail.substr(rule->tail.size());
}

// url split for matching; none when it cannot be read or its path holds a
// dot segment, which a client or a server would resolve outside the rule.
std::optional<Split> fetchable(std::string_view url) {
  // Has to run on the text as given: split removes plain dot segments, and afterwards there would
  // be nothing left to find.
  if (HasDotSegments(url)) return std::nullopt;
  auto u = split(url);
  if (!u) return std::nullopt;
  // An address without a path is requested as "/", so "?x=1" becomes "/?x=1" and a rule ending in
  // "/" right after the host admits it.
  if (u->tail.empty() || u->tail.front() == '?') u->tail.insert(0, "/");
  return u;
}

// The standard reason phrases of the statuses a source is likely to give.
std::string_view reason(int status) {
  // An unlisted status gives an empty phrase; the error message then shows the number alone.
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
    // Letters inside a word are lowered as well, so "x-part-TOKEN" becomes "X-Part-Token".
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Location resolved against the address that answered with it.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto b = kxnet::kxurl::Parse(base);
  // The unresolved location has no "://" at this point, so RedirectAllowed can't split it and
  // refuses it.
  if (!b) return location;
  if (location.starts_with("//")) return b->scheme + ":" + location;
  std::string root = b->scheme + "://" + b->host;
  if (location.starts_with("/")) return root + location;
  // Replaces the last segment of the base path: from "/a/b", the location "c" gives "/a/c". If the
  // path has no slash, rfind's npos plus 1 wraps to 0 and dir is empty, hence the "/" on the next
  // line.
  std::string dir = b->path.substr(0, b->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return root + dir + location;
}

kxerr::Error openErr(const kxerr::Error& err) { return kxerr::Wrap(err, "failed to open remote data source"); }

// Lets a direct download be held as a Body, as a proxied one already is, so OpenRead handles both
// alike. It owns the stream.
class StreamBody final : public Body {
 public:
  explicit StreamBody(std::unique_ptr<kxcurl::Stream> s) : s_(std::move(s)) {}
  kx::Result<size_t> Read(std::span<char> p) override { return s_->Read(p); }

 private:
  std::unique_ptr<kxcurl::Stream> s_;
};

// A body whose stall names the limit it passed.
class LimitedBody final : public Body {
 public:
  LimitedBody(std::unique_ptr<Body> b, std::chrono::milliseconds stall) : b_(std::move(b)), stall_(stall) {}
  kx::Result<size_t> Read(std::span<char> p) override {
    auto n = b_->Read(p);
    // No clock runs here: the stream below notices the stall, and this class only adds the limit's
    // length to the message. Wrapping keeps the original error as the cause.
    if (!n && kxerr::Is(n.error(), kxcurl::ErrStalled))
      return kx::Err(kxerr::Wrapf(n.error(), "no data from the source for {}", kxtime::FormatDuration(stall_)));
    return n;
  }

 private:
  std::unique_ptr<Body> b_;
  std::chrono::milliseconds stall_;
};

kxcurl::Options transportOptions(const SourceLimits& limits) {
  // Limits are set for connecting, for the first byte and for a pause between bytes. None is set
  // for the whole transfer, whose length depends on the size of the source.
  kxcurl::Options o;
  o.connect_timeout = limits.connect;
  o.first_byte_timeout = limits.first_byte;
  o.stall_timeout = limits.stall;
  return o;
}

// One answer's head with the body still to read.
struct Answer {
  // The header names are looked up in lower case throughout OpenRead and SourceVersion.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::unique_ptr<Body> body;
};

}  // namespace

std::optional<std::string> AllowedURL(const std::vector<cfg::URLRule>& rules, std::string_view url) {
  auto u = fetchable(url);
  if (!u) return std::nullopt;
  // The first rule that admits the URL decides, so the order of the rules matters when several
  // match and their rewrites differ.
  for (const auto& r : rules) {
    auto rest = afterPrefix(r.Prefix, *u);
    if (!rest) continue;
    if (r.rewrite.empty()) return u->shown + u->tail;
    // The remainder is appended as it is. With the prefix path "/pub/" and a rewrite ending in
    // "/in/", "/pub/a" becomes "/in/a", so prefix and rewrite have to agree on the closing slash.
    return r.rewrite + *rest;
  }
  return std::nullopt;
}

// Unlike AllowedURL this also accepts addresses under a rule's rewrite, since a source reached
// through a rewrite may redirect within its own address. It only answers yes or no: OpenRead
// fetches the target without rewriting it.
bool RedirectAllowed(const std::vector<cfg::URLRule>& rules, std::string_view target) {
  auto u = fetchable(target);
  if (!u) return false;
  return std::any_of(rules.begin(), rules.end(), [&](const cfg::URLRule& r) {
    return afterPrefix(r.Prefix, *u) || (!r.rewrite.empty() && afterPrefix(r.rewrite, *u));
  });
}

bool HasDotSegments(std::string_view url) {
  const size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  if (sep != std::string_view::npos) rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
  // Query and fragment are left out, so "..", say, in a parameter's value doesn't count.
  return hasDotSegment(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // The password: between the first ':' after "://" and the '@' that ends
  // the user information.
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = out.find_first_of("/?#", start);
    // Takes the last "@" before the path, so a password that contains one is covered in full:
    // "u:p@q@h" becomes "u:***@h".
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
  // The "<=" gives a trailing "&" its empty last pair, so "a=1&" comes out as "a=***&" with its
  // shape kept.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair(query.data() + pos, amp - pos);
    if (!redacted.empty() || pos > 0) redacted += '&';
    const size_t eq = pair.find('=');
    // Cuts at the first "=", so a value that contains "=" is hidden whole. "a=1&b&c=2" becomes
    // "a=***&b&c=***".
    redacted += eq == std::string_view::npos ? std::string(pair) : std::string(pair.substr(0, eq)) + "=***";
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + redacted + (hash == std::string::npos ? "" : out.substr(hash));
}

std::string SourceVersion(const std::map<std::string, std::string>& headers) {
  // The order is the preference: the first header present with a non-empty value wins. Without one
  // the version is empty.
  for (const char* name :
       {"etag", "last-modified", "content-md5", "digest", "x-goog-generation", "x-ms-blob-sequence-number"}) {
    if (auto it = headers.find(name); it != headers.end() && !it->second.empty()) return it->second;
  }
  return "";
}

kxerr::Error NotAllowedError(std::string_view url, std::string_view why) {
  // The text in why is either empty or starts with a line break, as refusalReason builds it, so it
  // can follow the full stop directly.
  return qxapi::NewPermanentError(kxerr::Newf(
      "data source with URL {} is not allowed by controller configuration.\nAsk your administrator to add this "
      "service's URL to list of allowed sources.{}",
      kxfmt::Quote(url), why));
}

std::string DataLoader::refusalReason(std::string_view url) const {
  std::string why;
  if (HasDotSegments(url)) {
    why += "\nIts path holds a dot segment (\".\" or \"..\", plain or percent-encoded), which no rule admits.";
  }
  // Names each rule that can't admit anything, whatever the URL was, because such a rule may be
  // the one the administrator expected to match.
  for (const auto& r : rules_) {
    if (!cfg::EndsInsideAuthority(r.Prefix)) continue;
    why += fmt::format(
        "\nThe allow rule {} ends inside the authority of a URL and admits nothing: allow rules are matched on "
        "whole authorities (scheme, host and port).",
        kxfmt::Quote(r.Prefix));
  }
  return why;
}

DataLoader::DataLoader(std::vector<cfg::URLRule> rules, std::optional<cfg::ProxySettings> proxy,
                       SourceLimits limits)
    : rules_(std::move(rules)),
      limits_(limits),
      source_(std::make_unique<kxcurl::Transport>(transportOptions(limits))),
      parts_(std::make_unique<kxcurl::Transport>(transportOptions(limits))) {
  if (!proxy) return;
  ProxyRoute route;
  route.url = proxy->URL;
  // Credentials settings with both fields empty count as none, so no header with an empty name is
  // sent to the proxy.
  if (proxy->Auth && (!proxy->Auth->Header.empty() || !proxy->Auth->credentials.empty()))
    route.auth = std::pair{canonical(proxy->Auth->Header), proxy->Auth->credentials};
  proxy_ = std::move(route);
}

kxerr::Error DataLoader::statusError(int status, std::string_view body) const {
  // OpenRead may have read past the limit by part of a buffer, and SendPart passes the whole
  // answer, so the cut is made here for both.
  std::string_view msg = body.substr(0, std::min(body.size(), kErrorMessageLimit));
  return qxapi::NewPermanentError(
      kxerr::Newf("failed to get data from remote source: HTTP status is: {} {}\nerror message: '{}'", status,
                  reason(status), msg));
}

kx::Result<Source> DataLoader::OpenRead(const kxctx::Context& ctx, const std::string& url,
                                        const Headers& headers) const {
  auto fetch = AllowedURL(rules_, url);
  if (!fetch) return kx::Err(openErr(NotAllowedError(url, refusalReason(url))));
  kxcurl::Request req;
  req.url = *fetch;
  for (const auto& [name, value] : headers) req.headers.emplace_back(canonical(name), value);
  // Captures req by reference, so after a redirect the same call opens the new address with the
  // same headers.
  auto open = [&]() -> kx::Result<Answer> {
    if (proxy_) {
      auto s = ProxiedStream::Open(ctx, req.url, req.headers, *proxy_, limits_);
      if (!s) return kx::Err(s.error());
      // Status and headers are copied before the stream is moved into body; after the move s no
      // longer holds it.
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
      // Checked before the next request is made, so an address outside the rules is never
      // contacted. The reason is worked out for the target, not for the URL first asked for.
      if (!RedirectAllowed(rules_, target)) return kx::Err(openErr(NotAllowedError(target, refusalReason(target))));
      req.url = target;
      continue;
    }
    if (status >= 400) {
      std::string body;
      char buf[16384];
      // Stops at the limit or at the end of the body, so a large error page isn't downloaded in
      // full.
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
    // The whole value has to be a number: "12x", "-1" and a value beyond 64 bits all end here, the
    // last with the same "invalid syntax" text.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
      return kx::Err(openErr(kxerr::Wrap(kxerr::Newf("strconv.ParseUint: parsing {}: invalid syntax", kxfmt::Quote(v)),
                                         "failed to parse source's size from Content-Length header")));
    }
    // The version comes from the answer that finally delivers the data, not from a redirect on the
    // way. The body is handed over unread, and the caller now owns the connection behind it.
    return Source{SourceVersion(h), size, std::make_unique<LimitedBody>(std::move(answer->body), limits_.stall)};
  }
}

kxerr::Error DataLoader::SendPart(const kxctx::Context& ctx, const std::string& method, const std::string& url,
                                  const Headers& headers, std::string_view body) const {
  kxcurl::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  for (const auto& [name, value] : headers) {
    // The name is compared in lower case because the storage may send it in any form. The value is
    // parsed just to report a malformed one, and the header is then left out.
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
  // Parts go through a transport of their own and don't use the proxy route, which is set for
  // sources.
  auto resp = parts_->Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return statusError(resp->status, resp->body);
  return {};
}

}  // namespace orvane::datactl::importer
