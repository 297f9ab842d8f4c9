// The math module: numeric constants and adapters over the platform's
// mathematical library. Only max, min, ilogb, pow10, inf, ldexp and the
// Bessel functions of integer order add logic of their own: the first four
// fix results the library leaves to itself or computes differently, the
// others take orders and exponents of 64 bits, which the library narrows.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "virla/stdlib/adapters.h"
#include "virla/stdlib/members.h"
#include "virla/values.h"
#include "virla/vm.h"

namespace orvane::virla::stdlib {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// log(2^-1075), with room for the rounding of the bound's own terms.
constexpr double kLogHalfSmallest = -745.2;

double Max(double x, double y) {
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return kNaN;
  if (x == 0 && y == 0) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

double Min(double x, double y) {
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return kNaN;
  if (x == 0 && y == 0) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

int64_t Ilogb(double x) {
  if (x == 0) return INT32_MIN;
  if (std::isinf(x) || std::isnan(x)) return INT32_MAX;
  return std::ilogb(x);
}

double Dim(double x, double y) {
  const double v = x - y;
  return v > 0 || std::isnan(v) ? v : 0.0;
}

// The powers of ten as the doubles nearest to them: 10^0 … 10^31,
// 10^(32k) and 10^(-32k).
constexpr double kPow10Small[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                  1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                  1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
constexpr double kPow10Pos[] = {1e0, 1e32, 1e64, 1e96, 1e128, 1e160, 1e192, 1e224, 1e256, 1e288};
constexpr double kPow10Neg[] = {1e0,    1e-32,  1e-64,  1e-96,  1e-128, 1e-160,
                                1e-192, 1e-224, 1e-256, 1e-288, 1e-320};

double Pow10(int64_t n) {
  if (n >= 0 && n <= 308) return kPow10Pos[n / 32] * kPow10Small[n % 32];
  if (n < 0 && n >= -323) {
    const int64_t m = -n;
    return kPow10Neg[m / 32] / kPow10Small[m % 32];
  }
  return n > 0 ? kInf : 0.0;
}

double Ldexp(double frac, int64_t exp) {
  // Past these the result is ±Inf or a signed zero for every finite frac,
  // so the exponent can be clamped to the library's int.
  constexpr int64_t kBound = 1 << 12;
  if (exp > kBound) exp = kBound;
  if (exp < -kBound) exp = -kBound;
  return std::ldexp(frac, static_cast<int>(exp));
}

// A recurrence over an order of up to 2^63 steps would hold the run long past
// its abort or time limit: every 4096 steps it looks at the run's abort flag.
// The value returned then is never seen, since the machine ends the run.
bool abortPoll(double step) {
  return (static_cast<uint64_t>(step) & 4095) == 0 && VM::RunAborting();
}

// The library's recurrences take a step per order and cannot be stopped:
// orders beyond this one use ours, which look at the abort flag.
constexpr int64_t kLibraryOrder = 4096;

// Bessel functions of the first kind of an order of 64 bits. Small orders go
// to the library; larger ones use the same recurrences, counted in doubles
// so that no order overflows a counter.
double Jn(int64_t n, double x) {
  if (n >= -kLibraryOrder && n <= kLibraryOrder) return ::jn(static_cast<int>(n), x);
  if (std::isnan(x)) return x;
  // J(-n, x) = J(n, -x); both orders here are far from 0 and 1.
  double order = static_cast<double>(n);
  if (order < 0) {
    order = -order;
    x = -x;
  }
  // J(n, -x) = (-1)^n J(n, x).
  const bool negate = std::signbit(x) && (n & 1) != 0;
  x = std::fabs(x);
  if (x == 0 || std::isinf(x)) return negate ? -0.0 : 0.0;
  // |J(n, x)| <= (x/2)^n / n!: where that bound is below half the smallest
  // subnormal the recurrence could only end in a signed zero, and for small
  // x it would take one step per order to get there.
  if (order * std::log(x / 2) - std::lgamma(order + 1) < kLogHalfSmallest)
    return negate ? -0.0 : 0.0;
  double b;
  if (order <= x) {
    // Forward recurrence J(k+1) = 2k/x J(k) - J(k-1): stable while k <= x.
    double a = ::j0(x);
    b = ::j1(x);
    for (double k = 1; k < order; k++) {
      const double t = b;
      b = b * (k + k) / x - a;
      a = t;
      if (abortPoll(k)) return kNaN;
    }
  } else {
    // Backward recurrence from the continued fraction of J(n)/J(n-1),
    // normalised by J0 or J1 at the end.
    const double w = (order + order) / x;
    const double h = 2.0 / x;
    double q0 = w;
    double z = w + h;
    double q1 = w * z - 1.0;
    double k = 1;
    while (q1 < 1.0e9) {
      k += 1;
      z += h;
      const double t = z * q1 - q0;
      q0 = q1;
      q1 = t;
    }
    double t = 0;
    for (double i = 2 * (order + k); i >= order + order; i -= 2) t = 1.0 / (i / x - t);
    double a = t;
    b = 1.0;
    for (double i = order - 1; i > 0; i--) {
      if (abortPoll(i)) return kNaN;
      const double tmp = b;
      b = b * (i + i) / x - a;
      a = tmp;
      // Rescale before the values leave the range of doubles.
      if (b > 1e100) {
        a /= b;
        t /= b;
        b = 1.0;
      }
    }
    const double j0 = ::j0(x);
    const double j1 = ::j1(x);
    b = std::fabs(j0) >= std::fabs(j1) ? t * j0 / b : t * j1 / a;
  }
  return negate ? -b : b;
}

// Bessel functions of the second kind of an order of 64 bits, as Jn.
double Yn(int64_t n, double x) {
  if (n >= -kLibraryOrder && n <= kLibraryOrder) return ::yn(static_cast<int>(n), x);
  if (std::isnan(x)) return x;
  if (x < 0) return kNaN;
  if (x == 0) return -kInf;
  if (std::isinf(x)) return 0.0;
  // Y(-n, x) = (-1)^n Y(n, x).
  const bool negate = n < 0 && (n & 1) != 0;
  const double order = std::fabs(static_cast<double>(n));
  double a = ::y0(x);
  double b = ::y1(x);
  // The forward recurrence is stable; once it reaches -Inf it stays there.
  for (double k = 1; k < order && !std::isinf(b); k++) {
    const double t = b;
    b = b * (k + k) / x - a;
    a = t;
    if (abortPoll(k)) return kNaN;
  }
  return negate ? -b : b;
}

using F1 = double (*)(double);

Obj F(const char* name, F1 fn) { return NewMember(name, FuncAFRF(fn)); }
Obj FF(const char* name, double (*fn)(double, double)) { return NewMember(name, FuncAFFRF(fn)); }

}  // namespace

const Ref<ObjectMap>& mathModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"e", NewFloat(2.718281828459045)},
      {"pi", NewFloat(3.141592653589793)},
      {"phi", NewFloat(1.618033988749895)},
      {"sqrt2", NewFloat(1.4142135623730951)},
      {"sqrtE", NewFloat(1.6487212707001282)},
      {"sqrtPi", NewFloat(1.772453850905516)},
      {"sqrtPhi", NewFloat(1.272019649514069)},
      {"ln2", NewFloat(0.6931471805599453)},
      {"log2E", NewFloat(1.4426950408889634)},
      {"ln10", NewFloat(2.302585092994046)},
      {"log10E", NewFloat(0.4342944819032518)},
      {"maxFloat32", NewFloat(FLT_MAX)},
      {"smallestNonzeroFloat32", NewFloat(FLT_TRUE_MIN)},
      {"maxFloat64", NewFloat(DBL_MAX)},
      {"smallestNonzeroFloat64", NewFloat(DBL_TRUE_MIN)},
      {"maxInt", NewInt(INT64_MAX)},
      {"minInt", NewInt(INT64_MIN)},
      {"maxInt8", NewInt(INT8_MAX)},
      {"minInt8", NewInt(INT8_MIN)},
      {"maxInt16", NewInt(INT16_MAX)},
      {"minInt16", NewInt(INT16_MIN)},
      {"maxInt32", NewInt(INT32_MAX)},
      {"minInt32", NewInt(INT32_MIN)},
      {"maxInt64", NewInt(INT64_MAX)},
      {"minInt64", NewInt(INT64_MIN)},

      {"abs", F("abs", [](double x) { return std::fabs(x); })},
      {"acos", F("acos", [](double x) { return std::acos(x); })},
      {"acosh", F("acosh", [](double x) { return std::acosh(x); })},
      {"asin", F("asin", [](double x) { return std::asin(x); })},
      {"asinh", F("asinh", [](double x) { return std::asinh(x); })},
      {"atan", F("atan", [](double x) { return std::atan(x); })},
      {"atanh", F("atanh", [](double x) { return std::atanh(x); })},
      {"cbrt", F("cbrt", [](double x) { return std::cbrt(x); })},
      {"ceil", F("ceil", [](double x) { return std::ceil(x); })},
      {"cos", F("cos", [](double x) { return std::cos(x); })},
      {"cosh", F("cosh", [](double x) { return std::cosh(x); })},
      {"erf", F("erf", [](double x) { return std::erf(x); })},
      {"erfc", F("erfc", [](double x) { return std::erfc(x); })},
      {"exp", F("exp", [](double x) { return std::exp(x); })},
      {"exp2", F("exp2", [](double x) { return std::exp2(x); })},
      {"expm1", F("expm1", [](double x) { return std::expm1(x); })},
      {"floor", F("floor", [](double x) { return std::floor(x); })},
      {"gamma", F("gamma", [](double x) { return std::tgamma(x); })},
      {"j0", F("j0", [](double x) { return ::j0(x); })},
      {"j1", F("j1", [](double x) { return ::j1(x); })},
      {"log", F("log", [](double x) { return std::log(x); })},
      {"log10", F("log10", [](double x) { return std::log10(x); })},
      {"log1p", F("log1p", [](double x) { return std::log1p(x); })},
      {"log2", F("log2", [](double x) { return std::log2(x); })},
      {"logb", F("logb", [](double x) { return std::logb(x); })},
      {"sin", F("sin", [](double x) { return std::sin(x); })},
      {"sinh", F("sinh", [](double x) { return std::sinh(x); })},
      {"sqrt", F("sqrt", [](double x) { return std::sqrt(x); })},
      {"tan", F("tan", [](double x) { return std::tan(x); })},
      {"tanh", F("tanh", [](double x) { return std::tanh(x); })},
      {"trunc", F("trunc", [](double x) { return std::trunc(x); })},
      {"y0", F("y0", [](double x) { return ::y0(x); })},
      {"y1", F("y1", [](double x) { return ::y1(x); })},

      {"atan2", FF("atan2", [](double y, double x) { return std::atan2(y, x); })},
      {"copysign", FF("copysign", [](double x, double y) { return std::copysign(x, y); })},
      {"dim", FF("dim", Dim)},
      {"hypot", FF("hypot", [](double p, double q) { return std::hypot(p, q); })},
      {"max", FF("max", Max)},
      {"min", FF("min", Min)},
      {"mod", FF("mod", [](double x, double y) { return std::fmod(x, y); })},
      {"nextafter", FF("nextafter", [](double x, double y) { return std::nextafter(x, y); })},
      {"pow", FF("pow", [](double x, double y) { return std::pow(x, y); })},
      {"remainder", FF("remainder", [](double x, double y) { return std::remainder(x, y); })},
      {"ilogb", NewMember("ilogb", FuncAFRI(Ilogb))},
      {"inf", NewMember("inf", FuncAIRF([](int64_t sign) { return sign >= 0 ? kInf : -kInf; }))},
      {"pow10", NewMember("pow10", FuncAIRF(Pow10))},
      {"is_inf", NewMember("is_inf", FuncAFIRB([](double f, int64_t sign) {
                             return (sign >= 0 && f == kInf) || (sign <= 0 && f == -kInf);
                           }))},
      {"is_nan", NewMember("is_nan", FuncAFRB([](double f) { return std::isnan(f); }))},
      {"signbit", NewMember("signbit", FuncAFRB([](double x) { return std::signbit(x); }))},
      {"jn", NewMember("jn", FuncAIFRF(Jn))},
      {"yn", NewMember("yn", FuncAIFRF(Yn))},
      {"ldexp", NewMember("ldexp", FuncAFIRF(Ldexp))},
      {"nan", NewMember("nan", FuncARF([] { return kNaN; }))},
  }));
  return members;
}

}  // namespace orvane::virla::stdlib
