// The times module: the clock, points in time, durations, calendar fields,
// zones and the text forms of times (times_layout.cpp) and durations. The
// local zone is read once; tests may put another in its place. A sleep waits
// on the shared timer and, inside a RunContext run, on the run's context too,
// so that a run's end or time limit ends the sleep.
#include <date/tz.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "util/kxctx/kxctx.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxtime/kxtime.h"
#include "util/kxtimer/kxtimer.h"
#include "virla/script.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/member_args.h"
#include "virla/stdlib/members.h"
#include "virla/stdlib/times_layout.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

// Durations are plain signed 64-bit nanosecond counts, which reach about 292 years either way.
// Scripts receive these same values as constants.
constexpr int64_t kNanosecond = 1;
constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000000;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

std::mutex g_local_mu;
ZonePtr g_local_override;  // guarded by g_local_mu; set by tests only

// Returns a shared pointer copied under the lock, so a caller keeps its zone alive even if a test
// replaces the override meanwhile.
ZonePtr LocalZone() {
  std::lock_guard lock(g_local_mu);
  return g_local_override ? g_local_override : Zone::Local();
}

// A zone by the scripts' naming rule: "" and "UTC" UTC, "Local" the local
// zone, any other name from the system's tz database.
kx::Result<ZonePtr> LoadZone(std::string_view name) {
  // Goes through LocalZone so that an override also applies to the name "Local".
  if (name == "Local") return LocalZone();
  return Zone::Load(name);
}

// args[i] as time-compatible: a Time, or an Int of Unix seconds in the
// local zone.
kx::Result<TimeValue> TimeArg(Args args, size_t i) {
  // A Time keeps the zone it has; only a bare Int is given the local one. Any other type is an
  // argument error naming position i.
  if (const auto* t = As<Time>(args[i])) return t->Value();
  if (const auto* n = As<Int>(args[i])) {
    TimeValue t;
    t.sec = n->Value();
    t.zone = LocalZone();
    return t;
  }
  return kx::Err(ArgTypeError(args, i, "time(compatible)"));
}

TimeValue Now() {
  TimeValue t = TimeNow();
  t.zone = LocalZone();
  return t;
}

TimeValue InZone(TimeValue t, ZonePtr zone) {
  t.zone = std::move(zone);
  // The monotonic reading is dropped, leaving a value that holds wall-clock time alone.
  t.has_mono = false;
  t.mono = 0;
  return t;
}

// --- durations ---

