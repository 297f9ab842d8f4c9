// How the package's error messages show a script value. Internal to this
// package.
#pragma once

#include <string>

#include "virla/object.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

// An absent value reads as the script's undefined.
inline std::string Display(const virla::Obj& o) {
  return o ? o->String() : virla::UndefinedValue->String();
}

}  // namespace orvane::workflow::lang
