#include "virla/stdlib/encoding/encoding.h"

#include <cstdint>

#include <fmt/format.h>

namespace orvane::virla::stdlib::encoding {

std::string Base64::Encode(std::string_view src) const {
  std::string out;
  Append(out, src);
  return out;
}

void Base64::Append(std::string& out, std::string_view src) const {
  const auto* p = reinterpret_cast<const uint8_t*>(src.data());
  const size_t n = src.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = alphabet_[v >> 18];
    *w++ = alphabet_[(v >> 12) & 0x3F];
    *w++ = alphabet_[(v >> 6) & 0x3F];
    *w++ = alphabet_[v & 0x3F];
  }
  const size_t rest = n - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    *w++ = alphabet_[v >> 18];
    *w++ = alphabet_[(v >> 12) & 0x3F];
    if (rest == 2) {
      *w++ = alphabet_[(v >> 6) & 0x3F];
    } else if (pad_ != 0) {
      *w++ = pad_;
    }
    if (pad_ != 0) *w++ = pad_;
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

namespace {

constexpr uint8_t kInvalid = 0xFF;

kxerr::Error CorruptInput(size_t offset) { return kxerr::Newf("illegal base64 data at input byte {}", offset); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

kx::Result<std::string> Base64::Decode(std::string_view src) const {
  auto digit = [this](char c) -> uint8_t {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
    if (c == alphabet_[62]) return 62;
    if (c == alphabet_[63]) return 63;
    return kInvalid;
  };
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // One group of up to four digits; the offsets below are those at which
    // the input stopped being valid.
    uint8_t group[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool last = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || pad_ != 0) return kx::Err(CorruptInput(si - j));
        len = j;
        break;
      }
      const char in = src[si++];
      const uint8_t d = digit(in);
      if (d != kInvalid) {
        group[j] = d;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (pad_ == 0 || in != pad_ || j < 2) return kx::Err(CorruptInput(si - 1));
      if (j == 2) {
        // A second padding character must follow, line breaks aside.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return kx::Err(CorruptInput(src.size()));
        if (src[si] != pad_) return kx::Err(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return kx::Err(CorruptInput(si));  // data after the padding
      len = j;
      last = true;
      break;
    }
    const uint32_t v = (uint32_t{group[0]} << 18) | (uint32_t{group[1]} << 12) | (uint32_t{group[2]} << 6) | group[3];
    out.push_back(static_cast<char>(v >> 16));
    if (len >= 3) out.push_back(static_cast<char>(v >> 8));
    if (len == 4) out.push_back(static_cast<char>(v));
    if (last || len < 4) break;
  }
  return out;
}

}  // namespace orvane::virla::stdlib::encoding