std::string Fraction(uint64_t v, int prec) {
  // Writes v divided by 10 to the power prec, without trailing zeros: 1500 with prec 3 splits into
  // 1 and "500" and becomes "1.5", while 2000 becomes "2".
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  // Padding to prec digits keeps the leading zeros, so 1050 is "1.05" and not "1.5".
  std::string frac = fmt::format("{:0{}}", v % scale, prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

std::string DurationString(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude for the smallest int64_t too,
  // whose negation does not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    // Below one second a single unit is used, the largest that gives a whole part of at least 1.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Fraction(u, 3) + "\u00b5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t secs = u / kSecond;
    // Built from the right. For 90.5 seconds secs is 90, so this writes "30.5s", and the minute
    // step puts "1m" in front.
    out = Fraction(secs % 60 * kSecond + u % kSecond, 9) + "s";
    const uint64_t mins = secs / 60;
    // Minutes are written whenever there are hours, even if zero: 3600 seconds give "1h0m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads an optional sign and then one or more pairs of number and unit, adding them up as a
// magnitude. The sign is applied last, so in "-1h30m" it covers both parts.
kx::Result<int64_t> ParseDuration(const std::string& text) {
  auto invalid = [&](std::string_view why) {
    return kx::Err(kxerr::Newf("parse_duration: {} {}", why, kxfmt::Quote(text)));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return 0;
  if (s.empty()) return invalid("invalid duration");
  unsigned __int128 total = 0;
  // 2^63 is the magnitude of the most negative duration, one more than the largest positive one.
  // Sums are allowed up to it and the sign decides at the end.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;
  while (!s.empty()) {
    unsigned __int128 whole = 0;
    size_t i = 0;
    bool pre = false, post = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so a very long number is refused long before the 128-bit value
      // could overflow.
      if (whole > kLimit) return invalid("invalid duration");
      pre = true;
    }
    // The fraction is kept as an integer and its power of ten, so no floating-point rounding
    // enters: ".25" gives frac 25 and scale 100.
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        post = true;
        // Digits past the eighteenth cannot change the nanoseconds.
        if (scale < static_cast<unsigned __int128>(1000000000000000000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // Digits on one side of the dot are enough, so ".5s" and "5.s" are fine but ".s" is not.
    if (!pre && !post) return invalid("invalid duration");
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return invalid("missing unit in duration");
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    int64_t unit;
    if (unit_text == "ns") {
      unit = kNanosecond;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      // Both look-alike letters are taken: U+00B5, the micro sign, which DurationString writes,
      // and U+03BC, the Greek mu.
      unit = kMicrosecond;
    } else if (unit_text == "ms") {
      unit = kMillisecond;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = kMinute;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return kx::Err(kxerr::Newf("parse_duration: unknown unit {} in duration {}", kxfmt::Quote(unit_text),
                                 kxfmt::Quote(text)));
    }
    const auto u128 = static_cast<unsigned __int128>(unit);
    // "1.5h" adds 3600000000000 and 5 * 3600000000000 / 10 = 1800000000000. The division cuts off
    // anything under a nanosecond, so "0.5ns" counts as 0.
    total += whole * u128 + frac * u128 / scale;
    // Tested after each pair, so total stays small enough for the next addition.
    if (total > kLimit) return invalid("invalid duration");
  }
  if (total == kLimit && !neg) return invalid("invalid duration");
  const uint64_t t = static_cast<uint64_t>(total);
  // Negating in unsigned form lets a total of 2^63 become the smallest int64_t.
  return neg ? static_cast<int64_t>(0 - t) : static_cast<int64_t>(t);
}

// Whole units plus the remainder's share, so that large durations keep
// their precision.
double DurationIn(int64_t d, int64_t unit) {
  // 90 minutes in hours is 1 + 0.5. For negative durations both parts are negative, so they still
  // add up.
  return static_cast<double>(d / unit) + static_cast<double>(d % unit) / static_cast<double>(unit);
}

std::string MonthString(int64_t m) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  if (m >= 1 && m <= 12) return kMonths[m - 1];
  // Other numbers are shown as unsigned: 13 gives "%!Month(13)", and -1 gives 18446744073709551615
  // in the parentheses.
  return fmt::format("%!Month({})", static_cast<uint64_t>(m));
}

// Sleeps d nanoseconds, or until the calling run's context ends.
void Sleep(int64_t d) {
  // Zero and negative durations return at once, without looking at the context.
  if (d <= 0) return;
  const kxctx::Context* ctx = RunningContext();
  // Outside a run nothing could end the sleep early, so a plain sleep will do.
  if (ctx == nullptr) {
    kxtime::Sleep(kxtime::Duration(d));
    return;
  }
  // Both the timer and the context set the same flag; whichever comes first ends the wait.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  // Shared with the callbacks, which may run after this frame has gone.
  auto wake = std::make_shared<Wake>();
  // Captures the pointer by value, so each copy of the callback keeps the Wake alive.
  auto fire = [wake] {
    // The flag changes under the mutex, so the sleeper cannot test it and then miss the
    // notification before it starts to wait.
    std::lock_guard lock(wake->mu);
    wake->done = true;
    wake->cv.notify_all();
  };
  auto& timer = kxtimer::Timer::Shared();
  const kxtimer::Timer::Id id = timer.After(std::chrono::nanoseconds(d), fire);
  // The registration has to stay in scope during the wait; it is released when the function
  // returns.
  kxctx::StopRegistration reg = ctx->OnDone(fire);
  {
    std::unique_lock lock(wake->mu);
    // The predicate covers spurious wake-ups and also a callback that fired before the wait began.
    wake->cv.wait(lock, [&] { return wake->done; });
  }
  // After an early end the timer entry is still pending, so it is withdrawn. This happens outside
  // the lock, so a callback running at that moment can still take the mutex.
  timer.Cancel(id);
}

// --- members ---

using TimeFn = ObjResult (*)(const TimeValue&);

// A member of one time-compatible argument.
Obj TimeMember(const char* name, TimeFn fn) {
  // Does the shared work of such members: checks the count, converts the argument and calls fn,
  // which thus sees only a valid time. TimesMember and DurationMember follow the same pattern.
  return NewMember(name, [fn](Args args) -> ObjResult {
    if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
    auto t = TimeArg(args, 0);
    if (!t) return kx::Err(t.error());
    return fn(*t);
  });
}

// A member of two time-compatible arguments.
Obj TimesMember(const char* name, ObjResult (*fn)(const TimeValue&, const TimeValue&)) {
  return NewMember(name, [fn](Args args) -> ObjResult {
    if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
    // Arguments are converted from left to right, so when both are wrong the first one is
    // reported.
    auto t = TimeArg(args, 0);
    if (!t) return kx::Err(t.error());
    auto u = TimeArg(args, 1);
    if (!u) return kx::Err(u.error());
    return fn(*t, *u);
  });
}

// A member of one duration.
Obj DurationMember(const char* name, ObjResult (*fn)(int64_t)) {
  return NewMember(name, [fn](Args args) -> ObjResult {
    if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
    // Accepts whatever IntArg does; month_string uses this wrapper too, with a month number
    // instead of nanoseconds.
    auto d = IntArg(args, 0);
    if (!d) return kx::Err(d.error());
    return fn(*d);
  });
}

// Takes year, month, day, hour, minute, second and nanosecond, then optionally a zone name. No
// field is range-checked, because MakeDate carries excess values into the larger fields.
ObjResult Date(Args args) {
  if (args.size() != 7 && args.size() != 8) return kx::Err(ErrWrongNumArguments);
  int64_t f[7];
  for (size_t i = 0; i < 7; ++i) {
    auto v = IntArg(args, i);
    if (!v) return kx::Err(v.error());
    f[i] = *v;
  }
  ZonePtr zone = LocalZone();
  if (args.size() == 8) {
    auto name = StringArg(args, 7);
    if (!name) return kx::Err(name.error());
    auto z = LoadZone(*name);
    // Wrong counts and types fail through kx::Err, while a failed operation, here loading the
    // zone, goes through wrapError. Parse and InLocation make the same distinction.
    if (!z) return wrapError(z.error());
    zone = std::move(*z);
  }
  return NewTime(MakeDate(f[0], f[1], f[2], f[3], f[4], f[5], f[6], zone));
}

ObjResult Unix(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto sec = IntArg(args, 0);
  if (!sec) return kx::Err(sec.error());
  auto nsec = IntArg(args, 1);
  if (!nsec) return kx::Err(nsec.error());
  // Brings the nanoseconds into 0 to 999999999, moving whole seconds into carry. The division
  // rounds toward zero, so -1 first gives carry 0 and ns -1, and the correction below makes that
  // -1 and 999999999.
  int64_t carry = *nsec / kSecond;
  int64_t ns = *nsec - carry * kSecond;
  if (ns < 0) {
    ns += kSecond;
    --carry;
  }
  TimeValue t;
  // Wraps as the instant's own arithmetic does.
  t.sec = static_cast<int64_t>(static_cast<uint64_t>(*sec) + static_cast<uint64_t>(carry));
  t.nsec = static_cast<int32_t>(ns);
  t.zone = LocalZone();
  return NewTime(std::move(t));
}

ObjResult Parse(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto layout = StringArg(args, 0);
  if (!layout) return kx::Err(layout.error());
  auto text = StringArg(args, 1);
  if (!text) return kx::Err(text.error());
  // The local zone serves only to match an offset or abbreviation in the text; text with neither
  // gives a UTC time.
  auto t = ParseLayout(*layout, *text, LocalZone());
  if (!t) return wrapError(t.error());
  return NewTime(std::move(*t));
}

ObjResult AddMember(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto t = TimeArg(args, 0);
  if (!t) return kx::Err(t.error());
  auto d = IntArg(args, 1);
  if (!d) return kx::Err(d.error());
  return NewTime(t->Add(*d));
}

// Adds years, months and days to the calendar fields, not to the instant, so the time of day is
// kept across an offset change unless that change skips it.
ObjResult AddDate(Args args) {
  if (args.size() != 4) return kx::Err(ErrWrongNumArguments);
  auto t = TimeArg(args, 0);
  if (!t) return kx::Err(t.error());
  int64_t f[3];
  for (size_t i = 0; i < 3; ++i) {
    auto v = IntArg(args, i + 1);
    if (!v) return kx::Err(v.error());
    f[i] = *v;
  }
  const Civil c = CivilOf(*t);
  // Each sum may leave the 64-bit range: it wraps rather than overflowing.
  auto sum = [](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); };
  // Months are added without cutting the day to fit: January 31, 2023 plus one month is February
  // 31, which MakeDate carries to March 3. The UTC fallback matches the zone CivilOf used for a
  // time without one.
  return NewTime(MakeDate(sum(c.year, f[0]), sum(c.month, f[1]), sum(c.day, f[2]), c.hour, c.minute, c.second,
                          c.nsec, t->zone ? t->zone : Zone::UTC()));
}

ObjResult TimeFormat(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto t = TimeArg(args, 0);
  if (!t) return kx::Err(t.error());
  auto layout = StringArg(args, 1);
  if (!layout) return kx::Err(layout.error());
  std::string out = FormatLayout(*t, *layout);
  // The size is known only once the text is built, as elements can be longer than their layout
  // form.
  if (static_cast<int64_t>(out.size()) > MaxStringLen) return kx::Err(ErrStringLimit);
  return NewString(std::move(out));
}

ObjResult InLocation(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto t = TimeArg(args, 0);
  if (!t) return kx::Err(t.error());
  auto name = StringArg(args, 1);
  if (!name) return kx::Err(name.error());
  auto zone = LoadZone(*name);
  if (!zone) return wrapError(zone.error());
  // The instant stays the same; only the zone it is shown in changes.
  return NewTime(InZone(std::move(*t), std::move(*zone)));
}

Obj Layout(const char* s) { return NewString(s); }

}  // namespace

void setTimesLocalZoneForTest(const std::string& name) {
  ZonePtr zone;
  // An empty name leaves zone null, which removes the override. An unknown name makes locate_zone
  // throw before the override is touched, and the lookup runs without holding the lock.
  if (!name.empty()) zone = std::make_shared<const Zone>("Local", date::locate_zone(name), 0);
  std::lock_guard lock(g_local_mu);
  g_local_override = std::move(zone);
}

const Ref<ObjectMap>& timesModule() {
  // The map is built on the first call, once even with several threads, and is never destroyed, so
  // the reference stays valid during program exit.
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"format_ansic", Layout("Mon Jan _2 15:04:05 2006")},
      {"format_unix_date", Layout("Mon Jan _2 15:04:05 MST 2006")},
      {"format_ruby_date", Layout("Mon Jan 02 15:04:05 -0700 2006")},
      {"format_rfc822", Layout("02 Jan 06 15:04 MST")},
      {"format_rfc822z", Layout("02 Jan 06 15:04 -0700")},
      {"format_rfc850", Layout("Monday, 02-Jan-06 15:04:05 MST")},
      {"format_rfc1123", Layout("Mon, 02 Jan 2006 15:04:05 MST")},
      {"format_rfc1123z", Layout("Mon, 02 Jan 2006 15:04:05 -0700")},
      {"format_rfc3339", Layout("2006-01-02T15:04:05Z07:00")},
      {"format_rfc3339_nano", Layout("2006-01-02T15:04:05.999999999Z07:00")},
      {"format_kitchen", Layout("3:04PM")},
      {"format_stamp", Layout("Jan _2 15:04:05")},
      {"format_stamp_milli", Layout("Jan _2 15:04:05.000")},
      {"format_stamp_micro", Layout("Jan _2 15:04:05.000000")},
      {"format_stamp_nano", Layout("Jan _2 15:04:05.000000000")},

      {"nanosecond", NewInt(kNanosecond)},
      {"microsecond", NewInt(kMicrosecond)},
      {"millisecond", NewInt(kMillisecond)},
      {"second", NewInt(kSecond)},
      {"minute", NewInt(kMinute)},
      {"hour", NewInt(kHour)},

      {"january", NewInt(1)},
      {"february", NewInt(2)},
      {"march", NewInt(3)},
      {"april", NewInt(4)},
      {"may", NewInt(5)},
      {"june", NewInt(6)},
      {"july", NewInt(7)},
      {"august", NewInt(8)},
      {"september", NewInt(9)},
      {"october", NewInt(10)},
      {"november", NewInt(11)},
      {"december", NewInt(12)},

      {"now", NewMember("now", [](Args args) -> ObjResult {
         if (!args.empty()) return kx::Err(ErrWrongNumArguments);
         return NewTime(Now());
       })},
      {"date", NewMember("date", Date)},
      {"unix", NewMember("unix", Unix)},
      {"parse", NewMember("parse", Parse)},
      {"sleep", DurationMember("sleep", [](int64_t d) -> ObjResult {
         // A sleep cut short by the run's context returns the same undefined value as a full one.
         Sleep(d);
         return UndefinedValue;
       })},
      {"parse_duration", NewMember("parse_duration", FuncASRIE(ParseDuration))},
      {"since", TimeMember("since", [](const TimeValue& t) -> ObjResult { return NewInt(Now().Sub(t)); })},
      {"until", TimeMember("until", [](const TimeValue& t) -> ObjResult { return NewInt(t.Sub(Now())); })},
      {"duration_hours", DurationMember("duration_hours", [](int64_t d) -> ObjResult { return NewFloat(DurationIn(d, kHour)); })},
      {"duration_minutes", DurationMember("duration_minutes", [](int64_t d) -> ObjResult {
         return NewFloat(DurationIn(d, kMinute));
       })},
      {"duration_seconds", DurationMember("duration_seconds", [](int64_t d) -> ObjResult {
         return NewFloat(DurationIn(d, kSecond));
       })},
      {"duration_nanoseconds", DurationMember("duration_nanoseconds", [](int64_t d) -> ObjResult { return NewInt(d); })},
      {"duration_string", DurationMember("duration_string", [](int64_t d) -> ObjResult {
         return NewString(DurationString(d));
       })},
      {"month_string", DurationMember("month_string", [](int64_t m) -> ObjResult { return NewString(MonthString(m)); })},
      {"add", NewMember("add", AddMember)},
      {"sub", TimesMember("sub", [](const TimeValue& t, const TimeValue& u) -> ObjResult { return NewInt(t.Sub(u)); })},
      {"add_date", NewMember("add_date", AddDate)},
      {"after", TimesMember("after", [](const TimeValue& t, const TimeValue& u) -> ObjResult {
         return BoolValue(t.Compare(u) > 0);
       })},
      {"before", TimesMember("before", [](const TimeValue& t, const TimeValue& u) -> ObjResult {
         return BoolValue(t.Compare(u) < 0);
       })},
      {"time_year", TimeMember("time_year", [](const TimeValue& t) -> ObjResult { return NewInt(CivilOf(t).year); })},
      {"time_month", TimeMember("time_month", [](const TimeValue& t) -> ObjResult { return NewInt(CivilOf(t).month); })},
      {"time_day", TimeMember("time_day", [](const TimeValue& t) -> ObjResult { return NewInt(CivilOf(t).day); })},
      {"time_weekday", TimeMember("time_weekday", [](const TimeValue& t) -> ObjResult {
         return NewInt(CivilOf(t).weekday);
       })},
      {"time_hour", TimeMember("time_hour", [](const TimeValue& t) -> ObjResult { return NewInt(CivilOf(t).hour); })},
      {"time_minute", TimeMember("time_minute", [](const TimeValue& t) -> ObjResult {
         return NewInt(CivilOf(t).minute);
       })},
      {"time_second", TimeMember("time_second", [](const TimeValue& t) -> ObjResult {
         return NewInt(CivilOf(t).second);
       })},
      {"time_nanosecond", TimeMember("time_nanosecond", [](const TimeValue& t) -> ObjResult { return NewInt(t.nsec); })},
      {"time_unix", TimeMember("time_unix", [](const TimeValue& t) -> ObjResult { return NewInt(t.sec); })},
      {"time_unix_nano", TimeMember("time_unix_nano", [](const TimeValue& t) -> ObjResult {
         // Outside about 1678 to 2262 the count does not fit and wraps.
         return NewInt(static_cast<int64_t>(static_cast<uint64_t>(t.sec) * static_cast<uint64_t>(kSecond) +
                                            static_cast<uint64_t>(t.nsec)));
       })},
      {"time_format", NewMember("time_format", TimeFormat)},
      {"time_location", TimeMember("time_location", [](const TimeValue& t) -> ObjResult {
         // A time without a zone is reported as UTC, in line with how CivilOf reads it.
         return NewString(t.zone ? t.zone->Name() : "UTC");
       })},
      {"time_string", TimeMember("time_string", [](const TimeValue& t) -> ObjResult { return NewString(t.String()); })},
      {"is_zero", TimeMember("is_zero", [](const TimeValue& t) -> ObjResult { return BoolValue(t.IsZero()); })},
      {"to_local", TimeMember("to_local", [](const TimeValue& t) -> ObjResult { return NewTime(InZone(t, LocalZone())); })},
      {"to_utc", TimeMember("to_utc", [](const TimeValue& t) -> ObjResult { return NewTime(InZone(t, Zone::UTC())); })},
      {"in_location", NewMember("in_location", InLocation)},
  }));
  return members;
}

}  // namespace orvane::virla::stdlib
