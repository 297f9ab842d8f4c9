/*
 * Checks the batch loop, the millisecond cut and the key listing. Most loop tests drive
 * detail::RunInBatches with a Script, which plays one outcome per pass and records the sizes it
 * was given, and a CountingBackoff, which counts the waits asked for. The public RunInBatches is
 * used where the context has already ended and in the storage test, where real transactions meet
 * one conflict. That test stores a counter together with each move, so a lost or repeated item
 * shows in the final count.
 */
#include "platform/db/batch.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/db/rocksdrv/test_support.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::db {
namespace {

using namespace std::chrono_literals;

// A back-off without waits that counts its use.
class CountingBackoff : public kxbackoff::BackoffStrategy {
 public:
  explicit CountingBackoff(kxbackoff::Duration d = {}) : d_(d) {}
  kxbackoff::Duration Delay() override {
    ++delays;
    return d_;
  }
  void Reset() override { ++resets; }
  int delays = 0;
  int resets = 0;

 private:
  kxbackoff::Duration d_;
};

// A run function that plays a script of outcomes ('c' conflict, 's' success,
// the last one done) and records the size of every pass.
struct Script {
  std::string outcomes;
  std::vector<int> sizes;
  // The returned function keeps a pointer to this Script, so the Script must stay alive and in
  // place while the function is in use.
  BatchRunFunc Func() {
    return [this](const kxctx::Context&, int size) -> BatchPass {
      sizes.push_back(size);
      size_t i = sizes.size() - 1;
      // The last outcome reports done, which ends the series, so the index does not run past the
      // script.
      bool done = i + 1 >= outcomes.size();
      if (outcomes[i] == 'c') return {done, kxerr::Wrap(ErrConflict, "commit")};
      return {done, {}};
    };
  }
};

TEST(RunInBatchesTest, SizesSettleAndAdaptInTheGivenOrder) {
  struct Case {
    const char* name;
    BatchSettings settings;
    std::string outcomes;
    std::vector<int> sizes;
  };
  // In the second case MinSize falls to 50, three successes add 100 each (50, 150, 250, 350), and
  // the conflict at 350 takes the next pass back to 250. In the first, the success at 1000 cannot
  // grow past MaxSize, the conflict gives 900 and the next success 1000.
  const Case cases[] = {
      {"defaults", {}, "scss", {1000, 1000, 900, 1000}},
      {"start below the minimum", {50, 0, 0, 0}, "ssscs", {50, 150, 250, 350, 250}},
      {"start at the minimum shrinks no further", {50, 0, 0, 0}, "ccs", {50, 50, 50}},
      {"fixed size", {200, 200, 200, 0}, "scs", {200, 200, 200}},
      {"start above the maximum", {1500, 0, 0, 0}, "cs", {1500, 1400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.outcomes, {}};
    CountingBackoff backoff;
    BatchRunResult r = detail::RunInBatches(kxctx::Context::Background(), c.settings, s.Func(), backoff);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.batch_count, static_cast<int>(c.outcomes.size()));
    EXPECT_EQ(s.sizes, c.sizes);
  }
}

TEST(RunInBatchesTest, ConflictLimitCountsOnlyConflictsInARow) {
  // 600 outcomes are more than the limit, so the limit ends the series before the script reports
  // done.
  Script endless{std::string(600, 'c'), {}};
  CountingBackoff backoff;
  BatchRunResult r = detail::RunInBatches(kxctx::Context::Background(), {}, endless.Func(), backoff);
  EXPECT_EQ(r.batch_count, 501);
  EXPECT_EQ(endless.sizes.size(), 501u);
  EXPECT_EQ(r.err.Text(), "conflicts safety limit reached: commit: a conflict occurred");
  EXPECT_TRUE(kxerr::Is(r.err, ErrConflict));
  EXPECT_EQ(backoff.delays, 500);

  std::string alternating;
  // This gives 600 conflicts in total, above the limit of 500, but each is followed by a success
  // that sets the count back to zero.
  for (int i = 0; i < 600; ++i) alternating += "cs";
  Script alt{alternating, {}};
  CountingBackoff backoff2;
  r = detail::RunInBatches(kxctx::Context::Background(), {}, alt.Func(), backoff2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.batch_count, 1200);
  EXPECT_EQ(backoff2.resets, 600) << "every success resets the back-off";
}

TEST(RunInBatchesTest, OtherErrorsAndConflictsWithDoneEndTheSeries) {
  kxerr::Error boom = kxerr::New("disk on fire");
  int calls = 0;
  CountingBackoff backoff;
  BatchRunResult r = detail::RunInBatches(
      kxctx::Context::Background(), {},
      [&](const kxctx::Context&, int) -> BatchPass {
        ++calls;
        return {false, boom};
      },
      backoff);
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(r.batch_count, 1);
  EXPECT_EQ(calls, 1) << "no retry";

  // The single outcome is both a conflict and the last one: done must not turn the conflict into a
  // success.
  Script doneWithConflict{"c", {}};
  r = detail::RunInBatches(kxctx::Context::Background(), {}, doneWithConflict.Func(), backoff);
  EXPECT_TRUE(kxerr::Is(r.err, ErrConflict));
  EXPECT_EQ(r.batch_count, 1);
}

TEST(RunInBatchesTest, EndOfContextBeforeAPassOrDuringTheWait) {
  auto [ended, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  cancel();
  int calls = 0;
  BatchRunResult r = RunInBatches(ended, {}, [&](const kxctx::Context&, int) -> BatchPass {
    ++calls;
    return {true, {}};
  });
  EXPECT_EQ(r.batch_count, 1);
  EXPECT_EQ(r.err, kxctx::Canceled);
  EXPECT_EQ(calls, 0);

  auto [ctx, cancel2] = kxctx::WithCancel(kxctx::Context::Background());
  // With an hour's delay only the cancellation can end the wait in reasonable time, so a wait that
  // ignored the context would stall the test.
  CountingBackoff longWait(1h);
  Script conflicts{"cccc", {}};
  BatchRunFunc run = conflicts.Func();
  r = detail::RunInBatches(
      ctx, {},
      [&, &cancel_run = cancel2](const kxctx::Context& c, int size) {
        // The cancellation is set from inside the pass, so the context is still live when the loop
        // checks it before calling run.
        kxtimer::Timer::Shared().After(1ms, cancel_run);
        return run(c, size);
      },
      longWait);
  EXPECT_EQ(r.err, kxctx::Canceled);
  EXPECT_EQ(r.batch_count, 1);
}

class BatchWorkTest : public db::rocksdrv::testing::DBTest {};

// Moves every key of table 1 to table 2, counting each move in table 3, in
// batches; one pass meets a conflict made by another writer.
TEST_F(BatchWorkTest, ConflictNeitherLosesNorRepeatsEarlierBatches) {
  using rocksdrv::testing::K;
  constexpr uint64_t kItems = 2500;
  {
    auto tx = Tx();
    for (uint64_t i = 0; i < kItems; ++i) ASSERT_FALSE(tx->SetValue(K(1, i), UInt64(i)));
    ASSERT_FALSE(tx->Commit());
  }
  std::vector<int> sizes;
  std::vector<uint64_t> moved;
  BatchRunResult r = RunInBatches(kxctx::Context::Background(), {}, [&](const kxctx::Context&, int size) -> BatchPass {
    sizes.push_back(size);
    // Each pass opens its own transaction, so the changes of a pass that fails to commit are not
    // carried into the next one.
    auto tx = Tx();
    auto it = tx->PrefixIterator(TableKey(Table(1), WildcardKey()));
    std::vector<uint64_t> batch;
    for (; it->Valid() && static_cast<int>(batch.size()) < size; it->Next()) {
      UInt64 v;
      kxerr::Error err = it->Value([&](ByteView b) { return v.UnmarshalBinary(b); });
      if (err) return {false, err};
      batch.push_back(v.value);
    }
    // The loop calls Next after the last item it takes, so done is also true when exactly size
    // items were left.
    bool done = !it->Valid();
    // An iterator that stops on an error is no longer valid either; without this check a broken
    // walk would pass for the end of the data.
    kxerr::Error walkErr = it->Err();
    it->Close();
    if (walkErr) return {false, walkErr};
    for (uint64_t i : batch) {
      if (kxerr::Error err = tx->Delete(K(1, i))) return {false, err};
      if (kxerr::Error err = tx->SetValue(K(2, i), UInt64(i))) return {false, err};
      // The counter is raised in the same transaction as the move: an item committed twice would
      // read 2.
      if (auto inc = tx->IncrementCounter(K(3, i)); inc.err) return {false, inc.err};
    }
    // The open transaction has already deleted this key, so the outside write makes its commit
    // conflict. The value written is the old one, so the retry finds the same item.
    if (sizes.size() == 2) Put(K(1, batch.front()), batch.front());  // another writer
    if (kxerr::Error err = tx->Commit()) return {false, err};
    // Reached only after a successful commit; recording earlier would count the 1000 items of the
    // conflicted pass twice.
    moved.insert(moved.end(), batch.begin(), batch.end());
    return {done, {}};
  });
  ASSERT_FALSE(r.err) << r.err.Text();
  // The first pass moves 1000 items, the second conflicts and moves none, the third moves 900 and
  // the fourth finds the remaining 600 and reports done.
  EXPECT_EQ(sizes, (std::vector<int>{1000, 1000, 900, 1000}));
  EXPECT_EQ(r.batch_count, 4);
  EXPECT_EQ(moved.size(), kItems);
  auto tx = Tx(false);
  for (uint64_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(*tx->GetCounter(K(3, i)), 1u) << "item " << i << " handled more or less than once";
    ASSERT_EQ(tx->KeyExists(K(1, i)), false);
  }
  tx->Discard();
}

TEST(AdjustTimeMSTest, CutsToWholeMillisecondsTowardThePast) {
  using Sys = Time::Point;
  struct Case {
    const char* name;
    Time in;
    Time want;
  };
  // Truncation toward zero would turn -500 microseconds into the epoch itself, which the Time
  // codec stores as unset; rounding down gives -1 ms.
  const Case cases[] = {
      {"sub-millisecond part dropped", Time(Sys(43200s + 123456789ns)), Time(Sys(43200s + 123ms))},
      {"unset stays unset", Time(), Time()},
      {"before 1970 rounds down", Time(Sys(-500us)), Time(Sys(-1ms))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdjustTimeMS(c.in), c.want);
  }
}

// A minimal key type: SprintMapKeys needs String(), and std::map needs the ordering.
struct Name {
  std::string s;
  std::string String() const { return s; }
  friend auto operator<=>(const Name&, const Name&) = default;
};

TEST(SprintMapKeysTest, ListsAtMostTheGivenNumberOfKeys) {
  std::map<Name, int> abc = {{{"a"}, 1}, {{"b"}, 2}, {{"c"}, 3}};
  std::map<Name, int> none;
  struct Case {
    const std::map<Name, int>& m;
    int max;
    std::string want;
  };
  // A limit of 2 on three keys leaves a comma after "b" because keys remain; a limit of 9 is cut
  // to the map's size, and -1 still prints one key.
  const Case cases[] = {
      {abc, 0, "[(3 items)]"}, {abc, 2, "[a,b,...(1 more)]"}, {abc, 3, "[a,b,c]"}, {abc, 9, "[a,b,c]"},
      {abc, -1, "[a,...(2 more)]"}, {none, 0, "[(0 items)]"}, {none, 5, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(SprintMapKeys(c.m, c.max), c.want) << c.max;
}

}  // namespace
}  // namespace orvane::db
