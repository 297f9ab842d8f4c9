/*
 * Pins down how positions wrap, which slot a store hits, the order in which each read returns
 * values, and what the lock covers. Several cases write more values than the ring has slots, so
 * the expected list shows both what was overwritten and where reading began. Positions carry over
 * from call to call, so the order of lines within a test matters.
 */
#include "util/ring/ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace orvane::ring {
namespace {

using Strs = std::vector<std::string>;

// The buffer has capacity 3 but no elements; the ring takes its size from the capacity, which
// gives three empty strings.
Ring<std::string> Ring3() {
  Strs b;
  b.reserve(3);
  return New(std::move(b), 0);
}

TEST(RingTest, ConstructionUsesTheWholeReservedCapacity) {
  Ring<std::string> r = Ring3();
  EXPECT_EQ(r.Cap(), 3);
  EXPECT_EQ(r.ReadN(3), (Strs{"", "", ""}));

  // A copied buffer keeps its reserved capacity and its values.
  Strs b{"x"};
  b.reserve(4);
  Ring<std::string> c = New(b, 1);
  EXPECT_EQ(c.Cap(), 4);
  EXPECT_EQ(c.ReadNBack(1), (Strs{"x"}));

  using ::testing::ThrowsMessage;
  EXPECT_THAT([] { New(std::vector<int>{}, 0); },
              ThrowsMessage<kxerr::Fault>("ring buffer cannot have 0 size"));
  EXPECT_THAT([] { New(std::vector<int>(3), 3); },
              ThrowsMessage<kxerr::Fault>("ring buffer: initial pos 3 is out of bounds [0:3)"));
  EXPECT_THAT([] { New(std::vector<int>(3), -1); },
              ThrowsMessage<kxerr::Fault>("ring buffer: initial pos -1 is out of bounds [0:3)"));
  EXPECT_THAT([] { New(std::vector<int>(3), 0).ReadN(-1); },
              ThrowsMessage<kxerr::Fault>("ring buffer: negative count -1"));
}

// With 4 slots, 9 steps from 0 land on 9 mod 4 = 1, and -9 on -9 + 12 = 3. PTRDIFF_MAX is 3 mod 4,
// so from 1 it wraps to 0; adding it to the position before reducing it would overflow.
TEST(RingTest, StepsWrapAtBothEnds) {
  struct Case {
    ptrdiff_t from, n, want;
  } cases[] = {{0, -1, 3}, {0, 9, 1},           {0, -9, 3},         {3, 1, 0},
               {2, 0, 2},  {1, PTRDIFF_MAX, 0}, {1, PTRDIFF_MIN, 1}};
  for (const auto& c : cases) {
    Ring<int> r = New(std::vector<int>(4), c.from);
    r.Step(c.n);
    EXPECT_EQ(r.Pos(), c.want) << c.from << " " << c.n;
    EXPECT_EQ(Step(c.from, c.n, 4), c.want);
  }
  EXPECT_EQ(NormPosition(-5, 4), 3);
}

TEST(RingTest, SetNextKeepsThePositionOnTheOldest) {
  Ring<std::string> r = Ring3();
  // SetNext stores, then steps: d wraps onto slot 0 over a, leaving d, b, c with the position on
  // b.
  for (const char* v : {"a", "b", "c", "d"}) r.SetNext(v);
  EXPECT_EQ(r.Pos(), 1);
  Ring<std::string> view = r;  // shares the slots
  view.Step(-1);
  EXPECT_EQ(view.ReadN(3), (Strs{"d", "b", "c"}));

  EXPECT_EQ(r.ReadN(3), (Strs{"b", "c", "d"}));
  EXPECT_EQ(r.Pos(), 1);
  // Reading back steps before it reads: from 1 to slot 0 (d), then to slot 2 (c), where it stays.
  EXPECT_EQ(r.ReadNBack(2), (Strs{"d", "c"}));
  EXPECT_EQ(r.Pos(), 2);
}

TEST(RingTest, ReadAllMovesOneStepOn) {
  Ring<std::string> r = Ring3();
  for (const char* v : {"a", "b", "c", "d"}) r.SetNext(v);
  // ReadAll steps once before reading, so from 1 it visits slots 2, 0, 1 and the oldest value, b,
  // comes last.
  EXPECT_EQ(r.ReadAll(), (Strs{"c", "d", "b"}));
  EXPECT_EQ(r.Pos(), 2);
  r.SetNext("e");  // overwrites c, not b
  r.Step(-1);
  EXPECT_EQ(r.ReadN(3), (Strs{"e", "d", "b"}));

  Ring<std::string> n = Ring3();
  // NextSet steps before it stores, so the position rests on the newest value and ReadAll's first
  // step brings it to the oldest.
  for (const char* v : {"a", "b", "c", "d"}) n.NextSet(v);
  EXPECT_EQ(n.Get(), "d");
  EXPECT_EQ(n.ReadAll(), (Strs{"b", "c", "d"}));
}

TEST(RingTest, PartlyWrittenRingOfErrors) {
  Lockable<kxerr::Error> errs = NewWithLock(std::vector<kxerr::Error>(10), 0);
  const kxerr::Error e1 = kxerr::New("e1"), e2 = kxerr::New("e2"), e3 = kxerr::New("e3");
  errs.SetNext(e1);
  errs.SetNext(e2);
  errs.SetNext(e3);
  // Three stores leave position 3, so reading starts at slot 4: six empty errors, then e1 to e3,
  // then the unwritten slot 3.
  const auto all = errs.ReadAll();
  const std::vector<kxerr::Error> want{{}, {}, {}, {}, {}, {}, e1, e2, e3, {}};
  EXPECT_EQ(all, want);
  EXPECT_EQ(errs.Pos(), 4);
}

TEST(RingTest, SingleStepOperations) {
  Ring<int> r = New(std::vector<int>{1, 2, 3}, 0);
  EXPECT_EQ(r.Next(), 2);
  EXPECT_EQ(r.Prev(), 1);
  EXPECT_EQ(r.Prev(), 3);
  r.Set(30);
  r.Update([](int v) { return v + 1; });
  EXPECT_EQ(r.Get(), 31);
  r.PrevSet(20);  // position 1
  r.SetPrev(21);  // stores at 1, moves to 0
  EXPECT_EQ(r.Pos(), 0);
  EXPECT_EQ(r.ReadN(3), (std::vector<int>{1, 21, 31}));
  std::vector<int> back;
  // Four steps back over three slots visit 2, 1, 0 and 2 again, so 31 appears twice.
  r.GoBackwardN(4, [&](int v) { back.push_back(v); });
  EXPECT_EQ(back, (std::vector<int>{31, 21, 1, 31}));
  EXPECT_EQ(r.Pos(), 2);
  EXPECT_TRUE(r.ReadN(0).empty());
  EXPECT_EQ(r.Pos(), 2);
}

TEST(ByteRingTest, KeepsTheLastChunks) {
  ByteRing r = NewByte(std::vector<Chunk>(2), 0);
  EXPECT_EQ(r.Write("ab"), 2u);
  EXPECT_EQ(r.Write("c"), 1u);
  EXPECT_EQ(r.Write("de"), 2u);
  EXPECT_EQ(r.Pos(), 1);
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Pos(), 1);
  EXPECT_EQ(r.ReadNBack(2), (std::vector<Chunk>{{'d', 'e'}, {'c'}}));

