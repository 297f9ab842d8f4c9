// Helpers shared by the tests of the state records.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/db/codec.h"
#include "util/kxerr/kxerr.h"

namespace orvane::model::testing {

inline db::Time Ms(int64_t ms) { return db::Time::FromUnixMilli(ms); }

// fn must raise a fault whose text is text.
inline void ExpectFault(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no fault, expected " << text;
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(), text);
  }
}

}  // namespace orvane::model::testing
