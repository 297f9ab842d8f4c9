#include "util/kxenv/kxenv.h"

#include <cstdlib>
#include <string>

namespace orvane::kxenv {

bool GetBool(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && GetBoolValue(v);
}

bool GetBoolValue(std::string_view value) {
  // Lower-casing by bytes is enough: no character outside ASCII lower-cases
  // to one of the letters of the accepted words.
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "true" || lower == "yes" || lower == "y";
}

}  // namespace orvane::kxenv
