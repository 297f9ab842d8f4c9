// Helpers of the client library's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/kxerr/kxerr.h"

namespace orvane::qxapi::testing {

// The text of the fault fn raises; fails the test when it returns normally.
template <class Fn>
std::string FaultText(Fn&& fn) {
  try {
    fn();
  } catch (const kxerr::Fault& f) {
    return std::string(f.error().Text());
  }
  ADD_FAILURE() << "no fault raised";
  return {};
}

}  // namespace orvane::qxapi::testing
