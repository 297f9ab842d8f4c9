// The calendar side of the times module: civil fields of an instant in its
// zone, times built from fields that carry into each other, and formatting
// and parsing by example layouts (the reference moment Mon Jan 2 15:04:05
// MST 2006). Every year, carry and day count is 64-bit arithmetic of our
// own, so that any field value works without overflow. Pure functions over
// immutable zones: any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "virla/time_value.h"

namespace orvane::virla::stdlib {

using ZonePtr = std::shared_ptr<const Zone>;

// Civil is an instant as its zone shows it.
struct Civil {
  int64_t year = 0;
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int yday = 1;     // 1 to 366
  int weekday = 0;  // 0 Sunday to 6 Saturday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nsec = 0;
  int offset = 0;  // seconds east of UTC
  std::string abbrev;
};

// The zone's offset and abbreviation at the instant. Instants past the
// years 1 and 9999 take the rules in effect at those bounds.
Zone::Info ZoneAt(const Zone& zone, int64_t unix_seconds);
// The fields of t in its own zone (UTC when it has none).
Civil CivilOf(const TimeValue& t);

// MakeDate is the instant of the fields in zone, each field carried into
// the next larger one in both directions (month 13 is January of the next
// year, day 0 the last day of the month before). A wall-clock time that a
// zone change repeats is its first occurrence; one that a change skips is
// read with the offset before the change.
TimeValue MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nsec, const ZonePtr& zone);

// FormatLayout writes t by the layout.
std::string FormatLayout(const TimeValue& t, std::string_view layout);
// ParseLayout reads value by the layout; local is the zone that offsets and
// abbreviations of the text are matched against. Fails with a message that
// names the text, the layout and the element that did not match.
kx::Result<TimeValue> ParseLayout(std::string_view layout, std::string_view value, const ZonePtr& local);

}  // namespace orvane::virla::stdlib
