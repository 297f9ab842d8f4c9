// The conversions of the text module between texts and booleans, integers
// and floats, and quoting. A text that does not parse comes back to the
// script as an Error value reading "<member>: parsing <quoted text>:
// <reason>"; misuse (wrong kinds, a bad base or bit size for formatting)
// stops the run. Pure functions: any number of threads may call them.
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/kxfmt/kxfmt.h"
#include "virla/parser/numtext.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/member_args.h"
#include "virla/stdlib/members.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

// The largest precision that format_float takes for the characters that use
// it: past it the digits are only zeros, and the text is sized by it.
constexpr int64_t kMaxFloatPrecision = 1 << 20;

// Builds the message only; the caller decides how it reaches the script. Quoting the input makes
// blanks and empty texts visible, as in: atoi: parsing " 1": invalid syntax.
kxerr::Error ParseError(std::string_view routine, std::string_view input, std::string_view reason) {
  return kxerr::Newf("{}: parsing {}: {}", routine, kxfmt::Quote(input), reason);
}

kx::Result<int64_t> Atoi(const std::string& s) {
  auto v = parser::ParseIntLiteral(s, 10, 64);
  // Returned as a plain error, unlike in ParseInt: the adapter around Atoi in the member table
  // turns it into the Error value that the script sees.
  if (!v) return kx::Err(ParseError("atoi", s, v.error().Text()));
  return v;
}

// Two ways out for failures: kx::Err stops the run and is used for a wrong count or kind of
// argument, while fail returns an Error value as an ordinary result, even for a bad base or bit
// size.
ObjResult ParseInt(Args args) {
  if (args.size() != 3) return kx::Err(ErrWrongNumArguments);
  const auto* s = As<Str>(args[0]);
  if (s == nullptr) return kx::Err(ArgTypeError(args, 0, "string"));
  auto base = IntArg(args, 1);
  if (!base) return kx::Err(base.error());
  auto bits = IntArg(args, 2);
  if (!bits) return kx::Err(bits.error());
  const std::string& text = s->Value();
  auto fail = [&](std::string_view reason) { return wrapError(ParseError("parse_int", text, reason)); };
  // Comes before the base and size checks, so an empty text reports invalid syntax whatever the
  // other arguments are.
  if (text.empty()) return fail("invalid syntax");
  // Base 0 passes on purpose: it lets the parser take the base from a prefix such as 0x.
  if (*base == 1 || *base < 0 || *base > 36) return fail(fmt::format("invalid base {}", *base));
  if (*bits < 0 || *bits > 64) return fail(fmt::format("invalid bit size {}", *bits));
  // A bit size of 0 stands for 64. The casts lose nothing, as both values were limited above.
  auto v = parser::ParseIntLiteral(text, static_cast<int>(*base), *bits == 0 ? 64 : static_cast<int>(*bits));
  if (!v) return fail(v.error().Text());
  return NewInt(*v);
}

ObjResult FormatInt(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  const auto* i = As<Int>(args[0]);
  if (i == nullptr) return kx::Err(ArgTypeError(args, 0, "int"));
  auto base = IntArg(args, 1);
  if (!base) return kx::Err(base.error());
  // std::to_chars requires a base from 2 to 36, so this check has to come before the call.
  if (*base < 2 || *base > 36) return kx::Err(kxerr::Newf("format_int: invalid base {}", *base));
  // The longest result is the smallest int64 in base 2: a sign and 64 digits, 65 characters.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, i->Value(), static_cast<int>(*base));
  return NewString(std::string(buf, res.ptr));
}

// --- booleans ---

ObjResult FormatBool(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  // Takes a real bool and converts nothing, so the integer 1 is a type error rather than "true".
  const auto* b = As<Bool>(args[0]);
  if (b == nullptr) return kx::Err(ArgTypeError(args, 0, "bool"));
  return NewString(b->Value() ? "true" : "false");
}

ObjResult ParseBool(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  const auto* s = As<Str>(args[0]);
  if (s == nullptr) return kx::Err(ArgTypeError(args, 0, "string"));
  const std::string& t = s->Value();
  // The spellings are matched exactly: "True" and "TRUE" pass, but a mix such as "tRUE" falls
  // through to the syntax error.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return TrueValue;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return FalseValue;
  return wrapError(ParseError("parse_bool", t, "invalid syntax"));
}

// --- floats ---

ObjResult ParseFloat(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  const auto* str = As<Str>(args[0]);
  if (str == nullptr) return kx::Err(ArgTypeError(args, 0, "string"));
  auto bits = IntArg(args, 1);
  if (!bits) return kx::Err(bits.error());
  const std::string& text = str->Value();
  // Any bit size except 32 is read as 64 and none is refused, unlike in FormatFloat.
  auto v = parser::ParseFloatLiteral(text, *bits == 32 ? 32 : 64);
  if (!v) return wrapError(ParseError("parse_float", text, v.error().Text()));
  return NewFloat(*v);
}

