/*
 * Table-driven tests of the three literal readers. Each test walks an array of cases, labels the
 * current one with SCOPED_TRACE and compares the outcome, which is a value, a syntax error or a
 * range error. The number tests share ExpectRead, which turns an error into a word through Outcome
 * so that a failure prints readable text. A new rule of the grammar is covered by adding a row,
 * usually one accepted text and its nearest refused neighbour.
 */
#include "virla/parser/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace orvane::virla::parser {
namespace {

enum class Want { kValue, kSyntax, kRange };

// An error that is neither of the two literal errors keeps its own text, so an unexpected failure
// shows in the test output instead of passing for one of them.
std::string Outcome(const kxerr::Error& err) {
  if (kxerr::Is(err, ErrLiteralSyntax)) return "syntax";
  if (kxerr::Is(err, ErrLiteralRange)) return "range";
  return "other: " + std::string(err.Text());
}

// The ASSERT lines return from this helper alone, before a missing value or error is read; the
// calling loop goes on with its next row.
template <class T>
void ExpectRead(const kx::Result<T>& got, Want want, T value) {
  if (want == Want::kValue) {
    ASSERT_TRUE(got) << Outcome(got.error());
    EXPECT_EQ(*got, value);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(Outcome(got.error()), want == Want::kSyntax ? "syntax" : "range");
  }
}

TEST(NumTextTest, Integers) {
  struct Case {
    // A std::string and not a C string, because one row holds a NUL byte after the 1 and the
    // length must survive.
    std::string text;
    int base;
    int bits;
    Want want;
    // Stays 0 in the rows that expect an error, where ExpectRead does not look at it.
    int64_t value = 0;
  };
  // Rows come in pairs around a limit: for 8 bits -128 is read and -129 is out of range. "zZ" in
  // base 36 is 35 * 36 + 35 = 1295, with both letter cases. "0777...9" has too many octal digits
  // and also a 9, so it must give the syntax error, not the range error.
  const Case cases[] = {
      {"0x1f", 0, 64, Want::kValue, 31},
      {"-0B101", 0, 64, Want::kValue, -5},
      {"0o17", 0, 64, Want::kValue, 15},
      {"017", 0, 64, Want::kValue, 15},
      {"0", 0, 64, Want::kValue, 0},
      {"0_7", 0, 64, Want::kValue, 7},
      {"0x_1f", 0, 64, Want::kValue, 31},
      {"1_000", 0, 64, Want::kValue, 1000},
      {"zZ", 36, 64, Want::kValue, 36 * 35 + 35},
      {"+12", 10, 64, Want::kValue, 12},
      {"017", 10, 64, Want::kValue, 17},
      {"-9223372036854775808", 10, 64, Want::kValue, std::numeric_limits<int64_t>::min()},
      {"-128", 10, 8, Want::kValue, -128},
      {"1_000", 10, 64, Want::kSyntax},  // underscores only where the base comes from the text
      {"0x10", 10, 64, Want::kSyntax},
      {"0x", 0, 64, Want::kSyntax},
      {"0x_", 0, 64, Want::kSyntax},
      {"08", 0, 64, Want::kSyntax},
      {"1__0", 0, 64, Want::kSyntax},
      {"_1", 0, 64, Want::kSyntax},
      {"1_", 0, 64, Want::kSyntax},
      {"", 10, 64, Want::kSyntax},
      {"-", 10, 64, Want::kSyntax},
      {" 1", 10, 64, Want::kSyntax},
      {"1 ", 10, 64, Want::kSyntax},
      {std::string("1\0", 2), 10, 64, Want::kSyntax},
      // Too many digits and a stray character: not a number at all.
      {"99999999999999999999x", 10, 64, Want::kSyntax},
      {"0777777777777777777777777779", 0, 64, Want::kSyntax},
      {"99_999_999_999_999_999_999", 0, 64, Want::kRange},
      {"9223372036854775808", 0, 64, Want::kRange},
      {"0x8000000000000000", 0, 64, Want::kRange},
      {"-9223372036854775809", 10, 64, Want::kRange},
      {"128", 10, 8, Want::kRange},
      {"-129", 10, 8, Want::kRange},
  };
  for (const Case& c : cases) {
    // The rows share the same checks, so without this label a failure would not say which text,
    // base and bits caused it.
    SCOPED_TRACE(c.text + " base " + std::to_string(c.base) + " bits " + std::to_string(c.bits));
    ExpectRead(ParseIntLiteral(c.text, c.base, c.bits), c.want, c.value);
  }
}

TEST(NumTextTest, Floats) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    int bits;
    Want want;
    double value = 0;
  };
  // Values compare exactly, so the rows use numbers a double holds or the same constant in C++:
  // "-0X1.8P1" is -(1 + 8/16) * 2 = -3. "3.5e38" is just above the largest float, hence a range
  // error for 32 bits and a value otherwise.
  const Case cases[] = {
      {"1_000.5", 64, Want::kValue, 1000.5},
      {"1.", 64, Want::kValue, 1},
      {".5e1", 64, Want::kValue, 5},
      {"-2.5E-1", 64, Want::kValue, -0.25},
      {"1e1_0", 64, Want::kValue, 1e10},
      {"0x1p-2", 64, Want::kValue, 0.25},
      {"-0X1.8P1", 64, Want::kValue, -3},
      {"0x_1p4", 64, Want::kValue, 16},
      {"0x.8p1", 64, Want::kValue, 1},
      {"+Infinity", 64, Want::kValue, kInf},
      {"-inf", 64, Want::kValue, -kInf},
      {"1e-400", 64, Want::kValue, 0},  // too small rounds to zero
      {"0.1", 32, Want::kValue, static_cast<double>(0.1f)},
      {"3.5e38", 16, Want::kValue, 3.5e38},  // any bits but 32 reads a double
      {"1e400", 64, Want::kRange},
      {"3.5e38", 32, Want::kRange},
      {"0x1p1024", 64, Want::kRange},
      {"", 64, Want::kSyntax},
      {".", 64, Want::kSyntax},
      {"1e", 64, Want::kSyntax},
      {"1e+", 64, Want::kSyntax},
      {"1p5", 64, Want::kSyntax},
      {"0x1.8", 64, Want::kSyntax},
      {"0x1e5", 64, Want::kSyntax},
      {"1_.5", 64, Want::kSyntax},
      {"1._5", 64, Want::kSyntax},
      {"1e_5", 64, Want::kSyntax},
      {"1__0", 64, Want::kSyntax},
      {"1.5_", 64, Want::kSyntax},
      {"0_x1p0", 64, Want::kSyntax},
      {"+nan", 64, Want::kSyntax},
      {"infinit", 64, Want::kSyntax},
      {" 1", 64, Want::kSyntax},
      {"1,5", 64, Want::kSyntax},
      {"1.5.", 64, Want::kSyntax},
      {std::string("1\0", 2), 64, Want::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " bits " + std::to_string(c.bits));
    ExpectRead(ParseFloatLiteral(c.text, c.bits), c.want, c.value);
  }
  // NaN differs from itself, so it cannot be a row of the table, where values are compared with
  // EXPECT_EQ.
  auto nan = ParseFloatLiteral("nAn", 64);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumTextTest, Unquote) {
  struct Case {
    std::string literal;
    std::optional<std::string> want;  // nullopt: invalid syntax
  };
  const Case cases[] = {
      {R"("a\tb\\\"")", "a\tb\\\""},
      {R"("\a\b\f\n\r\v")", "\a\b\f\n\r\v"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\u00e9\U0001F600"},
      {R"("\xff\377")", "\xff\xff"},
      {"\"\xff\"", "\xEF\xBF\xBD"},  // a stray byte reads as U+FFFD
      {"`a\\n\r\nb`", "a\\n\nb"},
      {"'x'", "x"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {R"('\n')", "\n"},
      {"'\u00e9'", "\u00e9"},
      {R"('\u00e9')", "\u00e9"},
      {"", std::nullopt},
      {"\"", std::nullopt},
      {"abc", std::nullopt},
      {R"("abc')", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {R"("\'")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\U00110000")", std::nullopt},
      {R"("\")", std::nullopt},
      {"`a`b`", std::nullopt},
      {R"('\"')", std::nullopt},
      {"''", std::nullopt},
      {"'ab'", std::nullopt},
      {"'''", std::nullopt},
      {"'\n'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    auto got = Unquote(c.literal);
    // An optional that holds an empty string would still count as a value; only nullopt asks for
    // the error.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(kxerr::Is(got.error(), ErrLiteralSyntax));
    }
  }
}

}  // namespace
}  // namespace orvane::virla::parser
