/*
 * Resolves time zones and does the text form, arithmetic and ordering of instants. A Zone holds
 * either a tz database pointer or a fixed offset, and Lookup turns both into an offset and
 * abbreviation for one instant. String adds that offset to the seconds, splits the sum into days
 * and time of day, and gets the date from CivilFromDays. Add, Sub and Compare ignore the zone, and
 * the last two use monotonic readings only when both sides have one.
 */
#include "virla/time_value.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>

namespace orvane::virla {
namespace {

const date::time_zone* LocateZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // An unknown name or a missing database: the caller falls back.
    return nullptr;
  }
}

// Rounds down where plain division rounds towards zero: -1 over 1000000000 gives -1, not 0, so
// TimeNow gets a remainder of 999999999 and nsec is never negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds within a minute are dropped: -12600 is 210 minutes and gives "-0330".
std::string OffsetText(int offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int m = std::abs(offset) / 60;
  return fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

int64_t Clamp(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Zone::Zone(std::string name, const void* tz, int fixed_offset)
    : name_(std::move(name)), tz_(tz), fixed_offset_(fixed_offset) {}

std::shared_ptr<const Zone> Zone::UTC() {
  static const auto kUtc = std::make_shared<const Zone>("UTC", nullptr, 0);
  return kUtc;
}

std::shared_ptr<const Zone> Zone::Local() {
  // The static runs the lambda once, so a later change of TZ has no effect on the local zone.
  static const std::shared_ptr<const Zone> kLocal = [] {
    const date::time_zone* tz = nullptr;
    if (const char* env = std::getenv("TZ"); env != nullptr) {
      std::string_view name(env);
      if (!name.empty() && name.front() == ':') name.remove_prefix(1);
      // A TZ that is set but empty means UTC; it does not fall through to the system zone.
      if (name.empty() || name == "UTC") return std::make_shared<const Zone>("Local", nullptr, 0);
      tz = LocateZone(name);
    }
    // Reached when TZ is unset or names a zone the database does not know.
    if (tz == nullptr) {
      try {
        tz = date::current_zone();
      } catch (const std::exception&) {
        tz = nullptr;  // no system zone: the local zone is UTC
      }
    }
    return std::make_shared<const Zone>("Local", tz, 0);
  }();
  return kLocal;
}

kx::Result<std::shared_ptr<const Zone>> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  const date::time_zone* tz = LocateZone(name);
  if (tz == nullptr) return kx::Err(kxerr::Newf("unknown time zone {}", name));
  return std::make_shared<const Zone>(std::string(name), tz, 0);
}

std::shared_ptr<const Zone> Zone::Fixed(std::string name, int offset_seconds) {
  return std::make_shared<const Zone>(std::move(name), nullptr, offset_seconds);
}

Zone::Info Zone::Lookup(int64_t unix_seconds) const {
  if (tz_ == nullptr) {
    // The shared UTC zone is recognised by address. A local zone without a tz pointer keeps the
    // name "Local" but is shown as "UTC".
    if (this == UTC().get() || (fixed_offset_ == 0 && name_ == "Local")) return {0, "UTC"};
    return {fixed_offset_, name_};
  }
  const auto* tz = static_cast<const date::time_zone*>(tz_);
  const auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
  return {static_cast<int>(info.offset.count()), info.abbrev};
}

// Counts years from March, so a leap day is the last day of its year and month lengths follow one
// formula. Day 0 becomes 719468: era 4, year 369 of the era, day 306 of that year, which is
// January 1. January and February belong to the next calendar year, hence 1600 + 369 + 1 = 1970.
CivilDate CivilFromDays(int64_t z) noexcept {
  z += 719468;
  // Division rounds towards zero, so a negative z is shifted first to land in the era below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string TimeValue::String() const {
  const auto& z = zone ? zone : Zone::UTC();
  const Zone::Info info = z->Lookup(sec);
  // In 128 bits: an offset may carry the extreme seconds past 64.
  const __int128 local = static_cast<__int128>(sec) + info.offset;
  __int128 days128 = local / 86400;
  // Moves an instant before the epoch to the day it falls in: second -1 at offset 0 becomes day -1
  // and second 86399, shown as 1969-12-31 23:59:59.
  if (local % 86400 < 0) days128 -= 1;
  const auto days = static_cast<int64_t>(days128);
  const auto secs = static_cast<int64_t>(local - days128 * 86400);
  const CivilDate ymd = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", ymd.year, ymd.month, ymd.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  // A non-zero nsec leaves at least one non-zero digit, so the trimming loop stops; 500000000
  // gives ".5".
  if (nsec != 0) {
    std::string frac = fmt::format("{:09}", nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += ' ';
  out += OffsetText(info.offset);
  out += ' ';
  out += info.abbrev.empty() ? OffsetText(info.offset) : info.abbrev;
  if (has_mono) {
    const char sign = mono < 0 ? '-' : '+';
    // Negating as unsigned also works for the smallest int64, whose magnitude does not fit in
    // int64.
    const uint64_t m = mono < 0 ? 0 - static_cast<uint64_t>(mono) : static_cast<uint64_t>(mono);
    out += fmt::format(" m={}{}.{:09}", sign, m / 1000000000, m % 1000000000);
  }
  return out;
}

TimeValue TimeValue::Add(int64_t ns) const {
  TimeValue t = *this;
  const __int128 total = static_cast<__int128>(nsec) + ns;
  __int128 s = total / 1000000000;
  __int128 n = total % 1000000000;
  // The remainder takes the sign of the total, so a second is borrowed: nsec 200 moved by -500
  // gives -300, stored as 999999700 with sec one lower.
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  t.sec = static_cast<int64_t>(sec + s);
  t.nsec = static_cast<int32_t>(n);
  if (has_mono)
    t.mono = static_cast<int64_t>(static_cast<uint64_t>(mono) + static_cast<uint64_t>(ns));
  return t;
}

int64_t TimeValue::Sub(const TimeValue& u) const {
  if (has_mono && u.has_mono) return Clamp(static_cast<__int128>(mono) - u.mono);
  // The 128-bit product cannot overflow; a gap of 9223372037 seconds already exceeds int64
  // nanoseconds and is clamped.
  return Clamp((static_cast<__int128>(sec) - u.sec) * 1000000000 + (nsec - u.nsec));
}

int TimeValue::Compare(const TimeValue& u) const {
  if (has_mono && u.has_mono) return mono < u.mono ? -1 : mono > u.mono ? 1 : 0;
  if (sec != u.sec) return sec < u.sec ? -1 : 1;
  return nsec < u.nsec ? -1 : nsec > u.nsec ? 1 : 0;
}

TimeValue TimeNow() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  TimeValue t = TimeUnix(FloorDiv(ns, 1000000000),
                         static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
  t.has_mono = true;
  t.mono = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count();
  return t;
}

// Stores nsec as given, so the caller must keep it within 0 to 999999999.
TimeValue TimeUnix(int64_t sec, int32_t nsec) {
  TimeValue t;
  t.sec = sec;
  t.nsec = nsec;
  t.zone = Zone::Local();
  return t;
}

}  // namespace orvane::virla
