// Points in time of script values: an instant with nanosecond precision, the
// zone it is shown in and, for a clock reading, a monotonic reading. Zones are
// immutable and shared; every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::virla {

// Zone is a time zone: UTC, the server's local zone, a zone of the system's
// tz database, or a fixed offset.
class Zone {
 public:
  struct Info {
    int offset = 0;  // seconds east of UTC
    std::string abbrev;
  };

  static std::shared_ptr<const Zone> UTC();
  // The zone named by TZ (when set and known), else the system's zone, else
  // UTC; resolved once.
  static std::shared_ptr<const Zone> Local();
  // A zone of the tz database by name ("Europe/Berlin"); "UTC" and "Local"
  // give the zones above.
  static kx::Result<std::shared_ptr<const Zone>> Load(std::string_view name);
  static std::shared_ptr<const Zone> Fixed(std::string name, int offset_seconds);

  // The offset and abbreviation in effect at the instant (Unix seconds).
  Info Lookup(int64_t unix_seconds) const;
  const std::string& Name() const noexcept { return name_; }

  explicit Zone(std::string name, const void* tz, int fixed_offset);

 private:
  std::string name_;
  const void* tz_;  // a date::time_zone, or nullptr for a fixed offset
  int fixed_offset_;
};

// TimeValue is an instant: sec seconds since 1970-01-01 00:00:00 UTC plus
// nsec (0 to 999999999) nanoseconds, shown in zone; mono is the monotonic
// reading in nanoseconds when has_mono.
struct TimeValue {
  int64_t sec = kZeroSec;
  int32_t nsec = 0;
  std::shared_ptr<const Zone> zone;
  bool has_mono = false;
  int64_t mono = 0;

  // January 1 of year 1, 00:00:00 UTC: the zero time.
  static constexpr int64_t kZeroSec = -62135596800;

  bool IsZero() const noexcept { return sec == kZeroSec && nsec == 0 && !has_mono; }
  // The text form: "2006-01-02 15:04:05.999999999 -0700 MST" and, for a clock
  // reading, " m=+0.000000000".
  std::string String() const;
  // Moved by ns nanoseconds, keeping the zone and monotonic reading.
  TimeValue Add(int64_t ns) const;
  // Nanoseconds from u to this, saturated to the int64 range.
  int64_t Sub(const TimeValue& u) const;
  // -1, 0 or 1.
  int Compare(const TimeValue& u) const;
};

// TimeNow reads the clock: the current instant in the local zone, with a
// monotonic reading.
TimeValue TimeNow();
// TimeUnix is the instant sec seconds after the epoch, in the local zone.
TimeValue TimeUnix(int64_t sec, int32_t nsec = 0);

// CivilDate is a proleptic Gregorian date.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
// CivilFromDays is the date of a day counted from 1970-01-01, for every day
// count (the calendar library's years stop at 32767).
CivilDate CivilFromDays(int64_t days) noexcept;

}  // namespace orvane::virla
