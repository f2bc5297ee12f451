// Test support for the calendar tests: a notebook database at the latest
// schema with a page, calendar canvases on it, and events to store.
//
// The canvases are rows written with SQL (a source blob row and a
// canvas_instances row), as the canvas instance store would leave them;
// tests that only need a canvas to hang events off switch to that store's
// create operation once it is there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/calendar_event.h"
#include "platform/uuid.h"
#include "testing/notebook/nodes.h"

namespace qm::testing {

class CalendarNotebook : public NotebookDb {
 public:
  // A new calendar canvas on the notebook's one page; answers its id.
  std::string add_calendar_canvas() {
    const std::string id = new_uuid_v7();
    exec_sql(conn_,
             "INSERT OR IGNORE INTO blobs (hash, size_bytes, created_at, updated_at) VALUES ('" +
                 std::string(kSourceHash) + "', 15, 1, 1)");
    exec_sql(conn_,
             "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
             "schema_version, created_at, updated_at) VALUES ('" +
                 id + "', '" + page_id() + "', 'calendar', '" + std::string(kSourceHash) +
                 "', 0, 0, 400, 300, 1, unixepoch(), unixepoch())");
    return id;
  }

  // Removes a canvas as the instance store does; its events go by cascade.
  void delete_canvas(const std::string& id) {
    exec_sql(conn_, "DELETE FROM canvas_instances WHERE id = '" + id + "'");
  }

  std::string count(const std::string& table) const {
    return query_text(conn_, "SELECT count(*) FROM " + table);
  }

  // One value of an event's row, by column name.
  std::string event_column(const std::string& event_id, const std::string& column) const {
    return query_text(conn_,
                      "SELECT " + column + " FROM calendar_events WHERE id = '" + event_id + "'");
  }

 private:
  static constexpr std::string_view kSourceHash =
      "4f1c5a1e33f0b2f6c6e6d6f0c8c3b4f2a1e0d9c8b7a6f5e4d3c2b1a09f8e7d6c";

  const std::string& page_id() {
    if (!page_) {
      const NodeRow root = add(NodeKind::notebook, std::nullopt, "Notebook");
      page_ = add(NodeKind::page, root.id, "Page").id;
    }
    return *page_;
  }

  std::optional<std::string> page_;
};

// A valid event starting at `start` (one hour long), its texts plain.
inline NewCalendarEvent timed_event(std::int64_t start, std::int64_t ordinal = 0) {
  NewCalendarEvent e;
  e.uid = "event-" + std::to_string(ordinal) + "@example.com";
  e.summary = "Event " + std::to_string(ordinal);
  e.start_utc = start;
  e.end_utc = start + 3'600;
  e.tzid = "UTC";
  e.source_ordinal = ordinal;
  return e;
}

}  // namespace qm::testing
