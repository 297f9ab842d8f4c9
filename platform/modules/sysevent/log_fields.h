// Log fields of the event processor: transaction numbers are written as "0x"
// and upper-case hexadecimal, like everywhere else in the engine's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/kxlog/kxlog.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::modules::sysevent {

inline kxlog::Field HexField(std::string key, uint64_t id) {
  return kxlog::String(std::move(key), kxstrings::Hex(id));
}

template <class Range>
kxlog::Field HexListField(std::string key, const Range& ids) {
  std::vector<std::string> out;
  for (uint64_t id : ids) out.push_back(kxstrings::Hex(id));
  return kxlog::Strings(std::move(key), std::move(out));
}

}  // namespace orvane::modules::sysevent
