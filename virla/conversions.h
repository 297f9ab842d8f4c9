// Reading script values as plain host values: the contract through which
// every host function reads its arguments. The functions keep no state and
// never fail: a value that does not convert gives std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "virla/object.h"
#include "virla/values.h"

namespace orvane::virla {

// A String's own text; undefined does not convert; any other value gives its
// text form.
std::optional<std::string> ToString(const Obj& o);
// Int, Char, Float (cut toward zero; NaN and out of range give the smallest
// int64), Bool and decimal String texts.
std::optional<int64_t> ToInt(const Obj& o);
std::optional<int64_t> ToInt64(const Obj& o);
// Float, Int, and String texts that are wholly a float literal.
std::optional<double> ToFloat64(const Obj& o);
// A Bytes' own storage (shared); a copy of a String's bytes.
std::optional<SharedBytes> ToByteSlice(const Obj& o);

}  // namespace orvane::virla
