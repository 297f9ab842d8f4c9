/*
 * Turns instants into calendar fields and back, and writes and reads times by example layouts.
 * CivilOf adds the zone's offset to the Unix seconds and splits the sum into fields; MakeDate
 * carries fields upward, counts days and then looks for the offset that fits the wall clock.
 * FormatLayout and ParseLayout both walk a layout by calling NextChunk repeatedly, which yields
 * the literal text before the next element and the rest still to do. Formatting takes its values
 * from CivilOf, while parsing collects fields and hands them to MakeDate at the end. No state is
 * kept between calls.
 */
#include "virla/stdlib/times_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "util/kxfmt/kxfmt.h"

namespace orvane::virla::stdlib {
namespace {

using i128 = __int128;

constexpr int64_t kSecondsPerDay = 86400;
// 0001-01-01 and 9999-12-31 23:59:59 UTC.
constexpr int64_t kFirstLookup = -62135596800;
constexpr int64_t kLastLookup = 253402300799;

// Indexed by month minus one. The short names are the first three letters of these, both when
// formatting and when parsing, so those letters must stay distinct.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Indexed by Civil::weekday, so Sunday has to stay first.
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Division rounding toward minus infinity, where C++ rounds toward zero. FloorDiv(-1, 86400) is
// -1, not 0, so the second before 1970 falls on the day before; an exact quotient such as -14 / 7
// is left alone.
i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date; month 1 to 12.
i128 DaysFromCivil(i128 y, int m, int d) {
  // Years are counted from March here, which puts the leap day at the very end of a year. January
  // and February therefore belong to the year before.
  y -= m <= 2;
  const i128 era = FloorDiv(y, 400);
  const i128 yoe = y - era * 400;
  // Days from March 1 to the date. The 153 / 5 step yields the 31, 30, 31, 30, 31 pattern of month
  // lengths: March gives 0, April (153 + 2) / 5 = 31, May (306 + 2) / 5 = 61.
  const i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 is 0, as it must be. CivilOf undoes this with the same two constants.
  return era * 146097 + doe - 719468;
}

bool IsLeap(i128 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; callers check or normalize it
// first.
int DaysIn(int month, i128 year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// hi and lo with lo carried into [0, base).
void Norm(i128& hi, i128& lo, i128 base) {
  // Rounding down is what keeps lo from staying negative: lo -1 with base 12 carries -1 and leaves
  // 11, so month 0 becomes December of the year before.
  const i128 carry = FloorDiv(lo, base);
  hi += carry;
  lo -= carry * base;
}

// The wall-clock seconds as Unix seconds, wrapped to 64 bits as the
// instant's own arithmetic wraps.
int64_t Wrap(i128 v) { return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(v))); }

}  // namespace

Zone::Info ZoneAt(const Zone& zone, int64_t unix_seconds) {
  // Only the lookup is clamped. Callers go on computing with their own unclamped seconds, so the
  // fields of a far-off instant are still its own.
  return zone.Lookup(std::clamp(unix_seconds, kFirstLookup, kLastLookup));
}

// Everything but the fraction is derived from one local second count, so the fields agree with
// each other even when the offset moves the instant to another day or year.
Civil CivilOf(const TimeValue& t) {
  Civil c;
  const Zone::Info info = ZoneAt(t.zone ? *t.zone : *Zone::UTC(), t.sec);
  c.offset = info.offset;
  c.abbrev = info.abbrev;
  c.nsec = t.nsec;
  // Widened before adding, because seconds close to either 64-bit limit plus an offset would
  // overflow.
  const i128 local = static_cast<i128>(t.sec) + info.offset;
  const i128 days = FloorDiv(local, kSecondsPerDay);
  // Since days was rounded down, this lies in 0 to 86399 for negative counts too: local -1 gives
  // day -1 and second 86399, which reads 23:59:59.
  const int secs = static_cast<int>(local - days * kSecondsPerDay);
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  // The remainder of days + 4 by 7, rounded down so that it stays in 0 to 6. Day 0 gives 4,
  // Thursday; day -5 gives -1, which becomes 6, Saturday.
  c.weekday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  // Civil from days (eras of 400 years from 0000-03-01).
  const i128 z = days + 719468;
  const i128 era = FloorDiv(z, 146097);
  const i128 doe = z - era * 146097;
  // The year within the era, found by taking out the leap days that have passed. The last term
  // matters on the era's final day: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999,
  // giving year 399, while without it 146000 / 365 would be 400.
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0 to February as 11, the inverse of the month step in
  // DaysFromCivil.
  const i128 mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the March-based year before, so they get the one back
  // that DaysFromCivil takes off.
  const i128 year = yoe + era * 400 + (c.month <= 2);
  c.year = Wrap(year);
  // Uses the 128-bit year, after the month correction, since January 1 must be that of the
  // calendar year.
  c.yday = static_cast<int>(days - DaysFromCivil(year, 1, 1)) + 1;
  return c;
}

// Normalizes the fields, turns them into local seconds, then subtracts an offset. The offset
// depends on the instant and the instant on the offset, so two candidates are tried and checked
// against the zone.
TimeValue MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nsec, const ZonePtr& zone) {
  // The month becomes zero-based so that Norm can reduce it modulo 12. The wide type leaves room
  // for the carries added to fields that may already be at a 64-bit limit.
  i128 y = year, mo = static_cast<i128>(month) - 1, d = day, h = hour, mi = minute, s = second, ns = nsec;
  Norm(y, mo, 12);
  // From here the smallest unit goes first, because each carry changes the next larger field
  // before that one is reduced. Second 3600 becomes minute 60 and then hour 1.
  Norm(s, ns, 1000000000);
  Norm(mi, s, 60);
  Norm(h, mi, 60);
  Norm(d, h, 24);
  // Days are never carried into months; they are counted on from the first of the month. January
  // 32 is 31 days after January 1, thus February 1, and day 0 is the day before the first.
  const i128 days = DaysFromCivil(y, static_cast<int>(mo) + 1, 1) + (d - 1);
  const int64_t local = Wrap(days * kSecondsPerDay + h * 3600 + mi * 60 + s);
  const Zone& z = zone ? *zone : *Zone::UTC();
  // The offsets a day before and after the wall-clock time: each gives an
  // instant that is right when the zone has that offset then.
  constexpr int64_t kDay = kSecondsPerDay;
  // The local seconds are used here as if they were UTC. That is off by the zone's offset, and a
  // full day on either side leaves room for it.
  const int before = ZoneAt(z, Wrap(static_cast<i128>(local) - kDay)).offset;
  const int after = ZoneAt(z, Wrap(static_cast<i128>(local) + kDay)).offset;
  const int64_t with_before = Wrap(static_cast<i128>(local) - before);
  const int64_t with_after = Wrap(static_cast<i128>(local) - after);
  // A candidate holds only if the zone really has the assumed offset at the instant it leads to.
  const bool before_ok = ZoneAt(z, with_before).offset == before;
  const bool after_ok = ZoneAt(z, with_after).offset == after;
  // Take a zone that moves from +1 h to +2 h at 01:00 UTC. Local 02:30 does not exist: the
  // candidates 01:30 and 00:30 UTC both fail the check, and 01:30 UTC is kept, which the zone
  // shows as 03:30. This value also stands when only the earlier offset fits.
  int64_t unix = with_before;  // a skipped time: the offset before the change
  if (before_ok && after_ok) {
    // In the opposite change, from +2 h to +1 h at 01:00 UTC, local 02:30 occurs at 00:30 and at
    // 01:30 UTC; the smaller is the first. Without a nearby change both candidates are equal.
    unix = std::min(with_before, with_after);  // a repeated time: its first occurrence
  } else if (after_ok) {
    // Reached for times later on the day of a change, where the offset of the day before no longer
    // applies.
    unix = with_after;
  }
  TimeValue t;
  t.sec = unix;
  t.nsec = static_cast<int32_t>(ns);
  // The result always carries a zone, UTC standing in for a null one.
  t.zone = zone ? zone : Zone::UTC();
  return t;
}

