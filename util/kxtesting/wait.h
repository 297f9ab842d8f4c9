// Waiting in tests: a condition polled until it holds or a deadline passes,
// with a description of what was awaited, so that a test that times out
// says what it waited for and how long. Tests wait for events this way and
// never sleep and then look.
//
// Thread safety: WaitUntil may run on any thread; cond is called on the
// calling thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace orvane::kxtesting {

// The deadline of a wait that names none: generous, since a loaded machine
// runs the whole suite at once.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(30);

// Calls cond until it returns true or deadline has passed, pausing briefly
// between calls; cond is called once more at the deadline, so a condition
// that holds by then counts. Success, or a failure "timed out after <ms> ms
// waiting for <what>". Use as ASSERT_TRUE(WaitUntil("the task to end", ...)).
[[nodiscard]] inline ::testing::AssertionResult WaitUntil(std::string_view what, const std::function<bool()>& cond,
                                                          std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Short pauses first: most conditions hold within a few milliseconds.
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (cond()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "timed out after " << deadline.count() << " ms waiting for " << what;
}

}  // namespace orvane::kxtesting
