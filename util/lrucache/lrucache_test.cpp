/*
 * Exercises eviction order, the eviction callback and locking, using caches small enough that each
 * eviction can be worked out by hand.
 */
#include "util/lrucache/lrucache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvane::lrucache {
namespace {

// The callback holds this, so the object must stay in place and outlive the cache; tests declare
// it first.
struct Evicted {
  std::vector<std::pair<int, std::string>> seen;
  Cache<int, std::string>::EvictFn fn() {
    return [this](const int& k, const std::string& v) { seen.emplace_back(k, v); };
  }
};

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsedAtCapacity) {
  Evicted ev;
  Cache<int, std::string> c(2, ev.fn());
  EXPECT_FALSE(c.Add(1, "a"));
  EXPECT_FALSE(c.Add(2, "b"));
  // Reading 1 makes 2 the oldest.
  ASSERT_EQ(c.Get(1), "a");
  EXPECT_TRUE(c.Add(3, "c"));
  EXPECT_EQ(c.Get(2), std::nullopt);
  EXPECT_EQ(c.Get(1), "a");
  EXPECT_EQ(c.Get(3), "c");
  EXPECT_EQ(c.Len(), 2u);
  ASSERT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(ev.seen[0], std::make_pair(2, std::string("b")));
}

TEST(LRUCacheTest, PeekLeavesRecencyAlone) {
  Cache<int, std::string> c(2);
  c.Add(1, "a");
  c.Add(2, "b");
  EXPECT_EQ(c.Peek(1), "a");
  // The cache is full and Peek left 1 the oldest, so 1 goes; a Get would have cost 2 its place.
  c.Add(3, "c");
  EXPECT_EQ(c.Peek(1), std::nullopt);
}

TEST(LRUCacheTest, ReplacingAndRemovingHandTheOldValueToTheCallback) {
  Evicted ev;
  Cache<int, std::string> c(2, ev.fn());
  c.Add(1, "a");
  c.Add(2, "b");
  // A replacement counts as a write of 1 and evicts nothing.
  EXPECT_FALSE(c.Add(1, "a2"));
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_TRUE(c.Add(3, "c"));  // 2 is now the oldest
  EXPECT_TRUE(c.Remove(1));
  EXPECT_FALSE(c.Remove(1));
  EXPECT_EQ(c.Len(), 1u);
  // In call order: the replaced value, the eviction, the removal. The failed second Remove adds
  // nothing.
  std::vector<std::pair<int, std::string>> want{{1, "a"}, {2, "b"}, {1, "a2"}};
  EXPECT_EQ(ev.seen, want);
}

TEST(LRUCacheTest, CallbackMayCallBackIntoTheCache) {
  Cache<int, int>* self = nullptr;
  std::atomic<size_t> lenSeen{99};
  // Len takes the same non-recursive mutex, so this works only because callbacks run after
  // unlocking. By then 2 is already stored, hence a length of 1.
  Cache<int, int> c(1, [&](const int&, const int&) { lenSeen = self->Len(); });
  self = &c;
  c.Add(1, 1);
  c.Add(2, 2);
  EXPECT_EQ(lenSeen.load(), 1u);
}

TEST(LRUCacheTest, ConcurrentUseKeepsTheBound) {
  std::atomic<int> evictions{0};
  Cache<int, int> c(16, [&](const int&, const int&) { evictions++; });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        c.Add(t * 10000 + i, i);
        (void)c.Get(t * 10000 + i / 2);
        // Threads use disjoint key ranges. At i = 0 the key is one nobody adds, so Remove finds
        // nothing.
        if (i % 7 == 0) c.Remove(t * 10000 + i - 1);
      }
    });
  }
  // Destroying a jthread joins it, so the check below sees a cache at rest.
  threads.clear();
  EXPECT_LE(c.Len(), 16u);
}

}  // namespace
}  // namespace orvane::lrucache
