/*
 * Limits a stream by charging a token bucket for the bytes each read has delivered. The bucket
 * stores no token count that needs refilling: it computes what was gained from the time since its
 * start and subtracts what was taken. A reader short of tokens works out when they will be there,
 * sleeps on the clock and checks again.
 */
#include "controllers/datactl/shared/ratelimit.h"

namespace orvane::datactl::shared {
namespace {

class SystemClock final : public BucketClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool WaitUntil(const kxctx::Context& ctx, Clock::time_point t) const override {
    static_assert(std::is_same_v<Clock, kxctx::Clock>, "the context waits on the bucket's clock");
    return ctx.WaitUntil(t);
  }
};

class LimitedReader final : public kxio::Reader {
 public:
  LimitedReader(kxctx::Context ctx, std::shared_ptr<kxio::Reader> r,
                std::shared_ptr<TokenBucket> bucket)
      : ctx_(std::move(ctx)), r_(std::move(r)), bucket_(std::move(bucket)) {}
  // Tokens are taken after the read, when the byte count is known. A read without bytes, such as a
  // bare end of stream, passes without waiting. If the wait fails, its error replaces the one of
  // the read, but the count stays, as p already holds those bytes.
  kxio::IOResult Read(std::span<char> p) override {
    kxio::IOResult res = r_->Read(p);
    if (res.n > 0) {
      if (auto err = bucket_->Take(ctx_, static_cast<uint64_t>(res.n))) return {res.n, err};
    }
    return res;
  }

 private:
  kxctx::Context ctx_;
  std::shared_ptr<kxio::Reader> r_;
  std::shared_ptr<TokenBucket> bucket_;
};

}  // namespace

std::shared_ptr<BucketClock> SystemBucketClock() {
  static const auto kClock = std::make_shared<SystemClock>();
  return kClock;
}

TokenBucket::TokenBucket(uint64_t limit, std::shared_ptr<BucketClock> clock)
    : clock_(std::move(clock)), start_(clock_->Now()) {
  if (limit >= 1000) {
    step_ = std::chrono::milliseconds(50);
    // Integer division drops up to 19 tokens a second: a limit of 1019 gives 50 per step, so 1000
    // a second.
    per_step_ = limit / 20;
  } else {
    step_ = std::chrono::seconds(1);
    per_step_ = limit;
  }
}

uint64_t TokenBucket::gainedAt(BucketClock::Clock::time_point t) const {
  // Keeps a negative duration out of the unsigned conversion below.
  if (t <= start_) return 0;
  return static_cast<uint64_t>((t - start_) / step_) * per_step_;
}

BucketClock::Clock::time_point TokenBucket::whenGained(uint64_t total) const {
  // Rounds up to whole steps: with 50 per step, a total of 10 needs (10 + 49) / 50 = 1 step and a
  // total of 101 needs 3. A per_step_ of 0 would divide by zero, hence the constructor's limit >
  // 0.
  uint64_t steps = (total + per_step_ - 1) / per_step_;
  return start_ + step_ * static_cast<int64_t>(steps);
}

uint64_t TokenBucket::Available() const {
  std::lock_guard lock(mu_);
  // Cannot wrap below zero while the clock does not run backwards, because Take adds to taken_
  // only what was already gained.
  return gainedAt(clock_->Now()) - taken_;
}

kxerr::Error TokenBucket::Take(const kxctx::Context& ctx, uint64_t n) {
  while (true) {
    BucketClock::Clock::time_point ready;
    {
      std::lock_guard lock(mu_);
      if (gainedAt(clock_->Now()) - taken_ >= n) {
        taken_ += n;
        return {};
      }
      // The time is computed under the lock but waited for outside it, so other readers can take
      // tokens meanwhile.
      ready = whenGained(taken_ + n);
    }
    // Another reader may take the tokens first; then the loop waits again.
    if (clock_->WaitUntil(ctx, ready)) return ctx.Err();
  }
}

std::shared_ptr<TokenBucket> RateLimitBucket(uint64_t limit, std::shared_ptr<BucketClock> clock) {
  if (limit == 0) return nullptr;
  return std::make_shared<TokenBucket>(limit, std::move(clock));
}

std::shared_ptr<kxio::Reader> RateLimitReader(const kxctx::Context& ctx,
                                              std::shared_ptr<kxio::Reader> r,
                                              std::shared_ptr<TokenBucket> bucket) {
  if (!bucket) return r;
  return std::make_shared<LimitedReader>(ctx, std::move(r), std::move(bucket));
}

}  // namespace orvane::datactl::shared
