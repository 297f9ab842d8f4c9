// Boolean switches read from the environment.
//
// Thread safety: callable from any thread while nothing changes the
// environment.
#pragma once

#include <string_view>

namespace orvane::kxenv {

// false when the variable is not set; otherwise GetBoolValue of its value.
bool GetBool(const char* name);

// true when value, lower-cased, is exactly "1", "true", "yes" or "y".
bool GetBoolValue(std::string_view value);

}  // namespace orvane::kxenv
