/*
 * Exercises the channel through its public calls, mainly the split between the one value in hand
 * and the buffer behind it. Most expectations follow from one rule: whenever the hand is empty and
 * the buffer is not, the next value moves into the hand at once, during the write or read that
 * caused it. Tests that drain a channel close it first or while the readers run.
 */
#include "util/rubberchan/rubberchan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::rubberchan {
namespace {

using Strings = std::vector<std::string>;

// Reads until the channel reports closed and drained.
template <class T>
std::vector<T> Drain(Ch<T>& ch) {
  // Read gives nullopt only when the channel is closed and the hand is empty, so on a channel that
  // nobody closes this loop waits forever.
  std::vector<T> out;
  while (auto v = ch.Read()) out.push_back(*v);
  return out;
}

RandSource Seeded(uint64_t seed) {
  return [gen = std::mt19937_64(seed)]() mutable { return static_cast<int64_t>(gen() >> 1); };
}

std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kxerr::Fault& f) {
    return std::string(f.error().Text());
  }
  // Returned as text so that a missing fault shows up as a failed comparison; other exception
  // types pass through.
  return "no fault";
}

TEST(RubberChanTest, ValueInHandIsNotBufferedAndGoesBehindPrepend) {
  auto ch = New<std::string>(KeepBufferOnClose);
  ch->Write("a");
  // The only value is in hand: the buffer is empty.
  EXPECT_TRUE(ch->BufferedValues().empty());
  EXPECT_EQ(ch->Len(), 0);
  ch->Write("b");
  ch->Write("c");
  EXPECT_EQ(ch->Read(), "a");  // b in hand, c waits
  EXPECT_EQ(ch->BufferedValues(), Strings{"c"});
  EXPECT_EQ(ch->Len(), 1);
  // b goes back to the front of the buffer, x goes before it, and the refill then takes x into the
  // empty hand. That leaves b and c buffered.
  ch->Prepend("x");
  EXPECT_EQ(ch->BufferedValues(), (Strings{"b", "c"}));

  typedlist::List<std::string> batch;
  batch.PushBack("d");
  batch.PushBack("e");
  ch->AppendBatch(batch);
  const auto info = ch->DebugInfo();
  EXPECT_EQ(info.Len, 4);
  EXPECT_EQ(info.BufferElements, (Strings{"b", "c", "d", "e"}));
  EXPECT_EQ(info.BufferMode, "KeepBufferOnClose");
  EXPECT_EQ(info.ReadMode, "ReadFiFo");
  ch->Close();
  EXPECT_EQ(Drain(*ch), (Strings{"x", "b", "c", "d", "e"}));
}

TEST(RubberChanTest, CloseWipesOrKeepsWaitingValues) {
  struct Case {
    bufferMode mode;
    Strings want;
  };
  for (const Case& c : {Case{WipeBufferOnClose, {}}, Case{KeepBufferOnClose, {"a", "b", "c"}}}) {
    SCOPED_TRACE(ToString(c.mode));
    auto ch = New<std::string>(c.mode);
    for (const char* v : {"a", "b", "c"}) ch->Write(v);
    ch->Close();
    ch->Close();
    // The wiping channel yields nothing at all, since Close drops the value in hand as well as the
    // buffer.
    EXPECT_EQ(Drain(*ch), c.want);
    EXPECT_EQ(ch->Read(), std::nullopt);
  }
}

TEST(RubberChanTest, RandomOrderFollowsTheSource) {
  auto order = [](uint64_t seed) {
    auto ch = NewOpts<int>({.BufferMode = KeepBufferOnClose, .ReadMode = ReadRandom, .RandSource = Seeded(seed)});
    // The first write finds one value waiting, and any number modulo 1 is 0, so 0 goes into the
    // hand whatever the seed. The seed decides only the order of the other 49.
    for (int i = 0; i < 50; ++i) ch->Write(i);
    ch->Close();
    return Drain(*ch);
  };
  const auto first = order(7);
  EXPECT_EQ(order(7), first);
  EXPECT_NE(order(8), first);
  auto sorted = first;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);

  // A source that always says 1 takes the second waiting value: after a
  // prepend that is the value that was in hand, not the prepended one.
  auto ch = NewOpts<std::string>({.BufferMode = KeepBufferOnClose, .ReadMode = ReadRandom, .RandSource = [] { return int64_t{1}; }});
  for (const char* v : {"a", "b", "c"}) ch->Write(v);
  // The buffer becomes x, a, b, c, and 1 mod 4 picks index 1, which is a.
  ch->Prepend("x");
  EXPECT_EQ(ch->Read(), "a");
}

