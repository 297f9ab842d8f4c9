/*
 * Reads literal text in two steps: the shape of the whole text is settled first and its range
 * after, so a malformed text is a syntax error even when it is also too long. ParseIntLiteral sums
 * the digits itself; ParseFloatLiteral drops the underscores, checks the grammar with FloatSyntax
 * and leaves the rounding to the C library. Both give UnderscoresOK the original text, and only
 * when an underscore was met. Unquote strips the quotes and feeds what is between them to
 * UnquoteChar, which eats its input from the front. The only state kept between calls is the
 * locale object in CLocale.
 */
#include "virla/parser/numtext.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "virla/parser/scanner.h"

namespace orvane::virla::parser {
namespace {

// Setting bit 0x20 turns A-Z into a-z and leaves digits alone, but it also alters other characters
// ('_' becomes 0x7F), so the result is good only for comparing with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// REQUIRES: IsHex(c). For 'F', Lower gives 'f', and 5 + 10 is 15.
int HexValue(char c) { return IsDecimal(c) ? c - '0' : Lower(c) - 'a' + 10; }

// Lower also merges some characters that are not letters, such as '@' and the back quote, so one
// side must hold letters only, as the words inf, infinity and nan do.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Takes one sign at most: "--1" leaves "-1", and the second '-' then fails as a digit.
std::string_view StripSign(std::string_view s, bool* neg) {
  *neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *neg = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

// Whether the underscores of a number (sign included) stand only between
// two digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  bool neg;
  s = StripSign(s, &neg);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" through. "0_7" needs no such help, since
    // its 0 is a digit already.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDecimal(s[i]) || (hex && IsHex(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Also sets the state for the next character: in "1e_5" the 'e' leaves '!', so the underscore
    // after it is refused.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether s (no sign, no underscores) is a decimal mantissa with an optional
// exponent, or a hexadecimal one with its binary exponent.
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  const bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  if (hex) i = 2;
  auto digit = [hex](char c) { return hex ? IsHex(c) : IsDecimal(c); };
  bool digits = false;
  while (i < s.size() && digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, digits = true;
  }
  if (!digits) return false;
  // In "0x1e5" the 'e' is a hexadecimal digit, so the text ends here without its binary exponent
  // and is refused; a decimal number may end here.
  if (i == s.size()) return !hex;
  if (Lower(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  while (i < s.size() && IsDecimal(s[i])) ++i;
  return i == s.size();
}

// strtod and strtof read the decimal point of the process locale; the
// literal grammar has only ".".
locale_t CLocale() {
  // A local static is initialised once, even when several threads arrive first together. The
  // object is kept for the life of the process.
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return kLocale;
}

}  // namespace

kx::Result<int64_t> ParseIntLiteral(std::string_view s, int base, int bits) {
  // UnderscoresOK needs the sign and prefix that are cut off below.
  const std::string_view whole = s;
  bool neg;
  s = StripSign(s, &neg);
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (!s.empty() && s[0] == '0') {
      // Size 3 asks for something after the prefix. A bare "0x" falls to the octal branch, where
      // 'x' counts as 33 and is refused.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return 0;  // the text 0
      }
    }
  }
  if (s.empty()) return kx::Err(ErrLiteralSyntax);
  // A text with a stray character is no number at all, however many digits
  // come before it: the whole text is read before the range is looked at.
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  const auto ubase = static_cast<uint64_t>(base);
  for (char c : s) {
    uint64_t d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (IsDecimal(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return kx::Err(ErrLiteralSyntax);
    }
    if (d >= ubase) return kx::Err(ErrLiteralSyntax);
    // Tested before the multiplication, because n * ubase + d wraps silently. Once overflow is set
    // the value of n no longer matters; the loop goes on only to find stray characters.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / ubase) overflow = true;
    n = n * ubase + d;
  }
  if (underscores && !UnderscoresOK(whole)) return kx::Err(ErrLiteralSyntax);
  // For 8 bits the cutoff is 128: 128 is out of range, -128 fits and -129 does not.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return kx::Err(ErrLiteralRange);
  // Negating while still unsigned covers the lowest value: for n = 2^63 a signed negation would
  // overflow, whereas 0 - n has the bits of the smallest int64_t.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

kx::Result<double> ParseFloatLiteral(std::string_view s, int bits) {
  bool neg;
  const std::string_view body = StripSign(s, &neg);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) return neg ? -kInf : kInf;
  if (body.size() == s.size() && EqualFoldASCII(body, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  if (clean.size() != s.size() && !UnderscoresOK(s)) return kx::Err(ErrLiteralSyntax);
  // The offset is the length of the sign, 0 or 1. The sign comes first and is no underscore, so it
  // stands at the same place in clean.
  if (!FloatSyntax(std::string_view(clean).substr(s.size() - body.size())))
    return kx::Err(ErrLiteralSyntax);
  // The text is a literal by now, so the reading stops only at its end; the
  // nearest value of an overflowing one is infinite and flagged.
  errno = 0;
  if (bits == 32) {
    // Read directly as a float: going through double first would round twice and could miss the
    // nearest float.
    const float f = strtof_l(clean.c_str(), nullptr, CLocale());
    if (errno == ERANGE && std::isinf(f)) return kx::Err(ErrLiteralRange);
    return f;
  }
  const double v = strtod_l(clean.c_str(), nullptr, CLocale());
  // ERANGE is also set for results that are too small, so the infinity test is what lets "1e-400"
  // return 0.
  if (errno == ERANGE && std::isinf(v)) return kx::Err(ErrLiteralRange);
  return v;
}

// After a false return *s may already be past the backslash and the letter behind it, so a caller
// must give up or work on a copy.
bool UnquoteChar(std::string_view* s, char quote, QuotedChar* out) {
  std::string_view& in = *s;
  const char c = in[0];
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    const DecodedRune d = DecodeRune(in);
    in.remove_prefix(static_cast<size_t>(d.width));
    *out = {d.rune, true};
    return true;
  }
  if (c != '\\') {
    in.remove_prefix(1);
    *out = {static_cast<char32_t>(static_cast<unsigned char>(c)), false};
    return true;
  }
  if (in.size() <= 1) return false;
  const char e = in[1];
  in.remove_prefix(2);
  switch (e) {
    case 'a':
      *out = {7, false};
      return true;
    case 'b':
      *out = {8, false};
      return true;
    case 'f':
      *out = {12, false};
      return true;
    case 'n':
      *out = {10, false};
      return true;
    case 'r':
      *out = {13, false};
      return true;
    case 't':
      *out = {9, false};
      return true;
    case 'v':
      *out = {11, false};
      return true;
    case '\\':
      *out = {'\\', false};
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      *out = {static_cast<char32_t>(e), false};
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (in.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        if (!IsHex(in[j])) return false;
        // Eight digits of \U fill the 32 bits of v exactly, so no digit is shifted out before the
        // range check.
        v = (v << 4) | static_cast<uint32_t>(HexValue(in[j]));
      }
      in.remove_prefix(n);
      if (e == 'x') {
        *out = {v, false};
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      *out = {v, true};
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (in.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        if (in[j] < '0' || in[j] > '7') return false;
        v = (v << 3) | static_cast<uint32_t>(in[j] - '0');
      }
      in.remove_prefix(2);
      // Three octal digits reach 511: \377 is 255 and passes, \400 is 256 and does not.
      if (v > 255) return false;
      *out = {v, false};
      return true;
    }
    default:
      return false;
  }
}

kx::Result<std::string> Unquote(std::string_view literal) {
  // The size test must come first: front() of an empty view is undefined, and a lone quote would
  // match itself.
  if (literal.size() < 2 || literal.front() != literal.back()) return kx::Err(ErrLiteralSyntax);
  const char quote = literal.front();
  std::string_view in = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(in.size());
  auto append = [&out](const QuotedChar& c) {
    if (c.value < 0x80 || !c.multibyte) {
      out.push_back(static_cast<char>(c.value));
    } else {
      AppendRune(out, c.value);
    }
  };
  switch (quote) {
    case '`':
      if (in.find('`') != std::string_view::npos) return kx::Err(ErrLiteralSyntax);
      for (char c : in) {
        if (c != '\r') out.push_back(c);
      }
      return out;
    case '"':
      if (in.find('\n') != std::string_view::npos) return kx::Err(ErrLiteralSyntax);
      // Plain ASCII without escapes is its own value.
      if (std::all_of(in.begin(), in.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80 && c != '\\' && c != '"';
          })) {
        return std::string(in);
      }
      while (!in.empty()) {
        QuotedChar c;
        if (!UnquoteChar(&in, '"', &c)) return kx::Err(ErrLiteralSyntax);
        append(c);
      }
      return out;
    case '\'': {
      if (in.empty() || in.find('\n') != std::string_view::npos) return kx::Err(ErrLiteralSyntax);
      QuotedChar c;
      // The second test refuses 'ab', where input is left after one character.
      if (!UnquoteChar(&in, '\'', &c) || !in.empty()) return kx::Err(ErrLiteralSyntax);
      append(c);
      return out;
    }
    default:
      return kx::Err(ErrLiteralSyntax);
  }
}

}  // namespace orvane::virla::parser
