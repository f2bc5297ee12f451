// The iCalendar reader: the bytes of a calendar file as an import reads them
// (the file check on its first bytes, then ics::read_calendar). Whatever it
// makes, the event store takes: every text and list within its caps, at most
// 10,000 events, no end before its start, ordinals rising in file order.
#include "calendar/calendar_store_checks.h"
#include "calendar/ics.h"
#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "svc-file/calendar_import.h"

int qm::fuzz::ics_calendar_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view bytes = fuzz::as_text(data, size);
  (void)calendar_import::starts_like_calendar(bytes.substr(0, calendar_import::kSniffBytes));
  const auto parsed = ics::read_calendar(bytes);
  if (!parsed) return 0;
  fuzz::expect(parsed->events.size() <= ics::kMaxEvents, "at most 10,000 events are kept");
  fuzz::expect(calendar_store::check_events(parsed->events).has_value(),
               "the store takes every record the reader makes");
  std::int64_t previous = -1;
  for (const auto& e : parsed->events) {
    fuzz::expect(e.source_ordinal > previous, "ordinals rise in file order");
    previous = e.source_ordinal;
    fuzz::expect(
        is_valid_utf8(e.summary) && is_valid_utf8(e.description) && is_valid_utf8(e.location),
        "texts are UTF-8");
  }
  return 0;
}
