#include "util/kxlog/text_forms.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane::kxlog::detail {

bool IsSpecialFloat(double v) { return std::isnan(v) || std::isinf(v); }

void AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Fixed notation of a double needs at most ~330 characters (1e308 or
  // 5e-324 spelled out).
  char buf[400];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

// The bytes a JSON string holds as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlainJSON = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

namespace {

// Whether none of the eight bytes of w is below 0x20, from 0x80, a quote or
// a backslash.
bool plainJSONWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t special = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                           ((backslash - kOnes) & ~backslash) | w;
  return (special & kHigh) == 0;
}

uint64_t wordAt(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The length of the bytes at the start of s that need no escape.
size_t plainJSONPrefix(std::string_view s) {
  // Eight bytes at a time while all are plain; the bytes then tell where the
  // first one that is not is.
  size_t i = 0;
  while (i + 8 <= s.size() && plainJSONWord(wordAt(s.data() + i))) i += 8;
  while (i < s.size() && kPlainJSON[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// s escaped, of which the first i bytes need no escape.
void appendJSONEscapedFrom(std::string& out, std::string_view s, size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes that need no escaping
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '\\' && c != '"') {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      switch (c) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void AppendJSONEscaped(std::string& out, std::string_view s) {
  // Keys and most values need no escape: one look at each byte, one append.
  const size_t i = plainJSONPrefix(s);
  if (i == s.size()) {
    out.append(s);
    return;
  }
  appendJSONEscapedFrom(out, s, i);
}

namespace {

// Whether none of the sixteen bytes of the words lo and hi needs an escape.
bool plainJSON16(uint64_t lo, uint64_t hi) {
#if defined(__SSE2__)
  // Below 0x20 and from 0x80 are the bytes below 0x20 as signed ones.
  const __m128i x = _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
  const __m128i special = _mm_or_si128(
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(special) == 0;
#else
  return plainJSONWord(lo) && plainJSONWord(hi);
#endif
}

}  // namespace

bool IsPlainJSON(std::string_view s) {
  // Keys and texts of a record are mostly short: sixteen bytes are looked at
  // at once, the last ones overlapping the ones before, and a text shorter
  // than eight fills the rest with spaces.
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) {
      if (!plainJSON16(wordAt(p + i), wordAt(p + i + 8))) return false;
    }
    return plainJSON16(wordAt(p + n - 16), wordAt(p + n - 8));
  }
  if (n >= 8) return plainJSON16(wordAt(p), wordAt(p + n - 8));
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return plainJSON16(lo | uint64_t(hi) << 32, 0x2020202020202020);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!kPlainJSON[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}

void AppendJSONQuoted(std::string& out, std::string_view s, std::string_view close) {
  constexpr size_t kShort = 64;
  if (s.size() <= kShort && close.size() <= 2 && IsPlainJSON(s)) {
    char text[kShort + 3];
    text[0] = '"';
    std::memcpy(text + 1, s.data(), s.size());
    std::memcpy(text + 1 + s.size(), close.data(), close.size());
    out.append(text, 1 + s.size() + close.size());
    return;
  }
  const size_t i = plainJSONPrefix(s);
  out.push_back('"');
  if (i == s.size()) {
    out.append(s);
  } else {
    appendJSONEscapedFrom(out, s, i);
  }
  out.append(close);
}

void AppendBase64(std::string& out, std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = s.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t(uint8_t(s[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(s[i + 1])) << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

void AppendLocalTime(std::string& out, int64_t unix_nanos, const char* layout) {
  int64_t secs = unix_nanos / 1000000000;
  if (unix_nanos < 0 && unix_nanos % 1000000000 != 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  out.append(buf, n);
}

}  // namespace orvane::kxlog::detail
