// Base64 and hex of the scripting language's byte strings: Base64 (RFC 4648)
// in the standard and the URL alphabet, each padded or raw, and base 16. Used
// by the JSON encoder for Bytes values and by the base64 and hex modules. The
// encodings are constants; every function may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::stdlib::encoding {

class Base64 {
 public:
  // alphabet: the 64 digits; pad: the padding byte, or 0 for none.
  constexpr Base64(const char* alphabet, char pad) noexcept : alphabet_(alphabet), pad_(pad) {}

  std::string Encode(std::string_view src) const;
  void Append(std::string& out, std::string_view src) const;
  // Decode reads text in this encoding; carriage returns and line feeds are
  // skipped and the unused low bits of a short last group ignored. The
  // first violation fails with "illegal base64 data at input byte N", N
  // counted from 0 over the whole input.
  kx::Result<std::string> Decode(std::string_view src) const;

 private:
  const char* alphabet_;
  char pad_;
};

inline constexpr const char* kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr const char* kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr Base64 kStdEncoding{kStdAlphabet, '='};
inline constexpr Base64 kRawStdEncoding{kStdAlphabet, 0};
inline constexpr Base64 kURLEncoding{kURLAlphabet, '='};
inline constexpr Base64 kRawURLEncoding{kURLAlphabet, 0};

// HexEncode writes each byte as two lower-case digits.
std::string HexEncode(std::string_view src);
// HexDecode reads pairs of digits of either case; a character that is not a
// digit fails with "invalid hex byte: U+0067 'g'" (the character shown when
// it is printable), a valid text of odd length with "odd length hex string".
kx::Result<std::string> HexDecode(std::string_view src);

}  // namespace orvane::virla::stdlib::encoding
