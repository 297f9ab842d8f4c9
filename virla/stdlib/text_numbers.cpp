// The conversions of the text module between texts and booleans, integers
// and floats, and quoting. A text that does not parse comes back to the
// script as an Error value reading "<member>: parsing <quoted text>:
// <reason>"; misuse (wrong kinds, a bad base or bit size for formatting)
// stops the run. Pure functions: any number of threads may call them.
#include <locale.h>

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "util/kxfmt/kxfmt.h"
#include "virla/parser/parser.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/member_args.h"
#include "virla/stdlib/members.h"
#include "virla/utf8.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

// The largest precision that format_float takes for the characters that use
// it: past it the digits are only zeros, and the text is sized by it.
constexpr int64_t kMaxFloatPrecision = 1 << 20;

kxerr::Error ParseError(std::string_view routine, std::string_view input, std::string_view reason) {
  return kxerr::Newf("{}: parsing {}: {}", routine, kxfmt::Quote(input), reason);
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDecimal(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Whether the underscores of a number stand only between digits, or between
// a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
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
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// --- integers ---

struct ParsedInt {
  int64_t value = 0;
  const char* reason = nullptr;  // set when the text does not parse
};

// s as a signed integer of base (0: from the prefix) within bits bits.
// REQUIRES: s is not empty, base is 0 or 2 to 36, bits is 1 to 64.
ParsedInt ParseSigned(std::string_view s, int base, int bits) {
  const std::string_view whole = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (!s.empty() && s[0] == '0') {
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
        if (s.empty()) return {0, nullptr};  // the text 0
      }
    }
  }
  if (s.empty()) return {0, "invalid syntax"};
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (IsDecimal(c)) {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, "invalid syntax"};
    }
    if (d >= base) return {0, "invalid syntax"};
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(whole)) return {0, "invalid syntax"};
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return {0, "value out of range"};
  return {neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n), nullptr};
}

kx::Result<int64_t> Atoi(const std::string& s) {
  if (s.empty()) return kx::Err(ParseError("atoi", s, "invalid syntax"));
  ParsedInt p = ParseSigned(s, 10, 64);
  if (p.reason != nullptr) return kx::Err(ParseError("atoi", s, p.reason));
  return p.value;
}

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
  if (text.empty()) return fail("invalid syntax");
  if (*base == 1 || *base < 0 || *base > 36) return fail(fmt::format("invalid base {}", *base));
  if (*bits < 0 || *bits > 64) return fail(fmt::format("invalid bit size {}", *bits));
  ParsedInt p = ParseSigned(text, static_cast<int>(*base), *bits == 0 ? 64 : static_cast<int>(*bits));
  if (p.reason != nullptr) return fail(p.reason);
  return NewInt(p.value);
}

ObjResult FormatInt(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  const auto* i = As<Int>(args[0]);
  if (i == nullptr) return kx::Err(ArgTypeError(args, 0, "int"));
  auto base = IntArg(args, 1);
  if (!base) return kx::Err(base.error());
  if (*base < 2 || *base > 36) return kx::Err(kxerr::Newf("format_int: invalid base {}", *base));
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, i->Value(), static_cast<int>(*base));
  return NewString(std::string(buf, res.ptr));
}

// --- booleans ---

ObjResult FormatBool(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  const auto* b = As<Bool>(args[0]);
  if (b == nullptr) return kx::Err(ArgTypeError(args, 0, "bool"));
  return NewString(b->Value() ? "true" : "false");
}

ObjResult ParseBool(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  const auto* s = As<Str>(args[0]);
  if (s == nullptr) return kx::Err(ArgTypeError(args, 0, "string"));
  const std::string& t = s->Value();
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return TrueValue;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return FalseValue;
  return wrapError(ParseError("parse_bool", t, "invalid syntax"));
}

