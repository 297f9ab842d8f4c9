/*
 * Pins down, with GoogleTest, how errors are wrapped, joined, tagged and searched, how failed
 * checks raise a Fault, and how Closer runs cleanup steps. Most checks come in pairs: Text() for
 * what a reader sees, and Is or As for what can still be found underneath, because the two may
 * differ on purpose. The tests share just two constant errors and do not depend on one another's
 * order.
 */
#include "util/kxerr/kxerr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::kxerr {
namespace {

const Error kCause = New("cause");
const Error kHidden = New("hidden");

// A node type of its own gives As something to find by type. Text() returns a view, so the string
// is built once in the constructor and kept in text_; a view of a string made inside Text() would
// dangle.
class CodedError final : public ErrorNode {
 public:
  explicit CodedError(int code) : code_(code), text_("code " + std::to_string(code)) {}
  std::string_view Text() const noexcept override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

TEST(ErrorsTest, WrappingFormsGiveTheirTextsAndKeepTheCause) {
  struct Case {
    const char* name;
    Error got;
    std::string text;
  };
  // The text need not show all that an error holds: WithMessage hides the cause and Mixin hides
  // kHidden. Join drops its empty operand, so a, empty and b give two lines, not three.
  const Case cases[] = {
      {"Wrap", Wrap(kCause, "a"), "a: cause"},
      {"nested Wrap", Wrap(Wrap(kCause, "b"), "a"), "a: b: cause"},
      {"Wrapf", Wrapf(kCause, "open {}", 7), "open 7: cause"},
      {"Wrapf keeps a percent of an argument", Wrapf(kCause, "name {}", "100%d"),
       "name 100%d: cause"},
      {"RWrap", RWrap(kCause, "detail"), "cause: detail"},
      {"RWrapf", RWrapf(kCause, "type {}", "x"), "cause: type x"},
      {"WrapE", WrapE(kCause, New("add")), "add: cause"},
      {"WithMessage", WithMessage(kCause, "message only"), "message only"},
      {"WithMessagef", WithMessagef(kCause, "target {} missing", 5), "target 5 missing"},
      {"Newf with an error operand", Newf("x: {}", kCause), "x: cause"},
      {"Mixin reads like main", Mixin(kCause, kHidden), "cause"},
      {"Join", Join(New("a"), Error(), New("b")), "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    EXPECT_EQ(c.got.Text(), c.text);
    // The Join row is built from fresh errors and does not hold kCause.
    if (std::string(c.name) != "Join") {
      EXPECT_TRUE(Is(c.got, kCause));
    }
  }
}

// Wrapping no error must give no error, so callers can wrap a result without testing it first.
// WithMessage is the exception checked here: it makes an error out of its message even over an
// empty one.
TEST(ErrorsTest, NilInputsGiveNil) {
  bool evaluated = false;
  auto probe = [&] {
    evaluated = true;
    return 1;
  };
  Error nil;
  EXPECT_FALSE(Wrap(nil, "a"));
  EXPECT_FALSE(Wrapf(nil, "{}", probe()));
  EXPECT_FALSE(RWrap(nil, "a"));
  EXPECT_FALSE(Join());
  EXPECT_FALSE(Join(nil, nil));
  EXPECT_FALSE(Mixin(nil, kHidden));
  EXPECT_EQ(WrapE(kCause, nil), kCause);
  EXPECT_FALSE(WrapE(nil, kCause));
  EXPECT_EQ(Mixin(kCause, nil), kCause);
  Error withMsg = WithMessage(nil, "m");
  ASSERT_TRUE(withMsg);
  EXPECT_EQ(withMsg.Text(), "m");
  EXPECT_TRUE(evaluated);  // arguments are evaluated by C++ before the call; only formatting is skipped
}

TEST(ErrorsTest, WrapRefReplacesOnlyAHeldError) {
  Error held = kCause;
  WrapRef(&held, "step");
  EXPECT_EQ(held.Text(), "step: cause");
  WrapReff(&held, "outer {}", 2);
  EXPECT_EQ(held.Text(), "outer 2: step: cause");
  EXPECT_TRUE(Is(held, kCause));
  Error nil;
  WrapRef(&nil, "step");
  EXPECT_FALSE(nil);
  // There is no result to check: the test passes if a null pointer is simply ignored.
  WrapRef(nullptr, "step");
}

TEST(ErrorsTest, IsAndAsWalkJoinsMixinsAndSeveralOperands) {
  Error a = New("a");
  Error b = New("b");
  Error coded(std::make_shared<CodedError>(42));
  // Newf keeps each error among its arguments as a cause, not just one, so both a and coded must
  // be found.
  Error twoOperands = Newf("{} and {}", a, Wrap(coded, "inner"));
  EXPECT_EQ(twoOperands.Text(), "a and inner: code 42");
  EXPECT_TRUE(Is(twoOperands, a));
  EXPECT_TRUE(Is(twoOperands, coded));
  EXPECT_FALSE(Is(twoOperands, b));
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(As<CodedError>(twoOperands), nullptr);
  EXPECT_EQ(As<CodedError>(twoOperands)->code(), 42);

  Error joined = Join(Wrap(a, "x"), Mixin(b, coded));
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  const CodedError* found = nullptr;
  EXPECT_TRUE(As(joined, found));
  EXPECT_EQ(found->code(), 42);
  EXPECT_EQ(As<CodedError>(a), nullptr);
  EXPECT_FALSE(Is(a, Error()));
  EXPECT_TRUE(Is(Error(), Error()));
}

// Mixin over an existing mixin changes the shared node instead of stacking a new one. So again
// equals m, and holder, copied before the call, gains h2 as well while its text stays the same.
TEST(ErrorsTest, MixinOnAMixinAppendsInPlace) {
  Error h2 = New("h2");
  Error m = Mixin(kCause, Error(), kHidden);
  EXPECT_TRUE(Is(m, kCause));
  EXPECT_TRUE(Is(m, kHidden));
  Error holder = m;  // another holder sees the new tag
  Error again = Mixin(m, h2);
  EXPECT_EQ(again, m);
  EXPECT_TRUE(Is(holder, h2));
  EXPECT_TRUE(Is(holder, kHidden));
  EXPECT_EQ(holder.Text(), "cause");
}

TEST(ErrorsTest, EmptyAndCopiedErrorsAreCheap) {
  Error empty;
  EXPECT_EQ(empty.NodePtr().use_count(), 0);
  Error a = New("a");
  Error b = a;
  EXPECT_EQ(a.NodePtr().get(), b.NodePtr().get());
  // The 2 stands for a and b alone, so NodePtr() must not return a counted copy.
  EXPECT_EQ(a.NodePtr().use_count(), 2);
}

TEST(FaultsTest, MustAndAssertCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string text;
    bool wraps_cause;
  };
  const Case cases[] = {
      {"Must", [] { Must(kCause, "loading"); }, "loading: cause", true},
      {"Mustf", [] { Mustf(kCause, "loading {}", "x"); }, "loading x: cause", true},
      {"MustV", [] { (void)MustV(kx::Result<int>(kx::Err(kCause))); }, "cause", true},
      {"Assert", [] { Assert(false, "list walked past its end"); },
       "assertion error: list walked past its end", false},
      {"Assertf", [] { Assertf(false, "bad {}", 3); }, "assertion error: bad 3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fn();
      // Reached only when fn returns normally; without it a check that failed to throw would pass
      // unnoticed.
      ADD_FAILURE() << "no fault raised";
    } catch (const Fault& f) {
      EXPECT_EQ(f.error().Text(), c.text);
      EXPECT_STREQ(f.what(), c.text.c_str());
      EXPECT_EQ(Is(f.error(), kCause), c.wraps_cause);
    }
  }
  EXPECT_NO_THROW(Must(Error(), "x"));
  EXPECT_NO_THROW(Assert(true, "x"));
  EXPECT_EQ(MustV(kx::Result<int>(5)), 5);
}

TEST(CloserTest, RunsStepsBackwardsAndJoinsFailures) {
  std::vector<std::string> order;
  Error e1 = New("e1");
  Error e3 = New("e3");
  Closer c;
  c.Add("a", [&] { order.push_back("a"); return e1; });
  // A step that succeeds adds no line to the joined text, and the failure of c before it does not
  // stop it from running.
  c.Add("b", [&] { order.push_back("b"); return Error(); });
  c.Add("c", [&] { order.push_back("c"); return e3; });
  Error got = c.Close();
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(got.Text(), "c failed: e3\na failed: e1");
  EXPECT_TRUE(Is(got, e1));
  EXPECT_TRUE(Is(got, e3));
  // The list is kept: a second Close runs every step again.
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(order.size(), 6u);
}

TEST(CloserTest, OnErrorCombinesOnlyOnFailure) {
  Closer ok;
  int runs = 0;
  ok.Add("a", [&] { ++runs; return Error(); });
  Error nil;
  ok.OnError(&nil);
  // With no error held, OnError must not run the steps at all.
  EXPECT_EQ(runs, 0);
  Error failed = kCause;
  ok.OnError(&failed);
  EXPECT_EQ(runs, 1);
  // Cleanup that succeeds leaves the original error as it was, without the longer combined text.
  EXPECT_EQ(failed, kCause);

  Closer bad;
  Error e = New("e");
  bad.Add("step", [&] { return e; });
  Error main = kCause;
  bad.OnError(&main);
  EXPECT_EQ(main.Text(),
            "multi-step cleanup failed\nMain error:\ncause\nCleanup errors:\nstep failed: e");
  EXPECT_TRUE(Is(main, kCause));
  EXPECT_TRUE(Is(main, e));
}

}  // namespace
}  // namespace orvane::kxerr
