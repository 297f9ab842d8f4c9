/*
 * Exercises failpoints inside one process, from parsing a term to its effect on Eval. The tests
 * switch terms through Enable and Disable and watch them through Point objects and Status. Value,
 * count, probability, sleep, panic, print and pause are each observed, the last with a second
 * thread; break is only parsed, since acting on it would raise a trap in the test process.
 */
#include "util/kxfail/kxfail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::kxfail {
namespace {

using namespace std::chrono_literals;

// Each test uses names of its own: the points' state is process-wide.
TEST(TermTest, ParsesValidTermsAndRejectsOthers) {
  struct Case {
    std::string term;
    // The texts are compared in full, so they also fix which check speaks first: return(1 is
    // reported for its missing bracket before its value is looked at.
    std::string want_err;  // empty: valid
  } cases[] = {
      {"off", ""},
      {"return", ""},
      {"return()", ""},
      {"return(true)", ""},
      {"return(-12)", ""},
      {"return(\"a \\\" b\")", ""},
      {"sleep(10)", ""},
      {"pause", ""},
      {"panic", ""},
      {"panic(why)", ""},
      {"break", ""},
      {"print(hello there)", ""},
      {"25%return(1)", ""},
      {"0.5%3*off", ""},
      {"3*print(x*y)", ""},
      {"", "invalid failpoint term \"\": unknown action \"\""},
      {"bogus", "invalid failpoint term \"bogus\": unknown action \"bogus\""},
      {"return(abc)",
       "invalid failpoint term \"return(abc)\": the value must be true, false, an integer or a "
       "quoted text"},
      {"return(1", "invalid failpoint term \"return(1\": missing \")\""},
      {"sleep", "invalid failpoint term \"sleep\": sleep takes a number of milliseconds"},
      {"sleep(-1)", "invalid failpoint term \"sleep(-1)\": sleep takes a number of milliseconds"},
      {"pause(1)", "invalid failpoint term \"pause(1)\": pause takes no argument"},
      {"101%off",
       "invalid failpoint term \"101%off\": the probability must be a number from 0 to 100"},
      {"x%off", "invalid failpoint term \"x%off\": the probability must be a number from 0 to 100"},
      {"0*off", "invalid failpoint term \"0*off\": the count must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const kxerr::Error err = Enable("test/parse", c.term);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      // "?" is not a valid term, so a point without a term cannot pass this comparison. Status
      // must return the text with its prefixes, not a rebuilt form.
      EXPECT_EQ(Status("test/parse").value_or("?"), c.term);
    } else {
      EXPECT_EQ(err.Text(), c.want_err);
    }
  }
  // A rejected term leaves the previous one in place.
  ASSERT_FALSE(Enable("test/parse", "off"));
  EXPECT_TRUE(Enable("test/parse", "bogus"));
  EXPECT_EQ(Status("test/parse").value_or("?"), "off");
}

TEST(PointTest, ReturnsTheTermsValue) {
  Point p("test/return");
  EXPECT_EQ(p.Eval(), std::nullopt);
  EXPECT_TRUE(kxerr::Is(Status("test/return").error(), ErrNotEnabled));

  struct Case {
    std::string term;
    // No value and an empty value are different results: return() fires and gives an optional
    // holding the empty Value, while off gives no optional at all.
    std::optional<Value> want;
  } cases[] = {
      {"return(true)", Value(true)},
      {"return(42)", Value(int64_t{42})},
      {"return(\"x\")", Value(std::string("x"))},
      {"return()", Value()},
      {"off", std::nullopt},
      {"0%return(1)", std::nullopt},
      {"100%return(1)", Value(int64_t{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    ASSERT_FALSE(Enable("test/return", c.term));
    EXPECT_EQ(p.Eval(), c.want);
    // A second evaluation shows that a term without a count prefix does not wear out.
    EXPECT_EQ(p.Eval(), c.want);
  }
  ASSERT_FALSE(Disable("test/return"));
  EXPECT_EQ(p.Eval(), std::nullopt);
  EXPECT_TRUE(kxerr::Is(Disable("test/return"), ErrNotEnabled));

  // A point declared after its name was enabled sees the same term.
  ASSERT_FALSE(Enable("test/return", "return(7)"));
  // The temporary point has to pick up the enabled state in its constructor, as no Enable follows
  // that would set its flag.
  EXPECT_EQ(Point("test/return").Eval(), Value(int64_t{7}));
  ASSERT_FALSE(Disable("test/return"));

  // Every point of the name follows each change, beside one that is gone.
  { Point gone("test/return"); }
  // The point in the block above has taken its flag off the list by now, so the next Enable must
  // update p and other without touching it.
  Point other("test/return");
  ASSERT_FALSE(Enable("test/return", "return(8)"));
  EXPECT_EQ(p.Eval(), Value(int64_t{8}));
  EXPECT_EQ(other.Eval(), Value(int64_t{8}));
  ASSERT_FALSE(Disable("test/return"));
  EXPECT_EQ(p.Eval(), std::nullopt);
  EXPECT_EQ(other.Eval(), std::nullopt);
}

TEST(PointTest, CountAndProbabilityPrefixes) {
  Point p("test/count");
  ASSERT_FALSE(Enable("test/count", "2*return(1)"));
  // These checks ask only whether the optional holds something, that is, whether the term fired.
  EXPECT_TRUE(p.Eval());
  EXPECT_TRUE(p.Eval());
  EXPECT_FALSE(p.Eval());
  // Using up the count does not remove the term: the point is still enabled and Status still gives
  // the original text.
  EXPECT_EQ(Status("test/count").value_or("?"), "2*return(1)");
  // Enabling again starts the count over.
  ASSERT_FALSE(Enable("test/count", "1*return(1)"));
  EXPECT_TRUE(p.Eval());
  EXPECT_FALSE(p.Eval());

  ASSERT_FALSE(Enable("test/count", "50%return(1)"));
  int fired = 0;
  for (int i = 0; i < 1000; ++i) fired += p.Eval().has_value();
  // About 500 of 1000 tries should fire, with a standard deviation near 16, so limits 200 away on
  // either side practically never fail by chance.
  EXPECT_GT(fired, 300);
  EXPECT_LT(fired, 700);

  // Misses do not use up the count: with 50% and a count of 5, 5 firings
  // still come within a generous number of tries.
  ASSERT_FALSE(Enable("test/count", "50%5*return(1)"));
  fired = 0;
  for (int i = 0; i < 1000; ++i) fired += p.Eval().has_value();
  // The loop runs far past the fifth firing, so this also shows that nothing fires once the count
  // is at 0.
  EXPECT_EQ(fired, 5);
  ASSERT_FALSE(Disable("test/count"));
}

TEST(PointTest, SleepPanicAndPrintAct) {
  Point p("test/act");
  ASSERT_FALSE(Enable("test/act", "sleep(20)"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Eval(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  ASSERT_FALSE(Enable("test/act", "panic"));
  // Without an argument the message carries the name of the point. The Enable that follows also
  // needs the mutex to be free again after the throw.
  EXPECT_THAT([&] { (void)p.Eval(); },
              ::testing::ThrowsMessage<kxerr::Fault>("failpoint panic: test/act"));

  ASSERT_FALSE(Enable("test/act", "print(reached)"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.Eval(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failpoint print: reached\n");
  ASSERT_FALSE(Disable("test/act"));
}

TEST(PointTest, PauseHoldsUntilThePointChanges) {
  Point p("test/pause");
  for (bool by_disable : {true, false}) {
    SCOPED_TRACE(by_disable);
    ASSERT_FALSE(Enable("test/pause", "pause"));
    // Declared before the thread, so it outlives it: the jthread is destroyed, and joined, first.
    std::atomic<bool> passed{false};
    std::jthread t([&] {
      (void)p.Eval();
      passed = true;
    });
    // Gives the thread a chance to run into the pause. If it has not got there when the term
    // changes, Eval finds the point off and returns, so the join below ends either way.
    for (int i = 0; i < 100 && !passed; ++i) std::this_thread::yield();
    EXPECT_FALSE(passed);
    if (by_disable) {
      ASSERT_FALSE(Disable("test/pause"));
    } else {
      ASSERT_FALSE(Enable("test/pause", "off"));
    }
    // The join returns only if the change released the thread; a lost wakeup would show as a hang
    // here.
    t.join();
    EXPECT_TRUE(passed);
  }
  // The second round ends with the term off still set, so this Disable finds a term and succeeds.
  // With the rounds swapped it would return ErrNotEnabled.
  ASSERT_FALSE(Disable("test/pause"));
}

}  // namespace
}  // namespace orvane::kxfail
