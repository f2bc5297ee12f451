// The event store of calendar canvases: the events of one canvas written
// all together (`insert_events`), then only read — listed per canvas
// (`list_events`) and read one at a time in full (`get_event`, with
// `list_attendees`). No operation changes or deletes one event: events and
// their attendees go with their canvas instance through the schema's
// cascades.
//
// Every operation runs on the notebook connection its caller has locked
// (bundle::lock_connection) and takes no lock of its own; none audits or
// calls a hook. An insert is checked whole before its first write and then
// written in one deferred transaction, so a refused or failed insert leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar_event.h"
#include "errors/closed_error.h"
#include "errors/error.h"
#include "svc-file/sqlite.h"

namespace qm {

namespace calendar_store_error {

// Preparing, binding, stepping, beginning or committing failed, or a column
// held a value of another type; with the database's own text.
struct Database {
  std::string text;

  std::string display() const { return text; }
  void debug_fields(svc_error::DebugFields& out) const { out.field("text", text); }
};

// An event broke a cap or a rule; the message names the first fault, e.g.
// "summary too long: 1025 chars (max 1024)".
struct Invalid {
  std::string message;

  std::string display() const { return message; }
  void debug_fields(svc_error::DebugFields& out) const { out.field("message", message); }
};

// More events than one insert takes.
struct TooManyEvents {
  std::uint64_t count;
  std::uint64_t limit;

  std::string display() const {
    return svc_error::concat("too many events: ", count, " (max ", limit, ")");
  }
  void debug_fields(svc_error::DebugFields& out) const {
    out.field("count", count).field("limit", limit);
  }
};

}  // namespace calendar_store_error

// The error of every store operation (errors/closed_error.h), the one list
// of its variants. Its texts are for logs and tests: the commands do not show
// them to the user.
using CalendarStoreError =
    ClosedError<calendar_store_error::Database, calendar_store_error::Invalid,
                calendar_store_error::TooManyEvents>;

template <class T>
using CalendarStoreResult = std::expected<T, CalendarStoreError>;

namespace calendar_store {

// The most events one insert takes; exactly this many are accepted.
inline constexpr std::uint64_t kMaxEvents = 10'000;

// Inserts the events of canvas `instance_id` (an existing canvas instance)
// and answers how many were inserted. First the count (TooManyEvents), then
// every event in order, field by field, before anything is written
// (Invalid, with the first fault's message); then "BEGIN DEFERRED", one row
// per event and per attendee, each with a new UUIDv7 id, and "COMMIT". A
// database failure (an unknown instance among them) rolls the whole call
// back (Database). An empty list commits nothing and answers 0.
CalendarStoreResult<std::uint64_t> insert_events(sqlite::Database& db, std::string_view instance_id,
                                                 std::span<const NewCalendarEvent> events);

// The events of a canvas by ascending start (rows starting together in the
// database's order); none for an unknown canvas.
CalendarStoreResult<std::vector<CalendarEventRecord>> list_events(sqlite::Database& db,
                                                                  std::string_view instance_id);

// One event in full with its attendees, or none when no event has the id.
CalendarStoreResult<std::optional<CalendarEventDetail>> get_event(sqlite::Database& db,
                                                                  std::string_view event_id);

// An event's attendees in their order.
CalendarStoreResult<std::vector<CalendarAttendeeRecord>> list_attendees(sqlite::Database& db,
                                                                        std::string_view event_id);

// The stored JSON forms of the two list columns: compact arrays, none (SQL
// NULL) for an empty list.
std::optional<std::string> categories_json(std::span<const std::string> categories);
std::optional<std::string> attachments_json(std::span<const AttachmentMeta> attachments);

// The two list columns read back. None, or a text that is not an array of
// the expected elements followed only by JSON white space, reads as an
// empty list: a stored value that cannot be read is never an error. An
// attachment is an object (other keys ignored, a missing key or null is
// none, a key given twice spoils the whole column) or an array of its three
// values in order.
std::vector<std::string> read_categories(const std::optional<std::string>& column);
std::vector<AttachmentMeta> read_attachments(const std::optional<std::string>& column);

}  // namespace calendar_store
}  // namespace qm
