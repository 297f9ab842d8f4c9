#include "util/kxtesting/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane::kxtesting {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntilTest, ReturnsOnceTheConditionHoldsAndNamesWhatTimedOut) {
  std::atomic<bool> set{false};
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);  // the event the wait is for, from another thread
    set = true;
  });
  EXPECT_TRUE(WaitUntil("the flag", [&] { return set.load(); }, 10s));

  int calls = 0;
  ::testing::AssertionResult late = WaitUntil("a condition that never holds", [&] {
    ++calls;
    return false;
  }, 30ms);
  EXPECT_FALSE(late);
  EXPECT_STREQ(late.message(), "timed out after 30 ms waiting for a condition that never holds");
  EXPECT_GE(calls, 2) << "the condition is asked again at the deadline";

  // A deadline that has passed already still asks once.
  int asked = 0;
  EXPECT_TRUE(WaitUntil("a condition that holds at once", [&] {
    ++asked;
    return true;
  }, 0ms));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace orvane::kxtesting
