/*
 * Drives the expression language from source text to result. Table rows are compiled, run over one
 * fixed set of variables and compared as text, so values, compile errors and evaluation errors
 * share one table. Further tests hold the nesting limit, the reuse of one compiled program and the
 * names of the value kinds. The last test works on a small stack, where the recursion of the
 * parser is held by the nesting limit and the comparison of variables must not recurse with their
 * depth.
 */
#include "util/kxexpr/kxexpr.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/kxjson/stack_test_support.h"

namespace orvane::kxexpr {
namespace {

// Variables shaped like the two users': the database tool binds record trees
// and booleans, rendering binds env, secrets, system and rule names.
Variables Vars() {
  // No variable is called `missing`; the rows using that name rely on it reading as null. `big` is
  // 2^64 - 1, above the largest signed 64-bit integer, so `big > 1` would come out false if the
  // value were turned into a signed one and became -1.
  return {
      {"r", Json::parse(R"({"ID":"RG:0x1F","RefCount":2,
             "State":{"resourceStateBody":{"kind":"Structural","type":{"name":"std/map","version":"1"}}},
             "Fields":[{"name":"a"},{"name":"b"}]})")},
      {"ready", true},
      {"deleted", false},
      {"env", Json::parse(R"({"N":3,"F":2.5,"S":"text","B":true})")},
      {"secrets", Json::parse(R"({"token":"s3cr3t"})")},
      {"system", Json::parse(R"({"cpu":4,"ram":{"gib":16}})")},
      {"big", Json(uint64_t{18446744073709551615u})},
      {"name", "world"},
  };
}

TEST(EvaluateTest, TableOfCases) {
  // The && and || rows also fix what gets evaluated. `deleted && missing` is false without a look
  // at the right side, while `ready && missing` reaches it and reports `bool && null`. When the
  // left side has the wrong kind, as in `r.ID && ready`, the error writes `...` for the operand
  // that was not evaluated.
  struct Case {
    const char* expr;
    // Positions in the error texts are byte offsets from 0: in `1 2` the unexpected number starts
    // at 2, and in `'\q'` the backslash sits at 1, after the quote at 0.
    std::string want;  // JSON of the value, or the error text after "error: "
  } cases[] = {
      // literals and names
      {"42", "42"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"1e3", "1000.0"},
      {"'it' + \"s\"", "\"its\""},
      {R"("a\"b\n")", R"("a\"b\n")"},
      {"true", "true"},
      {"null", "null"},
      {"missing", "null"},
      {"name", "\"world\""},
      // member and index access
      {"r.ID", "\"RG:0x1F\""},
      {"r.State.resourceStateBody.kind", "\"Structural\""},
      {"r['State'].resourceStateBody.type.name", "\"std/map\""},
      {"r.Fields[1].name", "\"b\""},
      {"r.Fields[2]", "null"},
      {"r.Fields[-1]", "null"},
      {"r.Nope", "null"},
      {"r.Nope.deeper", "null"},
      {"missing.x", "null"},
      {"system.ram.gib * 1024", "16384"},
      {"r.ID.x", "error: cannot use . on string"},
      {"r.Fields.x", "error: cannot use . on list"},
      {"r.Fields['x']", "error: cannot index list with string"},
      {"r[1]", "error: cannot index object with int"},
      // arithmetic
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"5 / 2", "2.5"},
      {"7 % 3", "1"},
      {"env.N + env.F", "5.5"},
      {"10 - 2 - 3", "5"},
      {"-env.N", "-3"},
      {"1 / 0", "error: division by zero"},
      {"1 % 0", "error: division by zero"},
      {"2.5 % 2", "error: invalid operation: float % int"},
      {"9223372036854775807 + 1", "error: integer overflow in +"},
      {"secrets.token + 1", "error: invalid operation: string + int"},
      {"-secrets.token", "error: invalid operation: - string"},
      // comparison
      {"1 == 1.0", "true"},
      {"env.N != 3", "false"},
      {"'a' < 'b'", "true"},
      {"env.F >= 2.5", "true"},
      {"big > 1", "true"},
      {"r.Nope == null", "true"},
      {"r.State == r.State", "true"},
      {"r.ID == 1", "false"},
      {"r.ID < 1", "error: invalid operation: string < int"},
      // logic and ternary, database-tool shapes
      {"ready && !deleted", "true"},
      {"deleted || r.State.resourceStateBody.kind == 'Structural'", "true"},
      {"ready && r.State.resourceStateBody.type.name == 'std/map' && r.RefCount > 1", "true"},
      {"deleted && missing", "false"},
      {"ready || missing", "true"},
      {"ready && missing", "error: invalid operation: bool && null"},
      {"!r.ID", "error: invalid operation: ! string"},
      {"r.ID && ready", "error: invalid operation: string && ..."},
      {"env.B ? 'yes' : 'no'", "\"yes\""},
      {"deleted ? 1 : ready ? 2 : 3", "2"},
      {"env.N ? 1 : 2", "error: invalid operation: int ? : needs a bool condition"},
      // compile errors
      {"1 +", "error: unexpected end of expression"},
      {"(1", "error: unexpected end of expression"},
      {"1 2", "error: unexpected \"2\" at 2"},
      {"a.", "error: unexpected end of expression"},
      {"'open", "error: unterminated string at 0"},
      {"a # b", "error: unexpected character \"#\" at 2"},
      {"'\\q'", "error: unknown escape sequence at 1"},
      {"12ab", "error: malformed number at 0"},
      {"99999999999999999999", "error: integer literal out of range at 0"},
  };
  const Variables vars = Vars();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string got;
    auto p = Compile(c.expr);
    if (!p) {
      got = "error: " + p.error().String();
    } else {
      auto v = Evaluate(*p, vars);
      // Comparing the dumped text keeps integers and floats apart: 1000 and 1000.0 are equal as
      // Json values but differ as text, so a row fails when an operator gives the right number in
      // the wrong kind.
      got = v ? v->dump() : "error: " + v.error().String();
    }
    EXPECT_EQ(got, c.want);
    // No value of a variable is ever named by an error.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
  }
}

