#include "util/kxctx/kxctx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace orvane::kxctx {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 10s;  // an upper bound that a passing test never reaches

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, FirstCauseWins) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  kxerr::Error first = kxerr::New("first");
  cancel(first);
  cancel(kxerr::New("second"));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), Canceled);
  EXPECT_EQ(ctx.Cause(), first);
  EXPECT_EQ(ctx.Err().Text(), "context canceled");

  auto [plain, cancelPlain] = WithCancel(Context::Background());
  cancelPlain();
  EXPECT_EQ(plain.Cause(), Canceled);
  auto [nilCause, cancelNil] = WithCancelCause(Context::Background());
  cancelNil(kxerr::Error());
  EXPECT_EQ(nilCause.Cause(), Canceled);
}

TEST(ContextTest, ChildrenEndWithTheirParentsCause) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  static const int kEy = 0;
  Context valued = WithValue(child, &kEy, std::string("v"));
  auto [grandchild, cancelGrand] = WithCancel(valued);
  kxerr::Error cause = kxerr::New("stop");
  cancel(cause);
  ASSERT_TRUE(grandchild.WaitFor(kLong));
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_EQ(grandchild.Cause(), cause);
  EXPECT_EQ(valued.Cause(), cause);
  ASSERT_NE(grandchild.ValueAs<std::string>(&kEy), nullptr);
  EXPECT_EQ(*grandchild.ValueAs<std::string>(&kEy), "v");
  EXPECT_EQ(parent.Value(&kEy), nullptr);
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

// A cancel is a handle: its copies cancel the one context, and once the
// context is gone it does nothing. A function put in its place runs as given.
TEST(ContextTest, CancelsAreHandlesOrTheFunctionGiven) {
  CancelFunc copy;
  EXPECT_FALSE(copy);
  EXPECT_TRUE(copy == nullptr);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    copy = cancel;
    ASSERT_TRUE(copy);
    std::thread([c = copy] { c(); }).join();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Cause(), Canceled);
    cancel();
  }
  copy();

  std::vector<kxerr::Error> given;
  CancelCauseFunc fn = [&](kxerr::Error e) { given.push_back(std::move(e)); };
  kxerr::Error cause = kxerr::New("given");
  fn(cause);
  EXPECT_EQ(given, std::vector<kxerr::Error>{cause});
  fn = nullptr;
  EXPECT_FALSE(fn);
}

// Children made and dropped on other threads while their parent ends: each
// one left ends with the parent's cause, and none outlives its handles.
TEST(ContextTest, ChildrenComeAndGoWhileTheParentEnds) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  kxerr::Error cause = kxerr::New("stop");
  std::latch started(4);
  std::vector<std::thread> threads;
  std::vector<std::vector<Context>> kept(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, p = parent] {
      for (int i = 0; i < 2000; ++i) {
        auto [child, stop] = WithCancel(p);
        if (i % 3 == 0) kept[t].push_back(child);
        if (i == 100) started.count_down();
      }
    });
  }
  started.wait();
  cancel(cause);
  for (auto& th : threads) th.join();
  for (const auto& list : kept) {
    for (const Context& c : list) {
      EXPECT_TRUE(c.Done());
      EXPECT_EQ(c.Cause(), cause);
    }
  }
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  ASSERT_TRUE(ctx.WaitFor(kLong));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");

  auto [past, cancelPast] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), DeadlineExceeded);

  // A later deadline than the parent's keeps the parent's.
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), kLong);
  auto [inner, cancelInner] = WithTimeout(outer, kLong * 2);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());

  // A timeout too large to add to the clock means no deadline in reach.
  auto [forever, cancelForever] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_GT(*forever.Deadline(), Clock::now() + std::chrono::hours(24 * 365));
}

