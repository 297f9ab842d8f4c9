/*
 * Drives Format and FormatLimited with script values and compares both halves of the result, the
 * text and the error. Most directives are checked through one table, in which a malformed
 * directive is still a success whose text carries a "%!" note. The error half is set when a length
 * limit is passed, and the text then holds what was written before the refused piece. The last two
 * tests cover state between calls: a huge width must not leak into the next call, and calls on
 * several threads must not mix their output.
 */
#include "virla/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "virla/containers.h"
#include "virla/testing.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// The argument comes from a C string literal in the rows below, so it ends at the first zero byte.
// A row that needs a zero byte must build its string with an explicit length.
Obj B(std::string v) { return NewBytes(std::move(v)); }

TEST(FormatTest, VerbsFlagsWidthsIndexesAndBadForms) {
  struct Case {
    std::string format;
    // May hold null: left over as an extra argument it prints as <undefined>, with no type name,
    // where an integer prints as int=2.
    std::vector<Obj> args;
    // Compared byte for byte, so text outside ASCII is spelled as UTF-8. Widths count characters
    // instead: the two-byte \xc3\xa9 under %-4s gets three spaces, not two.
    std::string want;
  };
  // An explicit index moves the argument position and silences the EXTRA note: "%[1]d" with two
  // arguments gives just "1", and after "%[2]d" a plain %d reads argument 3. A star takes the
  // width from an argument, so "%[2]*[1]d" with 12 and 5 pads 12 to five columns, while a width of
  // -5 pads on the right.
  const Case cases[] = {
      // Literal text, percent signs and argument accounting.
      {"no directive", {}, "no directive"},
      {"100%%", {}, "100%"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d", {S("x")}, "%!d(\"x\"=\"x\")"},
      {"%d", {I(1), I(2)}, "1%!(EXTRA int=2)"},
      {"%d", {I(1), nullptr}, "1%!(EXTRA <undefined>)"},
      {"%d", {I(1), S("a"), I(3)}, "1%!(EXTRA string=\"a\", int=3)"},
      {"%[1]d", {I(1), I(2)}, "1"},
      {"%[2]d %d", {I(1), I(2), I(3)}, "2 3"},
      {"%[0]d", {I(1)}, "%!d(BADINDEX)"},
      {"%[3]d", {I(1)}, "%!d(BADINDEX)"},
      {"%[x]d", {I(1)}, "%!d(BADINDEX)"},
      {"%[2]*[1]d", {I(12), I(5)}, "   12"},
      {"%*d|", {I(-5), I(1)}, "1    |"},
      {"%*d", {I(2000000), I(1)}, "%!(BADWIDTH)1"},
      {"%*d", {S("x"), I(1)}, "%!(BADWIDTH)1"},
      {"%.*d", {I(-1), I(5)}, "%!(BADPREC)5"},
      {"%5.", {I(1)}, "%!.(1=    1)"},
      {"%", {}, "%!(NOVERB)"},
      {"%-", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%10000010d", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%z", {I(1)}, "%!z(1=1)"},
      {"%\xc3\xa9", {I(1)}, "%!\xc3\xa9(1=1)"},
      // Integers.
      {"%d %+d % d", {I(5), I(5), I(5)}, "5 +5  5"},
      {"%05d|%-5d|%5d", {I(-42), I(42), I(42)}, "-0042|42   |   42"},
      {"%.3d %.0d|%3.0d|", {I(7), I(0), I(0)}, "007 |   |"},
      {"%b %o %#o %O %#x %X %#X", {I(5), I(8), I(8), I(8), I(255), I(255), I(255)},
       "101 10 010 0o10 0xff FF 0XFF"},
      {"%#b", {I(5)}, "0b101"},
      {"%d", {I(std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
      {"%x", {I(-255)}, "-ff"},
      {"%c%c", {I(65), I(0x110000)}, "A\xef\xbf\xbd"},
      {"%q %+q", {I(0xe9), I(0xe9)}, "'\xc3\xa9' '\\u00e9'"},
      {"%q", {I(-1)}, "%!q(-1=-1)"},
      {"%U %#U %.6U", {I(0x1F600), I('x'), I(0x41)}, "U+1F600 U+0078 'x' U+000041"},
      // Floats.
      {"%f %.2f %e %E", {F(3.14159), F(3.14159), F(1e6), F(1e6)},
       "3.141590 3.14 1.000000e+06 1.000000E+06"},
      {"%g %g %g %g", {F(1e6), F(123456), F(0.00001), F(0.1)}, "1e+06 123456 1e-05 0.1"},
      {"%.3g %#g %G", {F(3.14159), F(1.0), F(1e-7)}, "3.14 1.00000 1E-07"},
      {"%08.3f|%-8.2f|%+.1f", {F(-3.14159), F(1.5), F(2.0)}, "-003.142|1.50    |+2.0"},
      {"%x %X %.1x", {F(1.5), F(-2.0), F(1.0)}, "0x1.8p+00 -0X1P+01 0x1.0p+00"},
      {"%b", {F(1.0)}, "4503599627370496p-52"},
      {"%f %5.1f %+f % f", {F(INFINITY), F(-INFINITY), F(NAN), F(INFINITY)},
       "+Inf  -Inf +NaN  Inf"},
      {"%05f", {F(NAN)}, "  NaN"},
      {"%e", {F(-0.0)}, "-0.000000e+00"},
      {"%#.0f %#.0e", {F(3), F(3)}, "3. 3.e+00"},
      {"%d", {F(1.5)}, "%!d(1.5=1.5)"},
      // Booleans.
      {"%t|%6t", {TrueValue, FalseValue}, "true| false"},
      {"%d", {TrueValue}, "%!d(true=true)"},
      // Strings and the text forms of other values.
      {"%s|%5.2s|%-4s|", {S("abc"), S("abcdef"), S("\xc3\xa9")}, "abc|   ab|\xc3\xa9   |"},
      {"%q %#q %#q %+q", {S("a\"b"), S("ab"), S("a`b"), S("\xc3\xa9")},
       "\"a\\\"b\" `ab` \"a`b\" \"\\u00e9\""},
      {"%x|% x|%# X|%#x|%5x|", {S("hi"), S("hi"), S("hi"), S("hi"), S("")},
       "6869|68 69|0X68 0X69|0x6869|     |"},
      {"%.1x", {S("hi")}, "68"},
      {"%05s", {S("a")}, "0000a"},
      {"%v %s", {MakeRef<Array>(std::vector<Obj>{I(1), S("a")}), NewChar('c')}, "[1, \"a\"] c"},
      {"%T %T %v", {I(1), UndefinedValue, nullptr}, "int undefined <undefined>"},
      {"%d", {NewChar('a')}, "%!d(a=a)"},
      // Byte strings.
      {"%s %q %x %X", {B("ab"), B("a"), B("\x01\xff"), B("\xff")}, "ab \"a\" 01ff FF"},
      {"%d %3d", {B("\x01\x02"), B("\x07")}, "[1 2] [  7]"},
      {"[%z]", {B("ab")}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Formatted out = Format(c.format, c.args);
    // Holds for the malformed rows too, since their trouble is reported inside the text.
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.text, c.want);
  }
}

TEST(FormatTest, PassingTheLengthLimitReturnsThePartialText) {
  Obj args[] = {S("defgh")};
  // "abc" takes 3 of the 5 bytes and "defgh" would bring the total to 8, so the argument is
  // refused whole; the text is not filled up to "abcde".
  Formatted out = FormatLimited("abc%s", args, 5);
  EXPECT_EQ(out.err, ErrStringLimit);
  EXPECT_EQ(out.text, "abc");
  // Exactly at the limit is allowed.
  out = FormatLimited("abc%s", args, 8);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.text, "abcdefgh");
  // Padding counts too.
  Obj one[] = {I(1)};
  // The result would be 1 + 10 = 11 bytes. Neither the nine spaces nor the digit is kept, which
  // leaves "x".
  out = FormatLimited("x%10d", one, 5);
  EXPECT_EQ(out.err, ErrStringLimit);
  EXPECT_EQ(out.text, "x");
}

TEST(FormatTest, LargeWidthsUpToTheNumberLimitAreRead) {
  Obj one[] = {I(1)};
  Formatted out = Format("%1000000d", one);
  // Stops the test on an error, because back() below needs a text that is not empty.
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.text.size(), 1000000u);
  EXPECT_EQ(out.text.back(), '1');
  // Later calls reuse pooled printers and start clean.
  Obj two[] = {I(2)};
  EXPECT_EQ(Format("%d", two).text, "2");
}

TEST(FormatTest, ConcurrentCallsEachGetTheirOwnPrinter) {
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> results(8);
  {
    // The jthread destructors join at the end of this block, so the writes are finished before the
    // results are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) {
          Obj args[] = {I(t), S("x")};
          results[t] = Format("%d-%s", args).text;
        }
      });
    }
  }
  for (int t = 0; t < 8; t++) EXPECT_EQ(results[t], std::to_string(t) + "-x");
}

}  // namespace
}  // namespace orvane::virla
