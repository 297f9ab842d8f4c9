#include "util/kxnet/kxurl/kxurl.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxos/kxos.h"

namespace orvane::kxnet::kxurl {
namespace {

// kQuery is a name or value of a query: "+" stands for a blank there.
enum class Mode { kPath, kHost, kUserinfo, kQuery, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters a host may hold unescaped, beyond letters and digits.
bool HostCharOK(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

kx::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return kx::Err(kxerr::Newf("invalid URL escape {}", kxfmt::Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kQuery && c == '+') {
      out.push_back(' ');
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      return kx::Err(kxerr::Newf("invalid character {} in host name", kxfmt::Quote(std::string(1, c))));
    }
    out.push_back(c);
  }
  return out;
}

// Escape writes s with every byte that keep() refuses as %XX, so that
// Unescape gives s back.
template <class Keep>
std::string Escape(std::string_view s, Keep keep) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '%' && keep(c)) {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~").find(c) != std::string_view::npos;
}
bool SubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host as written in a URL that parses back to the same host: a ':' or
// ']' is left bare only where the parser reads it as the port's colon or the
// closing bracket, so that a decoded one cannot change where the port starts.
std::string EscapeHost(std::string_view host) {
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (HostCharOK(c) && c != ':' && c != '[' && c != ']');
  };
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close != std::string_view::npos) {
      std::string_view port = host.substr(close + 1);
      if (port.empty() || (port[0] == ':' && AllDigits(port.substr(1)))) {
        std::string inner = Escape(host.substr(1, close - 1), [&](char c) { return plain(c) || c == ':'; });
        return "[" + inner + "]" + std::string(port);
      }
    }
    return Escape(host, plain);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && AllDigits(host.substr(colon + 1))) {
    return Escape(host.substr(0, colon), plain) + std::string(host.substr(colon));
  }
  return Escape(host, plain);
}

// The escaped form of a decoded part: its raw form when that still decodes to
// it, else the part escaped.
template <class Keep>
std::string EscapedPart(const std::string& decoded, const std::string& raw, Mode mode, Keep keep) {
  if (!raw.empty()) {
    if (auto back = Unescape(raw, mode); back && *back == decoded) return raw;
  }
  return Escape(decoded, keep);
}

bool PathChar(char c) { return Unreserved(c) || SubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool FragmentChar(char c) { return PathChar(c) || c == '?'; }

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

kx::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return kx::Err(kxerr::New("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return kx::Err(kxerr::Newf("invalid port {} after host", kxfmt::Quote(colon_port)));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return kx::Err(kxerr::Newf("invalid port {} after host", kxfmt::Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

kxerr::Error ParseAuthority(URL& url, std::string_view authority) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return kxerr::New("net/url: invalid userinfo");
  UserInfo ui;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserinfo);
  if (!name) return name.error();
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pw = Unescape(userinfo.substr(colon + 1), Mode::kUserinfo);
    if (!pw) return pw.error();
    ui.password = std::move(*pw);
    ui.has_password = true;
  }
  url.user = std::move(ui);
  return {};
}

// Splits off the scheme; a text whose prefix is no valid scheme has none.
kxerr::Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return kxerr::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

kxerr::Error ParseInto(URL& url, std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return kxerr::New("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto err = GetScheme(raw, url.scheme, rest)) return err;
  for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return kxerr::New("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash == std::string_view::npos) {
      rest = {};
    } else {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = ParseAuthority(url, authority)) return err;
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  if (url.path != rest) url.raw_path = std::string(rest);
  return {};
}

bool OnlyPath(const URL& u) {
  return !u.path.empty() && u.scheme.empty() && u.opaque.empty() && !u.user && u.host.empty() &&
         u.raw_path.empty() && !u.force_query && u.raw_query.empty() && u.fragment.empty() &&
         u.raw_fragment.empty() && !u.omit_host;
}

bool OnlySchemeAndOpaque(const URL& u) {
  return !u.scheme.empty() && u.host.empty() && !u.user && u.path.empty() && u.raw_path.empty() &&
         !u.force_query && u.raw_query.empty() && u.fragment.empty() && u.raw_fragment.empty() &&
         !u.omit_host;
}

kx::Result<URL> ParseWithScheme(std::string_view u) {
  auto r = Parse(fmt::format("scheme://{}", u));
  if (r) r->scheme.clear();
  return r;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return {};
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos || h.rfind(':') != colon) return {};
  return std::string(h.substr(colon + 1));
}

