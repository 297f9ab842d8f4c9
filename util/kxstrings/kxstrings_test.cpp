/*
 * Pins the exact output of each text helper, mostly with tables of inputs and wanted results that
 * a loop runs through. Non-ASCII text is spelled as byte escapes, so the results do not depend on
 * how this source is encoded. The tests share no state and may run in any order.
 */
#include "util/kxstrings/kxstrings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/kxerr/kxerr.h"

namespace orvane::kxstrings {
namespace {

TEST(SubstPairsTest, TableOfCases) {
  struct Case {
    const char* name;
    std::string input;
    // Views into string literals, which live as long as the program; a view of a temporary string
    // would dangle by the time the loop runs.
    std::vector<std::string_view> pairs;
    std::string want;
    bool want_had;
  } cases[] = {
      {"no pairs", "ab", {}, "ab", false},
      {"earlier pair beats longer later one", "ab", {"a", "x", "ab", "y"}, "xb", true},
      {"longer listed first wins", "ab", {"ab", "y", "a", "x"}, "y", true},
      {"no match", "abc", {"z", "q"}, "abc", false},
      {"replaced text is not rescanned", "aaa", {"a", "aa"}, "aaaaaa", true},
      {"matches do not overlap", "aaa", {"aa", "b"}, "ba", true},
      {"swap in one pass", "a-b", {"a", "b", "b", "a"}, "b-a", true},
      {"last to-text of a repeated from-text", "a", {"a", "1", "a", "2"}, "2", true},
      {"empty from-text between characters", "ab", {"", "-"}, "-a-b-", true},
      {"empty from-text not after a match", "ab", {"a", "x", "", "-"}, "xb-", true},
      {"empty from-text steps by characters", "\xc3\xa9", {"", "|"}, "|\xc3\xa9|", true},
      {"multi-byte texts", "caf\xc3\xa9!", {"\xc3\xa9", "e"}, "cafe!", true},
      {"empty input", "", {"a", "b"}, "", false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since the check itself is the same line for every
    // row.
    SCOPED_TRACE(c.name);
    auto [out, had] = SubstPairs(c.input, std::span<const std::string_view>(c.pairs));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(had, c.want_had);
  }
  // One item is an odd count, so the call must throw the fault instead of reading a to-text past
  // the end of the list.
  EXPECT_THAT([] { (void)SubstPairs("x", {"a"}); },
              ::testing::ThrowsMessage<kxerr::Fault>(
                  "kxstrings.SubstPairs: the number of <fromTo> items must be even"));
}

TEST(TextFormsTest, TableOfCases) {
  EXPECT_EQ(Hex(255u), "0xFF");
  // An 8-bit value must print as a number, not as a character.
  EXPECT_EQ(Hex(uint8_t{0}), "0x0");
  EXPECT_EQ(Hex(uint64_t{0xABCDEF0123456789}), "0xABCDEF0123456789");
  EXPECT_EQ(Q({"a", "b\"c", "\n"}), (std::vector<std::string>{"\"a\"", "\"b\\\"c\"", "\"\\n\""}));

  // Case mapping goes by whole characters: the two bytes of a leading e-acute change together. A
  // byte that is not valid UTF-8 comes out as the three bytes of U+FFFD.
  struct Case {
    std::string in, want;
  } caps[] = {
      {"", ""},
      {"hELLO", "Hello"},
      {"\xc3\xa9lan", "\xc3\x89lan"},
      {"\xc3\x89L\xc3\x89", "\xc3\x89l\xc3\xa9"},
      {"1ABC", "1abc"},
      {"a\xff", "A\xef\xbf\xbd"},
  };
  for (const auto& c : caps) EXPECT_EQ(CapFirst(c.in), c.want) << c.in;
}

TEST(IndentTest, TableOfCases) {
  struct Case {
    std::string in, want2, want;
  } cases[] = {
      {"x\ny\n", "x\n  y\n", "  x\n  y\n"},
      {"x\ny", "x\n  y", "  x\n  y"},
      {"x", "x", "  x"},
      {"", "", "  "},
      {"\n\n", "\n  \n", "  \n  \n"},
  };
  // In every row Indent gives Indent2's result with one more indent in front, even for empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Indent2(c.in, "  "), c.want2);
    EXPECT_EQ(Indent(c.in, "  "), c.want);
  }
}

// With a limit of 5, two bytes are kept and three dots follow, so the result is never longer than
// the limit.
TEST(TruncateTest, TableOfCases) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"0123456789", 5, "01..."},
      {"0123456789", 2, ".."},
      {"0123456789", 3, "..."},
      {"0123456789", 0, ""},
      {"0123456789", 10, "0123456789"},
      {"abc", 4, "abc"},
      // The count is in bytes, even inside a character.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.max), c.want) << c.in << " " << c.max;
}

}  // namespace
}  // namespace orvane::kxstrings