// --- floats ---

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Whether s (sign removed) is a decimal or hexadecimal float literal:
// digits with an optional point, and an exponent (required for hex).
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  const bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  if (hex) i = 2;
  bool digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.' && !point) {
      point = true;
    } else if (hex ? IsHex(c) : IsDecimal(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;
  if (Lower(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool exp_digits = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (!IsDecimal(s[i])) return false;
    exp_digits = true;
  }
  return exp_digits;
}

locale_t CLocale() {
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return kLocale;
}

ObjResult ParseFloat(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  const auto* str = As<Str>(args[0]);
  if (str == nullptr) return kx::Err(ArgTypeError(args, 0, "string"));
  auto bits = IntArg(args, 1);
  if (!bits) return kx::Err(bits.error());
  const std::string& text = str->Value();
  auto fail = [&](std::string_view reason) { return wrapError(ParseError("parse_float", text, reason)); };
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) return NewFloat(neg ? -kInf : kInf);
  if (body.size() == text.size() && EqualFoldASCII(body, "nan")) {
    return NewFloat(std::numeric_limits<double>::quiet_NaN());
  }
  if (!FloatSyntax(body)) return fail("invalid syntax");
  std::string clean;
  clean.reserve(text.size());
  bool underscores = false;
  for (char c : text) {
    if (c == '_') {
      underscores = true;
    } else {
      clean.push_back(c);
    }
  }
  if (underscores && !UnderscoresOK(text)) return fail("invalid syntax");
  errno = 0;
  double v;
  if (*bits == 32) {
    const float f = strtof_l(clean.c_str(), nullptr, CLocale());
    if (errno == ERANGE && std::isinf(f)) return fail("value out of range");
    v = f;
  } else {
    v = strtod_l(clean.c_str(), nullptr, CLocale());
    if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  }
  return NewFloat(v);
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
    if (exp == 0) {
      exp = 1;
    } else {
      mant |= uint64_t{1} << 23;
    }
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
  if (v != 0) {
    int e;
    const double m = std::frexp(v, &e);  // [0.5, 1)
    frac = static_cast<uint64_t>(std::ldexp(m, 53)) & ((uint64_t{1} << 52) - 1);
    lead = 1;
    exp = e - 1;
  }
  int64_t digits = 13;
  if (prec >= 0 && prec < 13) {
    const int shift = static_cast<int>(13 - prec) * 4;
    const uint64_t rest = frac & ((uint64_t{1} << shift) - 1);
    frac >>= shift;
    const uint64_t half = uint64_t{1} << (shift - 1);
    const uint64_t low = prec == 0 ? static_cast<uint64_t>(lead) : frac;
    if (rest > half || (rest == half && (low & 1) != 0)) {
      if (prec == 0) {
        exp++;  // 1 rounds up to 2, which is 1 of the next exponent
      } else if (++frac >> (prec * 4) != 0) {
        frac = 0;
        exp++;
      }
    }
    digits = prec;
  }
  std::string hex = digits > 0 ? fmt::format("{:0{}x}", frac, static_cast<int>(std::min<int64_t>(digits, 13))) : "";
  if (prec < 0) {
    while (!hex.empty() && hex.back() == '0') hex.pop_back();
  } else if (prec > 13) {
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
    const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    if (v == 0 || (exp >= -4 && exp < 6)) {
      f = std::chars_format::fixed;
    } else {
      return sci;
    }
  }
  return bits == 32 ? ToChars(static_cast<float>(v), f) : ToChars(v, f);
}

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
  if (precise && *prec > kMaxFloatPrecision) return kx::Err(ErrStringLimit);
  double v = f->Value();
  const int b = static_cast<int>(*bits);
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

// --- quoting ---

// The length of the one escape that begins lit, or 0 when it is none.
size_t EscapeLength(std::string_view lit) {
  if (lit.size() < 2 || lit[0] != '\\') return 0;
  switch (lit[1]) {
    case 'x': return 4;
    case 'u': return 6;
    case 'U': return 10;
    default: return lit[1] >= '0' && lit[1] <= '7' ? 4 : 2;
  }
}

kx::Result<std::string> Unquote(const std::string& s) {
  const kxerr::Error invalid = kxerr::New("invalid syntax");
  if (s.size() < 2 || s.front() != s.back()) return kx::Err(invalid);
  std::string_view in(s);
  in = in.substr(1, in.size() - 2);
  std::string out;
  switch (s.front()) {
    case '`':
      if (in.find('`') != std::string_view::npos) return kx::Err(invalid);
      for (char c : in) {
        if (c != '\r') out.push_back(c);
      }
      return out;
    case '"':
      if (!parser::UnquoteString(s, &out)) return kx::Err(invalid);
      return out;
    case '\'': {
      // One character or one escape; the double-quoted reading decodes it
      // once the quotes that differ between the two forms are settled.
      if (in.empty() || in.find('\n') != std::string_view::npos) return kx::Err(invalid);
      if (in == "\\'") return std::string("'");
      if (in == "\"") return std::string("\"");
      if (in[0] == '\\') {
        if (in[1] == '"' || EscapeLength(in) != in.size()) return kx::Err(invalid);
      } else {
        size_t size = 1;
        const char32_t r = utf8::Decode(in, 0, &size);
        if (size != in.size() || in[0] == '\'') return kx::Err(invalid);
        utf8::Append(out, r);
        return out;
      }
      if (!parser::UnquoteString("\"" + std::string(in) + "\"", &out)) return kx::Err(invalid);
      return out;
    }
    default:
      return kx::Err(invalid);
  }
}

}  // namespace

ObjectMap::Entries textNumberMembers() {
  return {
      {"atoi", NewMember("atoi", FuncASRIE(Atoi))},
      {"itoa", NewMember("itoa", FuncAIRS([](int64_t i) { return std::to_string(i); }))},
      {"quote", NewMember("quote", FuncASRS([](Text s) { return kxfmt::Quote(s); }))},
      {"unquote", NewMember("unquote", FuncASRSE(Unquote))},
      {"format_bool", NewMember("format_bool", FormatBool)},
      {"format_float", NewMember("format_float", FormatFloat)},
      {"format_int", NewMember("format_int", FormatInt)},
      {"parse_bool", NewMember("parse_bool", ParseBool)},
      {"parse_float", NewMember("parse_float", ParseFloat)},
      {"parse_int", NewMember("parse_int", ParseInt)},
  };
}

}  // namespace orvane::virla::stdlib
