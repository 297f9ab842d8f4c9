/*
 * Passes decoding and encoding on to the scanner's codec, and counts characters by stepping
 * through the decoded widths.
 */
#include "virla/utf8.h"

#include "virla/parser/scanner.h"

namespace orvane::virla::utf8 {

bool Valid(char32_t r) noexcept { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// One codec for the whole language: the scanner's.
char32_t Decode(std::string_view s, size_t i, size_t* size) noexcept {
  const parser::DecodedRune d = parser::DecodeRune(s.substr(i));
  *size = static_cast<size_t>(d.width);
  return d.rune;
}

void Append(std::string& out, char32_t r) { parser::AppendRune(out, r); }

// A byte that begins no valid sequence counts as one character, so the loop still advances.
size_t Count(std::string_view s) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t sz;
    Decode(s, i, &sz);
    i += sz;
  }
  return n;
}

}  // namespace orvane::virla::utf8
