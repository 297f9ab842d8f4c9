/*
 * Sends real signals to its own process and counts what each subscriber receives.
 */
#include "util/kxsignal/kxsignal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "util/kxtesting/wait.h"

namespace orvane::kxsignal {
namespace {

::testing::AssertionResult WaitFor(const std::atomic<int>& n, int want) {
  return kxtesting::WaitUntil(
      std::to_string(want) + " deliveries", [&] { return n.load() >= want; },
      std::chrono::seconds(5));
}

// Every subscriber of a signal gets every delivery, and a subscriber of
// another signal gets none of them.
TEST(KxSignalTest, EverySubscriberGetsEverySignal) {
  // Without this block the default action of SIGUSR1 would end the test process.
  Init({SIGUSR1, SIGUSR2});
  std::atomic<int> a{0}, b{0}, other{0};
  const uint64_t ida = Subscribe({SIGUSR1}, [&](int sig) { a += sig == SIGUSR1; });
  const uint64_t idb = Subscribe({SIGUSR1, SIGUSR2}, [&](int) { ++b; });
  const uint64_t ido = Subscribe({SIGUSR2}, [&](int) { ++other; });
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(WaitFor(a, 1));
  ASSERT_TRUE(WaitFor(b, 1));
  // Sent only after the first delivery was seen by both, since a standard signal that is already
  // pending is not queued a second time.
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(WaitFor(a, 2));
  ASSERT_TRUE(WaitFor(b, 2));
  EXPECT_EQ(other.load(), 0);

  Unsubscribe(ida);
  kill(getpid(), SIGUSR1);
  // Handlers run in subscription order, so once b reaches 3 a leftover a would already have
  // counted.
  ASSERT_TRUE(WaitFor(b, 3));
  EXPECT_EQ(a.load(), 2);
  Unsubscribe(idb);
  Unsubscribe(ido);
  EXPECT_EQ(Name(SIGUSR1), "User defined signal 1");
}

}  // namespace
}  // namespace orvane::kxsignal
