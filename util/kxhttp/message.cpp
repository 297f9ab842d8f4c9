/*
 * Looks up and replaces headers and parameters, fills in the body fields of a Response, and parses
 * percent-encoding, queries and byte ranges. Request and Response share one pair of header
 * helpers, so lookup and replacement act alike on both. A Range value passes through two steps:
 * ParseRanges checks its form without knowing the body, then RangeWithin fits one parsed range to
 * a body's size. Both report a value or range they cannot use as an empty optional.
 */
#include "util/kxhttp/message.h"

#include <algorithm>

namespace orvane::kxhttp {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes come back as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counts id down along the values whose name matches, which a multimap keeps in the order they
// were added. An id past the last value gives an empty string, just as a missing header does.
std::string ValueOf(const Headers& headers, std::string_view key, size_t id) {
  auto [it, end] = headers.equal_range(key);
  for (; it != end; ++it, --id)
    if (id == 0) return it->second;
  return {};
}

// The erase has to come first, because a multimap would keep the old values beside the new one.
// The name is then stored in the spelling of this call.
void Replace(Headers& headers, std::string_view key, std::string_view value) {
  auto [from, to] = headers.equal_range(key);
  headers.erase(from, to);
  headers.emplace(std::string(key), std::string(value));
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, at least one; saturates at 2^64-1.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // The limit is checked before multiplying, so v never wraps. At v = 1844674407370955161 a
    // digit 5 still fits and gives 2^64-1, while a 6 would give 2^64 and saturates. Once there, v
    // stays there for further digits.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // Names that differ only in case are neither less than the other, so the map holds them as equal
  // keys and equal_range finds them together.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

bool Request::has_header(std::string_view key) const { return headers.find(key) != headers.end(); }
std::string Request::get_header_value(std::string_view key, size_t id) const {
  return ValueOf(headers, key, id);
}
void Request::set_header(std::string_view key, std::string_view value) {
  Replace(headers, key, value);
}
bool Request::has_param(std::string_view key) const {
  return params.find(std::string(key)) != params.end();
}
std::string Request::get_param_value(std::string_view key, size_t id) const {
  // Params has the default, case-sensitive order, which takes a std::string to search, hence the
  // copy of key.
  auto [it, end] = params.equal_range(std::string(key));
  for (; it != end; ++it, --id)
    if (id == 0) return it->second;
  return {};
}

Response::~Response() {
  // Runs even for an answer that was never sent; the success flag is then still false.
  if (content_provider_resource_releaser_)
    content_provider_resource_releaser_(content_provider_success_);
}

bool Response::has_header(std::string_view key) const { return headers.find(key) != headers.end(); }
std::string Response::get_header_value(std::string_view key, size_t id) const {
  return ValueOf(headers, key, id);
}
void Response::set_header(std::string_view key, std::string_view value) {
  Replace(headers, key, value);
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
  // The answer is now the plain body, so an earlier provider goes. An earlier releaser stays and
  // still runs on destruction.
  content_provider_ = nullptr;
  content_length_ = 0;
  is_chunked_content_provider_ = false;
}

void Response::set_content_provider(size_t length, std::string_view content_type,
                                    ContentProvider provider,
                                    ContentProviderResourceReleaser releaser) {
  body.clear();
  set_header("Content-Type", content_type);
  content_length_ = length;
  // A body of no bytes needs no provider call.
  if (length > 0) content_provider_ = std::move(provider);
  is_chunked_content_provider_ = false;
  content_provider_resource_releaser_ = std::move(releaser);
}

void Response::set_chunked_content_provider(std::string_view content_type,
                                            ContentProviderWithoutLength provider,
                                            ContentProviderResourceReleaser releaser) {
  body.clear();
  set_header("Content-Type", content_type);
  content_length_ = 0;
  // Wraps the provider in the signature that takes a length, so both kinds are held in one field;
  // the length is ignored here.
  content_provider_ = [provider = std::move(provider)](size_t offset, size_t, DataSink& sink) {
    return provider(offset, sink);
  };
  is_chunked_content_provider_ = true;
  content_provider_resource_releaser_ = std::move(releaser);
}

std::string DecodeURL(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must lie inside s, so "%4" at the end is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte goes straight to out and is not scanned again: "%2541" becomes "%41",
        // not "A", and "%2B" stays a plus even with plusAsSpace.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

void ParseQuery(std::string_view query, Params& params) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // The text is split before it is decoded, so an encoded "&" or "=" is data and not a
    // separator.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only the first "=" separates: "d=1=2" gives d the value "1=2".
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key.empty()) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Adds to what params already holds; a repeated name keeps each of its values, in order.
    params.emplace(DecodeURL(key, true), DecodeURL(value, true));
  }
}

std::optional<std::vector<ByteRange>> ParseRanges(std::string_view value) {
  value = Trim(value);
  constexpr std::string_view kUnit = "bytes";
  // The size check must come first, since std::equal reads as many characters of value as the unit
  // has.
  if (value.size() < kUnit.size() ||
      !std::equal(kUnit.begin(), kUnit.end(), value.begin(),
                  [](char a, char b) { return a == Lower(b); }))
    return std::nullopt;
  value = Trim(value.substr(kUnit.size()));
  if (value.empty() || value.front() != '=') return std::nullopt;
  value.remove_prefix(1);
  std::vector<ByteRange> out;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view spec = Trim(value.substr(0, comma));
    // Empty elements of the list are allowed and count for nothing.
    if (!spec.empty()) {
      // Counted before the element is parsed, so a ninth non-empty element refuses the whole
      // value, well formed or not.
      if (out.size() == kMaxRanges) return std::nullopt;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
      ByteRange r;
      // Nothing before the dash means a suffix, which needs its number: "-5" is the last 5 bytes,
      // "-" alone is refused. So a range returned from here has first, last or both.
      if (a.empty()) {
        r.last = Number(b);
        if (!r.last) return std::nullopt;
      } else {
        r.first = Number(a);
        if (!r.first) return std::nullopt;
        if (!b.empty()) {
          r.last = Number(b);
          if (!r.last || *r.last < *r.first) return std::nullopt;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::pair<size_t, size_t>> RangeWithin(const ByteRange& r, size_t size) {
  const auto n = static_cast<uint64_t>(size);
  if (!r.first) {
    // Needs r.last to be set when r.first is not, as ParseRanges ensures. For the last 5 of 1000
    // bytes this gives offset 995 and length 5; a suffix longer than the body takes all of it.
    const uint64_t want = std::min(*r.last, n);
    if (want == 0) return std::nullopt;
    return std::pair<size_t, size_t>{static_cast<size_t>(n - want), static_cast<size_t>(want)};
  }
  // Also turns away an empty body, so n - 1 below cannot wrap.
  if (*r.first >= n) return std::nullopt;
  // Both ends are inclusive: 990-5000 in 1000 bytes is clipped to 990-999, a length of 10. The
  // length is right only if last is not before first, which ParseRanges checks.
  const uint64_t last = std::min(r.last.value_or(n - 1), n - 1);
  return std::pair<size_t, size_t>{static_cast<size_t>(*r.first),
                                   static_cast<size_t>(last - *r.first + 1)};
}

}  // namespace orvane::kxhttp
