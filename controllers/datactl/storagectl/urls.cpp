/*
 * Escapes and unescapes the pieces of storage URLs and joins path elements onto an endpoint.
 * parseQuery and encodeQuery work on the same list of pairs, which may hold a key more than once.
 */
#include "controllers/datactl/storagectl/urls.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/kxfs/path.h"

namespace orvane::datactl::storagectl {
namespace {

// Characters that both escapers leave as they are.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Reserved characters that keep no meaning inside one segment stay.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

kx::Result<queryPairs> parseQuery(std::string_view raw) {
  queryPairs out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // "a" and "a=" both give an empty value; in "a=b=c" only the first '=' separates.
    auto key = kxnet::kxurl::QueryUnescape(part.substr(0, eq));
    if (!key) return kx::Err(key.error());
    auto value = kxnet::kxurl::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                          : part.substr(eq + 1));
    if (!value) return kx::Err(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string encodeQuery(queryPairs q) {
  // Stable, so that values of a repeated key keep their order.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// "/api" with "a" and "b/" gives "/api/a/b/".
kxnet::kxurl::URL joinURLPath(kxnet::kxurl::URL endpoint, const std::vector<std::string>& elems) {
  std::string p = endpoint.path.empty() ? "/" : endpoint.path;
  for (const auto& e : elems) p = kxfs::Join(p, e);
  p = kxfs::Clean(p);
  if (!p.starts_with('/')) p = "/" + p;
  // Puts back the trailing slash that cleaning removes.
  if (!elems.empty() && elems.back().ends_with('/') && !p.ends_with('/')) p += '/';
  endpoint.path = p;
  // The old escaped form would no longer match the new path.
  endpoint.raw_path.clear();
  return endpoint;
}

}  // namespace orvane::datactl::storagectl
