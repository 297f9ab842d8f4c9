#include "controllers/workflow/lang/base32.h"

#include <array>

namespace orvane::workflow::lang {

std::string Base32Encode(std::string_view data, std::string_view alphabet) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    const size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) {
      block = (block << 8) | (j < n ? static_cast<unsigned char>(data[i + j]) : 0u);
    }
    // 1..5 input bytes fill 2, 4, 5, 7 or 8 output characters.
    static constexpr std::array<size_t, 6> kChars = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      out += k < kChars[n] ? alphabet[(block >> (35 - 5 * k)) & 0x1F] : '=';
    }
  }
  return out;
}

namespace {
kxerr::Error Illegal(size_t offset) { return kxerr::Newf("illegal base32 data at input byte {}", offset); }
}  // namespace

kx::Result<std::string> Base32Decode(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = int(i);

  std::string out;
  out.reserve(text.size() * 5 / 8);
  size_t pos = 0;  // offset in text, line breaks included
  // A quantum of eight characters at a time, line breaks skipped.
  while (true) {
    std::array<int, 8> q{};
    std::array<size_t, 8> at{};
    size_t got = 0;
    while (got < 8 && pos < text.size()) {
      const char c = text[pos];
      if (c == '\r' || c == '\n') {
        ++pos;
        continue;
      }
      at[got] = pos;
      q[got++] = c == '=' ? -2 : value[static_cast<unsigned char>(c)];
      ++pos;
    }
    if (got == 0) return out;
    if (got < 8) return kx::Err(Illegal(text.size()));
    // Data characters, then padding to the end of the quantum.
    size_t data = 0;
    while (data < 8 && q[data] >= 0) ++data;
    if (data < 8 && q[data] == -1) return kx::Err(Illegal(at[data]));
    for (size_t k = data; k < 8; ++k) {
      if (q[k] != -2) return kx::Err(Illegal(at[k]));
    }
    // Only these data lengths end a quantum: 8 with no padding, or 2, 4, 5, 7.
    if (data != 8 && data != 2 && data != 4 && data != 5 && data != 7) return kx::Err(Illegal(at[data]));
    if (data < 8) {
      // Padding ends the text: anything but line breaks after it is illegal.
      for (size_t p = pos; p < text.size(); ++p) {
        if (text[p] != '\r' && text[p] != '\n') return kx::Err(Illegal(p));
      }
    }
    uint64_t block = 0;
    for (size_t k = 0; k < 8; ++k) block = (block << 5) | uint64_t(k < data ? q[k] : 0);
    static constexpr std::array<size_t, 9> kBytes = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (size_t b = 0; b < kBytes[data]; ++b) out += static_cast<char>((block >> (32 - 8 * b)) & 0xFF);
    if (data < 8) return out;
  }
}

}  // namespace orvane::workflow::lang
