// The 31 builtin functions every script can call without an import. Compiled
// code refers to them by their index in the table, so the order is part of
// the compiled form. The table is made once and never changed; the functions
// keep no state, but splice and delete write into their first argument
// without a lock.
#pragma once

#include <vector>

#include "virla/callables.h"

namespace orvane::virla {

// builtinFuncs is the fixed table: len, copy, append, delete, splice, string,
// int, bool, float, char, bytes, time, the kind tests, type_name, format,
// range.
const std::vector<Ref<BuiltinFunction>>& builtinFuncs();
// The index of `string` in the table, which the machine converts plain
// integers for without boxing them.
inline constexpr int kStringBuiltin = 5;

}  // namespace orvane::virla
