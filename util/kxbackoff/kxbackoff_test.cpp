/*
 * Checks the growth, cap and jitter of Factor, and the call, delay and reset counts of TryN.
 * Growth is compared exactly with jitter switched off, and by range with it on. The TryN tests
 * mostly use a counting strategy with zero delays, so that only the last one spends real time
 * waiting.
 */
#include "util/kxbackoff/kxbackoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace orvane::kxbackoff {
namespace {

TEST(FactorTest, GrowsByItsFactorUpToItsCap) {
  struct Case {
    const char* name;
    Duration initial, max;
    double factor;
    std::vector<Duration> want;
  } cases[] = {
      {"first delay is already grown", 10ms, 1s, 1.3, {13ms, 16900us, 21970us}},
      {"grows to cap", 20ms, 30ms, 1.1, {22ms, 24200us, 26620us, 29282us, 30ms, 30ms}},
      {"initial equals max", 1s, 1s, 2, {1s, 1s, 1s}},
      {"initial above max is lowered", 2s, 1s, 1.5, {1s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Factor(c.initial, c.max, c.factor, 0);
    // The second round must repeat the first exactly, which shows that Reset restores the initial
    // delay and not the capped one.
    for (size_t round = 0; round < 2; ++round) {
      std::vector<Duration> got;
      for (size_t i = 0; i < c.want.size(); ++i) got.push_back(s->Delay());
      EXPECT_EQ(got, c.want) << "round " << round;
      s->Reset();
    }
  }
}

TEST(FactorTest, JitterSpreadsEachDelayButNotTheGrowth) {
  // A fixed seed makes the sequence of jittered delays repeatable.
  kxtime::testing::SeedJitterForTest(99);
  auto s = Factor(20ms, 1s, 1.1, 0.2);
  double stored = 20e6;
  for (int i = 0; i < 200; ++i) {
    // Mirrors the strategy's own step in nanoseconds, including the truncation to whole counts:
    // 20e6 becomes 22e6, then 24.2e6. The 1 s cap is reached on the 42nd delay.
    stored = std::min(static_cast<double>(static_cast<int64_t>(stored * 1.1)), 1e9);
    const auto d = static_cast<double>(s->Delay().count());
    // A jitter of 0.2 spreads a delay by a tenth to either side, so a stored 22 ms gives 19.8 to
    // 24.2 ms. The extra 1 absorbs rounding.
    ASSERT_GE(d, stored * 0.9 - 1) << i;
    ASSERT_LT(d, stored * 1.1 + 1) << i;
  }
  // After 200 rounds the stored delay sits at its cap.
  EXPECT_EQ(stored, 1e9);
}

// Records the calls a retry loop makes; its delays are zero so nothing waits.
class CountingStrategy : public BackoffStrategy {
 public:
  Duration Delay() override {
    ++delays;
    return Duration::zero();
  }
  void Reset() override { ++resets; }
  int delays = 0;
  int resets = 0;
};

TEST(TryNTest, CountsAttemptsDelaysAndResets) {
  const kxerr::Error e = kxerr::New("fail");
  struct Case {
    const char* name;
    int max_attempts;
    int fail_first;  // attempts that fail before one succeeds
    int want_calls, want_delays;
    bool want_err;
  } cases[] = {
      {"always fails", 3, 100, 3, 3, true},
      {"succeeds at once", 3, 0, 1, 0, false},
      {"succeeds on the last attempt", 3, 2, 3, 2, false},
      {"zero attempts", 0, 100, 0, 0, false},
      {"negative attempts", -1, 100, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStrategy s;
    int calls = 0;
    const kxerr::Error err = TryN(c.max_attempts, s, [&]() -> kxerr::Error {
      ++calls;
      // With fail_first 2 and three attempts, calls 1 and 2 fail and are each followed by a delay;
      // call 3 succeeds without one.
      if (calls <= c.fail_first) return kxerr::Newf("attempt {}: {}", calls, e);
      return {};
    });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(s.delays, c.want_delays);
    // One reset comes before the loop and one on the way out, even when no attempt is made.
    EXPECT_EQ(s.resets, 2);
    EXPECT_EQ(static_cast<bool>(err), c.want_err);
    if (c.want_err) {
      // The number in the text proves that the last error is returned, not the first.
      EXPECT_EQ(err.Text(), "attempt 3: fail");
    }
  }
}

TEST(TryNTest, ResetsOnAFaultFromTheAction) {
  CountingStrategy s;
  EXPECT_THROW((void)TryN(3, s, []() -> kxerr::Error { kxerr::Raise(kxerr::New("boom")); }),
               kxerr::Fault);
  // The second reset comes from the guard's destructor while the exception unwinds TryN.
  EXPECT_EQ(s.resets, 2);
}

TEST(TryNTest, WaitsTheStrategysDelays) {
  // Initial delay equals the cap and jitter is 0, so each wait is exactly 5 ms. The wait after the
  // final failure counts too, giving 10 ms for two attempts.
  auto s = Factor(5ms, 5ms, 1, 0);
  const auto start = std::chrono::steady_clock::now();
  const kxerr::Error err = TryN(2, *s, [] { return kxerr::New("no"); });
  EXPECT_EQ(err.Text(), "no");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

}  // namespace
}  // namespace orvane::kxbackoff
