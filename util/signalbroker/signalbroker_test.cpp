/*
 * Checks how signal waiters are served, evicted, closed and stopped, judging by the value and
 * error that Wait returns. To show that nothing has arrived, a test waits on a context that has
 * already ended, so the answer comes at once and not after a timeout. Such a probe spends the
 * single Wait a waiter allows. Cases that need a second thread run it with std::async or
 * std::jthread.
 */
#include "util/signalbroker/signalbroker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane::signalbroker {
namespace {

using namespace std::chrono_literals;
using Broker = SignalBroker<int64_t, std::string>;

inline const kxerr::Error ErrGone = kxerr::New("gone");

// A context that has already ended: Wait on it tells whether a signal or a
// closing is already there without blocking.
kxctx::Context Ended() {
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  cancel();
  return ctx;
}

// Wait looks at the signal and the closed flag before the ended context, so the cancellation error
// comes back only when the slot is neither filled nor closed. Ask once per waiter: a second call
// raises a fault.
bool StillWaiting(Broker::Waiter& w) {
  auto [v, err] = w.Wait(Ended());
  return kxerr::Is(err, kxctx::Canceled) &&
         err.Text() == "waiter stopped waiting for signal: context canceled";
}

TEST(SignalBrokerTest, SignalReachesEveryWaiterOfItsKeyOnce) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 0);
  auto w1 = b->RegisterWaiter(1);
  auto w2 = b->RegisterWaiter(1);
  auto other = b->RegisterWaiter(2);
  b->SendSignal(1, "v", ErrGone);
  // SendSignal removed the key's whole list, so this waiter starts a new one and must not see "v".
  auto late = b->RegisterWaiter(1);

  for (auto* w : {&w1, &w2}) {
    // The background context never ends; Wait returns because the signal is already in the slot,
    // where it stays readable although the send also closed the slot.
    auto [v, err] = w->Wait(kxctx::Context::Background());
    EXPECT_EQ(v, "v");
    EXPECT_TRUE(kxerr::Is(err, ErrGone));
  }
  EXPECT_TRUE(StillWaiting(late));
  EXPECT_TRUE(StillWaiting(other));
}

TEST(SignalBrokerTest, SignalWithoutWaitersIsNotKept) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 0);
  b->SendSignal(1, "early", {});
  auto w = b->RegisterWaiter(1);
  EXPECT_TRUE(StillWaiting(w));
}

TEST(SignalBrokerTest, LimitEvictsTheOldestWaiter) {
  struct Case {
    const char* name;
    int64_t limit;
    int registered;
    int evicted;  // how many of the first ones are evicted
  };
  const Case cases[] = {
      {"one per key", 1, 2, 1},
      {"two per key", 2, 4, 2},
      {"no limit", 0, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = New<int64_t, std::string>(kxctx::Context::Background(), c.limit);
    std::vector<Broker::Waiter> ws;
    // Growing the vector moves waiters, which is harmless to their registration: the broker's
    // table shares the slot, not the waiter object.
    for (int i = 0; i < c.registered; ++i) ws.push_back(b->RegisterWaiter(7));
    for (int i = 0; i < c.registered; ++i) {
      SCOPED_TRACE(i);
      if (i < c.evicted) {
        auto [v, err] = ws[i].Wait(kxctx::Context::Background());
        EXPECT_EQ(v, "");
        EXPECT_TRUE(kxerr::Is(err, ErrWaiterEvicted));
      } else {
        EXPECT_TRUE(StillWaiting(ws[i]));
      }
    }
  }
}

// A release moves the key's last waiter into the freed place, so the next
// eviction takes that one rather than the oldest.
TEST(SignalBrokerTest, EvictionAfterReleaseTakesTheFirstPlace) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 3);
  auto a = b->RegisterWaiter(1);
  auto m = b->RegisterWaiter(1);
  auto z = b->RegisterWaiter(1);
  // The list a, m, z becomes z, m. Adding n fills the limit of 3 again, so o has to evict the
  // first place, which is now z although m registered earlier.
  a.Close();
  auto n = b->RegisterWaiter(1);  // list: z, m, n
  auto o = b->RegisterWaiter(1);  // evicts z
  EXPECT_TRUE(kxerr::Is(z.Wait(kxctx::Context::Background()).second, ErrWaiterEvicted));
  EXPECT_TRUE(StillWaiting(m));
}

