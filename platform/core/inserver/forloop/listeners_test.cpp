// The listeners' pool: its bound, the order it takes work in, workers that
// start with work and end when idle, and a stop that waits for what runs.
// Reads answer at once on the calling thread, as the core's do when
// notifications wait.
#include "platform/core/inserver/forloop/listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "util/kxtesting/threads.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::inserver::forloop {
namespace {

using namespace std::chrono_literals;

model::Notification Note(model::SubscriptionID sub, uint64_t event) {
  auto summary = std::make_shared<model::ResourceChangeSummary>();
  summary->ResourceType = model::ResourceType("test/loop", "1");
  summary->ResourceID = model::ResourceID(100 + event);
  return model::NewNotification(model::NotificationID(sub, event), summary, true, {}, {}, false);
}

int ListenerThreads() { return kxtesting::ThreadsNamed("loop-listener"); }

// Each subscription's notifications, taken by the read that gives them; a
// read of an emptied subscription, or under a cancelled context, ends its
// listener. Handlers record what they were given, and wait while the gate
// is shut.
class Fixture {
 public:
  ReadNotificationsAsyncFunc Reader() {
    return [this](const kxctx::Context& ctx, model::SubscriptionID sub, int max,
                  NotificationsDone done) {
      EXPECT_EQ(max, 1);
      std::unique_lock lk(mu);
      cv_.wait(lk, [&] { return reads_open_; });
      std::deque<model::Notification>& q = queued_[sub];
      if (q.empty() || ctx.Err()) {
        lk.unlock();
        done(kx::Err(kxctx::Canceled));
        return;
      }
      std::vector<model::Notification> got{q.front()};
      q.pop_front();
      lk.unlock();
      done(std::move(got));
    };
  }

  void Listen(Listeners& ls, const kxctx::Context& ctx, model::SubscriptionID sub, int notes) {
    {
      std::lock_guard lk(mu);
      for (int i = 1; i <= notes; ++i) queued_[sub].push_back(Note(sub, i));
    }
    modulesdk::ProcessNotificationsConfig config{
        sub, [this](const kxctx::Context&, const kxlog::Logger&, const model::Notification& n) {
          handle(n);
          return kxerr::Error{};
        }};
    ls.Listen(ctx, kxlog::Nop(), std::move(config), OwnFilters{.names = {{}}, .ack_foreign = {}},
              [this] {
                std::lock_guard lk(mu);
                ++ended;
              });
  }

  void SetGate(bool open) {
    {
      std::lock_guard lk(mu);
      gate_open_ = open;
    }
    cv_.notify_all();
  }
  void SetReads(bool open) {
    {
      std::lock_guard lk(mu);
      reads_open_ = open;
    }
    cv_.notify_all();
  }
  int In() {
    std::lock_guard lk(mu);
    return in;
  }

  std::mutex mu;
  // Guarded by mu: the handled notifications (subscription, event) in the
  // order their handlers started, the handlers running now and the most
  // that ran at once, and the listeners that ended.
  std::vector<std::pair<uint64_t, uint64_t>> handled;
  int in = 0;
  int most_at_once = 0;
  int ended = 0;

 private:
  void handle(const model::Notification& n) {
    std::unique_lock lk(mu);
    handled.emplace_back(n.ID().SubscriptionID().Uint64(), n.ID().EventID());
    most_at_once = std::max(most_at_once, ++in);
    cv_.wait(lk, [&] { return gate_open_; });
    --in;
  }

  std::condition_variable cv_;
  std::map<model::SubscriptionID, std::deque<model::Notification>> queued_;  // guarded by mu
  bool gate_open_ = true;                                                    // guarded by mu
  bool reads_open_ = true;                                                   // guarded by mu
};

TEST(ListenersTest, HandlersRunWithinTheBoundOnWorkersThatStartWithWorkAndEndWhenIdle) {
  Fixture f;
  Listeners ls(f.Reader(), 4, 50ms);
  ls.Open();
  EXPECT_EQ(ListenerThreads(), 0) << "no worker before work";

  f.SetGate(false);
  constexpr int kListeners = 8;
  constexpr int kNotes = 5;
  for (int s = 1; s <= kListeners; ++s) f.Listen(ls, {}, model::SubscriptionID(s), kNotes);
  ASSERT_TRUE(kxtesting::WaitUntil("the bound's handlers to run", [&] { return f.In() == 4; }));
  EXPECT_EQ(ListenerThreads(), 4);
  f.SetGate(true);
  ls.Wait();
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.most_at_once, 4);
    EXPECT_EQ(f.ended, kListeners);
    // Each listener is handled one notification at a time, in its order.
    std::map<uint64_t, std::vector<uint64_t>> bySub;
    for (const auto& [sub, event] : f.handled) bySub[sub].push_back(event);
    EXPECT_EQ(bySub.size(), size_t{kListeners});
    for (const auto& [sub, events] : bySub)
      EXPECT_EQ(events, (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "subscription " << sub;
  }
  EXPECT_TRUE(
      kxtesting::WaitUntil("the idle workers to end", [] { return ListenerThreads() == 0; }));
}

TEST(ListenersTest, OneWorkerTakesTheWorkInTheOrderItCame) {
  Fixture f;
  Listeners ls(f.Reader(), 1);
  // Started by Open in the order they were added; each read waits for the
  // last start, so that every first poll is queued before any answer.
  f.SetReads(false);
  for (int s = 1; s <= 3; ++s) f.Listen(ls, {}, model::SubscriptionID(s), 2);
  ls.Open();
  f.SetReads(true);
  ls.Wait();
  std::lock_guard lk(f.mu);
  // A listener's next poll goes behind the answers the others wait with.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 1}, {2, 1}, {3, 1},
                                                           {1, 2}, {2, 2}, {3, 2}};
  EXPECT_EQ(f.handled, want);
}

TEST(ListenersTest, AStopWaitsForTheRunningHandlersAndJoinsTheWorkers) {
  Fixture f;
  {
    // Workers that would stay idle for long, so that only the stop ends them.
    Listeners ls(f.Reader(), 4, 1h);
    ls.Open();
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    f.SetGate(false);
    for (int s = 1; s <= 4; ++s) f.Listen(ls, ctx, model::SubscriptionID(s), 100);
    ASSERT_TRUE(kxtesting::WaitUntil("the handlers to run", [&] { return f.In() == 4; }));
    cancel();
    std::jthread stop([&] {
      ls.Wait();
      std::lock_guard lk(f.mu);
      EXPECT_EQ(f.in, 0) << "a stop that came while handlers ran";
      EXPECT_EQ(f.ended, 4);
    });
    f.SetGate(true);
  }
  // Idle workers that the stop did not end would stay for the hour.
  EXPECT_TRUE(
      kxtesting::WaitUntil("the stopped workers to end", [] { return ListenerThreads() == 0; }));
  std::lock_guard lk(f.mu);
  // Each listener ended at the read after the handler that ran at the cancel.
  EXPECT_EQ(f.handled.size(), size_t{4});
}

}  // namespace
}  // namespace orvane::core::inserver::forloop
