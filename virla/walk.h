// The walks over nested values behind String, Equals and Copy of the
// containers and errors. They keep their own stack, so nesting depth costs
// heap, not call stack, and they keep the containers of the current path so
// that a container holding itself ends the walk:
// - DeepString prints a container met again on its path as "[...]" (arrays),
//   "{...}" (maps) or "error: ..." (errors);
// - DeepEquals takes a pair of containers already being compared as equal;
// - DeepCopy gives, for a container met again on its path, the copy being
//   made of it (a container reached twice by different paths is copied
//   twice).
#pragma once

#include <string>

#include "virla/object.h"

namespace orvane::virla {

std::string DeepString(const Object& o);
bool DeepEquals(const Object& a, const Obj& b);
Obj DeepCopy(const Object& o);

}  // namespace orvane::virla