// An idle limit lasts while it is touched, from any context below it, and
// ends with DeadlineExceeded once it is left alone for its span; its parent
// and its cancel end it as any child's.
TEST(ContextTest, AnIdleLimitEndsOnlyWhenLeftAlone) {
  IdleTimeout idle = WithIdleTimeout(Context::Background(), 100ms);
  auto [below, cancelBelow] = WithCancel(idle.ctx);
  std::function<void()> touch = IdleTouch(below);
  ASSERT_TRUE(touch);
  const auto start = Clock::now();
  while (Clock::now() - start < 400ms) {
    touch();
    ASSERT_FALSE(idle.ctx.Done()) << "ended while touched";
    // The pace of the touches, not a wait.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(below.WaitFor(kLong));
  EXPECT_EQ(idle.ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(below.Err(), DeadlineExceeded);
  EXPECT_FALSE(IdleTouch(Context::Background()));

  auto [parent, cancelParent] = WithCancel(Context::Background());
  IdleTimeout child = WithIdleTimeout(parent, kLong);
  cancelParent();
  EXPECT_EQ(child.ctx.Err(), Canceled);
  IdleTimeout own = WithIdleTimeout(Context::Background(), kLong);
  own.cancel();
  EXPECT_EQ(own.ctx.Err(), Canceled);
}

TEST(ContextTest, StopCallbacksFireOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  auto reg = ctx.OnDone([&] { ++fired; });
  auto removed = ctx.OnDone([&] { fired += 100; });
  EXPECT_TRUE(removed.Reset());
  std::thread t([&cancel = cancel] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(reg.Reset());

  // Registered on an ended context it runs at once, on this thread.
  std::thread::id ran;
  auto late = ctx.OnDone([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(ContextTest, ConcurrentCancelsAndWaitersAgree) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  std::vector<kxerr::Error> causes;
  for (int i = 0; i < 8; ++i) causes.push_back(kxerr::New(fmt::format("c{}", i)));
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, c = ctx] {
      if (c.WaitFor(kLong)) ++woke;
    });
  }
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, &cancel = cancel, i] { cancel(causes[i]); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 4);
  kxerr::Error cause = ctx.Cause();
  EXPECT_NE(std::find(causes.begin(), causes.end(), cause), causes.end());
}

TEST(ContextTest, AValuesContextEndsWhenItsParentDoes) {
  static const int kA = 0, kB = 0;
  auto [parent, cancel] = WithCancelCause(Context::Background());
  Context a = WithValue(parent, &kA, 1);
  Context b = WithValue(a, &kB, 2);
  std::vector<std::string> fired;
  auto onParent = parent.OnDone([&] { fired.push_back("parent"); });
  auto onB = b.OnDone([&] { fired.push_back("b"); });
  auto dropped = a.OnDone([&] { fired.push_back("dropped"); });
  EXPECT_TRUE(dropped.Reset());
  auto [child, cancelChild] = WithCancel(b);
  auto onChild = child.OnDone([&] { fired.push_back("child"); });
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(b.WaitFor(1ms));

  // Cancelling a child of a value leaves the value and its parent running.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(b.Done());
  EXPECT_EQ(fired, std::vector<std::string>{"child"});

  kxerr::Error cause = kxerr::New("stop");
  cancel(cause);
  for (const Context& c : {a, b}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(c.WaitFor(kLong));
    EXPECT_EQ(c.Err(), Canceled);
    EXPECT_EQ(c.Cause(), cause);
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"child", "parent", "b"}));
  EXPECT_EQ(*b.ValueAs<int>(&kA), 1);
  EXPECT_EQ(*b.ValueAs<int>(&kB), 2);
  EXPECT_EQ(a.Value(&kB), nullptr);

  // A value of the background context never ends, and one of an ended
  // context is ended from the start.
  Context never = WithValue(Context::Background(), &kA, 3);
  EXPECT_FALSE(never.Done());
  EXPECT_FALSE(never.WaitFor(1ms));
  Context late = WithValue(parent, &kB, 4);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Cause(), cause);
  auto [deadlined, stop] = WithTimeout(late, kLong);
  EXPECT_TRUE(deadlined.Done());
  EXPECT_EQ(deadlined.Cause(), cause);
  stop();
}

TEST(ContextTest, DroppedChildrenDoNotKeepCallbacksOnTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::weak_ptr<int> probe;
  {
    auto alive = std::make_shared<int>(1);
    probe = alive;
    static const int kEy = 0;
    Context child = WithValue(parent, &kEy, alive);
  }
  EXPECT_TRUE(probe.expired());
  cancel();
}

// A value is read back only as the type it was stored as, and lives exactly
// as long as the last context that carries it, whether it is kept in the
// context's own block or, too big for it, in one of its own.
TEST(ContextTest, ValuesOfEverySizeAreTypedAndLiveWithTheirContext) {
  struct Big {
    std::shared_ptr<int> alive;
    char pad[256] = {};
  };
  static const int kSmall = 0, kLarge = 0;
  std::weak_ptr<int> small, large;
  {
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    small = a;
    large = b;
    Context ctx = WithValue(Context::Background(), &kSmall, std::move(a));
    ctx = WithValue(ctx, &kLarge, Big{std::move(b)});
    ASSERT_NE(ctx.ValueAs<std::shared_ptr<int>>(&kSmall), nullptr);
    EXPECT_EQ(**ctx.ValueAs<std::shared_ptr<int>>(&kSmall), 1);
    ASSERT_NE(ctx.ValueAs<Big>(&kLarge), nullptr);
    EXPECT_EQ(*ctx.ValueAs<Big>(&kLarge)->alive, 2);
    EXPECT_EQ(ctx.ValueAs<int>(&kSmall), nullptr);
    EXPECT_EQ(ctx.ValueAs<std::shared_ptr<int>>(&kLarge), nullptr);
    EXPECT_FALSE(small.expired());
    EXPECT_FALSE(large.expired());
  }
  EXPECT_TRUE(small.expired());
  EXPECT_TRUE(large.expired());
}

}  // namespace
}  // namespace orvane::kxctx
