/*
 * Runs small scripts against the text module and compares the text that comes back with the
 * expected one, so results and script-visible failures are pinned the same way. Most tests hand
 * RunCases a table of scripts; a wanted text may be a printed value or a "Runtime Error: ..."
 * line. Two helpers change state of the whole process: the replaced global allocator records the
 * largest request, and DecimalCommaLocale switches the C locale. The allocation record must be
 * reset right before the run that it measures, and the locale object must stay alive while the
 * scripts run.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "virla/stdlib/members.h"
#include "virla/stdlib/testing.h"

// The largest single allocation since the last reset: a refused huge
// precision must be refused before anything is sized by it.
static std::atomic<size_t> g_largest_alloc{0};

// Replaces the allocator for the whole test program, so requests made deep inside the interpreter
// are seen too. The size is recorded before the allocation is tried, so a request that fails still
// counts.
void* operator new(size_t n) {
  size_t prev = g_largest_alloc.load(std::memory_order_relaxed);
  // Keeps a running maximum without a lock. A failed exchange reloads prev with the current
  // record, so the loop ends either when n is stored or when another thread has already recorded
  // something at least as large.
  while (n > prev && !g_largest_alloc.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would be taken here for exhausted memory; asking for one byte
  // gives a zero-sized new a real pointer.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both the plain and the sized form must hand it to free;
// leaving one to the library could pair malloc with a different deallocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace orvane::virla::stdlib {
namespace {

struct TextCase {
  // The script to run. It leaves its result in the variable out, often an array so that several
  // calls share one run.
  std::string src;
  // The exact text expected from the run: the printed form of out, where strings inside an array
  // appear quoted, or the error text when the script stops.
  std::string want;
};

// Runs the rows in order, each as a script of its own, so nothing that one row defines reaches the
// next. The math module is loaded beside text because the float rows need its nan, inf and is_nan.
void RunCases(std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) {
    // Adds the script to any failure message; without it a mismatch would show the two texts but
    // not which row produced them.
    SCOPED_TRACE(c.src);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run reports
    // every broken row.
    EXPECT_EQ(RunWithModules({"text", "math"}, c.src), c.want);
  }
}

TEST(TextModuleTest, Members) {
  // Pins the size of the member table: adding or dropping a member fails here until the number is
  // updated along with it.
  EXPECT_EQ(textModule()->entries.size(), 47u);
  // The type name of a member carries the name it was registered under, which is also the name
  // shown in wrong-argument-count errors.
  RunCases({
      {R"(out := [type_name(text.substr), type_name(text.re_compile), text.__module_name__])",
       R"(["user-function:substr", "user-function:re_compile", "text"])"},
  });
}

// Positions are byte offsets, while an empty needle is counted by characters. In "aéb" the é is
// found at 1, and count("é", "") is 2, one more than its single character, although é takes two
// bytes.
TEST(TextModuleTest, SearchAndCompare) {
  // Edge cases pinned here: compare orders bytes as unsigned, so "\xff" sorts after "a"; matches
  // do not overlap, so "aaaa" holds "aa" twice; an empty needle is found at 0 from the left and at
  // the length, 9, from the right; an empty character set matches nothing.
  RunCases({
      {R"(out := [text.compare("a", "b"), text.compare("b", "a"), text.compare("ab", "a"), text.compare("a", "a"), )"
       R"(text.compare("\xff", "a")])",
       "[-1, 1, 1, 0, 1]"},
      {R"(out := [text.contains("seafood", "foo"), text.contains("a", ""), text.contains_any("failure", "ui"), )"
       R"(text.contains_any("a", ""), text.contains_any("é", "xé")])",
       "[true, true, true, false, true]"},
      {R"(out := [text.count("cheese", "e"), text.count("five", ""), text.count("aaaa", "aa"), text.count("é", "")])",
       "[3, 5, 2, 2]"},
      {R"(out := [text.equal_fold("Go", "GO"), text.equal_fold("ǅ", "ǆ"), text.equal_fold("K", "k"), )"
       R"(text.equal_fold("a", "ab")])",
       "[true, true, true, false]"},
      {R"(out := [text.has_prefix("abc", "ab"), text.has_prefix("abc", ""), text.has_suffix("abc", "bc"), )"
       R"(text.has_suffix("abc", "ab")])",
       "[true, true, true, false]"},
      {R"(out := [text.index("chicken", "ken"), text.index("a", ""), text.index("a", "z"), )"
       R"(text.last_index("go gopher", "go"), text.last_index("go gopher", ""), text.last_index("a", "z")])",
       "[4, 0, -1, 3, 9, -1]"},
      {R"(out := [text.index_any("chicken", "kmr"), text.index_any("a", ""), text.index_any("aéb", "bé"), )"
       R"(text.last_index_any("go gopher", "go"), text.last_index_any("a", "z")])",
       "[4, -1, 1, 4, -1]"},
      {R"(out := text.contains(undefined, "a"))", ArgTypeErrorText("first", "contains", "string(compatible)", "undefined")},
      {R"(out := text.count("a"))", "Runtime Error: wrong number of arguments in call to 'user-function:count'"},
  });
}

// An empty separator cuts between characters, not bytes, so "aé" gives two pieces. An empty text
// gives one empty piece with a real separator but no pieces with an empty one.
TEST(TextModuleTest, SplitAndFields) {
  // The count of split_n limits the pieces: 2 leaves the rest uncut as "b,c", 0 gives an empty
  // array and a negative count means no limit. The split_after forms keep the separator on the
  // piece before it, so "a,b," ends with an empty piece. Fields also cuts at Unicode spaces such
  // as U+00A0 and U+3000, and a blank text has no fields.
  RunCases({
      {R"(out := [text.split("a,b,c", ","), text.split("", ","), text.split("", ""), text.split("aé", ""), )"
       R"(text.split("abc", "x")])",
       R"([["a", "b", "c"], [""], [], ["a", "é"], ["abc"]])"},
      {R"(out := [text.split_n("a,b,c", ",", 2), text.split_n("a,b,c", ",", 0), text.split_n("a,b,c", ",", -1), )"
       R"(text.split_n("abc", "", 2)])",
       R"([["a", "b,c"], [], ["a", "b", "c"], ["a", "bc"]])"},
      {R"(out := [text.split_after("a,b,", ","), text.split_after_n("a,b,c", ",", 2)])",
       R"([["a,", "b,", ""], ["a,", "b,c"]])"},
      {R"(out := [text.fields("  a \t b\n"), text.fields("   "), text.fields("a\u00a0b\u3000c")])",
       R"([["a", "b"], [], ["a", "b", "c"]])"},
      {R"(out := text.split_n("a", ",", "x"))", ArgTypeErrorText("third", "split_n", "int(compatible)", "string")},
  });
}

// Case mapping works on one character at a time, so ß, which has no single-character capital,
// stays as it is in "GRÜßE". Title case differs from upper case for digraphs: ǆ becomes ǅ.
TEST(TextModuleTest, CaseAndTrim) {
  // A word starts after a hyphen or an apostrophe but not after an underscore, hence "O'Neil" and
  // "Héllo_wörld". A byte that is not valid UTF-8 comes out of to_upper as the replacement
  // character, and a number is converted to text first. The second argument of trim is a set of
  // characters stripped repeatedly, whereas trim_prefix and trim_suffix remove one occurrence:
  // "xxhi" keeps an x.
  RunCases({
      {R"(out := [text.title("hello wide-world"), text.title("o'neil"), text.title("héllo_wörld ünd")])",
       R"(["Hello Wide-World", "O'Neil", "Héllo_wörld Ünd"])"},
      {R"(out := [text.to_upper("Grüße"), text.to_lower("ÀÉÎ"), text.to_title("ǆx"), text.to_upper(12), )"
       R"(text.to_upper("a\xffb")])",
       R"(["GRÜßE", "àéî", "ǅX", "12", "A�B"])"},
      {R"(out := text.to_upper(undefined))", ArgTypeErrorText("first", "to_upper", "string(compatible)", "undefined")},
      {R"(out := [text.trim("xxhixx", "x"), text.trim("hi", ""), text.trim("", "x"), text.trim_left("xxhix", "x"), )"
       R"(text.trim_right("xhixx", "x"), text.trim("éahaé", "éa")])",
       R"(["hi", "hi", "", "hix", "xhi", "h"])"},
      {R"(out := [text.trim_prefix("xxhi", "x"), text.trim_suffix("hixx", "x"), text.trim_prefix("hi", "x"), )"
       R"(text.trim_space(" \t hi there \n\u3000")])",
       R"(["xhi", "hix", "hi", "hi there"])"},
  });
}

// Covers the members whose result size depends on an argument. 2147483648 bytes is refused whether
// it is asked for directly by padding or arises from repeating: 1073741824 copies of the two bytes
// "ab" make the same size.
TEST(TextModuleTest, BuildingTexts) {
  // The bounds of substr are byte offsets that are clamped to the text, but their order is checked
  // first: 30, 20 fails, although clamping both to 5 would give "". Left padding keeps the end of
  // the repeated pad, so "xyz" at width 4 gives "zxyz". The pad argument is looked at last:
  // undefined passes when no padding is needed, and the size limit is reported before its type. An
  // empty old text in replace matches around every character, and a join error names the offending
  // element, as in first[1].
  RunCases({
      {R"(out := [text.substr("hello", 1), text.substr("hello", -5, 2), text.substr("hello", 3, 100), )"
       R"(text.substr("hello", 10, 20), text.substr("é", 0, 1) == "\xc3"])",
       R"(["ello", "he", "lo", "", true])"},
      {R"(out := text.substr("hello", 4, 2))", "Runtime Error: invalid index type"},
      {R"(out := text.substr("hello", 30, 20))", "Runtime Error: invalid index type"},
      {R"(out := [text.pad_left("abc", 2), text.pad_left("abc", 2, undefined), text.pad_left("", 4, "xyz"), )"
       R"(text.pad_right("", 4, "xyz"), text.pad_left("7", 4, "ab"), text.pad_right("7", 4, "ab"), )"
       R"(text.pad_left("a", 3), text.pad_left("a", 5, "")])",
       R"(["abc", "abc", "zxyz", "xyzx", "bab7", "7aba", "  a", "a"])"},
      {R"(out := text.pad_left("a", 2147483648))", "Runtime Error: exceeding string size limit"},
      {R"(out := text.pad_right("", 2147483648, undefined))", "Runtime Error: exceeding string size limit"},
      {R"(out := text.pad_right("a", 3, undefined))", ArgTypeErrorText("third", "pad_right", "string(compatible)", "undefined")},
      {R"(out := [text.repeat("ab", 0), text.repeat("", 5), text.repeat("ab", 3)])", R"(["", "", "ababab"])"},
      {R"(out := text.repeat("ab", -1))", "Runtime Error: repeat: negative count"},
      {R"(out := text.repeat("ab", 1073741824))", "Runtime Error: exceeding string size limit"},
      {R"(out := [text.replace("aaa", "a", "b", 2), text.replace("aaa", "a", "b", -1), text.replace("aaa", "a", "b", 0), )"
       R"(text.replace("abc", "", "-", -1), text.replace("abc", "", "-", 2), text.replace("aaa", "a", "a", -1), )"
       R"(text.replace("éa", "", "-", -1), text.replace("abc", "x", "y", -1)])",
       R"(["bba", "bbb", "aaa", "-a-b-c-", "-a-bc", "aaa", "-é-a-", "abc"])"},
      {R"(out := text.replace("a", "a", "b"))", "Runtime Error: wrong number of arguments in call to 'user-function:replace'"},
      {R"(out := [text.join([], "-"), text.join(["a", 1, true], "-"), text.join(immutable(["x"]), ", ")])",
       R"(["", "a-1-true", "x"])"},
      {R"(out := text.join(["a", undefined], "-"))", ArgTypeErrorText("first[1]", "join", "string(compatible)", "undefined")},
      {R"(out := text.join("abc", "-"))", ArgTypeErrorText("first", "join", "array", "string")},
      {R"(out := text.join(["a"], undefined))", ArgTypeErrorText("second", "join", "string(compatible)", "undefined")},
  });
}

// Separates the two kinds of failure. A text that does not parse gives a value that the script can
// inspect through .value, while a wrong type or a bad base for format_int ends the run.
TEST(TextModuleTest, NumbersAndBooleans) {
  // Base 0 takes the base from the prefix and allows underscores, so "0x_1f" is 31 and "017" is
  // octal 15; with base 10 an underscore is a syntax error. "Zz" in base 36 is 35 * 36 + 35 =
  // 1295. Eight bits hold -128 but not 128. The row with "", base 1 and size 65 pins the order of
  // the checks: the empty text is reported first.
  RunCases({
      {R"(out := [text.format_bool(true), text.format_bool(false)])", R"(["true", "false"])"},
      {R"(out := text.format_bool(1))", ArgTypeErrorText("first", "format_bool", "bool", "int")},
      {R"(out := [text.format_int(255, 16), text.format_int(-5, 2), text.format_int(35, 36), text.format_int(0, 10)])",
       R"(["ff", "-101", "z", "0"])"},
      {R"(out := text.format_int(5, 1))", "Runtime Error: format_int: invalid base 1"},
      {R"(out := text.format_int(5, 37))", "Runtime Error: format_int: invalid base 37"},
      {R"(out := text.format_int("5", 10))", ArgTypeErrorText("first", "format_int", "int", "string")},
      {R"(out := [text.parse_bool("TRUE"), text.parse_bool("t"), text.parse_bool("0"), text.parse_bool("False")])",
       "[true, true, false, false]"},
      {R"(out := [text.parse_bool("yes").value, text.parse_bool("").value])",
       R"(["parse_bool: parsing \"yes\": invalid syntax", "parse_bool: parsing \"\": invalid syntax"])"},
      {R"(out := text.parse_bool(1))", ArgTypeErrorText("first", "parse_bool", "string", "int")},
      {R"(out := [text.parse_int("0x1f", 0, 64), text.parse_int("1_000", 0, 64), text.parse_int("-0b101", 0, 0), )"
       R"(text.parse_int("0o17", 0, 64), text.parse_int("017", 0, 64), text.parse_int("0", 0, 64), )"
       R"(text.parse_int("Zz", 36, 64), text.parse_int("-128", 10, 8), text.parse_int("0x_1f", 0, 64)])",
       "[31, 1000, -5, 15, 15, 0, 1295, -128, 31]"},
      {R"(out := [text.parse_int("1_000", 10, 64).value, text.parse_int("128", 10, 8).value, )"
       R"(text.parse_int("1", 1, 64).value, text.parse_int("1", 37, 64).value, text.parse_int("1", 10, 65).value, )"
       R"(text.parse_int("", 1, 65).value, text.parse_int("-", 10, 64).value, text.parse_int("12", 2, 64).value, )"
       R"(text.parse_int("1__0", 0, 64).value, text.parse_int("99999999999999999999", 10, 64).value])",
       R"(["parse_int: parsing \"1_000\": invalid syntax", "parse_int: parsing \"128\": value out of range", )"
       R"("parse_int: parsing \"1\": invalid base 1", "parse_int: parsing \"1\": invalid base 37", )"
       R"("parse_int: parsing \"1\": invalid bit size 65", "parse_int: parsing \"\": invalid syntax", )"
       R"("parse_int: parsing \"-\": invalid syntax", "parse_int: parsing \"12\": invalid syntax", )"
       R"("parse_int: parsing \"1__0\": invalid syntax", "parse_int: parsing \"99999999999999999999\": value out of range"])"},
      {R"(out := text.parse_int(12, 10, 64))", ArgTypeErrorText("first", "parse_int", "string", "int")},
      {R"(out := [text.atoi("+12"), text.atoi("-9223372036854775808"), is_error(text.atoi("12a")), )"
       R"(text.atoi(" 1").value, text.atoi("").value, text.atoi("9223372036854775808").value, text.itoa(-7)])",
       R"([12, -9223372036854775808, true, "atoi: parsing \" 1\": invalid syntax", "atoi: parsing \"\": invalid syntax", )"
       R"("atoi: parsing \"9223372036854775808\": value out of range", "-7"])"},
  });
}

// Ties go to the even digit: 2.5 with no decimals prints "2", and hexadecimal 1.5 with no digits
// rounds up to 2, written 0x1p+01.
TEST(TextModuleTest, Floats) {
  // 16777217 is 2^24 + 1, which single precision cannot hold, so at 32 bits it prints as 16777216.
  // At the precision cap the length is 1048578: the digit, the point and 1048576 decimals. In
  // parse_float a number too small becomes 0 while one too large is an error, a hexadecimal text
  // needs its p exponent, and a bit size other than 32 reads as 64, which is why 3.4e39 fits with
  // 16.
  RunCases({
      {R"(out := [text.format_float(1.5, "f", 2, 64), text.format_float(123.456, "e", 6, 64), )"
       R"(text.format_float(123.456, "E", 2, 64), text.format_float(2.5, "f", 0, 64), text.format_float(1.0, "z", 3, 64)])",
       R"(["1.50", "1.234560e+02", "1.23E+02", "2", "%z"])"},
      {R"(out := [text.format_float(0.1, "g", -1, 32), text.format_float(0.1, "g", -1, 64), )"
       R"(text.format_float(1234567.0, "g", -1, 64), text.format_float(123456.0, "g", -1, 64), )"
       R"(text.format_float(0.00001, "g", -1, 64), text.format_float(0.0001, "G", -1, 64), text.format_float(1e21, "G", -1, 64)])",
       R"(["0.1", "0.1", "1.234567e+06", "123456", "1e-05", "0.0001", "1E+21"])"},
      // With 32 bits the digits are those of the single-precision value.
      {R"(out := [text.format_float(0.1, "f", 10, 32), text.format_float(0.1, "e", -1, 32), )"
       R"(text.format_float(16777217.0, "f", -1, 32), text.format_float(0.1, "f", -1, 64)])",
       R"(["0.1000000015", "1e-01", "16777216", "0.1"])"},
      {R"(out := [text.format_float(100.0, "g", 5, 64), text.format_float(1e5, "g", 3, 64), )"
       R"(text.format_float(0.0, "g", 0, 64), text.format_float(-0.0, "f", -1, 64)])",
       R"(["100", "1e+05", "0", "-0"])"},
      {R"(out := [text.format_float(-1.0, "b", 99, 64), text.format_float(1.0, "b", 0, 32), text.format_float(0.0, "b", 0, 64)])",
       R"(["-4503599627370496p-52", "8388608p-23", "0p-1074"])"},
      {R"(out := [text.format_float(1.0, "x", -1, 64), text.format_float(1.5, "x", -1, 64), )"
       R"(text.format_float(1.5, "x", 0, 64), text.format_float(1.0, "X", 3, 64), text.format_float(0.0, "x", -1, 64), )"
       R"(text.format_float(-3.0, "x", 1, 64), text.format_float(1.96875, "x", 1, 64), text.format_float(1e-320, "x", -1, 64)])",
       R"(["0x1p+00", "0x1.8p+00", "0x1p+01", "0X1.000P+00", "0x0p+00", "-0x1.8p+01", "0x1.0p+01", "0x1.fap-1064"])"},
      {R"(out := [text.format_float(math.nan(), "f", 2, 64), text.format_float(math.inf(-1), "g", -1, 64), )"
       R"(text.format_float(1e300, "g", -1, 32), text.format_float(math.inf(1), "z", 0, 64)])",
       R"(["NaN", "-Inf", "+Inf", "+Inf"])"},
      {R"(out := text.format_float(2, "f", 2, 64))", ArgTypeErrorText("first", "format_float", "float", "int")},
      {R"(out := text.format_float(1.0, "", 2, 64))", "Runtime Error: format_float: empty format"},
      {R"(out := text.format_float(1.0, "f", 2, 16))", "Runtime Error: format_float: invalid bit size 16"},
      // A precision past the cap is refused where the precision counts.
      {R"(out := [text.format_float(1.0, "b", 2000000000, 64), text.format_float(1.0, "q", 2000000000, 64), )"
       R"(len(text.format_float(1.0, "f", 1048576, 64))])",
       R"(["4503599627370496p-52", "%q", 1048578])"},
      {R"(out := text.format_float(1.0, "x", 1048577, 64))", "Runtime Error: exceeding string size limit"},
      {R"(out := [text.parse_float("0x1p-2", 64), text.parse_float("inf", 64), text.parse_float("-Infinity", 64), )"
       R"(text.parse_float("1_000.5", 64), text.parse_float("1e-400", 64), text.parse_float(".5e1", 64), )"
       R"(text.parse_float("0x1.8p1", 32), text.parse_float("3.4e39", 16) == 3.4e39, math.is_nan(text.parse_float("NaN", 64))])",
       "[0.25, +Inf, -Inf, 1000.5, 0, 5, 3, true, true]"},
      {R"(out := [text.parse_float("0.1", 32) == 0.10000000149011612, text.parse_float("0.1", 64) == 0.1])",
       "[true, true]"},
      {R"(out := [text.parse_float("1e400", 64).value, text.parse_float(" 1", 64).value, text.parse_float("3.5e38", 32).value, )"
       R"(text.parse_float("0x1", 64).value, text.parse_float("+nan", 64).value, text.parse_float("1__0", 64).value, )"
       R"(text.parse_float("", 64).value, text.parse_float("1e", 64).value])",
       R"(["parse_float: parsing \"1e400\": value out of range", "parse_float: parsing \" 1\": invalid syntax", )"
       R"("parse_float: parsing \"3.5e38\": value out of range", "parse_float: parsing \"0x1\": invalid syntax", )"
       R"("parse_float: parsing \"+nan\": invalid syntax", "parse_float: parsing \"1__0\": invalid syntax", )"
       R"("parse_float: parsing \"\": invalid syntax", "parse_float: parsing \"1e\": invalid syntax"])"},
      {R"(out := text.parse_float(1.5, 64))", ArgTypeErrorText("first", "parse_float", "string", "float")},
  });
}

// Switches the process to a locale that writes a decimal comma for the span
// of a test, and back; active() is false when the machine has none.
class DecimalCommaLocale {
 public:
  // Tries the known names in turn and stops at the first that really writes a comma. On success
  // the process stays in that locale until the destructor runs.
  DecimalCommaLocale() {
    // A null name only asks for the current setting. The returned text may be overwritten by the
    // next setlocale call, so it is copied into prev_ before any switch.
    const char* prev = std::setlocale(LC_ALL, nullptr);
    prev_ = prev != nullptr ? prev : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8"}) {
      // A successful switch is not enough: the decimal point is read back, because an installed
      // locale may still define a dot.
      if (std::setlocale(LC_ALL, name) != nullptr && std::string_view(std::localeconv()->decimal_point) == ",") {
        active_ = true;
        return;
      }
    }
    // The last name tried may have been set and then rejected for its decimal point, so the
    // earlier locale is put back here as well.
    std::setlocale(LC_ALL, prev_.c_str());
  }
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, prev_.c_str()); }
  // A copy would restore the locale when it is destroyed, while the first object is still meant to
  // hold it.
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool active() const { return active_; }

 private:
  std::string prev_;
  bool active_ = false;
};

// A script means the same number on a server whose locale writes 2,5: its
// literals, parse_float and the float conversion of a text all read ".".
TEST(TextModuleTest, NumbersReadAsInTheCLocaleUnderADecimalCommaLocale) {
  // Must be declared before the scripts run and live past them. The locale belongs to the process,
  // so other threads would see the comma too.
  DecimalCommaLocale locale;
  // GTEST_SKIP returns from the test, and the destructor still runs on the way out.
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma is installed";
  // Covers script literals, parse_float at both sizes and the float conversion; "2,5" must stay a
  // syntax error even though the locale would accept it. Writing is checked as well: format_float
  // still gives "2.5".
  RunCases({
      {R"(out := [2.5, 0x1.8p1, 1_000.25e-2, text.parse_float("2.5", 64), text.parse_float("2.5", 32), )"
       R"(float("1_000.25"), float("-0x1p-2"), text.parse_float("2,5", 64).value, text.format_float(2.5, "f", 1, 64)])",
       R"([2.5, 3, 10.0025, 2.5, 2.5, 1000.25, -0.25, "parse_float: parsing \"2,5\": invalid syntax", "2.5"])"},
  });
}

TEST(TextModuleTest, HugePrecisionIsRefusedWithoutSizing) {
  // Earlier tests allocate large texts of their own, so the record has to start from zero right
  // before the run.
  g_largest_alloc = 0;
  EXPECT_EQ(RunWithModules({"text"}, R"(out := text.format_float(1.0, "f", 2000000000, 64))"),
            "Runtime Error: exceeding string size limit");
  // 2^24 bytes, 16 MiB, leaves ample room for compiling and running the script, yet is far below
  // the 2000000000 bytes that sizing by the precision would request.
  EXPECT_LT(g_largest_alloc.load(), size_t{1} << 24);
}

// Quoting escapes what cannot be shown, such as the tab, the byte 0xff and the zero-width U+200B,
// but leaves é readable; unquoting the result must give back the same bytes.
TEST(TextModuleTest, Quoting) {
  // Inside backquotes a backslash is an ordinary character and a carriage return is dropped.
  // Single quotes hold exactly one character. A quote may be escaped only inside its own kind, so
  // '\"' and "\'" are both refused, as is a raw line break in double quotes. Unquote failures read
  // just "invalid syntax", without the member name and text that the parse errors carry.
  RunCases({
      {R"(q := text.quote("a\tb\xff\"\\é\u200b"); out := [q, text.unquote(q) == "a\tb\xff\"\\é\u200b"])",
       R"(["\"a\\tb\\xff\\\"\\\\é\\u200b\"", true])"},
      {R"(out := [text.unquote("\"a\\x41\\101\\u00e9\""), text.unquote("`a\\n\rb`"), text.unquote("'x'"), )"
       R"(text.unquote("'\\''"), text.unquote("'\"'"), text.unquote("'\\n'"), text.unquote("'é'")])",
       R"(["aAAé", "a\\nb", "x", "'", "\"", "\n", "é"])"},
      {R"(out := [text.unquote("abc").value, text.unquote("").value, text.unquote("'ab'").value, )"
       R"(text.unquote("\"a\nb\"").value, text.unquote("'\\\"'").value, text.unquote("\"\\'\"").value, )"
       R"(text.unquote("`a`b`").value, text.unquote("\"a\"b\"").value])",
       R"(["invalid syntax", "invalid syntax", "invalid syntax", "invalid syntax", "invalid syntax", )"
       R"("invalid syntax", "invalid syntax", "invalid syntax"])"},
  });
}

}  // namespace
}  // namespace orvane::virla::stdlib
