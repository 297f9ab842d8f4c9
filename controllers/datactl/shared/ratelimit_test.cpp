/*
 * Tests the bucket and its reader on a clock that moves only by Advance, so the amounts gained are
 * exact and do not depend on the machine's speed. The threaded tests follow one order: start the
 * readers, wait until the clock counts them as waiting, and only then move the time or cancel.
 * Without that middle step the time could move before a reader had asked for its tokens.
 */
#include "controllers/datactl/shared/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/kxtesting/wait.h"

namespace orvane::datactl::shared {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says so; waiters wake when it reaches
// their time or their context ends.
class FakeClock final : public BucketClock {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The callback is registered before mu_ is taken, since it locks mu_ itself. As lock is declared
  // after reg, mu_ is also released before reg is destroyed.
  bool WaitUntil(const kxctx::Context& ctx, Clock::time_point t) const override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    // Wakes AwaitWaiters, which shares this condition variable and looks at the count just raised.
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= t || ctx.Done(); });
    --waiting_;
    // When the time was reached and the context ended too, the time wins and the wait counts as
    // successful.
    return now_ < t;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (10 s at most) until n threads wait on the clock.
  bool AwaitWaiters(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ == n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Clock::time_point now_{};  // guarded by mu_
  mutable int waiting_ = 0;  // guarded by mu_
};

class StringReader final : public kxio::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  kxio::IOResult Read(std::span<char> p) override {
    // The end of the stream is reported by a read of its own, without bytes; the read that
    // delivers the last bytes carries no error.
    if (pos_ == s_.size()) return {0, kxio::ErrEOF};
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, p.data());
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The cases sit on both sides of the change at 1000, where one step a second becomes twenty. 999
// at 2500 ms has two full steps, so 1998; 1019 / 20 is 50, so its remainder never shows.
TEST(TokenBucketTest, GainsInStepsFromAnEmptyStart) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::chrono::milliseconds at;
    uint64_t want;
  };
  const Case cases[] = {
      {"999 starts empty", 999, 0ms, 0},
      {"999 gains nothing before a second", 999, 999ms, 0},
      {"999 gains all once a second", 999, 1000ms, 999},
      {"999 after two seconds", 999, 2500ms, 1998},
      {"1000 starts empty", 1000, 49ms, 0},
      {"1000 gains 50 per 50 ms", 1000, 50ms, 50},
      {"1000 in a second", 1000, 1000ms, 1000},
      {"1019 gains 50 per 50 ms too", 1019, 50ms, 50},
      {"1019 is 1000 a second", 1019, 1000ms, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto bucket = RateLimitBucket(c.limit, clock);
    ASSERT_TRUE(bucket);
    clock->Advance(c.at);
    EXPECT_EQ(bucket->Available(), c.want);
  }
  EXPECT_EQ(RateLimitBucket(0), nullptr);
}

TEST(TokenBucketTest, AReaderWaitsForItsFirstTokens) {
  auto clock = std::make_shared<FakeClock>();
  auto bucket = RateLimitBucket(1000, clock);
  auto r = RateLimitReader(kxctx::Context::Background(),
                           std::make_shared<StringReader>("0123456789"), bucket);
  // The value -1 stands for a read that has not returned, which a count of 0 could not be told
  // from.
  std::atomic<int64_t> got{-1};
  std::jthread reader([&] {
    char buf[10];
    got = r->Read(buf).n;
  });
  ASSERT_TRUE(clock->AwaitWaiters(1)) << "the first read must wait: no burst at start";
  EXPECT_EQ(got, -1);
  clock->Advance(50ms);
  reader.join();
  EXPECT_EQ(got, 10);
  // One step gained 50 tokens and the read of 10 bytes took 10 of them.
  EXPECT_EQ(bucket->Available(), 40u);
}

// Both readers ask for 100 tokens and first wait for the 100 ms mark. One takes everything; the
// other finds 0 left, computes 200 ms as its new time and waits again.
TEST(TokenBucketTest, ReadersSharingABucketShareItsRate) {
  auto clock = std::make_shared<FakeClock>();
  auto bucket = RateLimitBucket(1000, clock);
  std::atomic<int> done{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      auto r = RateLimitReader(kxctx::Context::Background(),
                               std::make_shared<StringReader>(std::string(100, 'a' + i)), bucket);
      char buf[100];
      if (r->Read(buf).n == 100) ++done;
    });
  }
  ASSERT_TRUE(clock->AwaitWaiters(2));
  clock->Advance(100ms);  // 100 tokens: enough for one reader only
  ASSERT_TRUE(clock->AwaitWaiters(1));
  // The reader that got the tokens counts itself only after its read has
  // returned, which may come after the other is waiting again.
  EXPECT_TRUE(
      kxtesting::WaitUntil("the served reader's read to return", [&] { return done >= 1; }));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(bucket->Available(), 0u);
  clock->Advance(100ms);
  // Joined before the last check, so that both increments of done have happened.
  for (auto& t : readers) t.join();
  EXPECT_EQ(done, 2);
}

TEST(TokenBucketTest, AnEndedContextStopsTheWait) {
  auto clock = std::make_shared<FakeClock>();
  auto bucket = RateLimitBucket(1000, clock);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  kxerr::Error err;
  std::jthread taker([&, ctx = ctx] { err = bucket->Take(ctx, 10); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  cancel();
  // The join also orders the thread's write to err before the read below.
  taker.join();
  EXPECT_TRUE(err);
  // One step after the cancelled wait all 50 tokens are still there; had the 10 been taken, 40
  // would remain.
  clock->Advance(50ms);
  EXPECT_EQ(bucket->Available(), 50u) << "a stopped wait takes nothing";
}

}  // namespace
}  // namespace orvane::datactl::shared
