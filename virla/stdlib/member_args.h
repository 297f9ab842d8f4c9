// Argument checks of the hand-written members of the standard modules: the
// position words of the argument errors and the compatible conversions, each
// giving ErrInvalidArgumentType named after the argument's position when the
// value does not convert. Header-only; only the modules' sources include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/kxerr/kxerr.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/object.h"

namespace orvane::virla::stdlib {

using Args = std::span<const Obj>;

// "first" to "eighth" for the indexes 0 to 7.
inline const char* Position(size_t i) {
  static constexpr const char* kWords[] = {"first", "second", "third", "fourth",
                                           "fifth", "sixth",  "seventh", "eighth"};
  return i < std::size(kWords) ? kWords[i] : "";
}

inline kxerr::Error ArgTypeError(Args args, size_t i, const char* expected) {
  return ErrInvalidArgumentType::Make(Position(i), expected, args[i]->TypeName());
}

// args[i] as string-compatible.
inline kx::Result<std::string> StringArg(Args args, size_t i) {
  auto v = ToString(args[i]);
  if (!v) return kx::Err(ArgTypeError(args, i, "string(compatible)"));
  return std::move(*v);
}

// args[i] as int-compatible.
inline kx::Result<int64_t> IntArg(Args args, size_t i) {
  auto v = ToInt64(args[i]);
  if (!v) return kx::Err(ArgTypeError(args, i, "int(compatible)"));
  return *v;
}

}  // namespace orvane::virla::stdlib
