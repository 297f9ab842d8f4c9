/*
 * Tests contexts that end with a second context or some time after their parent, and the stop
 * callbacks these rest on. Cancellation is expected to take effect before the cancel call returns,
 * so many checks follow it without waiting. Where time matters, the tests assert lower bounds and
 * use hour-long delays for what must not fire.
 */
#include "util/kxctx/bind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "util/kxtimer/kxtimer.h"

namespace orvane::kxctx {
namespace {

using namespace std::chrono_literals;

// Bounds a wait that a passing run never comes near.
constexpr auto kLongWait = 10s;

TEST(BindTest, EndsWithEitherContext) {
  const kxerr::Error cause = kxerr::New("controller stopped");
  const char key = 0;
  struct Case {
    const char* name;
    int which;  // 0: bindTo cancelled with a cause, 1: ctx ends, 2: own cancel
    kxerr::Error want_err, want_cause;
  };
  const Case cases[] = {
      {"bindTo", 0, Canceled, cause},
      {"ctx", 1, DeadlineExceeded, DeadlineExceeded},
      {"own cancel", 2, Canceled, Canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero timeout ends ctx by its deadline at once; the hour keeps the deadline out of the
    // other cases.
    auto [base, end_base] = WithTimeout(Context::Background(), c.which == 1 ? 0s : 1h);
    Context ctx = WithValue(base, &key, 7);
    auto [bind_to, cancel_bind_to] = WithCancelCause(Context::Background());
    auto [bound, cancel] = Bind(ctx, bind_to);
    EXPECT_EQ(*bound.ValueAs<int>(&key), 7);  // a child of ctx
    if (c.which == 0) cancel_bind_to(cause);
    if (c.which == 2) cancel();
    ASSERT_TRUE(bound.WaitFor(kLongWait));
    EXPECT_EQ(bound.Err(), c.want_err);
    // When bindTo ends, Err is the plain Canceled and only Cause carries the reason.
    EXPECT_EQ(bound.Cause(), c.want_cause);
    end_base();
  }
}

TEST(BindTest, EndedBindToEndsAtOnceAndCauseVariantKeepsItsCause) {
  auto [bind_to, cancel_bind_to] = WithCancelCause(Context::Background());
  const kxerr::Error cause = kxerr::New("gone");
  cancel_bind_to(cause);
  auto [bound, cancel] = BindCause(Context::Background(), bind_to);
  // No wait here: binding to a context that has already ended must cancel the new one before
  // BindCause returns.
  EXPECT_TRUE(bound.Done());
  EXPECT_EQ(bound.Cause(), cause);

  // Background never ends, so only the returned function can end this context.
  auto [other, cancel_other] = BindCause(Context::Background(), Context::Background());
  const kxerr::Error mine = kxerr::New("mine");
  cancel_other(mine);
  EXPECT_EQ(other.Cause(), mine);
}

TEST(WithDelayTest, OutlivesItsParentByTheDelay) {
  const char key = 0;
  const kxerr::Error cause = kxerr::New("shutting down");
  auto [base, cancel_parent] = WithCancelCause(Context::Background());
  Context parent = WithValue(base, &key, 1);
  auto [delayed, cancel] = WithDelay(parent, 150ms);
  EXPECT_EQ(delayed.Value(&key), nullptr);  // not a child of parent

  // Taken before the cancel, so the measured time cannot come out shorter than the delay.
  const auto t0 = Clock::now();
  cancel_parent(cause);
  ASSERT_TRUE(delayed.WaitFor(kLongWait));
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_EQ(delayed.Err(), Canceled);
  EXPECT_EQ(delayed.Cause(), cause);
}

TEST(WithDelayTest, OwnCancelEndsAtOnceAndDropsTheTimer) {
  auto& timer = kxtimer::Timer::Shared();
  // The timer is shared by the whole process, so the checks compare with this starting count
  // instead of zero.
  const size_t pending = timer.Pending();
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  {
    auto [delayed, cancel] = WithDelayCause(parent, 1h);
    cancel_parent();
    // The parent's stop callback has already armed the timer when cancel_parent returns, while the
    // delayed context is still running.
    EXPECT_EQ(timer.Pending(), pending + 1);
    EXPECT_FALSE(delayed.Done());
    const kxerr::Error mine = kxerr::New("mine");
    cancel(mine);
    EXPECT_TRUE(delayed.Done());
    EXPECT_EQ(delayed.Cause(), mine);
    // Ending the context early must remove its entry, which would otherwise stay queued for the
    // full hour.
    EXPECT_EQ(timer.Pending(), pending);
  }
  {
    // A delayed context nobody holds any more lets go of its timer entry.
    auto [p2, cancel_p2] = WithCancel(Context::Background());
    {
      // Only the context is kept and the cancel function is dropped at once. The watch is stored
      // as a value in that context, so releasing the last handle destroys it and cancels the timer
      // entry.
      auto delayed = WithDelay(p2, 1h).first;
      cancel_p2();
      EXPECT_EQ(timer.Pending(), pending + 1);
    }
    EXPECT_EQ(timer.Pending(), pending);
  }
}

TEST(WithDelayTest, ZeroDelayIsAPlainChild) {
  const char key = 0;
  auto [base, cancel_parent] = WithCancel(Context::Background());
  Context parent = WithValue(base, &key, 3);
  auto [delayed, cancel] = WithDelay(parent, 0s);
  // The value is visible because a zero delay yields a real child of parent, unlike any other
  // delay.
  EXPECT_EQ(*delayed.ValueAs<int>(&key), 3);
  cancel_parent();
  EXPECT_TRUE(delayed.Done());
  EXPECT_EQ(delayed.Err(), Canceled);
}

TEST(CancelWithDelayTest, CancelsAfterTheDelayUnlessTheContextEndsFirst) {
  std::atomic<int> calls = 0;
  const auto t0 = Clock::now();
  CancelWithDelay(Context::Background(), [&] { ++calls; }, 100ms);
  EXPECT_GE(Clock::now() - t0, 100ms);  // it blocks for the delay
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel below may come before or during the wait; either way WaitFor reports the end and
  // the callback is skipped.
  std::jthread waiter([&, ctx = ctx] { CancelWithDelay(ctx, [&] { ++calls; }, 1h); });
  cancel();
  waiter.join();  // returns once ctx ends, long before the hour
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane::kxctx

namespace orvane::kxctx {
namespace {

// Covers both ways a callback is released, after running and by deregistration. Each may destroy a
// child that calls back into ctx, so ctx has to cope with that re-entry.
TEST(StopCallbackTest, CallbackMayHoldTheLastHandleOfAChild) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "run" : "deregistered");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> ran = false;
    std::optional<StopRegistration> reg;
    {
      // The child's only handle lives in the callback: dropping the callback
      // destroys the child, which deregisters from ctx.
      Context child = WithCancel(ctx).first;
      // Records whether the child had already ended when the callback ran, which the first branch
      // expects.
      reg.emplace(ctx.OnDone([child, &ran] { ran = child.Done(); }));
    }
    if (cancel_first) {
      cancel();
      EXPECT_TRUE(ran);
    } else {
      // Reset returns true as the callback was removed before it ran, and the later cancel must
      // not run it.
      EXPECT_TRUE(reg->Reset());
      cancel();
      EXPECT_FALSE(ran);
    }
  }
}

}  // namespace
}  // namespace orvane::kxctx
