/*
 * Checks the bucket and pool arithmetic with small traced numbers: caps, the edges of both RAM
 * limits, zero and negative amounts, and bookings that travel along a pool chain. The tests reach
 * the buckets through the factory functions and share no objects with each other. The misuse that
 * must end the process is gathered in one table at the end.
 */
#include "controllers/shared/ctlsdk/compute/bucket.h"

#include <gtest/gtest.h>

#include <limits>

#include "controllers/shared/ctlsdk/compute/death_cases_test.h"

namespace orvane::ctlsdk::compute {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(RAMBucketTest, SoftLimitAdmitsHardLimitCaps) {
  // The documented example: soft 10 GiB, hard 12 GiB, 9 GiB in use.
  auto b = newRAMbucket(10 * kGiB, 12 * kGiB, nullptr);
  EXPECT_EQ(b->Allocate(9 * kGiB), 9 * kGiB);
  // 1 GiB is free below the soft limit, which opens the gate, and 3 GiB below the hard one, which
  // sets the size. One byte more fails on the hard limit alone.
  EXPECT_TRUE(b->CanAllocate(3 * kGiB));
  EXPECT_FALSE(b->CanAllocate(3 * kGiB + 1));
  EXPECT_EQ(b->Allocate(3 * kGiB), 3 * kGiB);
  EXPECT_EQ(b->Usage(), 12 * kGiB);
  EXPECT_FALSE(b->CanAllocate(1));
  EXPECT_EQ(b->String(), std::to_string(-2 * kGiB) + "/" + std::to_string(10 * kGiB));
  b->Release(2 * kGiB);
  // Usage equal to the soft limit: nothing of 1 byte or more, but 0 bytes.
  EXPECT_EQ(b->Usage(), 10 * kGiB);
  EXPECT_FALSE(b->CanAllocate(1));
  EXPECT_TRUE(b->CanAllocate(0));
  // One byte below the soft limit is enough to admit again.
  b->Release(1);
  EXPECT_TRUE(b->CanAllocate(1));
  // A grant is capped by the hard limit whatever was asked.
  auto fresh = newRAMbucket(10, 12, nullptr);
  // 100 is cut to 12 before the test, and an empty bucket has exactly 12 below its hard limit.
  EXPECT_TRUE(fresh->CanAllocate(100));
  EXPECT_EQ(fresh->Allocate(100), 12);
  EXPECT_EQ(fresh->String(), "-2/10");
}

TEST(CPUBucketTest, SlotsOfCoresWithinConcurrency) {
  auto b = newCPUbucket(4, 3, nullptr);
  for (int i = 0; i < 3; ++i) {
    // Each request for 8 is tested and booked as 4, so the third one brings the usage to the limit
    // of 12.
    ASSERT_TRUE(b->CanAllocate(8)) << i;
    EXPECT_EQ(b->Allocate(8), 4);
  }
  EXPECT_FALSE(b->CanAllocate(8));
  EXPECT_FALSE(b->CanAllocate(1));
  EXPECT_TRUE(b->CanAllocate(0));
  b->Release(4);
  // The first number is what is free, 12 - 8, not what is used.
  EXPECT_EQ(b->String(), "4/12");
  EXPECT_EQ(b->Usage(), 8);
}

TEST(BucketTest, ZeroNegativeAndUnlimited) {
  auto pool = newComputePool(10, nullptr);
  // Both buckets book in the same pool, so its usage of 0 at the end speaks for both. The RAM hard
  // limit of 5 has to stay within the pool's 10, or the constructor panics.
  std::unique_ptr<ComputeBucket> limited[] = {newCPUbucket(2, 2, pool), newRAMbucket(5, 5, pool)};
  for (auto& b : limited) {
    EXPECT_TRUE(b->CanAllocate(0));
    EXPECT_EQ(b->Allocate(0), 0);
    EXPECT_EQ(b->Usage(), 0);
    EXPECT_FALSE(b->CanAllocate(-1));
    EXPECT_TRUE(b->IsAllocatable(1000));
  }
  EXPECT_EQ(pool->Usage(), 0);

  auto u = newUnlimitedBucket();
  EXPECT_TRUE(u->CanAllocate(-1));
  EXPECT_TRUE(u->CanAllocate(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(u->Allocate(7), 7);
  EXPECT_EQ(u->String(), "7/unlimited");
  u->Release(10);  // the unsigned counter wraps
  // 7 - 10 modulo 2^64 is 2^64 - 3.
  EXPECT_EQ(u->String(), "18446744073709551613/unlimited");
}

TEST(PoolTest, TightestOfTheChainDecides) {
  auto parent = newComputePool(100, nullptr);
  auto child = newComputePool(80, parent);
  EXPECT_TRUE(child->CanGet(80));
  // Booked beside the child: the parent has only 30 left.
  parent->Get(70);
  // The smaller of 80 - 0 in the child and 100 - 70 in the parent.
  EXPECT_EQ(child->Available(), 30);
  EXPECT_TRUE(child->CanGet(30));
  EXPECT_FALSE(child->CanGet(31));
  EXPECT_TRUE(child->CanGet(0));
  EXPECT_FALSE(child->CanGet(-1));
  // Without a parent, only the own free amount counts.
  auto alone = newComputePool(10, nullptr);
  EXPECT_TRUE(alone->CanGet(10));
  EXPECT_FALSE(alone->CanGet(11));

  // A bucket over the child books in both pools, and gives back to both.
  auto b = newRAMbucket(40, 50, child);
  // The bucket itself would admit 31, with 40 free below soft and 50 below hard; the parent's 30
  // refuses it. Construction passed because hard 50 is compared with the child's size of 80.
  EXPECT_FALSE(b->CanAllocate(31));
  EXPECT_EQ(b->Allocate(20), 20);
  EXPECT_EQ(child->Usage(), 20);
  EXPECT_EQ(parent->Usage(), 90);
  b->Release(20);
  EXPECT_EQ(child->Usage(), 0);
  EXPECT_EQ(parent->Usage(), 70);
}

// Nothing catches a broken book-keeping invariant: the process ends with its
// text.
TEST(BucketDeathTest, BrokenBooksStopTheProcess) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // EXPECT_DEATH matches the text as a regular expression, so special characters in a new message
  // need escaping. Each case dies in a child process of its own and leaves no state to the next.
  const DeathCase cases[] = {
      {"CPU release above usage", [] { newCPUbucket(2, 2, nullptr)->Release(1); }, "CPU release error: usage=0, freed=1"},
      {"CPU negative release",
       [] {
         auto b = newCPUbucket(2, 2, nullptr);
         (void)b->Allocate(2);
         // The usage of 2 is not below -1, so only the sign check stops this one.
         b->Release(-1);
       },
       "CPU release error: usage=2, freed=-1"},
      {"RAM release above usage",
       [] {
         auto b = newRAMbucket(10, 10, nullptr);
         (void)b->Allocate(3);
         b->Release(4);
       },
       "RAM free error: usage=3, freed=4"},
      {"pool return above usage", [] { newComputePool(5, nullptr)->Return(1); }, "RAM pool error: usage=0, to_return=1"},
      {"bucket overflow",
       [] {
         // With smaller limits the cap would shrink the first grant; here it stays at kMax, and
         // the second one makes the sum overflow.
         auto b = newRAMbucket(kMax, kMax, nullptr);
         (void)b->Allocate(kMax);
         (void)b->Allocate(1);
       },
       "variable overflow"},
      {"pool overflow",
       [] {
         // A size of 1 does not stop the first Get, which tests no limit; only the sum in the
         // second one fails.
         auto p = newComputePool(1, nullptr);
         p->Get(kMax);
         p->Get(1);
       },
       "variable overflow"},
      {"empty pool", [] { newComputePool(0, nullptr); },
       "resource pool usage error: pool size cannot be zero or negative, was 0"},
      {"hard below soft", [] { newRAMbucket(10, 9, nullptr); },
       "limits configuration error: hardLimit must be >= softLimit"},
      {"pool below hard", [] { newRAMbucket(5, 11, newComputePool(10, nullptr)); },
       "limits configuration error: resource pool is smaller, than bucket's hard limit"},
  };
  ExpectEachDies(cases);
}

}  // namespace
}  // namespace orvane::ctlsdk::compute
