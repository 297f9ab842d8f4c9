// Byte strings written out in tests.
#pragma once

#include <initializer_list>

#include "platform/db/codec.h"

namespace orvane::db::testing {

// B({0x01, 0xFF}) is the two bytes 01 FF.
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

}  // namespace orvane::db::testing