// The 'b' form: the mantissa in decimal, "p" and the binary exponent.
std::string FormatBinary(double v, int bits) {
  uint64_t mant;
  int64_t exp;
  bool neg;
  if (bits == 32) {
    const uint32_t b = std::bit_cast<uint32_t>(static_cast<float>(v));
    neg = (b >> 31) != 0;
    exp = (b >> 23) & 0xff;
    mant = b & ((uint32_t{1} << 23) - 1);
    // A zero exponent field marks zero and the subnormals: they have no implicit leading bit and
    // share the exponent of field value 1. Zero therefore prints as 0p-1074 at 64 bits.
    if (exp == 0) {
      exp = 1;
    } else {
      mant |= uint64_t{1} << 23;
    }
    // Removes the bias, 127, and the 23 fraction bits, since the mantissa is written as a whole
    // number: 1.0 has field 127 and gives 8388608p-23.
    exp -= 127 + 23;
  } else {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    neg = (b >> 63) != 0;
    exp = static_cast<int64_t>((b >> 52) & 0x7ff);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      exp = 1;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023 + 52;
  }
  return fmt::format("{}{}p{}{}", neg ? "-" : "", mant, exp >= 0 ? "+" : "", exp);
}

// The 'x' form: "0x", the leading digit, a point and prec hexadecimal
// digits (as many as needed when prec < 0), "p" and the binary exponent.
std::string FormatHex(double v, int64_t prec, bool upper) {
  std::string out = std::signbit(v) ? "-" : "";
  v = std::fabs(v);
  uint64_t frac = 0;  // the 52 bits after the leading one
  int lead = 0;
  int64_t exp = 0;
  // Zero skips the normalisation and keeps lead at 0, giving 0x0p+00. Subnormals do go through
  // frexp, so they also print with a leading 1.
  if (v != 0) {
    int e;
    const double m = std::frexp(v, &e);  // [0.5, 1)
    // Scaling by 2^53 makes the mantissa a whole number with its top bit at position 52; the mask
    // drops that bit, which lead stands for.
    frac = static_cast<uint64_t>(std::ldexp(m, 53)) & ((uint64_t{1} << 52) - 1);
    lead = 1;
    // frexp yields a mantissa below 1, half of the 1.xxx form, so the exponent drops by one: 3 is
    // 0.75 * 2^2, written 0x1.8p+01.
    exp = e - 1;
  }
  int64_t digits = 13;
  if (prec >= 0 && prec < 13) {
    const int shift = static_cast<int>(13 - prec) * 4;
    const uint64_t rest = frac & ((uint64_t{1} << shift) - 1);
    frac >>= shift;
    const uint64_t half = uint64_t{1} << (shift - 1);
    // The last digit that is kept, which settles ties. With no fraction digits that is the leading
    // 1, which is odd, so 1.5 goes up.
    const uint64_t low = prec == 0 ? static_cast<uint64_t>(lead) : frac;
    if (rest > half || (rest == half && (low & 1) != 0)) {
      if (prec == 0) {
        exp++;  // 1 rounds up to 2, which is 1 of the next exponent
      } else if (++frac >> (prec * 4) != 0) {
        // The carry ran out of the kept digits: 1.96875 is 1.f8 in hexadecimal, and at one digit f
        // rounds to 10, so the result is 1.0 with the next exponent.
        frac = 0;
        exp++;
      }
    }
    digits = prec;
  }
  // The zero padding keeps leading zeros of the fraction, without which 1.01 would read as 1.1.
  std::string hex = digits > 0 ? fmt::format("{:0{}x}", frac, static_cast<int>(std::min<int64_t>(digits, 13))) : "";
  if (prec < 0) {
    while (!hex.empty() && hex.back() == '0') hex.pop_back();
  } else if (prec > 13) {
    // A double has 13 hexadecimal fraction digits at most, so further requested digits are exact
    // zeros.
    hex.append(static_cast<size_t>(prec - 13), '0');
  }
  out += "0x";
  out += static_cast<char>('0' + lead);
  if (!hex.empty()) {
    out += '.';
    out += hex;
  }
  out += fmt::format("p{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

template <class T>
std::string ToChars(T v, std::chars_format f) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, f);
  return std::string(buf, res.ptr);
}

