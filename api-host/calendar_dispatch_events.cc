// The two calendar reads: the list of a canvas's events, descriptions cut to
// a preview, and one event in full.
#include <type_traits>
#include <utility>

#include "api-host/calendar_dispatch.h"
#include "api-host/notebook_guard.h"
#include "calendar/calendar_store.h"
#include "calendar/ics.h"

namespace qm::calendar_dispatch {
namespace calendar_dispatch_events_detail {

constexpr std::string_view kReadFailed = "internal: calendar read failed";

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

}  // namespace calendar_dispatch_events_detail

std::expected<std::vector<CalendarEventRecord>, std::string> list_calendar_events(
    NotebookHandle& handle, const ListCalendarEventsRequest& req) {
  using namespace calendar_dispatch_events_detail;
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
  using namespace calendar_dispatch_events_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn)
          -> std::expected<std::optional<CalendarEventDetailDto>, std::string> {
        auto event = read_locked(conn, [&](sqlite::Database& db) {
          return calendar_store::get_event(db, req.event_id);
        });
        if (!event) return std::unexpected(std::move(event.error()));
        if (!*event) return std::optional<CalendarEventDetailDto>();
        return std::optional<CalendarEventDetailDto>(std::move(**event));
      });
}

}  // namespace qm::calendar_dispatch
