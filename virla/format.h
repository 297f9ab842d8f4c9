// Format: Virla's printf. Literal text is copied and each %-directive prints
// a value by its verb, flags, width and precision; mistakes in the format
// print a marker in place and never fail. Safe to call from any number of
// threads (each call takes its own printer from a shared pool).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "virla/errors.h"
#include "virla/object.h"

namespace orvane::virla {

struct Formatted {
  std::string text;
  // None, or ErrStringLimit; text then holds what was produced until then.
  kxerr::Error err;
};

Formatted Format(std::string_view format, std::span<const Obj> args);

// FormatLimited is Format with another length limit in place of MaxStringLen.
Formatted FormatLimited(std::string_view format, std::span<const Obj> args, int64_t limit);

}  // namespace orvane::virla
