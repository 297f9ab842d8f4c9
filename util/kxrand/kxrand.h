// Predictable pseudo-random generators for names, identifiers, ordering and
// timing (never for secrets), and random texts drawn from a character set.
//
// Thread safety: a Rand serialises every draw on its source's mutex, so one
// generator (and every copy of it, which shares the source) may be used by
// all threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

namespace orvane::kxrand {

// Anything that draws an integer in [0, n).
class RandomIntn {
 public:
  virtual ~RandomIntn() = default;
  // REQUIRES: n > 0.
  virtual int64_t Intn(int64_t n) = 0;
};

// A pseudo-random source behind a mutex; the same seed gives the same
// sequence.
class LockedSource {
 public:
  explicit LockedSource(int64_t seed);
  LockedSource(const LockedSource&) = delete;
  LockedSource& operator=(const LockedSource&) = delete;

  // A non-negative 63-bit integer.
  int64_t Int63();
  void Seed(int64_t seed);

 private:
  std::mutex mu_;
  std::mt19937_64 s_;  // guarded by mu_
};

// Source over a new standard source seeded with 1.
std::shared_ptr<LockedSource> NewLockedSource();

// A generator: a handle to a shared locked source. Copies draw from the same
// sequence.
class Rand : public RandomIntn {
 public:
  explicit Rand(std::shared_ptr<LockedSource> src) : src_(std::move(src)) {}

  int64_t Int63() { return src_->Int63(); }
  // REQUIRES: n > 0.
  int64_t Int63n(int64_t n);
  int64_t Intn(int64_t n) override { return Int63n(n); }
  // Uniform in [0, 1).
  double Float64();
  void Seed(int64_t seed) { src_->Seed(seed); }

 private:
  std::shared_ptr<LockedSource> src_;
};

// A generator over a new locked source reseeded with seed.
Rand WithSeed(int64_t seed);
// WithSeed of the current time in nanoseconds since the Unix epoch.
Rand New();

// The process-wide generator, seeded with 1 at start: every run draws the
// same sequence, so it serves only names that must be distinct within one
// process.
Rand& GlobalRand();

// length bytes, each charset[r.Intn(charset.size())], drawn in order; the
// charset is taken byte by byte.
// REQUIRES: charset is not empty (a fault otherwise).
std::string RandomStr(RandomIntn& r, std::string_view charset, size_t length);

// RandomStr over "abcdefghijklmnopqrstuvwxyz0123456789_-".
std::string RandomPathName(RandomIntn& r, size_t length);

}  // namespace orvane::kxrand
