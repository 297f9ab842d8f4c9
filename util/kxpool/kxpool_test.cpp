/*
 * Checks that a pool hands back the very object it was given, calls its factory only when it is
 * empty, and can be shared by threads. Identity is proved by comparing raw pointers and buffer
 * addresses.
 */
#include "util/kxpool/kxpool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::kxpool {
namespace {

TEST(PoolTest, ReusesWhatWasPutAndMakesNewOtherwise) {
  int made = 0;
  auto pool = New<std::unique_ptr<int>>([&] {
    ++made;
    return std::make_unique<int>(0);
  });
  auto a = pool.Get();
  int* raw = a.get();
  *a = 5;
  pool.Put(std::move(a));
  auto b = pool.Get();
  EXPECT_EQ(b.get(), raw);
  // The plain pool does not reset a value, so the 5 is still there.
  EXPECT_EQ(*b, 5);
  // b is still out and the pool is empty, so this calls the factory a second time.
  auto c = pool.Get();
  EXPECT_NE(c.get(), raw);
  EXPECT_EQ(made, 2);
}

TEST(PoolTest, SlicePoolReturnsEmptyListsWithTheirRoom) {
  auto pool = NewSlice<std::shared_ptr<std::string>>(8, true);
  auto fresh = pool.Get();
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 8u);

  auto held = std::make_shared<std::string>("flag");
  std::vector<std::shared_ptr<std::string>> s = {held, held, held};
  const auto* data = s.data();
  const auto cap = s.capacity();
  pool.Put(std::move(s));
  EXPECT_EQ(held.use_count(), 1);  // the pool keeps no element alive
  auto again = pool.Get();
  // The same buffer comes back, so cleaning did not reallocate it.
  ASSERT_EQ(again.data(), data);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.capacity(), cap);
  again.resize(3);
  for (const auto& e : again) EXPECT_EQ(e, nullptr);
}

TEST(PoolTest, SharedByThreads) {
  auto pool = NewSlice<int>(4, false);
  {
    // The jthreads join at the end of this block, while pool still exists.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          auto s = pool.Get();
          EXPECT_TRUE(s.empty());
          s.push_back(i);
          pool.Put(std::move(s));
        }
      });
    }
  }
}

}  // namespace
}  // namespace orvane::kxpool
