// Dates, date-times and durations of iCalendar values, as signed Unix
// seconds. A civil date and time becomes seconds by the proleptic Gregorian
// calendar taken as UTC; no zone is looked up. Every form has fixed widths
// (four-digit year, two digits for each other field) and every field must
// exist: month 13, 30 February, hour 24, minute 60 or second 61 make a value
// that does not read (second 60, a leap second, counts as the next minute's
// first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/ics_content.h"

namespace qm::ics {

// YYYYMMDD: that day's midnight.
std::optional<std::int64_t> parse_date(std::string_view value);
// YYYYMMDDTHHMMSS, taken as UTC.
std::optional<std::int64_t> parse_date_time(std::string_view value);
// YYYYMMDDTHHMMSSZ.
std::optional<std::int64_t> parse_utc_date_time(std::string_view value);

// How a DTSTART or DTEND value was written.
enum class TimeForm { date, utc, zoned, floating };

struct TimeReading {
  TimeForm form = TimeForm::date;
  std::int64_t seconds = 0;  // the civil date and time taken as UTC
  std::string tzid;          // the TZID parameter's text, for the zoned form
};

// A DTSTART or DTEND property read by its parameters: with VALUE=DATE (the
// word in any case) only a date; else with a TZID parameter a date-time is
// zoned and anything else is tried as a date; else a date-time with Z is
// UTC, one without floating, anything else is tried as a date. None when
// the value reads as none of these.
std::optional<TimeReading> read_time(const ContentLine& property);

// a + b, none when the sum does not fit.
std::optional<std::int64_t> add_seconds(std::int64_t a, std::int64_t b);

// A signed 64-bit decimal: an optional "+" or "-", then one or more ASCII
// digits and nothing else; none when out of range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// A DURATION value (trimmed first) in seconds: an optional sign, "P", then
// either a signed number of weeks ending in "W", or a date part (a signed
// number of days ending in "D", or nothing) and, after a "T", groups of
// digits each ending in "H", "M" or "S" in any order and number. Upper-case
// letters only. None when it is not of this form or a step overflows.
std::optional<std::int64_t> parse_duration(std::string_view value);

}  // namespace qm::ics