  // The written bytes are copied.
  std::string buf = "xy";
  r.Write(buf);
  buf[0] = 'z';
  EXPECT_EQ(r.ReadNBack(1), (std::vector<Chunk>{{'x', 'y'}}));
}

TEST(ByteRingTest, LenNCountsBackFromTheCurrentSlot) {
  Ring<std::string> r = New(Strs{"a", "bb", "ccc"}, 1);
  struct Case {
    ptrdiff_t n;
    size_t want;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 6}, {4, 8}};
  // The current slot counts first: 1 gives bb, 2 adds a, 3 wraps to ccc, and 4 counts bb again for
  // 2 + 1 + 3 + 2 = 8.
  for (const auto& c : cases) {
    EXPECT_EQ(LenN(r, c.n), c.want) << c.n;
    EXPECT_EQ(r.Pos(), 1);
  }
  EXPECT_EQ(Len(r), 6u);
}

TEST(LockableTest, GetLockedHoldsOffOtherOperations) {
  Lockable<int> l = WithLock(New(std::vector<int>(3), 0));
  auto locked = l.GetLocked();
  locked.ring.SetNext(7);

  std::atomic<bool> done{false};
  std::jthread other([&] {
    l.SetNext(8);
    done = true;
  });
  // The other thread cannot finish while the lock is held; give it a real
  // chance to run first.
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done);
  EXPECT_EQ(locked.ring.Pos(), 1);
  // This must come before the join, because the other thread needs the lock to finish.
  locked.release();
  other.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(l.ReadNBack(2), (std::vector<int>{8, 7}));
}

TEST(LockableTest, AFaultInAnActionReleasesTheLock) {
  Lockable<int> l = NewWithLock(std::vector<int>(2), 0);
  EXPECT_THROW(l.GoForwardN(1, [](int) { kxerr::Raise(kxerr::New("boom")); }), kxerr::Fault);
  EXPECT_THROW(l.Update([](int) -> int { kxerr::Raise(kxerr::New("boom")); }), kxerr::Fault);
  l.Set(5);  // would deadlock if the lock had been kept
  EXPECT_EQ(l.Get(), 5);
}

}  // namespace
}  // namespace orvane::ring
