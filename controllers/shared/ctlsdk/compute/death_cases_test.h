// Death-test tables of the package's tests: each case runs where nothing
// catches a fault, so a fatal check ends the process with its text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>

namespace orvane::ctlsdk::compute {

struct DeathCase {
  const char* name;
  std::function<void()> run;
  const char* message;
};

inline void ExpectEachDies(std::span<const DeathCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH([&]() noexcept { c.run(); }(), c.message);
  }
}

}  // namespace orvane::ctlsdk::compute
