/*
 * Converts between duration text and whole nanoseconds with integer arithmetic only, so no digit
 * is lost to floating-point rounding. ParseDuration takes off the sign, consumes one number and
 * unit after another from the front of the text, and adds them to an unsigned total that never
 * passes the int64 maximum; the sign is applied last. FormatDuration works on the unsigned
 * magnitude and picks its form by size.
 */
#include "util/kxtime/duration.h"

#include <cstdint>
#include <limits>

#include "util/kxfmt/kxfmt.h"

namespace orvane::kxtime {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// The micro sign is accepted as U+00B5 and as the Greek letter U+03BC; FormatDuration writes the
// former.
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1000},
                           {"\u00b5s", 1000},
                           {"\u03bcs", 1000},
                           {"ms", 1000000},
                           {"s", 1000000000},
                           {"m", 60ULL * 1000000000},
                           {"h", 3600ULL * 1000000000}};

kxerr::Error Invalid(std::string_view text) {
  return kxerr::Newf("time: invalid duration {}", kxfmt::Quote(text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Fraction digits of v / scale without trailing zeros, after a dot.
std::string Fraction(uint64_t v, uint64_t scale, int prec) {
  std::string digits;
  // prec must not exceed the number of zeros in scale, or scale would reach 0 and be divided by.
  // 1500000000 with scale 1000000000 and prec 9 gives the digits 500000000, trimmed to ".5".
  uint64_t rem = v % scale;
  for (int i = 0; i < prec; ++i) {
    scale /= 10;
    digits.push_back(static_cast<char>('0' + rem / scale));
    rem %= scale;
  }
  size_t end = digits.find_last_not_of('0');
  if (end == std::string::npos) return "";
  return "." + digits.substr(0, end + 1);
}

}  // namespace

kx::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign, so "-0" and "+0" pass too; any other number needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return kx::Err(Invalid(text));
  // Whole nanoseconds, in integers; a total past int64 is refused.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Keeping 9 in reserve means the next step cannot wrap, whatever the digit.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return kx::Err(Invalid(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i, any = true;
    }
    // The fraction as frac / scale; digits past what they can hold are
    // below a nanosecond of any unit and dropped.
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool full = false;
      while (i < s.size() && IsDigit(s[i])) {
        // Once full, later digits are still consumed but no longer counted, so frac and scale stay
        // in step.
        if (!full && (frac > kMax / 10 || scale > std::numeric_limits<uint64_t>::max() / 10)) full = true;
        if (!full) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i, any = true;
      }
    }
    // A digit on either side of the dot is enough: ".5s" and "1.s" pass, "." does not.
    if (!any) return kx::Err(Invalid(text));
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return kx::Err(kxerr::Newf("time: missing unit in duration {}", kxfmt::Quote(text)));
    const Unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (!found) {
      return kx::Err(kxerr::Newf("time: unknown unit {} in duration {}", kxfmt::Quote(unit), kxfmt::Quote(text)));
    }
    // Compared by division, because the product itself could wrap.
    if (whole > kMax / found->nanos) return kx::Err(Invalid(text));
    uint64_t v = whole * found->nanos;
    // Below one unit, so at most an hour's nanoseconds: it fits.
    v += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * found->nanos / scale);
    if (v > kMax || total > kMax - v) return kx::Err(Invalid(text));
    total += v;
    s.remove_prefix(u);
  }
  // total is at most the int64 maximum, so neither the cast nor the negation can overflow.
  auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, since -n would overflow for the lowest int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = neg ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + std::to_string(u / 1000) + Fraction(u, 1000, 3) + "\u00b5s";
  if (u < 1000000000) return out + std::to_string(u / 1000000) + Fraction(u, 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string sec_text = std::to_string(secs % 60) + Fraction(u, 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins == 0) return out + sec_text;
  if (mins < 60) return out + std::to_string(mins) + "m" + sec_text;
  // Hours are the largest unit: 5400 seconds are 90 minutes and print as "1h30m0s", zero parts
  // included.
  return out + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec_text;
}

}  // namespace orvane::kxtime
