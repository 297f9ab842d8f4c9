/*
 * Runs CacheControl against an in-memory cache with faked transactions, so that batch sizes,
 * retries and log records can be checked without a storage engine. FakeCache holds the shared
 * state and hands out FakeTx objects through its factory; a FakeTx works out its deletion first
 * and applies it to the cache at Commit. The batch tests call CleanupAllExpired on the test's own
 * thread, while the last test lets the ticking worker do it, which is why the shared state sits
 * behind a mutex.
 */
#include "platform/modules/cachecleanup/cachecleanup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/db/storage.h"
#include "util/kxlog/capture.h"

namespace orvane::modules::cachecleanup {
namespace {

using namespace std::chrono_literals;

// A cache of `expired` records; commits fail in the scripted order.
struct FakeCache {
  std::mutex mu;
  std::condition_variable cv;  // every batch's end
  int64_t expired = 0;
  std::deque<kxerr::Error> commit_errors;  // consumed one per commit
  kxerr::Error open_error;
  std::vector<int64_t> batch_sizes;  // as asked for
  int opened = 0, discarded = 0;

  // The returned function keeps a pointer to this cache, so the cache must outlive a CacheControl
  // that was given it. The tests declare the cache first, which makes it the last to be destroyed.
  NewTxFunc Factory();
};

class FakeTx final : public Tx {
 public:
  explicit FakeTx(FakeCache& c) : c_(c) {}
  kx::Result<Deleted> DeleteExpiredCacheRecords(int64_t size) override {
    std::lock_guard l(c_.mu);
    c_.batch_sizes.push_back(size);
    // The amount is remembered here and taken off expired at Commit, so a batch whose commit fails
    // leaves its records for the next one. With 200 records left and a size of 500, deleted_ is
    // 200 and more is false.
    deleted_ = std::min(size, c_.expired);
    return Deleted{deleted_, c_.expired - deleted_ > 0};
  }
  kxerr::Error Commit() override {
    std::lock_guard l(c_.mu);
    if (!c_.commit_errors.empty()) {
      auto e = c_.commit_errors.front();
      c_.commit_errors.pop_front();
      // An empty error in the script lets this commit succeed.
      if (e) return e;
    }
    c_.expired -= deleted_;
    return {};
  }
  void Discard() override {
    std::lock_guard l(c_.mu);
    // Counted whether or not a Commit came before, so a test can compare discarded with opened.
    ++c_.discarded;
    c_.cv.notify_all();
  }

