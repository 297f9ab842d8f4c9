/*
 * Checks the single-lock map: first what each operation returns for present and absent keys, then
 * that a held handle keeps other threads out and that concurrent updates are not lost. The
 * threaded tests rely on the handle giving up the lock, by Unlock or by destruction, before anyone
 * else can go on.
 */
#include "util/kxmaps/lockable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace orvane::kxmaps {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(LockableTest, StoresReplacesAndRemoves) {
  auto m = WithLock<int64_t, std::string>();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_THAT(m.Keys(), IsEmpty());
  EXPECT_THAT(m.Values(), IsEmpty());

  EXPECT_EQ(m.Set(1, "a"), "");
  EXPECT_EQ(m.Set(1, "b"), "a");
  EXPECT_FALSE(m.SetNew(1, "c"));
  EXPECT_EQ(m.Get(1), std::make_pair(std::string("b"), true));
  EXPECT_TRUE(m.SetNew(2, ""));
  // A key stored with the empty value is present.
  EXPECT_EQ(m.Get(2), std::make_pair(std::string(), true));
  EXPECT_EQ(m.Get(3), std::make_pair(std::string(), false));

  EXPECT_FALSE(m.Update(3, "x"));
  // The refused Update must not have created the key as a side effect.
  EXPECT_FALSE(m.Exists(3));
  EXPECT_TRUE(m.Update(2, "y"));
  EXPECT_THAT(m.Keys(), UnorderedElementsAre(1, 2));
  EXPECT_THAT(m.Values(), UnorderedElementsAre("b", "y"));

  m.Del(3);
  EXPECT_EQ(m.Len(), 2);
  m.Del(2);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_FALSE(m.Exists(2));
}

TEST(LockableTest, DelIfRemovesOnlyWhatTheTestAccepts) {
  auto m = WithLock<int64_t, std::shared_ptr<int>>();
  auto mine = std::make_shared<int>(1);
  auto newer = std::make_shared<int>(2);
  m.Set(1, newer);

  // A listener removing its own registration must not remove a newer one.
  EXPECT_FALSE(m.DelIf(1, [&](const std::shared_ptr<int>& v) { return v == mine; }));
  EXPECT_TRUE(m.Exists(1));
  EXPECT_TRUE(m.DelIf(1, [&](const std::shared_ptr<int>& v) { return v == newer; }));
  EXPECT_FALSE(m.Exists(1));

  // An absent key is tested with the empty value.
  bool sawEmpty = false;
  EXPECT_TRUE(m.DelIf(5, [&](const std::shared_ptr<int>& v) {
    sawEmpty = v == nullptr;
    return true;
  }));
  EXPECT_TRUE(sawEmpty);
  EXPECT_EQ(m.Len(), 0);
}

TEST(LockableTest, CopyIsIndependent) {
  auto m = WithLock<int, int>({{1, 10}});
  auto before = m.Copy();
  m.Set(2, 20);
  before[3] = 30;
  // The copy holds its original key 1 and its own key 3, hence two entries; key 2 was stored in m
  // after the copy was taken.
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(before.count(2), 0u);
  EXPECT_FALSE(m.Exists(3));
}

TEST(LockableTest, GetLockedExcludesOtherOperations) {
  auto m = WithLock<int, int>();
  auto locked = m.GetLocked();
  (*locked)[1] = 1;

  std::atomic<bool> got{false};
  auto reader = std::async(std::launch::async, [&] {
    auto v = m.Get(1);
    got = true;
    return v;
  });
  // The reader must still be waiting for the lock; give it every chance to
  // get past it if the lock were not held.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(got);
  // Written while the reader still waits, so the reader must see 2 and not the earlier 1. Unlock
  // has to come before reader.get(), which would otherwise wait forever on a thread blocked by
  // this one.
  locked->at(1) = 2;
  locked.Unlock();
  EXPECT_EQ(reader.get(), std::make_pair(2, true));
}

TEST(LockableTest, ConcurrentWritersLoseNoUpdate) {
  auto m = WithLock<int, int>();
  constexpr int kThreads = 4, kPerThread = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Set takes the lock itself, so it has to come before GetLocked; the handle is then
          // released at the end of each round.
          m.Set(t * kPerThread + i, i);
          auto l = m.GetLocked();
          ++(*l)[-1];
        }
      });
    }
  }
  // The threads write disjoint ranges, 0 to 1999 in all, and share key -1: 2001 entries, with the
  // shared counter at 4 * 500 = 2000.
  EXPECT_EQ(m.Len(), kThreads * kPerThread + 1);
  EXPECT_EQ(m.Get(-1).first, kThreads * kPerThread);
}

}  // namespace
}  // namespace orvane::kxmaps
