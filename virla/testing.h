// Helpers of the virla tests: the values their tables are written with.
// Header-only; only test sources include it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "virla/containers.h"
#include "virla/values.h"

namespace orvane::virla {

inline Obj I(int64_t v) { return NewInt(v); }
inline Obj F(double v) { return NewFloat(v); }
inline Obj S(std::string v) { return NewString(std::move(v)); }
inline Ref<Array> A(std::vector<Obj> v) { return MakeRef<Array>(std::move(v)); }

}  // namespace orvane::virla
