/*
 * Converts byte counts to and from text with units. ParseSize adds up number and unit pairs
 * against one table of units, and Parts does the reverse, peeling off the largest unit first.
 * SizeUnit reads either family of units, trying the binary table before the decimal one, but its
 * MarshalText writes decimal units; ByteCount writes binary ones. ApproxString is for display: it
 * rounds to two decimals and so may lose bytes.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "util/kxjson/values.h"

namespace orvane::kxjson {
namespace {

struct Unit {
  std::string_view name;
  int64_t value;
};

constexpr int64_t kKi = 1024;
constexpr int64_t kK = 1000;

constexpr Unit kBinaryUnits[] = {
    {"B", 1},
    {"KiB", kKi},
    {"MiB", kKi * kKi},
    {"GiB", kKi * kKi * kKi},
    {"TiB", kKi * kKi * kKi * kKi},
    {"PiB", kKi * kKi * kKi * kKi * kKi},
    {"EiB", kKi * kKi * kKi * kKi * kKi * kKi},
};
constexpr Unit kDecimalUnits[] = {
    {"B", 1},
    {"kB", kK},
    {"KB", kK},
    {"MB", kK * kK},
    {"GB", kK * kK * kK},
    {"TB", kK * kK * kK * kK},
    {"PB", kK * kK * kK * kK * kK},
    {"EB", kK * kK * kK * kK * kK * kK},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every number needs a unit from the table; only a bare 0, with or without a sign, goes without.
// 1KiB512B gives 1024 + 512 = 1536, and 1.5KiB gives the same through frac 5 and scale 10.
template <size_t N>
kx::Result<int64_t> ParseSize(std::string_view text, const Unit (&table)[N]) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto invalid = [&] { return kx::Err(kxerr::New("units: invalid " + std::string(text))); };
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  // Whole parts add exactly, so that every count's own text reads back as
  // that count; only fractions go through a double. Both magnitudes stop
  // growing once past 2^63, which is an overflow either way.
  using Wide = unsigned __int128;
  constexpr Wide kLimit = Wide{1} << 63;
  Wide whole_sum = 0;
  double frac_sum = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return invalid();
    int64_t whole = 0;
    size_t i = 0, digits = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
      // Tests before multiplying, so whole cannot overflow: after 922337203685477580 a further 7
      // gives exactly the int64 maximum and is taken, while an 8 is refused.
      if (whole > (std::numeric_limits<int64_t>::max() - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + (s[i] - '0');
    }
    double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
        // Digits beyond what a double holds change nothing.
        if (scale < 1e18) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    // One digit on either side of the point is enough: .5KiB and 5.KiB pass, a point alone does
    // not.
    if (digits == 0) return invalid();
    // The unit runs up to the next digit or point, so a blank becomes part of it: 1 KiB looks up a
    // unit with a leading blank and fails.
    size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    s.remove_prefix(u);
    const Unit* found = nullptr;
    for (const auto& e : table) {
      if (e.name == unit) found = &e;
    }
    if (!found) {
      return kx::Err(kxerr::New("units: unknown unit " + std::string(unit) + " in " + std::string(text)));
    }
    // The product stays below 2^123, so it fits in 128 bits before the cap is applied.
    whole_sum = std::min(whole_sum + static_cast<Wide>(whole) * static_cast<Wide>(found->value), kLimit + 1);
    frac_sum = std::min(frac_sum + frac / scale * static_cast<double>(found->value), 0x1p64);
  }
  // The magnitude truncated toward zero, and whether a fraction was cut off.
  double frac_whole = 0;
  const bool cut = std::modf(frac_sum, &frac_whole) > 0;
  const Wide magnitude = std::min(whole_sum + static_cast<Wide>(frac_whole), kLimit + 1);
  if (magnitude > kLimit || (magnitude == kLimit && cut)) {
    return kx::Err(kxerr::New("units: overflow parsing unit"));
  }
  // -8EiB has magnitude 2^63, which int64 holds only as a negative value, so it is returned
  // directly instead of being cast and negated.
  if (neg) return magnitude == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  // 2^63 itself is allowed by the bound but not representable: the nearest count.
  if (magnitude == kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// Zero parts are left out and the rest joined without blanks: 1536 gives 1KiB512B in base 1024 and
// 1KB536B in base 1000. The largest power, 1024^6 = 2^60, still fits in int64.
std::string Parts(int64_t n, int64_t base, bool binary) {
  static constexpr char kLetters[] = {'\0', 'K', 'M', 'G', 'T', 'P', 'E'};
  std::string out;
  for (int i = 6; i >= 0; --i) {
    int64_t p = 1;
    for (int k = 0; k < i; ++k) p *= base;
    int64_t g = n / p;
    n %= p;
    if (g == 0) continue;
    out += std::to_string(g);
    if (i > 0) {
      out.push_back(kLetters[i]);
      out += binary ? "iB" : "B";
    } else {
      out.push_back('B');
    }
  }
  return out.empty() ? "0B" : out;
}

std::string ApproxTo(int64_t v, int64_t base, std::string_view unit) {
  if (v % base == 0) return Parts(v, 1024, true);
  double q = static_cast<double>(v) / static_cast<double>(base);
  double whole;
  // The tilde marks a value that two decimals do not show exactly. 1536 bytes are 1.5 KiB, f is 0
  // and the text is 1.50KiB; 1500 bytes are about 1.4648 KiB, f is about 0.48 and the text is
  // ~1.46KiB.
  double f = std::modf(q * 100, &whole);
  return fmt::format("{}{:.2f}{}", (f > 0.01 && f < 0.99) ? "~" : "", q, unit);
}

}  // namespace

std::string ByteCount::String() const { return Parts(count, 1024, true); }

std::string SizeUnit::MarshalText() const { return Parts(n_, 1000, false); }

kxerr::Error SizeUnit::UnmarshalText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The tables match case exactly, so the text is brought to their spelling: 10k becomes 10KB and
  // reads as 10000, 10ki becomes 10KiB and reads as 10240, and a plain 5 becomes 5B.
  if (s.empty() || s.back() != 'B') s.push_back('B');
  if (s.size() >= 2 && s.ends_with("IB")) s[s.size() - 2] = 'i';
  if (auto v = ParseSize(s, kBinaryUnits)) {
    n_ = *v;
    return {};
  }
  // Reached after any failure of the binary reading, so the error a caller sees is the one from
  // the decimal table. A failure also resets the count to 0.
  auto v = ParseSize(s, kDecimalUnits);
  if (!v) {
    n_ = 0;
    return v.error();
  }
  n_ = *v;
  return {};
}

std::string SizeUnit::ApproxString() const {
  constexpr int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10, kTiB = kGiB << 10;
  if (n_ >= kTiB) return ApproxTo(n_, kTiB, "TiB");
  if (n_ >= kGiB) return ApproxTo(n_, kGiB, "GiB");
  if (n_ >= kMiB) return ApproxTo(n_, kMiB, "MiB");
  // Must come before the KiB case: counts under 1024, zero and negative ones included, are spelled
  // exactly.
  if (n_ < kKiB) return Parts(n_, 1024, true);
  return ApproxTo(n_, kKiB, "KiB");
}

}  // namespace orvane::kxjson