TEST(SignalBrokerTest, CloseReleasesAConcurrentWait) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 0);
  auto w = b->RegisterWaiter(1);
  auto waiting =
      std::async(std::launch::async, [&] { return w.Wait(kxctx::Context::Background()); });
  // Close may come before or after the other thread enters Wait. The closed flag stays set, so
  // both orders end in ErrWaiterClosed.
  w.Close();
  auto [v, err] = waiting.get();
  EXPECT_TRUE(kxerr::Is(err, ErrWaiterClosed));
  // Released: a signal to the key no longer finds it.
  b->SendSignal(1, "x", {});
}

TEST(SignalBrokerTest, CloseDiscardsAnUntakenSignal) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 0);
  auto w = b->RegisterWaiter(1);
  b->SendSignal(1, "x", {});
  // The send already took the key out of the table, so Close finds nothing to release there and
  // only empties the slot.
  w.Close();
  EXPECT_TRUE(kxerr::Is(w.Wait(kxctx::Context::Background()).second, ErrWaiterClosed));
}

TEST(SignalBrokerTest, StopClosesEveryWaiter) {
  struct Case {
    const char* name;
    bool by_context;
  };
  for (const Case& c : {Case{"Stop", false}, Case{"end of the broker's context", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    auto b = New<int64_t, std::string>(ctx, 0);
    auto w = b->RegisterWaiter(1);
    auto waiting =
        std::async(std::launch::async, [&] { return w.Wait(kxctx::Context::Background()); });
    if (c.by_context) {
      cancel();
    } else {
      b->Stop();
    }
    EXPECT_TRUE(kxerr::Is(waiting.get().second, ErrWaiterClosed));

    // A stopped broker hands out waiters that are closed from the start, its table stays empty so
    // the send finds no one, and Close skips the release.
    auto after = b->RegisterWaiter(1);
    b->SendSignal(1, "x", {});
    EXPECT_TRUE(kxerr::Is(after.Wait(kxctx::Context::Background()).second, ErrWaiterClosed));
    after.Close();
  }
}

TEST(SignalBrokerTest, SecondWaitIsAFault) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 0);
  auto w = b->RegisterWaiter(1);
  (void)w.Wait(Ended());
  // The first Wait ended with its context and took no signal, yet it still counts as the one
  // permitted call.
  try {
    (void)w.Wait(Ended());
    FAIL() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(), "contract violation: SignalWaiter.Wait() can be called only once");
  }
}

// Four waiters share keys 0 and 1, two on each, and run 200 rounds, so 800 signals must be
// received. A signal sent while a key has no waiter is dropped, so the senders keep sending until
// all four waiters have finished their rounds.
TEST(SignalBrokerTest, ConcurrentWaitersAndSendersEachGetOneSignal) {
  auto b = New<int64_t, std::string>(kxctx::Context::Background(), 0);
  constexpr int kWaiters = 4, kRounds = 200;
  std::atomic<int> done{0};
  std::atomic<int> received{0};
  {
    // The jthreads join when this block ends, so received is final before it is compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWaiters; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          auto w = b->RegisterWaiter(t % 2);
          // The timeout turns a lost wakeup into a count that is too low instead of a test that
          // hangs.
          auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 10s);
          auto [v, err] = w.Wait(ctx);
          if (!err && v == "go") ++received;
          w.Close();
        }
        ++done;
      });
    }
    for (int s = 0; s < 2; ++s) {
      threads.emplace_back([&] {
        while (done < kWaiters) {
          b->SendSignal(0, "go", {});
          b->SendSignal(1, "go", {});
          std::this_thread::yield();
        }
      });
    }
  }
  EXPECT_EQ(received, kWaiters * kRounds);
}

}  // namespace
}  // namespace orvane::signalbroker
