/*
 * Checks parsing and formatting together: each valid text must give an exact nanosecond count, and
 * that count its standard form. Invalid texts must give the exact error message. The rows
 * concentrate on the int64 limit and on fractions longer than a nanosecond can hold.
 */
#include "util/kxtime/duration.h"

#include <gtest/gtest.h>

namespace orvane::kxtime {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, ParseAndFormat) {
  struct Case {
    std::string text;
    int64_t ns;
    // Often differs from text: "24h" comes back as "24h0m0s", since smaller units are written even
    // when zero.
    std::string formatted;
  };
  // Digits below a nanosecond are cut, not rounded, so a long row of nines after "1." stays at
  // 1'999'999'999 and does not become 2 seconds.
  for (const auto& c : std::vector<Case>{{"24h", 86400'000'000'000, "24h0m0s"},
                                         {"168h", 604800'000'000'000, "168h0m0s"},
                                         {"1h30m", 5400'000'000'000, "1h30m0s"},
                                         {"1.5s", 1'500'000'000, "1.5s"},
                                         {"-2m", -120'000'000'000, "-2m0s"},
                                         {"300ms", 300'000'000, "300ms"},
                                         {"10us", 10'000, "10\u00b5s"},
                                         {"0", 0, "0s"},
                                         {"7ns", 7, "7ns"},
                                         // Fractions count in whole nanoseconds, not in floating point.
                                         {"1.000000101s", 1'000'000'101, "1.000000101s"},
                                         {"0.0000000001h", 360, "360ns"},
                                         {"1.0000000000000000000000000001s", 1'000'000'000, "1s"},
                                         {"1.99999999999999999999999s", 1'999'999'999, "1.999999999s"},
                                         {"9223372036.854775807s", INT64_MAX, "2562047h47m16.854775807s"},
                                         {"2562047h47m16.854775807s", INT64_MAX, "2562047h47m16.854775807s"}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // Must stop the test here, as the lines below dereference d.
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->count(), c.ns);
    EXPECT_EQ(FormatDuration(*d), c.formatted);
  }
  struct Bad {
    std::string text, err;
  };
  // "h" has no digit and is invalid as a whole, while "10" has a number and lacks only its unit.
  // The last two rows are one nanosecond past the int64 maximum, first within a single part, then
  // only through the sum of the parts.
  for (const auto& c : std::vector<Bad>{{"", "time: invalid duration \"\""},
                                        {"h", "time: invalid duration \"h\""},
                                        {"10", "time: missing unit in duration \"10\""},
                                        {"3d", "time: unknown unit \"d\" in duration \"3d\""},
                                        {"99999999999h", "time: invalid duration \"99999999999h\""},
                                        {"9223372036.854775808s", "time: invalid duration \"9223372036.854775808s\""},
                                        {"2562047h47m16.854775808s",
                                         "time: invalid duration \"2562047h47m16.854775808s\""}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace orvane::kxtime
