// The iCalendar reader: the bytes of a calendar file turned into the events
// the event store takes (calendar_store.h), every text and list cut to the
// store's caps so that the store accepts every record made here. Touches no
// database.
//
// Only events are read: components named exactly VEVENT directly inside a
// calendar (BEGIN:VCALENDAR, in any case). Every calendar of a file is read,
// the events' ordinals running on; lines outside a calendar, and to-dos,
// journals, free/busy and time-zone components, are passed over uncounted,
// and nothing inside an event's own components (alarms) is looked at.
// Recurrence is not expanded (RRULE is kept as text) and zones are not
// resolved: a time with a TZID keeps its wall-clock reading, as if UTC, with
// the zone's name beside it.
//
// Of a property given more than once, the first counts, except CATEGORIES,
// ATTACH and ATTENDEE, whose occurrences all count in file order. A
// component still open at the end of the file closes there.
//
// An event that cannot be placed in time (no DTSTART, one that does not
// read, an end before its start) is left out and counted; a faulty event
// never fails the read, which fails only when no calendar opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar_event.h"
#include "calendar/ics_content.h"
#include "calendar/ics_time.h"

namespace qm::ics {

// The most events one file gives; later ones are left out and counted.
inline constexpr std::size_t kMaxEvents = 10'000;

struct ParsedCalendar {
  std::vector<NewCalendarEvent> events;  // in file order
  std::uint64_t skipped_count = 0;       // event components left out
};

enum class IcsParseError {
  EmptyInput,  // no bytes
  NoCalendar,  // no calendar opens in the text
};

std::expected<ParsedCalendar, IcsParseError> read_calendar(std::string_view bytes);

// The first `n` characters of `text` (all of it when shorter).
std::string truncate_chars(std::string_view text, std::size_t n);

// The first parameter named exactly `name`, trimmed of Unicode white space,
// cut to `n` characters; none when missing or empty once trimmed.
std::optional<std::string> param_text(const Parameters& params, std::string_view name,
                                      std::size_t n);

// What an event's start or end gives: seconds, whether it is a whole day,
// and the zone text ("UTC" for a time in UTC, the TZID for a zoned time,
// none for a date or a floating time).
struct EventTime {
  std::int64_t seconds = 0;
  bool all_day = false;
  std::optional<std::string> tzid;
};
EventTime event_time(const TimeReading& reading);

// DTSTAMP or LAST-MODIFIED: the value trimmed, read as a UTC date-time, else
// as a date-time taken as UTC; none otherwise (a date alone too). A TZID
// parameter is not looked at.
std::optional<std::int64_t> stamp_utc(const ContentLine& property);

}  // namespace qm::ics
