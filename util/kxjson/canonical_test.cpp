/*
 * Pins the canonical form byte by byte through the public calls of canonical.h. Tables feed the
 * shape check, Canonize and CanonizeIfJSON, and a second pass over canonical text must change
 * nothing. Failure texts are compared whole, so rewording an error breaks a test as surely as
 * changing an output byte. The last test builds documents just at and just over the depth limit
 * and handles them on a small stack.
 */
#include "util/kxjson/canonical.h"

#include <gtest/gtest.h>

#include "util/kxjson/stack_test_support.h"

namespace orvane::kxjson {
namespace {

TEST(IsJsonLikeTest, Shapes) {
  struct Case {
    std::string data;
    bool want;
  };
  // True promises only the shape: a lone quote and +1 pass here although neither is valid JSON.
  // Line ends may follow a value, but a bare line end is not one. Twenty-one digits are refused
  // because only short integers count.
  const Case cases[] = {
      {"12", true},     {"-12", true},      {"+1", true},      {"[1,2]\n\n", true}, {"{}", true},
      {"\"", true},     {"\"x\"", true},    {"true", true},    {"null", true},      {"7", true},
      {"1.5", false},   {std::string(21, '1'), false},         {"\n", false},       {"nul", false},
      {"", false},      {"x", false},       {"1-", false},     {"[1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(IsJsonLike(c.data), c.want);
  }
}

TEST(CanonizeTest, ByteExactForms) {
  struct Case {
    std::string in, want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back ending in 992.
  // 12345678901234567890 keeps the shortest digits that identify its double, filled up with zeros.
  // 1e20 is written out while 1e21 gets an exponent, the edge of AppendNumber's plain range.
  // 1e-400 underflows to 0 and is accepted, unlike 1e400 in the Failures test.
  const Case cases[] = {
      {"[1.0, 1e2, -0]", "[1,100,-0]"},
      {R"({"b": 1, "a": [true, false, null]})", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"[1e-7, 1e21, 1e20, 0.000001, 123456789e-20, 1.5e300, -2.5E-10]",
       "[1e-7,1e+21,100000000000000000000,0.000001,1.23456789e-12,1.5e+300,-2.5e-10]"},
      {"[12345678901234567890, 9007199254740993, 0.1, 3.14159265358979323846]",
       "[12345678901234567000,9007199254740992,0.1,3.141592653589793]"},
      {"[1e-400]", "[0]"},
      {R"(["<a href=\"x\">&amp;</a>"])", R"(["\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"])"},
      {R"("\b\f\n\r\t\u0001\u001f\/\u007f")", "\"\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\""},
      {R"("\u2028\u2029 \u00e9 \ud83d\ude00")", "\"\\u2028\\u2029 \xc3\xa9 \xf0\x9f\x98\x80\""},
      // A lone surrogate escape decodes to the replacement character, which
      // is written as its escape.
      {R"("\ud800x")", R"("\ufffdx")"},
      {"\"\xef\xbf\xbd\"", R"("\ufffd")"},
      // Raw bytes that are not UTF-8 come out as the escape, one per byte.
      {"\"a\xff\xfe"
       "b\xc3\"",
       R"("a\ufffd\ufffdb\ufffd")"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"\xff\":3,\"A\":4}",
       "{\"A\":4,\"z\":2,\"\xc3\xa9\":1,\"\\ufffd\":3}"},
      {" \t\n{ \"k\" : { \"y\" : [ ] , \"x\" : { } } }\r\n", R"({"k":{"x":{},"y":[]}})"},
      {"\"\"", "\"\""},
      // Members after a nested container, sorted and merged at every level.
      {R"([{"b":{"d":1,"c":2},"a":[3,{"z":0,"y":1},[]],"b":{"x":9}},4])",
       R"([{"a":[3,{"y":1,"z":0},[]],"b":{"x":9}},4])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = Canonize(c.in);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(CanonizeTest, CanonicalTextIsItsOwnCanonicalForm) {
  // The third case shows why keys must be sorted after their bad bytes are replaced: raw ff sorts
  // after f0, but U+FFFD, which is ef bf bd, sorts before it. Sorting raw keys would give an order
  // that the second pass changes.
  const std::string cases[] = {
      "{\"a\xff\":\"\xfe\"}",
      // Keys that differ only in bytes that are not UTF-8 become one key.
      "{\"\xff\":1,\"\xef\xbf\xbd\":2}",
      "{\"\xf0\x9f\x98\x80\":1,\"\xff\":2,\"\\ufffd\":3,\"\\ud800\":4}",
      R"(["\u2028", "\ud83d\ude00", "<&>", "\u0000"])",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    auto once = Canonize(in);
    ASSERT_TRUE(once) << once.error().Text();
    auto twice = Canonize(*once);
    ASSERT_TRUE(twice) << twice.error().Text();
    EXPECT_EQ(*twice, *once);
  }
  auto first = Canonize("{\"a\xff\":\"\xfe\"}");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"a\ufffd":"\ufffd"})");
}

TEST(CanonizeTest, IfJSONPassesOtherDataUnchanged) {
  struct Case {
    std::string in, want;
    bool remarshaled;
  };
  // Two checks must pass before anything is rewritten. [1,] and +1 have the shape but are not
  // valid; 12 between blanks is valid but lacks the shape, so it keeps its blanks, while 12 with a
  // line end passes both.
  const Case cases[] = {
      {"[1.0, 1e2, -0]", "[1,100,-0]", true},
      {R"({"b":1, "a":2})", R"({"a":2,"b":1})", true},
      {"+1", "+1", false},
      {"hello", "hello", false},
      {"[1,]", "[1,]", false},
      {"{\"a\":1}{}", "{\"a\":1}{}", false},
      {"\"unterminated", "\"unterminated", false},
      {"  12  ", "  12  ", false},
      {"12\n", "12", true},
      {"0012", "0012", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CanonizeIfJSON(c.in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->data, c.want);
    EXPECT_EQ(r->was_remarshaled, c.remarshaled);
  }
  auto null = CanonizeIfJSON(std::string_view());
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->was_remarshaled);
  EXPECT_EQ(null->data, "");
}

TEST(CanonizeTest, Failures) {
  // 1e400 is well-formed, so it passes both checks and fails only when decoded to a double; the
  // caller then gets an error, not the unchanged input.
  auto big = CanonizeIfJSON("[1e400]");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "failed to canonized JSON: cannot unmarshal data for canonization: json: cannot unmarshal number 1e400 "
            "into a 64-bit float");
  struct Case {
    std::string in, want;
  };
  // The empty case is a std::string, whose data() is not null, so it is an error; a null view
  // would give an empty result.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"01", "invalid character '1' after top-level value"},
      {std::string(20000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto out = Canonize(c.in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "cannot unmarshal data for canonization: " + c.want);
    EXPECT_FALSE(Valid(c.in));
  }
}

// depth levels, objects and arrays in turn, around a number.
std::string Nested(int depth) {
  // Closers are collected in opening order and appended in reverse: depth 2 collects }] and
  // appends ]}, which gives {"k":[1]}.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "{\"k\":" : "[";
    close += i % 2 == 0 ? "}" : "]";
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

// The depth limit, not the thread's stack, decides: a small stack holds a
// document at the limit, decoded, written and freed; one level more is
// valid JSON that cannot be canonized.
TEST(CanonizeTest, DepthLimitHoldsOnASmallStack) {
  const std::string atLimit = Nested(10000);
  const std::string overLimit = Nested(10001);
  testing::RunOnStack(testing::kSmallStack, [&] {
    auto out = Canonize(atLimit);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, atLimit);
    EXPECT_TRUE(Valid(atLimit));
    auto refused = Canonize(overLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "cannot unmarshal data for canonization: exceeded max depth");
    // Valid does not apply this limit, even at 200000 levels, so CanonizeIfJSON gets past its
    // checks and has to report the depth error instead of handing the text back.
    EXPECT_TRUE(Valid(overLimit));
    EXPECT_TRUE(Valid(Nested(200000)));
    auto ifJSON = CanonizeIfJSON(overLimit);
    ASSERT_FALSE(ifJSON);
    EXPECT_EQ(
        ifJSON.error().Text(),
        "failed to canonized JSON: cannot unmarshal data for canonization: exceeded max depth");
  });
}

}  // namespace
}  // namespace orvane::kxjson
