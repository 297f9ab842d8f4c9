#include "virla/conversions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvane::virla {
namespace {

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

}  // namespace

std::optional<std::string> ToString(const Obj& o) {
  if (!o || o.get() == UndefinedValue.get()) return std::nullopt;
  if (const Str* s = As<Str>(o)) return s->Value();
  return o->String();
}

std::optional<int64_t> ToInt64(const Obj& o) {
  if (!o) return std::nullopt;
  switch (o->kind()) {
    case Kind::kInt: return As<Int>(o)->Value();
    case Kind::kChar: return As<Char>(o)->Value();
    case Kind::kFloat: {
      const double f = As<Float>(o)->Value();
      if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
      }
      return static_cast<int64_t>(f);
    }
    case Kind::kBool: return o.get() == TrueValue.get() ? 1 : 0;
    case Kind::kString: return ParseDecimal(As<Str>(o)->Value());
    default: return std::nullopt;
  }
}

std::optional<int64_t> ToInt(const Obj& o) { return ToInt64(o); }

std::optional<double> ParseFloatLiteral(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (IEquals(body, "inf") || IEquals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (IEquals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // Check the shape and drop the underscores, which may only stand between
  // digits (a base prefix counts as a digit for that).
  std::string clean;
  clean.reserve(body.size());
  size_t i = 0;
  if (hex) {
    clean = "0x";
    i = 2;
  }
  bool digits = false, point = false, exp = false;
  char prev = hex ? '0' : '\0';
  for (; i < body.size(); i++) {
    const char c = body[i];
    if (c == '_') {
      if (!IsDigit(prev, hex && !exp) || i + 1 >= body.size() || !IsDigit(body[i + 1], hex && !exp)) {
        return std::nullopt;
      }
      prev = c;
      continue;
    }
    if (!exp && IsDigit(c, hex)) {
      digits = true;
    } else if (!exp && c == '.' && !point) {
      point = true;
    } else if (!exp && digits && (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E'))) {
      exp = true;
      clean.push_back(c);
      prev = c;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) clean.push_back(body[++i]);
      if (i + 1 >= body.size() || !IsDigit(body[i + 1], false)) return std::nullopt;
      continue;
    } else if (exp && IsDigit(c, false)) {
      // exponent digit
    } else {
      return std::nullopt;
    }
    clean.push_back(c);
    prev = c;
  }
  if (!digits || (hex && !exp)) return std::nullopt;
  // strtod reads exactly this grammar once the underscores are gone; it
  // gives the nearest float and flags overflow with ERANGE.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> ToFloat64(const Obj& o) {
  if (const Float* f = As<Float>(o)) return f->Value();
  if (const Int* i = As<Int>(o)) return static_cast<double>(i->Value());
  if (const Str* s = As<Str>(o)) return ParseFloatLiteral(s->Value());
  return std::nullopt;
}

std::optional<SharedBytes> ToByteSlice(const Obj& o) {
  if (const Bytes* b = As<Bytes>(o)) return b->Shared();
  if (const Str* s = As<Str>(o)) return std::make_shared<std::string>(s->Value());
  return std::nullopt;
}

}  // namespace orvane::virla
