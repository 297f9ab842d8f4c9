#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "util/kxctx/kxctx.h"
#include "virla/script.h"
#include "virla/stdlib/members.h"
#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

std::string RunMath(const std::string& src) { return RunWithModules({"math"}, src); }

TEST(MathModuleTest, Constants) {
  EXPECT_EQ(mathModule()->entries.size(), 78u);
  struct Case {
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {"out := [math.e, math.pi, math.phi, math.sqrt2, math.sqrtE, math.sqrtPi]",
       "[2.718281828459045, 3.141592653589793, 1.618033988749895, 1.4142135623730951, 1.6487212707001282, "
       "1.772453850905516]"},
      {"out := [math.sqrtPhi, math.ln2, math.log2E, math.ln10, math.log10E]",
       "[1.272019649514069, 0.6931471805599453, 1.4426950408889634, 2.302585092994046, 0.4342944819032518]"},
      {"out := [math.maxFloat32 == 3.4028234663852886e+38, math.smallestNonzeroFloat32 == 1.401298464324817e-45, "
       "math.maxFloat64 == 1.7976931348623157e+308, math.smallestNonzeroFloat64 == 4.9406564584124654e-324, "
       "math.smallestNonzeroFloat64 / 2]",
       "[true, true, true, true, 0]"},
      {"out := [math.maxInt, math.minInt, math.maxInt8, math.minInt8, math.maxInt16, math.minInt16]",
       "[9223372036854775807, -9223372036854775808, 127, -128, 32767, -32768]"},
      {"out := [math.maxInt32, math.minInt32, math.maxInt64, math.minInt64, math.maxInt == math.maxInt64]",
       "[2147483647, -2147483648, 9223372036854775807, -9223372036854775808, true]"},
      {"out := [math.__module_name__, type_name(math.sin)]", R"(["math", "user-function:sin"])"},
      {"math.pi = 3", "Runtime Error: not index-assignable: immutable-map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunMath(c.src), c.want);
  }
}

TEST(MathModuleTest, Functions) {
  struct Case {
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      // max and min rank +Inf and -Inf above NaN, and tell the zeros apart.
      {"out := [math.max(math.nan(), math.inf(1)), math.max(math.nan(), 1), math.max(-0.0, 0.0), "
       "math.min(-0.0, 0.0), math.min(math.nan(), math.inf(-1)), math.max(2, 3), math.min(2, 3)]",
       "[+Inf, NaN, 0, -0, -Inf, 3, 2]"},
      {"out := [math.signbit(math.max(-0.0, -0.0)), math.signbit(math.min(0.0, -0.0)), !math.signbit(math.max(0.0, -0.0))]",
       "[true, true, true]"},
      {"out := [math.ilogb(0), math.ilogb(-0.0), math.ilogb(math.nan()), math.ilogb(math.inf(-1)), math.ilogb(8), "
       "math.ilogb(math.smallestNonzeroFloat64), math.ilogb(0.5)]",
       "[-2147483648, -2147483648, 2147483647, 2147483647, 3, -1074, -1]"},
      {"out := [math.logb(8), math.logb(0), math.logb(math.inf(-1)), math.logb(math.smallestNonzeroFloat64)]",
       "[3, -Inf, +Inf, -1074]"},
      {"out := [math.pow10(309), math.pow10(-324), math.pow10(-323) == 1e-323, math.pow10(0), math.pow10(308) == 1e308, "
       "math.pow10(5), math.pow10(-5) == 1e-5, math.pow10(4294967296), math.pow10(-4294967296), math.pow10(maxInt()), "
       "math.pow10(-305) == 1e-305]",
       "[+Inf, 0, true, 1, true, 100000, true, +Inf, 0, +Inf, true]"},
      {"out := [math.inf(0), math.inf(-4294967296), math.is_inf(math.inf(-1), 1), math.is_inf(math.inf(-1), 0), "
       "math.is_inf(math.inf(1), 4294967296), math.is_inf(math.inf(1), -4294967296), math.is_inf(1, 0)]",
       "[+Inf, -Inf, false, true, true, false, false]"},
      {"out := [math.abs(\"-3\"), math.abs(-2), math.sqrt(16), math.floor(-1.5), math.ceil(1.2), math.trunc(-1.7)]",
       "[3, 2, 4, -2, 2, -1]"},
      {"out := [is_float(math.abs(\"-3\")), math.is_nan(math.nan()), math.is_nan(1), math.signbit(-0.0), "
       "math.signbit(0)]",
       "[true, true, false, true, false]"},
      {"out := [math.smallestNonzeroFloat64 > 0, math.nextafter(0, 1) == math.smallestNonzeroFloat64]",
       "[true, true]"},
      {"out := [math.mod(7, -3), math.remainder(7, -3), math.remainder(8, 3), math.mod(-7, 3)]", "[1, 1, -1, -1]"},
      {"out := [math.dim(5, 3), math.dim(3, 5), math.is_nan(math.dim(math.nan(), 1)), math.copysign(3, -0.0)]",
       "[2, 0, true, -3]"},
      {"out := [math.hypot(3, 4), math.hypot(math.inf(-1), math.nan()), math.atan2(0, -1) == math.pi]",
       "[5, +Inf, true]"},
      {"out := [math.pow(2, 10), math.exp2(3), math.log2(8), math.log10(1000), math.cbrt(-8), math.gamma(5)]",
       "[1024, 8, 3, 3, -2, 24]"},
      {"out := [math.ldexp(1, 10), math.ldexp(1, 4294967296), math.ldexp(-1, 4294967296), "
       "math.signbit(math.ldexp(-1, -4294967296)), math.ldexp(math.smallestNonzeroFloat64, 2097) == math.pow(2, 1023), "
       "math.ldexp(math.maxFloat64, -2098) == math.smallestNonzeroFloat64]",
       "[1024, +Inf, -Inf, true, true, true]"},
      {"out := [math.jn(0, 0), math.jn(1, 0), math.yn(0, 0), math.j0(0), math.y0(-1) == math.y0(-1)]",
       "[1, 0, -Inf, 1, false]"},
      // Orders past 32 bits are not narrowed: 2^32 + 1 is not 1.
      {"out := [math.jn(4294967297, 1), math.signbit(math.jn(4294967297, -1)), math.jn(-4294967296, 0), "
       "math.yn(4294967297, 1), math.yn(-4294967297, 1), math.yn(4294967296, 0), math.is_nan(math.yn(4294967296, -1))]",
       "[0, true, 0, -Inf, +Inf, -Inf, true]"},
      {"out := math.abs(true)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:abs': expected "
       "float(compatible), found bool"},
      {"out := math.pow(1)", "Runtime Error: wrong number of arguments in call to 'user-function:pow'"},
      {"out := math.jn(\"x\", 1)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:jn': expected "
       "int(compatible), found string"},
      {"out := math.nan(1)", "Runtime Error: wrong number of arguments in call to 'user-function:nan'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunMath("maxInt := func() { return math.maxInt }\n" + c.src), c.want);
  }
}

// Small orders are the library's own values; large ones come from the same
// recurrences in both directions.
TEST(MathModuleTest, BesselOrdersMatchTheLibrary) {
  const auto& jn = mathModule()->entries.at("jn");
  const auto& yn = mathModule()->entries.at("yn");
  for (int n : {0, 1, 2, 5, 30, -3}) {
    for (double x : {0.5, 3.0, 40.0, -2.5}) {
      SCOPED_TRACE(std::to_string(n) + " " + std::to_string(x));
      const Obj args[] = {NewInt(n), NewFloat(x)};
      auto j = jn->Call(args);
      ASSERT_TRUE(j);
      EXPECT_EQ(As<Float>(*j)->Value(), ::jn(n, x));
      if (x > 0) {
        auto y = yn->Call(args);
        ASSERT_TRUE(y);
        EXPECT_EQ(As<Float>(*y)->Value(), ::yn(n, x));
      }
    }
  }
}

// An order of 2^40 near its argument takes one recurrence step per order:
// without a look at the abort flag one call would hold the run for an hour.
TEST(MathModuleTest, ALongBesselRecurrenceEndsWithTheRunsTimeLimit) {
  Script s = NewScript("math := import(\"math\")\nout := math.jn(1099511627776, 1e12)");
  s.SetImports(std::shared_ptr<const ModuleGetter>(GetModuleMap({"math"})));
  auto compiled = s.Compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  kxerr::Error err = (*compiled)->RunContext(ctx);
  cancel();
  EXPECT_EQ(err, kxctx::DeadlineExceeded);
  // Room for a loaded two-core machine under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orvane::virla::stdlib
