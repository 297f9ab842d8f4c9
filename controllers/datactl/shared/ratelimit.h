// The byte-rate limit of the data copies: a token bucket that gains its
// allowance in steps of time and has no upper bound (unused allowance is kept,
// so the limit bounds the average rate since the bucket was made), and a
// reader that takes one token per byte it passes on. Time comes from a
// BucketClock, so tests replace it; the bucket has no thread of its own.
//
// Thread safety: a TokenBucket may be shared by several readers of one
// transfer; a RateLimitReader is used by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/kxctx/kxctx.h"
#include "util/kxio/stream.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::datactl::shared {

class BucketClock {
 public:
  using Clock = kxtimer::Timer::Clock;
  virtual ~BucketClock() = default;
  virtual Clock::time_point Now() const = 0;
  // Blocks until Now() reaches t or ctx ends; true when ctx ended.
  virtual bool WaitUntil(const kxctx::Context& ctx, Clock::time_point t) const = 0;
};

// Steady time, waiting through the context.
std::shared_ptr<BucketClock> SystemBucketClock();

class TokenBucket {
 public:
  // REQUIRES: limit > 0. Starts empty at clock->Now().
  TokenBucket(uint64_t limit, std::shared_ptr<BucketClock> clock);

  // Takes n tokens, waiting until the bucket holds them; ctx's error when it
  // ends first (nothing is taken then).
  kxerr::Error Take(const kxctx::Context& ctx, uint64_t n);
  // Tokens gained and not yet taken.
  uint64_t Available() const;

 private:
  // Tokens gained from the start up to t.
  uint64_t gainedAt(BucketClock::Clock::time_point t) const;
  // When the bucket will have gained total tokens.
  BucketClock::Clock::time_point whenGained(uint64_t total) const;

  std::shared_ptr<BucketClock> clock_;
  BucketClock::Clock::time_point start_;
  BucketClock::Clock::duration step_;
  uint64_t per_step_;
  mutable std::mutex mu_;
  uint64_t taken_ = 0;  // guarded by mu_
};

// From 1000 B/s on, limit/20 tokens every 50 ms; below, limit once a second;
// null (no limit) for 0.
std::shared_ptr<TokenBucket> RateLimitBucket(
    uint64_t limit, std::shared_ptr<BucketClock> clock = SystemBucketClock());

// r itself without a bucket; otherwise a reader that, after each read of n
// bytes, waits until it can take n tokens. A wait that ctx ends gives the
// bytes read with ctx's error.
std::shared_ptr<kxio::Reader> RateLimitReader(const kxctx::Context& ctx,
                                              std::shared_ptr<kxio::Reader> r,
                                              std::shared_ptr<TokenBucket> bucket);

}  // namespace orvane::datactl::shared
