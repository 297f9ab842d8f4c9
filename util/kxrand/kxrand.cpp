/*
 * Draws pseudo-random integers, fractions and texts from a 64-bit Mersenne Twister behind a mutex.
 * Bounded draws end in Int63n, which loops over Int63, and the lock is held for one step of the
 * source at a time. Draws of several steps, such as a text, can therefore interleave with those of
 * other threads.
 */
#include "util/kxrand/kxrand.h"

#include <chrono>

#include "util/kxerr/kxerr.h"

namespace orvane::kxrand {

LockedSource::LockedSource(int64_t seed) : s_(static_cast<uint64_t>(seed)) {}

int64_t LockedSource::Int63() {
  std::lock_guard lock(mu_);
  // Dropping the lowest bit leaves 63 bits, so the cast cannot give a negative number.
  return static_cast<int64_t>(s_() >> 1);
}

void LockedSource::Seed(int64_t seed) {
  std::lock_guard lock(mu_);
  s_.seed(static_cast<uint64_t>(seed));
}

std::shared_ptr<LockedSource> NewLockedSource() { return std::make_shared<LockedSource>(1); }

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) kxerr::Raise(kxerr::New("invalid argument to Int63n"));
  // A power of two divides 2^63 evenly, so masking is already fair: n = 8 keeps the low three
  // bits.
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  // Rejects the top partial block so that every residue is equally likely.
  const int64_t max = static_cast<int64_t>((uint64_t{1} << 63) - 1 -
                                           (uint64_t{1} << 63) % static_cast<uint64_t>(n));
  // For n = 7, 2^63 mod 7 is 1, so max is 2^63 - 2 and a single value is redrawn.
  int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

double Rand::Float64() {
  constexpr int64_t kMantissa = int64_t{1} << 53;
  // Both operands are at most 2^53 and so exact as doubles, which keeps the quotient below 1.
  return static_cast<double>(Int63n(kMantissa)) / static_cast<double>(kMantissa);
}

Rand WithSeed(int64_t seed) {
  auto src = NewLockedSource();
  src->Seed(seed);
  return Rand(std::move(src));
}

Rand New() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return WithSeed(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Rand& GlobalRand() {
  static Rand global = WithSeed(1);
  return global;
}

std::string RandomStr(RandomIntn& r, std::string_view charset, size_t length) {
  if (charset.empty()) kxerr::Raise(kxerr::New("kxrand.RandomStr: empty charset"));
  std::string out(length, '\0');
  const auto n = static_cast<int64_t>(charset.size());
  for (auto& c : out) c = charset[static_cast<size_t>(r.Intn(n))];
  return out;
}

std::string RandomPathName(RandomIntn& r, size_t length) {
  return RandomStr(r, "abcdefghijklmnopqrstuvwxyz0123456789_-", length);
}

}  // namespace orvane::kxrand
