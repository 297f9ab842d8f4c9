/*
 * Converts bytes to lower-case hex text and back. Decoding takes digits in pairs and stops at the
 * first bad one, which it reports as a character, and it looks at an unpaired last digit only
 * after all the pairs have passed.
 */
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"
#include "virla/stdlib/encoding/encoding.h"
#include "virla/utf8.h"

namespace orvane::virla::stdlib::encoding {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the character of the same number: "U+0067 'g'", or "U+0000"
// alone for a character that is not printable.
kxerr::Error InvalidByte(char c) {
  // Going through unsigned char keeps a byte such as 0xE9 at U+00E9; a signed char would be
  // sign-extended to a huge value.
  const auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = fmt::format("invalid hex byte: U+{:04X}", static_cast<uint32_t>(r));
  if (kxfmt::IsPrint(static_cast<int32_t>(r))) {
    text += " '";
    utf8::Append(text, r);
    text += "'";
  }
  return kxerr::New(std::move(text));
}

}  // namespace

std::string HexEncode(std::string_view src) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(src.size() * 2);
  for (const char ch : src) {
    // A negative char would index before the start of kDigits. Byte 0xAB yields index 10, then 11:
    // "ab".
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

kx::Result<std::string> HexDecode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 2);
  // j is the second digit of each pair, so j - 1 is in range from the start and an empty input
  // skips the loop. For "abc" the loop ends with j at 3, which leaves src[2] as the unpaired
  // digit.
  size_t j = 1;
  for (; j < src.size(); j += 2) {
    const int a = HexDigit(src[j - 1]);
    const int b = HexDigit(src[j]);
    // The first digit is tested before the second, so the error names the leftmost bad byte of the
    // pair.
    if (a < 0) return kx::Err(InvalidByte(src[j - 1]));
    if (b < 0) return kx::Err(InvalidByte(src[j]));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (src.size() % 2 == 1) {
    // A bad leftover is named before the length.
    if (HexDigit(src[j - 1]) < 0) return kx::Err(InvalidByte(src[j - 1]));
    return kx::Err(kxerr::New("odd length hex string"));
  }
  return out;
}

}  // namespace orvane::virla::stdlib::encoding