// The shortest digits that read back to the value at its precision.
std::string Shortest(double v, char c, int bits) {
  std::chars_format f = std::chars_format::fixed;
  if (c == 'e' || c == 'E') f = std::chars_format::scientific;
  if (c == 'g' || c == 'G') {
    // The exponent form below 1e-4 and from 1e6 on.
    std::string sci = bits == 32 ? ToChars(static_cast<float>(v), std::chars_format::scientific)
                                 : ToChars(v, std::chars_format::scientific);
    // The decimal exponent is read from the scientific text rather than computed, so it already
    // reflects the shortest digits: 1234567 gives 1.234567e+06 and thus 6.
    const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    if (v == 0 || (exp >= -4 && exp < 6)) {
      f = std::chars_format::fixed;
    } else {
      return sci;
    }
  }
  return bits == 32 ? ToChars(static_cast<float>(v), f) : ToChars(v, f);
}

// Needs prec from 0 to the cap, which FormatFloat ensures, because the buffer is sized by it. The
// value arrives already narrowed for 32 bits, so its double digits are the right ones.
std::string Precise(double v, char c, int64_t prec) {
  std::chars_format f = std::chars_format::fixed;
  if (c == 'e' || c == 'E') f = std::chars_format::scientific;
  if (c == 'g' || c == 'G') f = std::chars_format::general;
  // Room for the 309 integer digits of the largest double, sign, point and
  // exponent besides the requested digits.
  std::string out(static_cast<size_t>(prec) + 400, '\0');
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, f, static_cast<int>(prec));
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

// Only the first byte of the format counts. Arguments are checked in full before any text is
// built, and the special values are handled before the format letter is acted on, so an infinity
// prints as +Inf even with an unknown letter.
ObjResult FormatFloat(Args args) {
  if (args.size() != 4) return kx::Err(ErrWrongNumArguments);
  const auto* f = As<Float>(args[0]);
  if (f == nullptr) return kx::Err(ArgTypeError(args, 0, "float"));
  auto format = StringArg(args, 1);
  if (!format) return kx::Err(format.error());
  auto prec = IntArg(args, 2);
  if (!prec) return kx::Err(prec.error());
  auto bits = IntArg(args, 3);
  if (!bits) return kx::Err(bits.error());
  if (format->empty()) return kx::Err(kxerr::New("format_float: empty format"));
  if (*bits != 32 && *bits != 64) return kx::Err(kxerr::Newf("format_float: invalid bit size {}", *bits));
  const char c = (*format)[0];
  const bool precise = c == 'e' || c == 'E' || c == 'f' || c == 'g' || c == 'G' || c == 'x' || c == 'X';
  // Must precede Precise and FormatHex, which size their text by the precision. The 'b' form and
  // unknown letters ignore it, so they accept any value.
  if (precise && *prec > kMaxFloatPrecision) return kx::Err(ErrStringLimit);
  double v = f->Value();
  const int b = static_cast<int>(*bits);
  // Narrowing comes before the infinity test, so 1e300 at 32 bits prints as +Inf.
  if (b == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return NewString("NaN");
  if (std::isinf(v)) return NewString(v > 0 ? "+Inf" : "-Inf");
  std::string out;
  if (c == 'b') {
    out = FormatBinary(v, b);
  } else if (c == 'x' || c == 'X') {
    out = FormatHex(v, *prec, c == 'X');
  } else if (precise) {
    out = *prec < 0 ? Shortest(v, c, b) : Precise(v, c, *prec);
    if (c == 'E' || c == 'G') {
      for (char& ch : out) {
        if (ch == 'e') ch = 'E';
      }
    }
  } else {
    out = std::string("%") + c;
  }
  return NewString(std::move(out));
}

}  // namespace

// The table that puts these functions into the module. The Func adapters unpack arguments for
// plain functions, while the Format and Parse functions take Args and check for themselves. A name
// is given both as key and to NewMember, and again inside the error texts above, so a rename must
// change every place.
ObjectMap::Entries textNumberMembers() {
  return {
      {"atoi", NewMember("atoi", FuncASRIE(Atoi))},
      {"itoa", NewMember("itoa", FuncAIRS([](int64_t i) { return std::to_string(i); }))},
      {"quote", NewMember("quote", FuncASRS([](Text s) { return kxfmt::Quote(s); }))},
      {"unquote", NewMember("unquote", FuncASRSE([](Text s) { return parser::Unquote(s); }))},
      {"format_bool", NewMember("format_bool", FormatBool)},
      {"format_float", NewMember("format_float", FormatFloat)},
      {"format_int", NewMember("format_int", FormatInt)},
      {"parse_bool", NewMember("parse_bool", ParseBool)},
      {"parse_float", NewMember("parse_float", ParseFloat)},
      {"parse_int", NewMember("parse_int", ParseInt)},
  };
}

}  // namespace orvane::virla::stdlib
