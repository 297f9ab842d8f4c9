/*
 * Checks repeatable sequences, sharing between copies, the bounds of draws, and drawing from
 * several threads. Expected values come from a second generator with the same seed instead of
 * stored numbers, so the tests hold for whatever sequence the source produces.
 */
#include "util/kxrand/kxrand.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxrand {
namespace {

TEST(RandTest, SameSeedGivesSameTexts) {
  Rand a = WithSeed(42);
  Rand b = WithSeed(42);
  Rand c = WithSeed(43);
  const std::string ta = RandomPathName(a, 32);
  EXPECT_EQ(ta, RandomPathName(b, 32));
  EXPECT_NE(ta, RandomPathName(c, 32));
  // Reseeding starts the sequence again.
  a.Seed(42);
  EXPECT_EQ(ta, RandomPathName(a, 32));
}

TEST(RandTest, CopiesShareOneSequence) {
  Rand a = WithSeed(7);
  Rand copy = a;
  Rand fresh = WithSeed(7);
  const int64_t first = fresh.Int63();
  const int64_t second = fresh.Int63();
  EXPECT_EQ(a.Int63(), first);
  // The copy gets the second value, not the first: a's draw has already advanced the source they
  // share.
  EXPECT_EQ(copy.Int63(), second);
}

TEST(RandTest, DrawsStayInRange) {
  Rand r = WithSeed(1);
  std::set<int64_t> seen;
  // With 2000 fair draws, missing one of the seven values is practically impossible, and the fixed
  // seed makes the outcome the same on each run.
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = r.Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
    const double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    ASSERT_GE(r.Int63(), 0);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_THROW(r.Intn(0), kxerr::Fault);
}

TEST(RandTest, RandomStrTakesTheCharsetByteByByte) {
  Rand r = WithSeed(3);
  EXPECT_EQ(RandomStr(r, "ab", 0), "");
  const std::string s = RandomStr(r, "\xc3\xa9z", 200);  // "éz": three bytes
  ASSERT_EQ(s.size(), 200u);
  std::set<char> bytes(s.begin(), s.end());
  // The two-byte character is split: its bytes are drawn separately, so the text need not be valid
  // UTF-8.
  EXPECT_EQ(bytes, (std::set<char>{'\xc3', '\xa9', 'z'}));
  const std::string name = RandomPathName(r, 500);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos);
  EXPECT_THROW((void)RandomStr(r, "", 1), kxerr::Fault);
}

TEST(RandTest, SharedGeneratorServesSeveralThreads) {
  // Same draws, split over threads, as one thread makes alone: every draw is
  // serialised and none is lost or repeated.
  constexpr int kThreads = 4, kDraws = 500;
  // The order in which threads get their draws is not fixed, so the values are compared as
  // multisets, which still count duplicates.
  std::multiset<int64_t> want;
  Rand single = WithSeed(11);
  for (int i = 0; i < kThreads * kDraws; ++i) want.insert(single.Int63());

  Rand shared = WithSeed(11);
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // The jthreads join when this block ends, so got is complete before it is merged below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends to its own vector, so the generator is the one object they contend
        // for.
        for (int i = 0; i < kDraws; ++i) got[t].push_back(shared.Int63());
      });
    }
  }
  std::multiset<int64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all, want);
}

TEST(RandTest, GlobalRandStartsFromSeedOne) {
  // Only checks the seed when nothing else in this binary drew first.
  Rand one = WithSeed(1);
  EXPECT_EQ(GlobalRand().Int63(), one.Int63());
}

}  // namespace
}  // namespace orvane::kxrand
