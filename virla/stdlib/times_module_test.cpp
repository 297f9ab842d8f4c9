/*
 * Checks the script-facing times module by running small scripts and comparing their results, as
 * text, with exact expected strings. Most tests hand a table of cases to one helper, which runs
 * each script with the module imported. The fixture pins the local zone around each test, so
 * expected text with CET, CEST or "Local" holds on any machine. The last test drives a Script
 * itself, because it needs a context with a deadline and must inspect the compiled result after
 * the run fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/kxctx/kxctx.h"
#include "virla/script.h"
#include "virla/stdlib/members.h"
#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

// One script and the exact text it must produce. The script leaves its answer in out; where the
// run is meant to fail, want holds the runtime error text instead, so both kinds fit one table.
struct TimesCase {
  std::string src;
  std::string want;
};

// The local zone is Europe/Berlin for these tests, whatever the machine's.
class TimesModuleTest : public ::testing::Test {
 protected:
  // Runs before each test, so no case depends on an earlier one. Expected offsets rely on it: the
  // same date call without a zone gives +0200 CEST in July and +0100 CET in winter.
  void SetUp() override { setTimesLocalZoneForTest("Europe/Berlin"); }
  void TearDown() override { setTimesLocalZoneForTest(""); }

  // Puts the line defining s before each script, so cases can write s(t) to turn a time into text.
  // The text module is imported for the contains calls in ClockAndSleep. A mismatch doesn't stop
  // the loop, so one run reports every failing case.
  static void RunCases(std::initializer_list<TimesCase> cases) {
    for (const TimesCase& c : cases) {
      // Mismatches are all reported from the line below, so the trace is what tells which script
      // failed.
      SCOPED_TRACE(c.src);
      EXPECT_EQ(RunWithModules({"times", "text"}, "s := times.time_string\n" + c.src), c.want);
    }
  }
};

TEST_F(TimesModuleTest, Members) {
  // An exact count, so adding or removing a module entry means changing this number too.
  EXPECT_EQ(timesModule()->entries.size(), 69u);
  // Durations are plain integers in nanoseconds, so a second is 1000000000. The second case pins
  // the layouts by length only: rfc3339_nano is 35 characters, ten more than rfc3339's 25, which
  // is room for a dot and nine digits. Formatting checks what the layouts do.
  RunCases({
      {"out := [times.nanosecond, times.microsecond, times.millisecond, times.second, times.minute, times.hour, "
       "times.january, times.may, times.december, type_name(times.now)]",
       R"([1, 1000, 1000000, 1000000000, 60000000000, 3600000000000, 1, 5, 12, "user-function:now"])"},
      {"out := [len(times.format_ansic), len(times.format_unix_date), len(times.format_ruby_date), "
       "len(times.format_rfc822), len(times.format_rfc822z), len(times.format_rfc850), len(times.format_rfc1123), "
       "len(times.format_rfc1123z), len(times.format_rfc3339), len(times.format_rfc3339_nano), "
       "len(times.format_kitchen), len(times.format_stamp), len(times.format_stamp_milli), "
       "len(times.format_stamp_micro), len(times.format_stamp_nano)]",
       "[24, 28, 30, 19, 21, 30, 29, 31, 25, 35, 6, 15, 19, 22, 25]"},
  });
}

TEST_F(TimesModuleTest, Formatting) {
  // The values make layout mistakes visible: a one-digit day and month show padding, hour 14
  // separates the 12-hour from the 24-hour clock, and nine different fraction digits show where a
  // fraction is cut.
  const std::string t = "t := times.date(2024, 3, 5, 14, 7, 9, 123456789, \"Europe/Berlin\")\n";
  // Fractions are cut, not rounded: .123456789 to six digits is .123456. In the long layout, 5
  // March is day 31 + 29 + 5 = 65, giving 065 and a space-padded 65. Month and Janet stay literal
  // although they begin with Mon and Jan, and _2006 is an underscore followed by the year, not a
  // padded day followed by 006. With zero nanoseconds, .999 disappears along with its dot while
  // .000 is still written. Hour 0 prints as 12AM.
  RunCases({
      {t + "out := [times.time_format(t, times.format_ansic), times.time_format(t, times.format_unix_date), "
           "times.time_format(t, times.format_ruby_date), times.time_format(t, times.format_rfc822), "
           "times.time_format(t, times.format_rfc822z)]",
       R"(["Tue Mar  5 14:07:09 2024", "Tue Mar  5 14:07:09 CET 2024", "Tue Mar 05 14:07:09 +0100 2024", )"
       R"("05 Mar 24 14:07 CET", "05 Mar 24 14:07 +0100"])"},
      {t + "out := [times.time_format(t, times.format_rfc850), times.time_format(t, times.format_rfc1123), "
           "times.time_format(t, times.format_rfc1123z), times.time_format(t, times.format_rfc3339), "
           "times.time_format(t, times.format_rfc3339_nano)]",
       R"(["Tuesday, 05-Mar-24 14:07:09 CET", "Tue, 05 Mar 2024 14:07:09 CET", "Tue, 05 Mar 2024 14:07:09 +0100", )"
       R"("2024-03-05T14:07:09+01:00", "2024-03-05T14:07:09.123456789+01:00"])"},
      {t + "out := [times.time_format(t, times.format_kitchen), times.time_format(t, times.format_stamp), "
           "times.time_format(t, times.format_stamp_milli), times.time_format(t, times.format_stamp_micro), "
           "times.time_format(t, times.format_stamp_nano)]",
       R"(["2:07PM", "Mar  5 14:07:09", "Mar  5 14:07:09.123", "Mar  5 14:07:09.123456", "Mar  5 14:07:09.123456789"])"},
      {t + "out := times.time_format(t, \"January Monday 1 2 _2 002 __2 3 03 4 5 pm -07 -07:00:00 Z07 ,000 .99 "
           "-070000 Z070000 Month Janet _2006\")",
       R"("March Tuesday 3 5  5 065  65 2 02 7 9 pm +01 +01:00:00 +01 ,123 .12 +010000 +010000 Month Janet _2024")"},
      {"u := times.date(2024, 1, 2, 0, 4, 5, 0, \"UTC\")\n"
       "out := [times.time_format(u, \"2006-01-02T15:04:05.999Z07:00 3PM .000 MST\"), times.time_format(u, \"\"), "
       "times.time_format(u, \"hello\"), times.time_format(times.date(5, 1, 2, 0, 0, 0, 0, \"UTC\"), \"2006 06\")]",
       R"(["2024-01-02T00:04:05Z 12AM .000 UTC", "", "hello", "0005 05"])"},
      {"out := times.time_format(\"x\", \"\")", ArgTypeErrorText("first", "time_format", "time(compatible)", "string")},
  });
}

// Out-of-range fields carry into the next unit. Month 13, day 0 of 2024 is 31 December; 24 hours
// make it 1 January 2025, then 60 seconds plus 2000000000 nanoseconds give 00:01:02. add_date
// carries the same way: 31 October plus one month is 31 November, hence 1 December. An unknown
// zone yields an error value the script can inspect, whereas a wrong argument count or type ends
// the run.
TEST_F(TimesModuleTest, DatesAndFields) {
  // An integer passed as a time counts Unix seconds in the local zone, and -62135596800 is the
  // zero time, the start of year 1 in UTC. Weekdays count from Sunday as 0, also for years before
  // 1. month_string shows -1 as its unsigned 64-bit value. That case needs the R"~( delimiter,
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string.
  RunCases({
      {"out := [s(times.date(2024, 2, 30, 0, 0, 0, 0, \"UTC\")), s(times.date(2024, 13, 0, 24, 0, 60, 2000000000, \"\")), "
       "s(times.date(2024, 1, 1, 0, 0, 0, -1, \"UTC\"))]",
       R"(["2024-03-01 00:00:00 +0000 UTC", "2025-01-01 00:01:02 +0000 UTC", "2023-12-31 23:59:59.999999999 +0000 UTC"])"},
      {"out := [s(times.date(2024, 7, 1, 12, 0, 0, 0)), times.time_location(times.date(2024, 7, 1, 12, 0, 0, 0)), "
       "times.time_location(times.date(2024, 7, 1, 12, 0, 0, 0, \"Local\"))]",
       R"(["2024-07-01 12:00:00 +0200 CEST", "Local", "Local"])"},
      {"r := times.date(2024, 1, 1, 0, 0, 0, 0, \"Nowhere/City\"); out := [is_error(r), r.value]",
       R"([true, "unknown time zone Nowhere/City"])"},
      {"out := times.date(2024, 1, 1, 0, 0, 0)", "Runtime Error: wrong number of arguments in call to 'user-function:date'"},
      {"out := times.date(2024, 1, 1, 0, 0, 0, 0, \"UTC\", 1)",
       "Runtime Error: wrong number of arguments in call to 'user-function:date'"},
      {"out := times.date(2024, \"x\", 1, 0, 0, 0, 0)", ArgTypeErrorText("second", "date", "int(compatible)", "string")},
      {"out := times.date(1, 1, 1, 0, 0, 0, 0, undefined)", ArgTypeErrorText("eighth", "date", "string(compatible)", "undefined")},
      // Fields of any 64-bit value carry without overflow.
      {"out := [type_name(times.date(9223372036854775807, 9223372036854775807, 9223372036854775807, "
       "9223372036854775807, 9223372036854775807, 9223372036854775807, 9223372036854775807, \"UTC\")), "
       "type_name(times.add_date(times.date(2024, 1, 1, 0, 0, 0, 0, \"UTC\"), -9223372036854775807 - 1, "
       "9223372036854775807, -9223372036854775807 - 1))]",
       R"(["time", "time"])"},
      {"out := [s(times.unix(0, 1500000000)), times.time_location(times.unix(0, 0)), s(times.unix(10, -1))]",
       R"(["1970-01-01 01:00:01.5 +0100 CET", "Local", "1970-01-01 01:00:09.999999999 +0100 CET"])"},
      {"out := [times.time_unix(1700000000), times.time_nanosecond(1700000000), times.time_location(1700000000), "
       "times.is_zero(0), times.is_zero(-62135596800), times.is_zero(times.date(1, 1, 1, 0, 0, 0, 0, \"UTC\"))]",
       R"([1700000000, 0, "Local", false, true, true])"},
      {"t := times.date(2024, 3, 5, 14, 7, 9, 123456789, \"America/New_York\")\n"
       "out := [times.time_year(t), times.time_month(t), times.time_day(t), times.time_weekday(t), times.time_hour(t), "
       "times.time_minute(t), times.time_second(t), times.time_nanosecond(t), times.time_unix(t), "
       "times.time_unix_nano(t), times.time_location(t)]",
       R"([2024, 3, 5, 2, 14, 7, 9, 123456789, 1709665629, 1709665629123456789, "America/New_York"])"},
      {"out := [times.time_weekday(times.date(-1, 12, 31, 0, 0, 0, 0, \"UTC\")), times.time_year(times.date(-1, 12, 31, 0, 0, 0, 0, \"UTC\")), "
       "times.time_year(times.date(100000, 1, 1, 0, 0, 0, 0, \"UTC\")), times.time_day(times.date(100000, 2, 29, 0, 0, 0, 0, \"UTC\"))]",
       "[5, -1, 100000, 29]"},
      {"t := times.date(2024, 10, 31, 10, 0, 0, 0, \"UTC\")\n"
       "out := [s(times.add_date(t, 0, 1, 0)), s(times.add_date(t, 1, -10, 1)), s(times.add_date(1700000000, 0, 0, 1))]",
       R"(["2024-12-01 10:00:00 +0000 UTC", "2025-01-01 10:00:00 +0000 UTC", "2023-11-15 23:13:20 +0100 CET"])"},
      {"out := [times.month_string(1), times.month_string(12), times.month_string(13), times.month_string(-1)]",
       R"~(["January", "December", "%!Month(13)", "%!Month(18446744073709551615)"])~"},
  });
}

TEST_F(TimesModuleTest, ZonesAcrossDaylightSaving) {
  // A wall-clock time skipped in spring is read with the offset before the change: 02:30 at -0500
  // is 07:30 UTC, which shows as 03:30 EDT. The inputs 1730611800 and 1730615400 are an hour apart
  // yet both show 01:30, so only the offset tells them apart. add_date keeps the clock at noon
  // across Berlin's change, while sub measures elapsed time and finds 23 hours.
  RunCases({
      // New York springs forward at 02:00 and falls back at 02:00.
      {"t := times.date(2024, 3, 10, 1, 59, 59, 0, \"America/New_York\")\n"
       "out := [s(t), s(times.add(t, times.second)), s(times.date(2024, 3, 10, 2, 30, 0, 0, \"America/New_York\")), "
       "s(times.in_location(1730611800, \"America/New_York\")), s(times.in_location(1730615400, \"America/New_York\"))]",
       R"(["2024-03-10 01:59:59 -0500 EST", "2024-03-10 03:00:00 -0400 EDT", "2024-03-10 03:30:00 -0400 EDT", )"
       R"("2024-11-03 01:30:00 -0400 EDT", "2024-11-03 01:30:00 -0500 EST"])"},
      {"out := [s(times.in_location(1729989000, \"Europe/Berlin\")), s(times.in_location(1729992600, \"Europe/Berlin\")), "
       "s(times.add_date(times.date(2024, 3, 30, 12, 0, 0, 0, \"Europe/Berlin\"), 0, 0, 1)), "
       "times.sub(times.date(2024, 3, 31, 12, 0, 0, 0), times.date(2024, 3, 30, 12, 0, 0, 0)) / times.hour]",
       R"(["2024-10-27 02:30:00 +0200 CEST", "2024-10-27 02:30:00 +0100 CET", "2024-03-31 12:00:00 +0200 CEST", 23])"},
      // A repeated wall-clock time is its first occurrence.
      {"out := [s(times.date(2024, 11, 3, 1, 30, 0, 0, \"America/New_York\")), "
       "s(times.date(2024, 10, 27, 2, 30, 0, 0, \"Europe/Berlin\")), s(times.date(2024, 4, 7, 2, 30, 0, 0, \"Australia/Sydney\"))]",
       R"(["2024-11-03 01:30:00 -0400 EDT", "2024-10-27 02:30:00 +0200 CEST", "2024-04-07 02:30:00 +1100 AEDT"])"},
      // Sydney's seasons are the other way round.
      {"out := [s(times.in_location(1712417400, \"Australia/Sydney\")), s(times.in_location(1712421000, \"Australia/Sydney\")), "
       "s(times.date(2024, 10, 6, 2, 30, 0, 0, \"Australia/Sydney\")), "
       "times.time_format(times.date(2024, 1, 15, 9, 0, 0, 0, \"Australia/Sydney\"), times.format_rfc3339)]",
       R"(["2024-04-07 02:30:00 +1100 AEDT", "2024-04-07 02:30:00 +1000 AEST", "2024-10-06 03:30:00 +1100 AEDT", )"
       R"("2024-01-15T09:00:00+11:00"])"},
      {"t := times.date(2024, 7, 1, 12, 0, 0, 0, \"UTC\")\n"
       "out := [s(times.to_local(t)), s(times.to_utc(times.to_local(t))), times.time_location(times.to_utc(t)), "
       "is_error(times.in_location(t, \"Mars/Base\")), times.in_location(t, \"Mars/Base\").value, s(times.in_location(t, \"\"))]",
       R"(["2024-07-01 14:00:00 +0200 CEST", "2024-07-01 12:00:00 +0000 UTC", "UTC", true, )"
       R"("unknown time zone Mars/Base", "2024-07-01 12:00:00 +0000 UTC"])"},
  });
}

TEST_F(TimesModuleTest, Parsing) {
  // An offset that matches the local zone at that moment gives a Local time; +05:00 doesn't match,
  // so it stays a fixed offset. CET and CEST resolve through the local zone, but PST is unknown
  // there and keeps its name with offset zero. Fields absent from the layout default to year 0, 1
  // January, midnight, UTC. Names match in any letter case, and a fraction after the seconds is
  // accepted without a layout field. Mismatch errors quote the remaining input, such as 1-02
  // against 01.
  RunCases({
      {"out := [s(times.parse(times.format_rfc3339, \"2024-03-05T14:07:09+01:00\")), "
       "times.time_location(times.parse(times.format_rfc3339, \"2024-03-05T14:07:09+01:00\")), "
       "s(times.parse(times.format_rfc3339, \"2024-03-05T14:07:09+05:00\")), "
       "times.time_location(times.parse(times.format_rfc3339, \"2024-03-05T14:07:09+05:00\")), "
       "s(times.parse(times.format_rfc3339_nano, \"2024-03-05T14:07:09.25Z\"))]",
       R"(["2024-03-05 14:07:09 +0100 CET", "Local", "2024-03-05 14:07:09 +0500 +0500", "", )"
       R"("2024-03-05 14:07:09.25 +0000 UTC"])"},
      {"out := [s(times.parse(times.format_rfc1123, \"Tue, 05 Mar 2024 14:07:09 CET\")), "
       "s(times.parse(times.format_rfc1123, \"Sun, 07 Jul 2024 10:00:00 CEST\")), "
       "s(times.parse(times.format_rfc1123, \"Tue, 05 Mar 2024 14:07:09 PST\")), "
       "times.time_location(times.parse(times.format_rfc1123, \"Tue, 05 Mar 2024 14:07:09 PST\")), "
       "s(times.parse(times.format_rfc1123, \"Tue, 05 Mar 2024 14:07:09 UTC\"))]",
       R"(["2024-03-05 14:07:09 +0100 CET", "2024-07-07 10:00:00 +0200 CEST", "2024-03-05 14:07:09 +0000 PST", "PST", )"
       R"("2024-03-05 14:07:09 +0000 UTC"])"},
      {"out := [s(times.parse(\"2006-01-02 15:04:05\", \"2024-03-05 14:07:09.5\")), s(times.parse(\"Jan 2\", \"MAR 5\")), "
       "s(times.parse(\"3:04PM\", \"2:07PM\")), s(times.parse(\"2006-002\", \"2024-065\")), "
       "s(times.parse(\"Monday January _2 06\", \"friday june  7 24\")), s(times.parse(\"03:04pm\", \"12:30am\"))]",
       R"(["2024-03-05 14:07:09.5 +0000 UTC", "0000-03-05 00:00:00 +0000 UTC", "0000-01-01 14:07:00 +0000 UTC", )"
       R"("2024-03-05 00:00:00 +0000 UTC", "2024-06-07 00:00:00 +0000 UTC", "0000-01-01 00:30:00 +0000 UTC"])"},
      {"out := [times.parse(\"15:04\", \"25:00\").value, times.parse(\"2006-01-02\", \"2024-02-30\").value, "
       "times.parse(\"2006-01-02\", \"2024-1-02\").value, times.parse(\"2006\", \"2024x\").value, "
       "times.parse(\"Jan\", \"Foo\").value, times.parse(\"2006-01-02 -07:00\", \"2024-01-02 +0100\").value]",
       R"(["parsing time \"25:00\": hour out of range", "parsing time \"2024-02-30\": day out of range", )"
       R"("parsing time \"2024-1-02\" as \"2006-01-02\": cannot parse \"1-02\" as \"01\"", )"
       R"("parsing time \"2024x\": extra text: \"x\"", "parsing time \"Foo\" as \"Jan\": cannot parse \"Foo\" as \"Jan\"", )"
       R"("parsing time \"2024-01-02 +0100\" as \"2006-01-02 -07:00\": cannot parse \"+0100\" as \"-07:00\""])"},
      {"out := times.parse(\"2006\")", "Runtime Error: wrong number of arguments in call to 'user-function:parse'"},
  });
}

TEST_F(TimesModuleTest, Durations) {
  // The 64-bit limits matter here. The minimum has no positive counterpart, so
  // -9223372036854775808ns parses while the same number without the sign is rejected. sub clamps
  // to those limits: 300 years exceed the roughly 292 that fit in nanoseconds. Fraction digits
  // below a nanosecond are dropped, so 1h1.000000000000000000001s is exactly 3601 seconds. Both
  // Unicode spellings of the micro prefix are accepted, and only zero may omit its unit.
  RunCases({
      {"out := [times.duration_string(0), times.duration_string(-1), times.duration_string(1500), "
       "times.duration_string(2000000), times.duration_string(90 * times.second), times.duration_string(times.hour), "
       "times.duration_string(1500 * times.millisecond), times.duration_string(-9223372036854775807 - 1)]",
       R"(["0s", "-1ns", "1.5µs", "2ms", "1m30s", "1h0m0s", "1.5s", "-2562047h47m16.854775808s"])"},
      {"out := [times.duration_hours(5400000000000), times.duration_minutes(90 * times.second), "
       "times.duration_seconds(1500), times.duration_nanoseconds(7), times.duration_hours(9223372036854775807)]",
       "[1.5, 1.5, 0.0000015, 7, 2562047.7880152157]"},
      {"out := [times.parse_duration(\"1h30m\"), times.parse_duration(\"1.5\u00b5s\"), times.parse_duration(\"1.5\u03bcs\"), "
       "times.parse_duration(\"-1m\"), times.parse_duration(\".5s\"), times.parse_duration(\"0\"), "
       "times.parse_duration(\"9223372036854775807ns\"), times.parse_duration(\"-9223372036854775808ns\"), "
       "times.parse_duration(\"1h1.000000000000000000001s\")]",
       "[5400000000000, 1500, 1500, -60000000000, 500000000, 0, 9223372036854775807, -9223372036854775808, "
       "3601000000000]"},
      {"out := [times.parse_duration(\"1\").value, times.parse_duration(\"\").value, times.parse_duration(\"1x\").value, "
       "times.parse_duration(\"9223372036854775808ns\").value, times.parse_duration(\".s\").value]",
       R"(["parse_duration: missing unit in duration \"1\"", "parse_duration: invalid duration \"\"", )"
       R"("parse_duration: unknown unit \"x\" in duration \"1x\"", )"
       R"("parse_duration: invalid duration \"9223372036854775808ns\"", "parse_duration: invalid duration \".s\""])"},
      {"t := times.date(2024, 1, 1, 0, 0, 0, 0, \"UTC\")\n"
       "out := [times.sub(t, t), times.sub(times.date(2300, 1, 1, 0, 0, 0, 0, \"UTC\"), times.date(2000, 1, 1, 0, 0, 0, 0, \"UTC\")), "
       "times.sub(times.date(2000, 1, 1, 0, 0, 0, 0, \"UTC\"), times.date(2300, 1, 1, 0, 0, 0, 0, \"UTC\")), "
       "times.after(t, 0), times.before(t, 0), times.after(t, t), s(times.add(t, -1))]",
       R"([0, 9223372036854775807, -9223372036854775808, true, false, false, "2023-12-31 23:59:59.999999999 +0000 UTC"])"},
      {"out := times.before(times.now(), \"x\")", ArgTypeErrorText("second", "before", "time(compatible)", "string")},
      {"out := times.duration_string(undefined)", ArgTypeErrorText("first", "duration_string", "int(compatible)", "undefined")},
  });
}

TEST_F(TimesModuleTest, ClockAndSleep) {
  // Clock readings vary, so the cases check relations rather than values. A time from now prints a
  // monotonic reading as " m=+"; add keeps it and to_utc drops it. sleep counts nanoseconds, so
  // 1000 is one microsecond, and zero or negative values return undefined as well.
  RunCases({
      {"n := times.now(); out := [text.contains(s(n), \" m=+\"), text.contains(s(times.add(n, 1)), \" m=+\"), "
       "text.contains(s(times.to_utc(n)), \" m=\"), times.time_location(n), times.since(n) >= 0, "
       "times.until(times.add(n, times.hour)) > 0, times.sub(times.add(n, 5), n)]",
       R"([true, true, false, "Local", true, true, 5])"},
      {"out := times.now(1)", "Runtime Error: wrong number of arguments in call to 'user-function:now'"},
      {"out := [times.sleep(0), times.sleep(-5), times.sleep(1000)]", "[<undefined>, <undefined>, <undefined>]"},
      {"out := times.sleep(\"x\")", ArgTypeErrorText("first", "sleep", "int(compatible)", "string")},
  });
}

// A sleep far longer than the run may take ends with the run's context.
TEST_F(TimesModuleTest, SleepEndsWithTheRunsContext) {
  // The script imports times itself because it doesn't go through RunCases. The last statement is
  // a marker: after becomes defined only if execution continues past the sleep.
  Script script = NewScript("times := import(\"times\")\nr := times.sleep(times.hour)\nafter := 1");
  script.SetImports(std::shared_ptr<const ModuleGetter>(GetModuleMap({"times"})));
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  auto [compiled, err] = script.RunContext(ctx);
  // Called once the run has returned, so the error checked next comes from the deadline, not from
  // this call.
  cancel();
  EXPECT_TRUE(kxerr::Is(err, kxctx::DeadlineExceeded)) << err.Text();
  // The bound lies far above the 50 ms deadline, to tolerate slow machines, and far below the hour
  // the sleep asks for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A run cut short still returns its compiled script. This must be an ASSERT, since the next line
  // dereferences the pointer.
  ASSERT_NE(compiled, nullptr);
  EXPECT_FALSE(compiled->IsDefined("after")) << "the run ends after the sleep returns";
}

}  // namespace
}  // namespace orvane::virla::stdlib
