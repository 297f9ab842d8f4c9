// The grammar of number and quoted-text literals, read once for every place
// that meets one: the parser's literals, the text module's parse_* and
// unquote members, and the scalar conversions. A script then reads "1_000",
// "0x1p-2" or "\u00e9" the same way wherever it writes it, and a rule that
// changes changes everywhere.
//
// Numbers are read in the C locale whatever locale the process runs in: a
// script's 2.5 is two and a half on a server whose locale writes 2,5.
//
// Pure functions: any number of threads may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::parser {

// Why a literal did not read; callers that report their own texts (the
// parser) tell the two apart with kxerr::Is.
inline const kxerr::Error ErrLiteralSyntax = kxerr::New("invalid syntax");
inline const kxerr::Error ErrLiteralRange = kxerr::New("value out of range");

// ParseIntLiteral reads the whole of s as a signed integer: an optional "+"
// or "-", then digits of base (0 to 9, then a to z in either case). Base 0
// takes the base from a prefix (0b, 0o or a bare leading 0, 0x, in either
// case; else decimal), and only then may single underscores stand between
// digits or after the prefix. The value must fit in bits bits, signed.
// A text that is not such a number gives ErrLiteralSyntax, even when its
// digits are also too many; a number outside the range ErrLiteralRange.
// REQUIRES: base is 0 or 2 to 36; bits is 1 to 64.
kx::Result<int64_t> ParseIntLiteral(std::string_view s, int base, int bits);

// ParseFloatLiteral reads the whole of s as a float: an optional sign, then
// a decimal number (digits with an optional point, on either side of it,
// and an optional exponent "e" with an optional sign and digits) or a
// hexadecimal one ("0x", hexadecimal digits with an optional point and a
// binary exponent "p", which must be there), single underscores between
// digits or after "0x"; or inf or infinity with an optional sign, or nan
// without one, in any letter case. The result is the nearest float of 32
// bits when bits is 32, else of 64. A finite number beyond the largest
// finite value gives ErrLiteralRange (one too small rounds to zero); any
// other text ErrLiteralSyntax.
kx::Result<double> ParseFloatLiteral(std::string_view s, int bits);

// One decoded character or escape of a quoted literal.
struct QuotedChar {
  char32_t value = 0;
  // value is a character to encode in UTF-8; otherwise it is one byte
  // (an ASCII character, a \x or an octal escape).
  bool multibyte = false;
};

// UnquoteChar decodes the character or escape at the start of *s, inside a
// literal quoted by quote, and advances *s past it; false when it is
// malformed: an unescaped quote, an escape of the other quote, an unknown
// escape, a short or out-of-range \x, \u, \U or octal escape. A byte that
// does not begin valid UTF-8 decodes as U+FFFD. REQUIRES: !s->empty().
bool UnquoteChar(std::string_view* s, char quote, QuotedChar* out);

// Unquote gives the value of a text that is exactly one quoted literal:
// double-quoted with escapes and no line feed; back-quoted, taken as it
// stands between the quotes (no back quote inside) with carriage returns
// dropped; or single-quoted, holding exactly one character or escape and no
// line feed. Any other text gives ErrLiteralSyntax.
kx::Result<std::string> Unquote(std::string_view literal);

}  // namespace orvane::virla::parser