// With the bound at 100, 99 bracket pairs compile and 101 do not. The 100000 open brackets must be
// refused for their depth and not for the missing end, so the parser has to stop at the bound
// instead of descending to the end of the text.
TEST(EvaluateTest, NestingBeyondTheBoundFails) {
  struct Case {
    const char* name;
    std::string expr;
    bool ok;
  } cases[] = {
      {"brackets at the bound", std::string(kMaxNesting - 1, '(') + "1" + std::string(kMaxNesting - 1, ')'), true},
      {"brackets beyond", std::string(kMaxNesting + 1, '(') + "1" + std::string(kMaxNesting + 1, ')'), false},
      {"deep brackets never closed", std::string(100000, '('), false},
      {"negations beyond", std::string(kMaxNesting + 1, '!') + "true", false},
      {"a long chain of operators", [] {
         // There are no brackets here, yet 10000 chained additions count as nesting, since each +
         // takes the whole sum before it as its left operand.
         std::string s = "1";
         for (int k = 0; k < 10000; ++k) s += "+1";
         return s;
       }(), false},
      {"a long member chain", [] {
         // Member access nests in the same way: 101 steps of `.x` are one more than the bound
         // allows. The text is refused by Compile, so it does not matter that `r` has no member
         // `x`.
         std::string s = "r";
         for (int k = 0; k < kMaxNesting + 1; ++k) s += ".x";
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Compile(c.expr);
    EXPECT_EQ(p.has_value(), c.ok);
    if (!p) {
      // The number is spelled out in this text, so a change of kMaxNesting has to be made here
      // too.
      EXPECT_NE(p.error().String().find("expression nesting exceeds 100 levels"), std::string::npos)
          << p.error().String();
    }
  }
}

TEST(EvaluateTest, ProgramIsReusableAndKeepsVariablesUntouched) {
  auto p = Compile("r.State.resourceStateBody");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text(), "r.State.resourceStateBody");
  Variables vars = Vars();
  // The dump is taken before the runs, so a run that added or changed a member of `r` would show
  // up in the comparison at the end.
  const std::string before = vars.at("r").dump();
  for (int k = 0; k < 2; ++k) {
    auto v = Evaluate(*p, vars);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["kind"], "Structural");
  }
  EXPECT_EQ(vars.at("r").dump(), before);
  // A default Program has no expression behind it; evaluating it must give an error result and not
  // a crash or a null value.
  EXPECT_FALSE(Evaluate(Program(), vars).has_value());
}

TEST(KindTest, NamesEveryKind) {
  EXPECT_EQ(Kind(Json()), "null");
  EXPECT_EQ(Kind(Json(true)), "bool");
  EXPECT_EQ(Kind(Json(1)), "int");
  // The JSON library stores signed and unsigned integers as different types; the language has one
  // kind for both.
  EXPECT_EQ(Kind(Json(uint64_t{1})), "int");
  EXPECT_EQ(Kind(Json(1.5)), "float");
  EXPECT_EQ(Kind(Json("x")), "string");
  EXPECT_EQ(Kind(Json::array()), "list");
  EXPECT_EQ(Kind(Json::object()), "object");
}

// Variables hold documents nested as deep as their authors made them; their
// comparison does not depend on the thread's stack.
TEST(EvaluateTest, DeepVariablesCompareOnASmallStack) {
  // Alternates objects and lists around the leaf, putting each closing bracket in front of the
  // earlier ones so that they mirror the opening ones: depth 2 with leaf 1 gives {"k":[1]}.
  auto nested = [](int depth, const char* leaf) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += i % 2 == 0 ? "{\"k\":" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return Json::parse(open + leaf + close);
  };
  // Moved in: a copy of such a document would itself recurse.
  Variables vars;
  // The three documents differ only in the innermost leaf, so a comparison has to go down all
  // 100000 levels to decide. There 1 and 1.0 are equal by value, and 1 and 2 are not.
  vars.emplace("a", nested(100000, "1"));
  vars.emplace("b", nested(100000, "1.0"));
  vars.emplace("c", nested(100000, "2"));
  auto eq = Compile("a == b");
  auto ne = Compile("a == c");
  ASSERT_TRUE(eq && ne);
  // The lambda takes the variables by reference, which avoids a copy of the deep documents on the
  // small stack. A failing ASSERT inside it leaves the lambda only, not the test.
  orvane::kxjson::testing::RunOnStack(orvane::kxjson::testing::kSmallStack, [&] {
    // The parser and the evaluator recurse, within the nesting bound. The
    // frames of a sanitized debug build are several times those of the build
    // as shipped, and do not hold the bound in this stack.
#if !defined(__SANITIZE_ADDRESS__)
    for (const std::string& text :
         {std::string(kMaxNesting - 1, '(') + "1" + std::string(kMaxNesting - 1, ')'),
          std::string(kMaxNesting - 1, '!') + "true"}) {
      auto p = Compile(text);
      ASSERT_TRUE(p) << p.error().String();
      EXPECT_TRUE(Evaluate(*p, vars));
    }
#endif
    auto same = Evaluate(*eq, vars);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_EQ(*same, Json(true));
    auto differ = Evaluate(*ne, vars);
    ASSERT_TRUE(differ) << differ.error().Text();
    EXPECT_EQ(*differ, Json(false));
  });
}

}  // namespace
}  // namespace orvane::kxexpr