 private:
  FakeCache& c_;
  int64_t deleted_ = 0;
};

NewTxFunc FakeCache::Factory() {
  return [this](const kxctx::Context&,
                const interfaces::itx::TxOptions& options) -> kx::Result<std::unique_ptr<Tx>> {
    EXPECT_EQ(options.name, "CleanupCache");
    EXPECT_TRUE(options.writable);
    EXPECT_TRUE(options.formatted_errors);
    std::lock_guard l(mu);
    // Counted before open_error is looked at, so a refused opening still shows as one attempt.
    ++opened;
    if (open_error) return kx::Err(open_error);
    return std::make_unique<FakeTx>(*this);
  };
}

TEST(CacheCleanupTest, RunDeletesInBatchesAndSummarises) {
  struct Case {
    const char* name;
    int64_t expired;
    std::vector<int64_t> sizes;
    kxlog::Level done_level;
    std::string batches;
  };
  // 1200 records go as 500, 500 and 200, yet the third batch still asks for 500. With nothing
  // expired, one batch must run to find that out.
  const std::vector<Case> cases = {
      {"1200 records", 1200, {500, 500, 500}, kxlog::Level::kInfo, "3"},
      {"nothing expired", 0, {500}, kxlog::Level::kDebug, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [logger, capture] = kxlog::NewCaptureLogger();
    FakeCache cache;
    cache.expired = c.expired;
    CacheControl cc(logger, 1h);
    cc.CleanupAllExpired(cache.Factory());

    EXPECT_EQ(cache.batch_sizes, c.sizes);
    EXPECT_EQ(cache.expired, 0);
    EXPECT_EQ(cache.discarded, cache.opened) << "every batch's transaction is discarded on the way out";
    const auto done = capture->WithMessage("cache cleanup done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, c.done_level);
    EXPECT_EQ(done[0].Text("batchesCount"), c.batches);
    EXPECT_EQ(done[0].Text("expirations"), std::to_string(c.expired));
    EXPECT_EQ(done[0].Text("conflicts"), "0");
  }
}

TEST(CacheCleanupTest, ConflictWaitsAboutASecondThenHalvesTheBatch) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  FakeCache cache;
  cache.expired = 800;
  // The conflict arrives wrapped, so the run has to recognise it through the error chain.
  cache.commit_errors = {kxerr::Wrapf(db::ErrConflict, "commit")};
  CacheControl cc(logger, 1h);
  const auto start = std::chrono::steady_clock::now();
  cc.CleanupAllExpired(cache.Factory());
  const auto took = std::chrono::steady_clock::now() - start;

  // Only a lower bound is checked, because the delay is jittered and a slow machine may add to it.
  EXPECT_GE(took, 750ms);
  // The success after the conflict undoes the split: back to full batches.
  EXPECT_EQ(cache.batch_sizes, (std::vector<int64_t>{500, 250, 500, 500}));
  EXPECT_EQ(capture->WithMessage("cache cleanup commit conflict").size(), 1u);
  const auto batches = capture->WithMessage("cache cleanup batch done");
  // Three batches succeed after the conflict: 250 leaves 550 of the 800, 500 leaves 50, and the
  // last takes those 50.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].Text("batchN"), "250");
  EXPECT_EQ(batches[0].Text("batchID"), "1");
  const auto done = capture->WithMessage("cache cleanup done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("conflicts"), "1");
}

TEST(CacheCleanupTest, FailedBatchEndsTheRunWithoutSummary) {
  struct Case {
    const char* name;
    bool fail_open;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"open", true, "failed to open cache cleanup transaction"},
      {"commit", false, "failed to commit cache cleanup transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [logger, capture] = kxlog::NewCaptureLogger();
    FakeCache cache;
    cache.expired = 10;
    if (c.fail_open)
      cache.open_error = kxerr::New("no numbers");
    else
      cache.commit_errors = {kxerr::New("disk full")};
    CacheControl cc(logger, 1h);
    cc.CleanupAllExpired(cache.Factory());
    // A single opening shows that neither failure is retried, unlike a conflict.
    EXPECT_EQ(cache.opened, 1);
    EXPECT_EQ(capture->WithMessage(c.logged).size(), 1u);
    EXPECT_TRUE(capture->WithMessage("cache cleanup done").empty());
  }
}

TEST(CacheCleanupTest, ZeroIntervalOnlyWarns) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  FakeCache cache;
  CacheControl cc(logger, 0s);
  cc.Start(cache.Factory());
  cc.Stop();
  const auto recs = capture->Records();
  // One record in total also means that Stop logs nothing when no worker was started.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, kxlog::Level::kWarn);
  EXPECT_EQ(recs[0].message,
            "periodic cache cleanup is disabled (zero cleanup interval). Cached resources may be kept forever.");
  EXPECT_EQ(cache.opened, 0);
}

TEST(CacheCleanupTest, WorkerRunsOnEveryTickUntilStopped) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  FakeCache cache;
  cache.expired = 3;
  CacheControl cc(logger, 10ms);
  cc.Start(cache.Factory());
  auto runs = [&cap = capture] { return cap->WithMessage("cache cleanup done").size(); };
  {
    // Each run here is one batch: the first deletes everything, the next finds nothing.
    std::unique_lock l(cache.mu);
    // The wait gives up the mutex while it blocks, so the worker's transactions can proceed.
    ASSERT_TRUE(cache.cv.wait_for(l, 10s, [&] { return cache.discarded >= 2; }));
  }
  // The lock on cache.mu must be gone by now: a worker blocked on it inside a batch would keep
  // Stop waiting forever.
  cc.Stop();
  EXPECT_EQ(capture->WithMessage("periodic cache clenup module started").size(), 1u);
  EXPECT_EQ(capture->WithMessage("periodic cache cleanup module stopped").size(), 1u);
  EXPECT_EQ(cache.expired, 0);
  // Counted after Stop, because the second Discard can come before that run's summary is logged.
  EXPECT_GE(runs(), 2u);
}

}  // namespace
}  // namespace orvane::modules::cachecleanup
