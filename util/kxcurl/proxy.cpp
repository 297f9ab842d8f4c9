#include "util/kxcurl/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::kxcurl {
namespace {

std::string lowerHost(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IP {
  std::array<unsigned char, 16> b{};
  int len = 0;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool inPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.len != net.len || bits < 0 || bits > ip.len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
  }
  return true;
}

bool isLoopback(std::string_view host, const std::optional<IP>& ip) {
  if (host == "localhost") return true;
  if (!ip) return false;
  if (ip->len == 4) return ip->b[0] == 127;
  static const std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip->b == kV6Loopback;
}

// Splits "host:port" and "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string, std::string> splitHostPort(std::string_view entry) {
  if (entry.starts_with("[")) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {std::string(entry), ""};
    std::string host(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    return {host, rest.starts_with(":") ? std::string(rest.substr(1)) : ""};
  }
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return {std::string(entry), ""};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

bool bypassed(std::string_view no_proxy, const std::string& host, const std::string& port,
              const std::optional<IP>& ip) {
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = lowerHost(trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIP(entry.substr(0, slash));
      char* end = nullptr;
      const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (net && ip && end && *end == '\0' && inPrefix(*ip, *net, static_cast<int>(bits)))
        return true;
      continue;
    }
    if (auto eip = parseIP(entry)) {
      if (ip && ip->len == eip->len && ip->b == eip->b) return true;
      continue;
    }
    auto [ehost, eport] = splitHostPort(entry);
    if (auto eip = parseIP(ehost)) {
      if (ip && ip->len == eip->len && ip->b == eip->b && (eport.empty() || eport == port))
        return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    const bool match_host = !ehost.starts_with(".");
    const std::string suffix = match_host ? "." + ehost : ehost;
    const bool hit = host.ends_with(suffix) || (match_host && host == ehost);
    if (hit && (eport.empty() || eport == port)) return true;
  }
  return false;
}

const char* firstSet(const std::function<const char*(const char*)>& getenv, const char* upper,
                     const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  std::function<const char*(const char*)> get = getenv;
  if (!get) get = [](const char* name) { return std::getenv(name); };
  return {firstSet(get, "HTTP_PROXY", "http_proxy"), firstSet(get, "HTTPS_PROXY", "https_proxy"),
          firstSet(get, "NO_PROXY", "no_proxy")};
}

kx::Result<std::string> ProxyConfig::For(std::string_view url) const {
  auto u = kxnet::kxurl::Parse(url);
  if (!u) return tl::unexpected(u.error());
  std::string proxy;
  std::string port = u->Port();
  if (u->scheme == "http") {
    proxy = http_proxy;
    if (port.empty()) port = "80";
  } else if (u->scheme == "https") {
    proxy = https_proxy;
    if (port.empty()) port = "443";
  }
  if (proxy.empty()) return std::string();
  const std::string host = lowerHost(u->Hostname());
  const auto ip = parseIP(host);
  if (isLoopback(host, ip) || bypassed(no_proxy, host, port, ip)) return std::string();

  // "host:port" would parse as a scheme and an opaque part.
  const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto p = kxnet::kxurl::Parse(text);
  if (!p || p->host.empty()) {
    kxerr::Error cause = !p ? p.error() : kxerr::New("missing host");
    return tl::unexpected(kxerr::Wrapf(cause, "invalid proxy address {}", kxfmt::Quote(proxy)));
  }
  return p->String();
}

}  // namespace orvane::kxcurl
