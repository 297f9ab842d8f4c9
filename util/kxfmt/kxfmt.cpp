/*
 * Writes text in quotes so that unprintable characters and broken UTF-8 show as escapes. QuoteWith
 * walks the input one sequence at a time: DecodeRune gives the code point and how far to advance,
 * IsPrint decides between copying and escaping, and AppendHex writes the digits of numeric
 * escapes. Quote is the same walk with a double quote and non-ASCII text allowed.
 */
#include "util/kxfmt/kxfmt.h"

#include <unicode/uchar.h>

namespace orvane::kxfmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  // The lead byte gives the length and the top bits; min is the least code point that needs that
  // length. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 would give 0), surrogates and values past Unicode's end. The
  // length is still 1, so the caller tries the following bytes on their own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Writes exactly digits hex digits, highest first and zero-padded; bits of v above them are
// dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(int32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  switch (u_charType(r)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    // Controls, format characters, unassigned code points and the non-ASCII spaces end here.
    default:
      return false;
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Only the chosen quote is escaped: between single quotes, a double quote passes as
        // printable.
        if (r == quote || r == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(r));
        } else if (IsPrint(r) && (!ascii_only || r < 0x80)) {
          out.append(s.substr(i, n));
        } else if (r < ' ' || r == 0x7F) {
          out.append("\\x");
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out.append("\\U");
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
  out.push_back(quote);
  return out;
}

}  // namespace orvane::kxfmt
