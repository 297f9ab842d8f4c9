// Helpers of the model's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/db/codec.h"

namespace orvane::model::testing {

using Bytes = std::vector<uint8_t>;

// The stored bytes of v, as the storage transaction would write them; a
// failure fails the test and gives no bytes.
template <class T>
Bytes Encode(const T& v) {
  auto out = db::MarshalField(v);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out ? *out : Bytes{};
}

}  // namespace orvane::model::testing
