#include "util/kxtime/kxtime.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace orvane::kxtime {
namespace {

TEST(JitterTest, ZeroDelayOrFactorIsUnchanged) {
  EXPECT_EQ(Jitter(0ms, 0.3), 0ms);
  EXPECT_EQ(Jitter(123ms, 0), 123ms);
  EXPECT_EQ(Jitter(Duration(-5), 0), Duration(-5));
}

TEST(JitterTest, StaysInsideItsBoundsOverManyDraws) {
  testing::SeedJitterForTest(2024);
  struct Case {
    Duration delay;
    double factor;
    Duration lo, hi;  // [lo, hi)
  } cases[] = {
      {100ms, 0.1, 95ms, 105ms},
      {100ms, 0.3, 85ms, 115ms},
      {10s, 1.0, 5s, 15s},
  };
  for (const auto& c : cases) {
    Duration min = Duration::max(), max = Duration::min();
    for (int i = 0; i < 5000; ++i) {
      const Duration d = Jitter(c.delay, c.factor);
      ASSERT_GE(d, c.lo);
      ASSERT_LT(d, c.hi);
      min = std::min(min, d);
      max = std::max(max, d);
    }
    // The draws spread over the whole band, not one corner of it.
    const auto band = c.hi - c.lo;
    EXPECT_LT(min - c.lo, band / 20);
    EXPECT_LT(c.hi - max, band / 20);
  }
}

TEST(JitterTest, SeedHookRepeatsTheSequence) {
  testing::SeedJitterForTest(5);
  const Duration a = Jitter(1s, 0.5), b = Jitter(1s, 0.5);
  testing::SeedJitterForTest(5);
  EXPECT_EQ(Jitter(1s, 0.5), a);
  EXPECT_EQ(Jitter(1s, 0.5), b);
}

TEST(SleepTest, WaitsAtLeastTheDelay) {
  const auto start = std::chrono::steady_clock::now();
  Sleep(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  Sleep(0ms);
  Sleep(-1s);
}

}  // namespace
}  // namespace orvane::kxtime