namespace {

// The elements of a layout.
enum class Elem {
  // No element is left, and the chunk's prefix is all the remaining layout.
  kNone,
  kLongMonth,      // January
  kMonth,          // Jan
  kNumMonth,       // 1
  kZeroMonth,      // 01
  kLongWeekDay,    // Monday
  kWeekDay,        // Mon
  kDay,            // 2
  kUnderDay,       // _2
  kZeroDay,        // 02
  kUnderYearDay,   // __2
  kZeroYearDay,    // 002
  kHour,           // 15
  kHour12,         // 3
  kZeroHour12,     // 03
  kMinute,         // 4
  kZeroMinute,     // 04
  kSecond,         // 5
  kZeroSecond,     // 05
  kLongYear,       // 2006
  kYear,           // 06
  kPM,             // PM
  kpm,             // pm
  kTZ,             // MST
  kISO8601TZ,      // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  // FormatLayout and ParseLayout treat these signed forms, and the Z forms for a non-zero offset,
  // in the default branch of their switches. An element added without a case of its own would be
  // handled as an offset there.
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .0, .00, ... (fixed digits)
  kFracSecond9,            // .9, .99, ... (trailing zeros removed)
};

// One step through a layout: prefix, text and rest together make up the whole input, in that
// order. They are views into the layout, so its characters must outlive the chunk.
struct Chunk {
  std::string_view prefix;  // text before the element, copied as it is
  Elem elem = Elem::kNone;
  std::string_view text;  // the element as the layout writes it
  int digits = 0;         // fraction digits
  char separator = '.';   // of a fraction
  std::string_view rest;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The first element of layout, the longest form first at each place.
Chunk NextChunk(std::string_view layout) {
  // Tries each position in turn and returns at the first element, so the characters passed over
  // become the prefix. A character that starts no element is simply literal text.
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string_view at = layout.substr(i);
    auto found = [&](Elem e, size_t len) {
      return Chunk{layout.substr(0, i), e, at.substr(0, len), 0, '.', at.substr(len)};
    };
    switch (layout[i]) {
      case 'J':
        if (at.starts_with("January")) return found(Elem::kLongMonth, 7);
        // The lower-case test keeps ordinary words literal: "Jan" in "Janet" is no month.
        if (at.starts_with("Jan") && !StartsWithLower(at.substr(3))) return found(Elem::kMonth, 3);
        break;
      case 'M':
        if (at.starts_with("Monday")) return found(Elem::kLongWeekDay, 6);
        if (at.starts_with("Mon") && !StartsWithLower(at.substr(3))) return found(Elem::kWeekDay, 3);
        if (at.starts_with("MST")) return found(Elem::kTZ, 3);
        break;
      case '0':
        // The digit after the zero picks the element: "01" is the month, "04" the minute, "06" the
        // two-digit year. "002" cannot be caught here, as its second character is 0.
        if (at.size() >= 2 && at[1] >= '1' && at[1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                           Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return found(kZero[at[1] - '1'], 2);
        }
        if (at.starts_with("002")) return found(Elem::kZeroYearDay, 3);
        break;
      case '1':
        // "15" has to be tested before the lone "1", or the hour would be read as a month followed
        // by a literal or second element.
        if (at.starts_with("15")) return found(Elem::kHour, 2);
        return found(Elem::kNumMonth, 1);
      case '2':
        if (at.starts_with("2006")) return found(Elem::kLongYear, 4);
        return found(Elem::kDay, 1);
      case '_':
        if (at.starts_with("_2")) {
          // _2006 is a literal "_" before the year.
          if (at.starts_with("_2006")) {
            // The underscore joins the prefix, so it is copied or matched as text and the year
            // keeps its four digits.
            return Chunk{layout.substr(0, i + 1), Elem::kLongYear, at.substr(1, 4), 0, '.', at.substr(5)};
          }
          return found(Elem::kUnderDay, 2);
        }
        if (at.starts_with("__2")) return found(Elem::kUnderYearDay, 3);
        break;
      case '3': return found(Elem::kHour12, 1);
      case '4': return found(Elem::kMinute, 1);
      case '5': return found(Elem::kSecond, 1);
      case 'P':
        if (at.starts_with("PM")) return found(Elem::kPM, 2);
        break;
      case 'p':
        if (at.starts_with("pm")) return found(Elem::kpm, 2);
        break;
      case '-':
        // Longer forms come before the shorter ones that begin them; with "-07" first, "-0700"
        // would leave "00" behind as literal text.
        if (at.starts_with("-070000")) return found(Elem::kNumSecondsTZ, 7);
        if (at.starts_with("-07:00:00")) return found(Elem::kNumColonSecondsTZ, 9);
        if (at.starts_with("-0700")) return found(Elem::kNumTZ, 5);
        if (at.starts_with("-07:00")) return found(Elem::kNumColonTZ, 6);
        if (at.starts_with("-07")) return found(Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at.starts_with("Z070000")) return found(Elem::kISO8601SecondsTZ, 7);
        if (at.starts_with("Z07:00:00")) return found(Elem::kISO8601ColonSecondsTZ, 9);
        if (at.starts_with("Z0700")) return found(Elem::kISO8601TZ, 5);
        if (at.starts_with("Z07:00")) return found(Elem::kISO8601ColonTZ, 6);
        if (at.starts_with("Z07")) return found(Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (at.size() >= 2 && (at[1] == '0' || at[1] == '9')) {
          size_t j = 1;
          while (j < at.size() && at[j] == at[1]) ++j;
          // Only a run of one digit that no other digit follows.
          const bool digit_follows = j < at.size() && at[j] >= '0' && at[j] <= '9';
          // In "15.04.05" the dot is followed by 0 and then 4, so it is no fraction: it stays
          // literal and "04" is found at the next position. Runs over nine digits are refused as
          // well, since nanoseconds have no more.
          if (!digit_follows && j - 1 <= 9) {
            Chunk c = found(at[1] == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, j);
            c.digits = static_cast<int>(j - 1);
            c.separator = at[0];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // The rest is empty here, and both callers stop on kNone.
  return Chunk{layout, Elem::kNone, {}, 0, '.', {}};
}

// The width counts digits without the sign, so -5 at width 4 is "-0005". Width 0 means no padding.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    // Negated as unsigned, because the smallest 64-bit value has no positive counterpart.
    out += fmt::format("{:0{}}", static_cast<uint64_t>(0) - static_cast<uint64_t>(v), width);
  } else {
    out += fmt::format("{:0{}}", v, width);
  }
}

// The fraction's digits, trimmed of trailing zeros when trim; nothing at all
// for a zero fraction then.
void AppendFraction(std::string& out, int32_t nsec, int digits, char separator, bool trim) {
  // Digits are cut off, never rounded: 129999999 ns at two digits is "12". Rounding could carry
  // into the seconds, which are already written.
  std::string d = fmt::format("{:09}", nsec).substr(0, static_cast<size_t>(digits));
  if (trim) {
    while (!d.empty() && d.back() == '0') d.pop_back();
    // Leaves before the separator is written, so whole seconds show no dangling dot.
    if (d.empty()) return;
  }
  out += separator;
  out += d;
}

void AppendOffset(std::string& out, int offset, bool colon, bool minutes, bool seconds) {
  out += offset < 0 ? '-' : '+';
  // The sign is already out, and the parts are taken from the magnitude, so that -12600 seconds
  // give 03 and 30 and not a negative remainder.
  const int abs = std::abs(offset);
  AppendInt(out, abs / 3600, 2);
  if (minutes) {
    if (colon) out += ':';
    AppendInt(out, abs / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

}  // namespace

std::string FormatLayout(const TimeValue& t, std::string_view layout) {
  // The fields are worked out once, so all elements of the layout show the same zone lookup.
  const Civil c = CivilOf(t);
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk ch = NextChunk(layout);
    out += ch.prefix;
    // The prefix just copied was everything left, so a layout without elements comes out
    // unchanged.
    if (ch.elem == Elem::kNone) break;
    layout = ch.rest;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.elem) {
      case Elem::kNone: break;
      case Elem::kLongMonth: out += kLongMonths[c.month - 1]; break;
      case Elem::kMonth: out += std::string_view(kLongMonths[c.month - 1]).substr(0, 3); break;
      case Elem::kNumMonth: AppendInt(out, c.month, 0); break;
      case Elem::kZeroMonth: AppendInt(out, c.month, 2); break;
      case Elem::kLongWeekDay: out += kLongDays[c.weekday]; break;
      case Elem::kWeekDay: out += std::string_view(kLongDays[c.weekday]).substr(0, 3); break;
      case Elem::kDay: AppendInt(out, c.day, 0); break;
      case Elem::kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(out, c.day, 0);
        break;
      case Elem::kZeroDay: AppendInt(out, c.day, 2); break;
      case Elem::kUnderYearDay:
        // Pads to three columns: two spaces before 7, one before 42.
        if (c.yday < 100) out += c.yday < 10 ? "  " : " ";
        AppendInt(out, c.yday, 0);
        break;
      case Elem::kZeroYearDay: AppendInt(out, c.yday, 3); break;
      case Elem::kHour: AppendInt(out, c.hour, 2); break;
      case Elem::kHour12: AppendInt(out, hour12, 0); break;
      case Elem::kZeroHour12: AppendInt(out, hour12, 2); break;
      case Elem::kMinute: AppendInt(out, c.minute, 0); break;
      case Elem::kZeroMinute: AppendInt(out, c.minute, 2); break;
      case Elem::kSecond: AppendInt(out, c.second, 0); break;
      case Elem::kZeroSecond: AppendInt(out, c.second, 2); break;
      case Elem::kLongYear: AppendInt(out, c.year, 4); break;
      // The added 100 keeps negative years in 0 to 99: year -1 gives 99.
      case Elem::kYear: AppendInt(out, (c.year % 100 + 100) % 100, 2); break;
      case Elem::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::kTZ:
        // A zone without an abbreviation is written as its offset in the form +0200.
        if (!c.abbrev.empty()) {
          out += c.abbrev;
        } else {
          AppendOffset(out, c.offset, false, true, false);
        }
        break;
      case Elem::kISO8601TZ:
      case Elem::kISO8601SecondsTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ColonSecondsTZ:
        // The Z forms differ from the signed ones only at offset zero; otherwise they go on to the
        // shared code below.
        if (c.offset == 0) {
          out += 'Z';
          break;
        }
        [[fallthrough]];
      default: {
        // The numeric offsets.
        const Elem e = ch.elem;
        const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kISO8601ColonSecondsTZ ||
                           e == Elem::kNumColonTZ || e == Elem::kNumColonSecondsTZ;
        const bool short_form = e == Elem::kISO8601ShortTZ || e == Elem::kNumShortTZ;
        const bool seconds = e == Elem::kISO8601SecondsTZ || e == Elem::kISO8601ColonSecondsTZ ||
                             e == Elem::kNumSecondsTZ || e == Elem::kNumColonSecondsTZ;
        // The fraction elements have no case of their own and arrive here too, so they are told
        // apart before an offset is written.
        if (e == Elem::kFracSecond0 || e == Elem::kFracSecond9) {
          AppendFraction(out, c.nsec, ch.digits, ch.separator, e == Elem::kFracSecond9);
        } else {
          AppendOffset(out, c.offset, colon, !short_form, seconds);
        }
        break;
      }
    }
  }
  return out;
}

namespace {

// An index past the end counts as no digit, which lets callers look ahead without checking the
// length.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int* out) {
  // On failure neither s nor out is touched. A third digit is not looked at and stays for the next
  // element.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigit(s, i); ++i) n = n * 10 + (s[i] - '0');
  // The view moves only after this test, so a failed read leaves it where it was.
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s.remove_prefix(i);
  return true;
}

// A name of the table at the start of s, in any letter case: its index.
int LookupName(std::string_view& s, bool abbreviated, const char* const* names, int count) {
  // On a match the name is removed from s; on -1 s is unchanged. An abbreviated match takes just
  // three letters, so "January" read as "Jan" leaves "uary" to be matched by what follows.
  for (int i = 0; i < count; ++i) {
    std::string_view name(names[i]);
    if (abbreviated) name = name.substr(0, 3);
    if (s.size() < name.size()) continue;
    bool equal = true;
    // Setting bit 0x20 maps an upper-case ASCII letter to its lower-case form. The table holds
    // letters only, so nothing but the two cases of a letter compares equal.
    for (size_t j = 0; j < name.size() && equal; ++j) equal = (s[j] | 0x20) == (name[j] | 0x20);
    if (equal) {
      s.remove_prefix(name.size());
      return i;
    }
  }
  return -1;
}

// The length of a zone abbreviation at the start of s, or 0: three to five
// upper-case letters, or GMT with a signed hour.
size_t ZoneNameLength(std::string_view s) {
  if (s.starts_with("GMT")) {
    size_t n = 3;
    if (n < s.size() && (s[n] == '+' || s[n] == '-')) {
      // At most two digits are taken: "GMT+3" has length 5 and "GMT-11" length 6. A sign without a
      // digit is left out, so "GMT+" gives 3.
      size_t j = n + 1;
      while (IsDigit(s, j) && j < n + 3) ++j;
      if (j > n + 1) return j;
    }
    return 3;
  }
  size_t n = 0;
  while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
  // A longer run is refused as a whole instead of being cut after five letters.
  return n >= 3 && n <= 5 ? n : 0;
}

// The fraction at s: a separator and digits (the first nine count).
bool ParseFraction(std::string_view digits, int32_t* out) {
  int32_t ns = 0;
  int scale = 9;
  for (char c : digits) {
    // Needed for the fixed-width fraction, whose caller passes a slice of set length without
    // looking at its characters.
    if (c < '0' || c > '9') return false;
    // Scale counts the places still missing to nine. "25" leaves 7, and the loop below turns 25
    // into 250000000; a tenth digit finds 0 and is dropped.
    if (scale > 0) {
      ns = ns * 10 + (c - '0');
      --scale;
    }
  }
  while (scale-- > 0) ns *= 10;
  *out = ns;
  return true;
}

// The offset that the zone's abbreviation name stands for near the instant:
// the one in effect then first, else one the zone used within half a year.
bool OffsetOfName(const Zone& zone, std::string_view name, int64_t unix, int* offset) {
  // The unix argument is the wall-clock time read as UTC, since the true instant is unknown until
  // the offset is. Probing half a year to each side finds the zone's other seasonal abbreviation
  // as well.
  constexpr int64_t kHalfYear = 183 * kSecondsPerDay;
  bool found = false;
  for (int64_t probe : {unix, unix - kHalfYear, unix + kHalfYear}) {
    const Zone::Info info = ZoneAt(zone, probe);
    if (info.abbrev != name) continue;
    // Subtracting the offset gives the instant the text would mean; if the zone uses the name
    // then, the match is exact.
    if (ZoneAt(zone, unix - info.offset).abbrev == name) {
      *offset = info.offset;
      return true;
    }
    // Remembers the first inexact match while the other probes still look for an exact one. Thus a
    // summer abbreviation on a winter date is accepted with its summer offset.
    if (!found) *offset = info.offset;
    found = true;
  }
  return found;
}

}  // namespace

// Matches value chunk by chunk against the layout, collecting fields, and only then settles the
// date and the zone. The zone pointer local must not be null when the text has an offset or an
// abbreviation, as it is dereferenced for both.
kx::Result<TimeValue> ParseLayout(std::string_view layout, std::string_view value, const ZonePtr& local) {
  const std::string_view whole_layout = layout;
  const std::string_view whole_value = value;
  auto bad = [&](std::string_view elem, std::string_view at) {
    return kx::Err(kxerr::Newf("parsing time {} as {}: cannot parse {} as {}", kxfmt::Quote(whole_value),
                               kxfmt::Quote(whole_layout), kxfmt::Quote(at), kxfmt::Quote(elem)));
  };
  auto out_of_range = [&](std::string_view what) {
    return kx::Err(kxerr::Newf("parsing time {}: {} out of range", kxfmt::Quote(whole_value), what));
  };
  int64_t year = 0;
  // Minus one marks a date field the text did not give. Zero would not do, because a written day 0
  // has to be reported as out of range and not replaced by the default.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool am = false, pm = false;
  ZonePtr zone;
  bool has_offset = false;
  int zone_offset = 0;
  std::string zone_name;
  for (;;) {
    const Chunk ch = NextChunk(layout);
    if (!value.starts_with(ch.prefix)) return bad(ch.prefix, value);
    value.remove_prefix(ch.prefix.size());
    if (ch.elem == Elem::kNone) {
      if (!value.empty()) {
        return kx::Err(kxerr::Newf("parsing time {}: extra text: {}", kxfmt::Quote(whole_value), kxfmt::Quote(value)));
      }
      break;
    }
    layout = ch.rest;
    // Kept for the error message, since the cases below may already have consumed part of value.
    const std::string_view hold = value;
    bool ok = true;
    // Set when a number was read properly but is too large or too small, which gets a different
    // message from text that does not match.
    const char* range = nullptr;
    switch (ch.elem) {
      case Elem::kNone: break;
      case Elem::kYear: {
        int y;
        ok = IsDigit(value, 0) && IsDigit(value, 1) && GetNum(value, true, &y);
        // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
        if (ok) year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Elem::kLongYear:
        ok = value.size() >= 4 && IsDigit(value, 0) && IsDigit(value, 1) && IsDigit(value, 2) && IsDigit(value, 3);
        if (ok) {
          year = std::atoi(std::string(value.substr(0, 4)).c_str());
          value.remove_prefix(4);
        }
        break;
      case Elem::kMonth:
      case Elem::kLongMonth:
        // A missing name gives -1 + 1 = 0, which the next line rejects.
        month = LookupName(value, ch.elem == Elem::kMonth, kLongMonths, 12) + 1;
        ok = month > 0;
        break;
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        ok = GetNum(value, ch.elem == Elem::kZeroMonth, &month);
        if (ok && (month < 1 || month > 12)) range = "month";
        break;
      case Elem::kWeekDay:
      case Elem::kLongWeekDay:
        // The weekday must be a valid name, but it is not compared with the date.
        ok = LookupName(value, ch.elem == Elem::kWeekDay, kLongDays, 7) >= 0;
        break;
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        if (ch.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Only digits are checked here. The upper bound depends on month and year, which may come
        // later in the text, so the range test waits until the loop is done.
        ok = GetNum(value, ch.elem == Elem::kZeroDay, &day);
        break;
      case Elem::kUnderYearDay:
      case Elem::kZeroYearDay:
        for (int i = 0; i < 2 && ch.elem == Elem::kUnderYearDay && !value.empty() && value[0] == ' '; ++i) {
          value.remove_prefix(1);
        }
        ok = GetNum3(value, ch.elem == Elem::kZeroYearDay, &yday);
        break;
      case Elem::kHour:
        ok = GetNum(value, false, &hour);
        if (ok && hour > 23) range = "hour";
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        ok = GetNum(value, ch.elem == Elem::kZeroHour12, &hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        ok = GetNum(value, ch.elem == Elem::kZeroMinute, &minute);
        if (ok && minute > 59) range = "minute";
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        ok = GetNum(value, ch.elem == Elem::kZeroSecond, &second);
        if (!ok) break;
        if (second > 59) {
          range = "second";
          break;
        }
        // A fraction may follow the seconds where the layout has none.
        const Elem next = NextChunk(layout).elem;
        // When the layout's own fraction comes directly next, the digits are left for that
        // element. Otherwise "05" also takes "07.25" and sets nsec to 250000000.
        const bool layout_fraction = NextChunk(layout).prefix.empty() &&
                                     (next == Elem::kFracSecond0 || next == Elem::kFracSecond9);
        if (!layout_fraction && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          size_t n = 1;
          while (IsDigit(value, n)) ++n;
          ok = ParseFraction(value.substr(1, n - 1), &nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        const bool upper = ch.elem == Elem::kPM;
        const std::string_view p = value.substr(0, 2);
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      }
      case Elem::kTZ: {
        // Setting zone outright makes this win over a numeric offset elsewhere in the text.
        if (value.starts_with("UTC")) {
          zone = Zone::UTC();
          value.remove_prefix(3);
          break;
        }
        const size_t n = ZoneNameLength(value);
        ok = n > 0;
        if (ok) {
          zone_name = std::string(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kFracSecond0: {
        const size_t n = 1 + static_cast<size_t>(ch.digits);
        // Exactly as many digits as the layout shows, but either separator is accepted whichever
        // one the layout uses.
        ok = value.size() >= n && (value[0] == '.' || value[0] == ',') && ParseFraction(value.substr(1, n - 1), &nsec);
        if (ok) value.remove_prefix(n);
        break;
      }
      case Elem::kFracSecond9: {
        // The trimming form writes nothing for a zero fraction, so its absence is valid here and
        // nsec stays as it was.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;  // omitted
        size_t n = 1;
        while (IsDigit(value, n)) ++n;
        ok = ParseFraction(value.substr(1, n - 1), &nsec);
        value.remove_prefix(n);
        break;
      }
      default: {
        // The offsets; the ISO forms take Z for UTC.
        const Elem e = ch.elem;
        const bool iso = e == Elem::kISO8601TZ || e == Elem::kISO8601SecondsTZ || e == Elem::kISO8601ShortTZ ||
                         e == Elem::kISO8601ColonTZ || e == Elem::kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone = Zone::UTC();
          break;
        }
        const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kISO8601ColonSecondsTZ ||
                           e == Elem::kNumColonTZ || e == Elem::kNumColonSecondsTZ;
        const bool short_form = e == Elem::kISO8601ShortTZ || e == Elem::kNumShortTZ;
        const bool seconds = e == Elem::kISO8601SecondsTZ || e == Elem::kISO8601ColonSecondsTZ ||
                             e == Elem::kNumSecondsTZ || e == Elem::kNumColonSecondsTZ;
        std::string_view v = value;
        if (v.empty() || (v[0] != '+' && v[0] != '-')) {
          ok = false;
          break;
        }
        const bool negative = v[0] == '-';
        v.remove_prefix(1);
        int hh = 0, mm = 0, ss = 0;
        ok = GetNum(v, true, &hh);
        if (ok && !short_form) {
          // The comma expression drops the colon and yields true, and it runs only if the colon is
          // there.
          if (colon) ok = !v.empty() && v[0] == ':' && (v.remove_prefix(1), true);
          ok = ok && GetNum(v, true, &mm);
        }
        if (ok && seconds) {
          if (colon) ok = !v.empty() && v[0] == ':' && (v.remove_prefix(1), true);
          ok = ok && GetNum(v, true, &ss);
        }
        if (!ok) break;
        value = v;
        has_offset = true;
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, negated to -12600.
        zone_offset = (hh * 60 + mm) * 60 + ss;
        if (negative) zone_offset = -zone_offset;
        break;
      }
    }
    if (range != nullptr) return out_of_range(range);
    if (!ok) return bad(ch.text, hold);
  }
  // 12 PM stays 12 and 12 AM becomes 0. Done after the loop because the marker may stand before
  // the hour.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    // Takes whole months off the day of the year. Day 60 of 2023 loses 31 and then 28, ending at
    // March 1; in 2024 February has 29 days and it ends at February 29. Day 366 of a common year
    // runs on to month 13 and is refused.
    int m = 1;
    int d = yday;
    while (m <= 12 && d > DaysIn(m, year)) d -= DaysIn(m++, year);
    if (yday < 1 || m > 12) return out_of_range("day-of-year");
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) {
      return kx::Err(kxerr::Newf("parsing time {}: day-of-year does not match the date", kxfmt::Quote(whole_value)));
    }
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // The month is within 1 to 12 by now, as DaysIn requires, and the year is final, so February 29
  // is judged correctly.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");
  if (zone) return MakeDate(year, month, day, hour, minute, second, nsec, zone);
  if (has_offset) {
    TimeValue t = MakeDate(year, month, day, hour, minute, second, nsec, Zone::UTC());
    // The fields were taken as UTC, so subtracting the offset yields the instant: 12:00 at +02:00
    // is 10:00 UTC.
    t.sec -= zone_offset;
    const Zone::Info info = ZoneAt(*local, t.sec);
    // The local zone is attached only if it has this very offset at that instant, and the same
    // abbreviation if one was written. Otherwise the time gets a fixed zone that preserves what
    // the text said.
    if (info.offset == zone_offset && (zone_name.empty() || info.abbrev == zone_name)) {
      t.zone = local;
    } else {
      t.zone = Zone::Fixed(zone_name, zone_offset);
    }
    return t;
  }
  if (!zone_name.empty()) {
    TimeValue t = MakeDate(year, month, day, hour, minute, second, nsec, Zone::UTC());
    int offset = 0;
    if (OffsetOfName(*local, zone_name, t.sec, &offset)) {
      t.sec -= offset;
      t.zone = local;
      return t;
    }
    // "GMT-3" gives -3 * 3600 = -10800. For any other unknown abbreviation the offset stays 0, so
    // the fields are read as UTC under the written name.
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) offset = std::atoi(zone_name.c_str() + 3) * 3600;
    t.sec -= offset;
    t.zone = Zone::Fixed(zone_name, offset);
    return t;
  }
  // Text without any zone is UTC, not local.
  return MakeDate(year, month, day, hour, minute, second, nsec, Zone::UTC());
}

}  // namespace orvane::virla::stdlib