// Every part is written escaped, so that parsing the text gives this URL
// again (stored URLs are rebuilt through here).
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool slashes = false;
    if (!scheme.empty() || !host.empty() || user) {
      slashes = !omit_host || !host.empty() || user;
      if (slashes) out += "//";
      if (user) {
        out += Escape(user->username, [](char c) { return Unreserved(c) || SubDelim(c); });
        if (user->has_password) {
          out += ":" + Escape(user->password, [](char c) { return Unreserved(c) || SubDelim(c) || c == ':'; });
        }
        out += "@";
      }
      out += EscapeHost(host);
    }
    std::string p = EscapedPart(path, raw_path, Mode::kPath, PathChar);
    if (slashes && !p.empty() && p[0] != '/') {
      // After an authority a path can only start with a slash.
      p.insert(0, "/");
    } else if (!slashes && p.starts_with("//")) {
      // Two leading slashes would read as an authority.
      p.replace(1, 1, "%2F");
    } else if (scheme.empty() && !slashes) {
      // A colon in the first segment would read as the end of a scheme.
      const size_t end = std::min(p.find('/'), p.size());
      std::string first = p.substr(0, end);
      for (size_t c = first.find(':'); c != std::string::npos; c = first.find(':', c)) first.replace(c, 1, "%3A");
      p.replace(0, end, first);
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedPart(fragment, raw_fragment, Mode::kFragment, FragmentChar);
  return out;
}

kx::Result<URL> Parse(std::string_view raw) {
  URL url;
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  auto fail = [&](const kxerr::Error& cause) {
    return kx::Err(kxerr::Newf("parse {}: {}", kxfmt::Quote(has_frag ? raw : rest), cause.Text()));
  };
  if (auto err = ParseInto(url, rest)) return fail(err);
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return fail(f.error());
    url.fragment = std::move(*f);
    if (url.fragment != frag) url.raw_fragment = std::string(frag);
  }
  return url;
}

kx::Result<URL> ValidateNetworkURL(std::string_view u, const std::vector<std::string>& validSchemas,
                                   bool resolve) {
  auto parsed = Parse(u);
  if (!parsed) {
    auto second = ParseWithScheme(u);
    if (!second) return parsed;
    parsed = std::move(second);
  }
  URL url = std::move(*parsed);

  if (OnlyPath(url)) {
    URL bare;
    bare.host = url.path;
    url = std::move(bare);
  } else if (OnlySchemeAndOpaque(url)) {
    // "localhost:8080" reads as scheme localhost with opaque part 8080.
    if (auto again = ParseWithScheme(u)) url = std::move(*again);
  }

  if (!validSchemas.empty()) {
    if (validSchemas.size() == 1 && validSchemas[0].empty()) {
      if (!url.scheme.empty()) {
        return kx::Err(kxerr::Newf("URL is expected to have no schema (got {})", url.scheme));
      }
    } else if (std::find(validSchemas.begin(), validSchemas.end(), url.scheme) == validSchemas.end()) {
      if (!url.scheme.empty()) {
        return kx::Err(kxerr::Newf("URL schema '{}://' is not supported. Valid schemas are: {}",
                                   url.scheme, JoinComma(validSchemas)));
      }
      return kx::Err(kxerr::Newf("URL schema is empty. Use one of the following: {}",
                                 JoinComma(validSchemas)));
    }
  }

  std::string hostname = url.Hostname();
  if (hostname.empty()) return kx::Err(kxerr::New("'Host' part is empty in URL (<scheme>://<host>/...)"));

  if (resolve) {
    std::string port = url.Port();
    if (port.empty()) port = "0";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(hostname.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return kx::Err(kxerr::Wrap(kxos::ResolverError(hostname, rc),
                                 "invalid host address"));
    }
    freeaddrinfo(res);
  }

  if (url.scheme.empty() && !validSchemas.empty()) url.scheme = validSchemas[0];
  return url;
}

kx::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }

std::string TrimSchema(std::string_view url) {
  if (url.substr(0, 7) == "http://") url.remove_prefix(7);
  if (url.substr(0, 8) == "https://") url.remove_prefix(8);
  return std::string(url);
}

}  // namespace orvane::kxnet::kxurl
