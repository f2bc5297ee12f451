// The two calendar reads: the list of a canvas's events, descriptions cut to
// a preview, and one event in full.
#include <type_traits>
#include <utility>

#include "api-host/calendar_dispatch.h"
#include "api-host/notebook_guard.h"
#include "calendar/calendar_store.h"
#include "calendar/ics.h"

namespace qm::calendar_dispatch {
namespace {

constexpr std::string_view kReadFailed = "internal: calendar read failed";

std::vector<CalendarAttendeeDto> attendee_entries(std::vector<CalendarAttendeeRecord> attendees) {
  std::vector<CalendarAttendeeDto> out;
  out.reserve(attendees.size());
  for (CalendarAttendeeRecord& a : attendees) {
    out.push_back({.value = std::move(a.value),
                   .cn = std::move(a.cn),
                   .role = std::move(a.role),
                   .partstat = std::move(a.partstat),
                   .rsvp = a.rsvp});
  }
  return out;
}

CalendarEventDetailDto detail_entry(CalendarEventDetail event) {
  return {.id = std::move(event.id),
          .instance_id = std::move(event.instance_id),
          .uid = std::move(event.uid),
          .summary = std::move(event.summary),
          .location = std::move(event.location),
          .description = std::move(event.description),
          .start_utc = event.start_utc,
          .end_utc = event.end_utc,
          .all_day = event.all_day,
          .tzid = std::move(event.tzid),
          .created_at = event.created_at,
          .updated_at = event.updated_at,
          .source_ordinal = event.source_ordinal,
          .url = std::move(event.url),
          .organizer_value = std::move(event.organizer_value),
          .organizer_cn = std::move(event.organizer_cn),
          .status = std::move(event.status),
          .categories = std::move(event.categories),
          .rrule_text = std::move(event.rrule_text),
          .attachments = std::move(event.attachments),
          .attendees = attendee_entries(std::move(event.attendees)),
          .dtstamp_utc = event.dtstamp_utc,
          .last_modified_utc = event.last_modified_utc,
          .sequence = event.sequence_no};
}

// One store read with the connection held; a lock or store failure answers
// the read refusal, whose detail stays out of the reply.
template <class Read>
auto read_locked(const BundleConnection& conn, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read&, sqlite::Database&>::value_type,
                     std::string> {
  // Both failures answer the same refusal: the lock's is any store error.
  auto result = bundle::run_locked(conn, read, [](const SvcFileError& e) {
    return CalendarStoreError(calendar_store_error::Database{e.display()});
  });
  if (!result) return std::unexpected(std::string(kReadFailed));
  return std::move(*result);
}

}  // namespace

std::expected<std::vector<CalendarEventRecord>, std::string> list_calendar_events(
    NotebookHandle& handle, const ListCalendarEventsRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn)
          -> std::expected<std::vector<CalendarEventRecord>, std::string> {
        auto events = read_locked(conn, [&](sqlite::Database& db) {
          return calendar_store::list_events(db, req.instance_id);
        });
        if (!events) return std::unexpected(std::move(events.error()));
        // Listed, a description is cut to its preview.
        for (CalendarEventRecord& event : *events) {
          event.description = ics::truncate_chars(event.description, kDescriptionPreviewChars);
        }
        return std::move(*events);
      });
}

std::expected<std::optional<CalendarEventDetailDto>, std::string> get_calendar_event_detail(
    NotebookHandle& handle, const GetCalendarEventDetailRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn)
          -> std::expected<std::optional<CalendarEventDetailDto>, std::string> {
        auto event = read_locked(conn, [&](sqlite::Database& db) {
          return calendar_store::get_event(db, req.event_id);
        });
        if (!event) return std::unexpected(std::move(event.error()));
        if (!*event) return std::optional<CalendarEventDetailDto>();
        return std::optional<CalendarEventDetailDto>(detail_entry(std::move(**event)));
      });
}

}  // namespace qm::calendar_dispatch
