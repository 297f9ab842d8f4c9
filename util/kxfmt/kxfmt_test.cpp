/*
 * Compares the quoting functions, the fmt form of Q and FormatMap with exact expected texts.
 */
#include "util/kxfmt/kxfmt.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace orvane::kxfmt {
namespace {

TEST(QuoteTest, EscapesLikeTheQuotedForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control bytes need an explicit length of 3, or the leading NUL would end the text. ED A0
  // 80 encodes a surrogate, so each of its bytes is escaped separately.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff" "a", R"("\xffa")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"%d", R"("%d")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
  EXPECT_EQ(fmt::format("key {}", Q{"a b"}), "key \"a b\"");
}

TEST(QuoteTest, OtherQuoteCharacterAndAsciiOnly) {
  EXPECT_EQ(QuoteWith("a'\"", '\'', false), R"('a\'"')");
  // U+00E9 fits in four digits; U+1F600 is above 0xFFFF and takes eight.
  EXPECT_EQ(QuoteWith("caf\xc3\xa9 \xf0\x9f\x98\x80", '"', true), R"("caf\u00e9 \U0001f600")");
  EXPECT_EQ(QuoteWith("\xff", '"', true), R"("\xff")");
}

TEST(FormatMapTest, SortsKeysByText) {
  // An unordered map promises no order, so the sorted output must come from FormatMap.
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(FormatMap(m), "map[a:1 b:2 c:3]");
  EXPECT_EQ(FormatMap(std::map<int, int>{}), "map[]");
}

}  // namespace
}  // namespace orvane::kxfmt
