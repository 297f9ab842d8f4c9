/*
 * Script values are turned into native text, numbers and bytes here, with an empty optional when a
 * value has no such form. Array and map indexing relies on the text and integer conversions.
 */
#include "virla/conversions.h"

#include <cmath>
#include <limits>

#include "virla/parser/numtext.h"

namespace orvane::virla {

std::optional<std::string> ToString(const Obj& o) {
  if (!o || o.get() == UndefinedValue.get()) return std::nullopt;
  // A string gives its raw text, since String() would add quotes and change map keys.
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
      // Casting NaN or an out-of-range double to int64 is undefined in C++, so these are caught
      // first. The bound -2^63 itself fits and passes.
      if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
      }
      return static_cast<int64_t>(f);
    }
    case Kind::kBool: return o.get() == TrueValue.get() ? 1 : 0;
    case Kind::kString: {
      auto v = parser::ParseIntLiteral(As<Str>(o)->Value(), 10, 64);
      return v ? std::optional<int64_t>(*v) : std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<int64_t> ToInt(const Obj& o) { return ToInt64(o); }

std::optional<double> ToFloat64(const Obj& o) {
  if (const Float* f = As<Float>(o)) return f->Value();
  if (const Int* i = As<Int>(o)) return static_cast<double>(i->Value());
  if (const Str* s = As<Str>(o)) {
    auto v = parser::ParseFloatLiteral(s->Value(), 64);
    return v ? std::optional<double>(*v) : std::nullopt;
  }
  return std::nullopt;
}

// A Bytes value hands out its own shared buffer, while a string is copied into a new one.
std::optional<SharedBytes> ToByteSlice(const Obj& o) {
  if (const Bytes* b = As<Bytes>(o)) return b->Shared();
  if (const Str* s = As<Str>(o)) return std::make_shared<std::string>(s->Value());
  return std::nullopt;
}

}  // namespace orvane::virla