TEST(RubberChanTest, WritersNeverWaitAndEveryValueArrivesOnce) {
  constexpr int kWriters = 4, kReaders = 3, kPerWriter = 2000;
  // The values below 0 keep this first batch distinct from the writers' values, which run from 0
  // to 7999.
  auto ch = New<int>(KeepBufferOnClose);
  // Nobody reads yet: a writer must still get through all of its values.
  for (int i = 0; i < 1000; ++i) ch->Write(-1 - i);
  EXPECT_EQ(ch->Len(), 999);

  std::vector<std::vector<int>> got(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] { got[r] = Drain(*ch); });
    }
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kPerWriter; ++i) {
            if (i % 100 == 0) {
              ch->Prepend(w * kPerWriter + i);
            } else {
              ch->Write(w * kPerWriter + i);
            }
          }
        });
      }
    }
    // The order of the scopes matters. The writers are joined before this, as a write after Close
    // would fault; the readers are joined after it, as their loops end only once the channel is
    // closed.
    ch->Close();
  }
  std::vector<int> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{1000 + kWriters * kPerWriter});
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(all[i], -1000 + i);
  for (int i = 0; i < kWriters * kPerWriter; ++i) ASSERT_EQ(all[1000 + i], i);
}

TEST(RubberChanTest, ReadWithContextEndsWithTheContext) {
  auto ch = New<int>(KeepBufferOnClose);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  std::optional<int> got = 0;
  std::jthread reader([&, ctx = ctx] { got = ch->Read(ctx); });
  // The reader may not be waiting yet. Either order gives nullopt, because Read tests the context
  // before it sleeps and the wake-up callback takes the channel's mutex.
  cancel();
  reader.join();
  EXPECT_EQ(got, std::nullopt);
  // A value in hand still comes out of an ended context's read.
  ch->Write(5);
  EXPECT_EQ(ch->Read(ctx), 5);
  EXPECT_EQ(ch->TryRead(), std::nullopt);
  ch->Close();
}

TEST(RubberChanTest, MisuseIsAFault) {
  EXPECT_EQ(FaultText([] { Ch<int>({.BufferMode = unknownBufferMode, .ReadMode = ReadFiFo}); }),
            "invalid channel buffer mode");
  EXPECT_EQ(FaultText([] { Ch<int>({.BufferMode = KeepBufferOnClose, .ReadMode = unknownReadMode}); }),
            "invalid channel read mode");
  // Mode 9 passes the constructor, which refuses only 0. The first Write faults when it tries to
  // fill the empty hand.
  Ch<int> odd({.BufferMode = KeepBufferOnClose, .ReadMode = static_cast<readMode>(9)});
  EXPECT_EQ(FaultText([&] { odd.Write(1); }), "read mode 9 is not implemented");
  EXPECT_EQ(ToString(static_cast<bufferMode>(7)), "bufferMode(7)");
  EXPECT_EQ(ToString(static_cast<readMode>(7)), "readMode(7)");

  auto ch = New<int>(WipeBufferOnClose);
  ch->Close();
  EXPECT_EQ(FaultText([&] { ch->Write(1); }), "rubberchan: Write on closed channel");
  EXPECT_EQ(FaultText([&] { ch->Prepend(1); }), "rubberchan: Prepend on closed channel");
  EXPECT_EQ(FaultText([&] { (void)ch->BufferedValues(); }), "rubberchan: BufferedValues on closed channel");
}

}  // namespace
}  // namespace orvane::rubberchan
