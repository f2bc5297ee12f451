// The event store's statements. The check runs over the whole list before
// the transaction begins, so a refused insert costs no database work; the two
// insert statements are prepared once per call and re-bound for every row.
#include "calendar/calendar_store.h"

#include "calendar/calendar_store_checks.h"
#include "platform/uuid.h"

namespace qm {

namespace calendar_store {
namespace calendar_store_detail {

// The base columns (what map_event_row reads, from column 0), then the
// detail columns.
constexpr std::string_view kListSql =
    "SELECT id, instance_id, uid, summary, location, description, start_utc, end_utc, all_day, "
    "tzid, created_at, updated_at FROM calendar_events WHERE instance_id = ?1 ORDER BY start_utc";
// Columns 0 to 11 repeat the list of kListSql in the same order, because read_base_columns reads
// both statements by number. The detail columns follow from 12 (source_ordinal) to 22
// (sequence_no), the numbers map_detail_row uses, so a column added or moved here shifts those
// too.
constexpr std::string_view kReadOneSql =
    "SELECT id, instance_id, uid, summary, location, description, start_utc, end_utc, all_day, "
    "tzid, created_at, updated_at, source_ordinal, url, organizer_value, organizer_cn, status, "
    "categories, rrule_text, attachments, dtstamp_utc, last_modified_utc, sequence_no "
    "FROM calendar_events WHERE id = ?1";
// The columns stand in the order map_attendee_row reads them, 0 to 7; the sort gives back the
// order of the inserted list, which insert_attendees stored as the ordinal.
constexpr std::string_view kAttendeesSql =
    "SELECT id, event_id, ordinal, value, cn, role, partstat, rsvp FROM calendar_event_attendees "
    "WHERE event_id = ?1 ORDER BY ordinal";

// The two insert statements; their line breaks and runs of spaces are part
// of the statement text that SQLite keeps and traces.
constexpr std::string_view kInsertEventSql =
    "INSERT INTO calendar_events\n"
    "                    (id, instance_id, uid, summary, location, description,\n"
    "                     start_utc, end_utc, all_day, tzid, created_at, updated_at,\n"
    "                     source_ordinal, url, organizer_value, organizer_cn, status,\n"
    "                     categories, rrule_text, attachments, dtstamp_utc,\n"
    "                     last_modified_utc, sequence_no)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, unixepoch(), unixepoch(),\n"
    "                         ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";
// The two times come from the database clock and take no parameter, so ?1 to ?8 match the first
// eight columns one for one.
constexpr std::string_view kInsertAttendeeSql =
    "INSERT INTO calendar_event_attendees\n"
    "                    (id, event_id, ordinal, value, cn, role, partstat, rsvp,\n"
    "                     created_at, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, unixepoch(), unixepoch())";

// Used both for failures SQLite reports and for type mismatches found by RowReader, so callers see
// one Database variant for either.
CalendarStoreError database_error(std::string text) {
  return calendar_store_error::Database{std::move(text)};
}

CalendarStoreError database_error(const sqlite::Error& e) { return database_error(e.message); }

// The names are for mismatch messages. SQLite has five storage classes, so what reaches the
// default is SQLITE_NULL.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Reads the columns of the current row by their required type; the first
// mismatch is kept and the row fails with it.
class RowReader {
 public:
  // The reader holds a reference to the statement and reads its current row. The mappers make a
  // new reader per row, so an earlier row's mismatch is not carried over.
  explicit RowReader(const sqlite::Statement& stmt) : stmt_(stmt) {}

  // A mismatch yields an empty string and lets the mapper read on; the placeholder does not reach
  // a caller, because finish then fails the row. The type is asked before the value, since
  // SQLite's own column accessors convert silently.
  std::string text(int col) {
    return expect(col, SQLITE_TEXT, "text") ? std::string(stmt_.text(col)) : std::string();
  }
  // NULL is sorted out first, so a value that is present but not text is still recorded as a
  // mismatch.
  std::optional<std::string> optional_text(int col) {
    if (stmt_.is_null(col)) return std::nullopt;
    return text(col);
  }
  std::int64_t integer(int col) {
    return expect(col, SQLITE_INTEGER, "integer") ? stmt_.int64(col) : 0;
  }
  std::optional<std::int64_t> optional_integer(int col) {
    if (stmt_.is_null(col)) return std::nullopt;
    return integer(col);
  }
  // Any non-zero integer counts as true; NULL is a mismatch here, not false.
  bool flag(int col) { return integer(col) != 0; }

  // The row's value, or the first mismatch.
  template <class T>
  CalendarStoreResult<T> finish(T value) {
    // Belongs after the last read of the row: a mismatch recorded later would go unreported.
    if (error_) return std::unexpected(database_error(std::move(*error_)));
    return value;
  }

 private:
  // The stored type must match exactly: a real 5.0 is refused where an integer is wanted. Text in
  // column 6 gives "column 6: expected integer, found text".
  bool expect(int col, int type, std::string_view wanted) {
    const int found = stmt_.column_type(col);
    if (found == type) return true;
    // The mappers read columns in ascending order, so keeping the first mismatch names the lowest
    // faulty column.
    if (!error_) {
      error_ = "column " + std::to_string(col) + ": expected " + std::string(wanted) + ", found " +
               std::string(type_name(found));
    }
    return false;
  }

  const sqlite::Statement& stmt_;
  // Empty as long as the columns read so far had their wanted types.
  std::optional<std::string> error_;
};

// The twelve base columns, from column 0.
void read_base_columns(RowReader& row, CalendarEventRecord& out) {
  // Columns read with text, integer or flag must not be NULL, or the row fails; uid and tzid are
  // the two here that may be.
  out.id = row.text(0);
  out.instance_id = row.text(1);
  out.uid = row.optional_text(2);
  out.summary = row.text(3);
  out.location = row.text(4);
  out.description = row.text(5);
  out.start_utc = row.integer(6);
  out.end_utc = row.integer(7);
  out.all_day = row.flag(8);
  out.tzid = row.optional_text(9);
  out.created_at = row.integer(10);
  out.updated_at = row.integer(11);
}

CalendarStoreResult<CalendarEventRecord> map_event_row(const sqlite::Statement& stmt) {
  RowReader row(stmt);
  CalendarEventRecord out;
  read_base_columns(row, out);
  return row.finish(std::move(out));
}

// Leaves the attendees unset; get_event fills them from a second statement.
CalendarStoreResult<CalendarEventDetail> map_detail_row(const sqlite::Statement& stmt) {
  RowReader row(stmt);
  CalendarEventDetail out;
  read_base_columns(row, out);
  out.source_ordinal = row.optional_integer(12);
  out.url = row.optional_text(13);
  out.organizer_value = row.optional_text(14);
  out.organizer_cn = row.optional_text(15);
  out.status = row.optional_text(16);
  // The JSON reader turns unreadable text into an empty list, but the column's type is still
  // checked: a blob here fails the row.
  out.categories = read_categories(row.optional_text(17));
  out.rrule_text = row.optional_text(18);
  out.attachments = read_attachments(row.optional_text(19));
  out.dtstamp_utc = row.optional_integer(20);
  out.last_modified_utc = row.optional_integer(21);
  out.sequence_no = row.optional_integer(22);
  return row.finish(std::move(out));
}

CalendarStoreResult<CalendarAttendeeRecord> map_attendee_row(const sqlite::Statement& stmt) {
  RowReader row(stmt);
  CalendarAttendeeRecord out;
  out.id = row.text(0);
  out.event_id = row.text(1);
  out.ordinal = row.integer(2);
  out.value = row.text(3);
  out.cn = row.optional_text(4);
  out.role = row.optional_text(5);
  out.partstat = row.optional_text(6);
  out.rsvp = row.flag(7);
  return row.finish(std::move(out));
}

// Every row of `sql` with ?1 bound to `key`, each mapped by `map`; the first
// failure ends the read.
template <class Map>
auto read_rows(sqlite::Database& db, std::string_view sql, std::string_view key, Map map)
    -> CalendarStoreResult<
        std::vector<typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type;
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  // All three SELECT statements have ?1 as their sole parameter, which is what lets one function
  // serve them.
  stmt->bind(1, key);
  std::vector<Row> rows;
  for (;;) {
    // A step has three outcomes: an error, false after the last row, or true with a row to map.
    auto more = stmt->step();
    if (!more) return std::unexpected(database_error(more.error()));
    // No matching row gives an empty vector, not an error; get_event relies on this to tell a
    // missing event from a failed read.
    if (!*more) return rows;
    auto row = map(std::as_const(*stmt));
    // Rows already mapped are dropped, so a caller gets the complete list or an error, not a
    // partial list.
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The position in the list becomes the ordinal, so three attendees are stored as 0, 1 and 2.
sqlite::Result<void> insert_attendees(sqlite::Statement& stmt, std::string_view event_id,
                                      std::span<const NewCalendarAttendee> attendees) {
  for (std::size_t i = 0; i < attendees.size(); ++i) {
    const NewCalendarAttendee& a = attendees[i];
    // The statement is shared by all events of the call, and SQLite refuses to bind one that has
    // run and was not reset. A reset keeps old bindings, so all eight parameters are bound anew
    // for each row.
    stmt.reset();
    stmt.bind(1, new_uuid_v7())
        .bind(2, event_id)
        .bind(3, static_cast<std::int64_t>(i))
        .bind(4, a.value)
        .bind(5, a.cn)
        .bind(6, a.role)
        .bind(7, a.partstat)
        .bind(8, a.rsvp ? 1 : 0);
    // The error travels up through insert_event to the transaction, which then undoes the rows
    // already written.
    if (auto r = stmt.run(); !r) return r;
  }
  return {};
}

// Writes the event row before its attendees, whose event_id refers to it.
sqlite::Result<void> insert_event(sqlite::Statement& event_stmt, sqlite::Statement& attendee_stmt,
                                  std::string_view instance_id, const NewCalendarEvent& e) {
  // Made here rather than read back from the database, because the attendee rows need the same id.
  const std::string event_id = new_uuid_v7();
  event_stmt.reset();
  // Parameter numbers fall behind column positions after tzid, since created_at and updated_at
  // take unixepoch(): source_ordinal is the 13th column but ?11. Empty category and attachment
  // lists are bound as NULL.
  event_stmt.bind(1, event_id)
      .bind(2, instance_id)
      .bind(3, e.uid)
      .bind(4, e.summary)
      .bind(5, e.location)
      .bind(6, e.description)
      .bind(7, e.start_utc)
      .bind(8, e.end_utc)
      .bind(9, e.all_day ? 1 : 0)
      .bind(10, e.tzid)
      .bind(11, e.source_ordinal)
      .bind(12, e.url)
      .bind(13, e.organizer_value)
      .bind(14, e.organizer_cn)
      .bind(15, e.status)
      .bind(16, categories_json(e.categories))
      .bind(17, e.rrule_text)
      .bind(18, attachments_json(e.attachments))
      .bind(19, e.dtstamp_utc)
      .bind(20, e.last_modified_utc)
      .bind(21, e.sequence_no);
  if (auto r = event_stmt.run(); !r) return r;
  return insert_attendees(attendee_stmt, event_id, e.attendees);
}

// The writes of an insert already checked; the transaction rolls back
// unless every row and the commit succeed.
sqlite::Result<void> write_events(sqlite::Database& db, std::string_view instance_id,
                                  std::span<const NewCalendarEvent> events) {
  // With a deferred begin, SQLite takes the write lock at the first insert and not at BEGIN. The
  // lambda's result decides between commit and rollback.
  return sqlite::in_transaction(db, sqlite::Begin::deferred, [&]() -> sqlite::Result<void> {
    // The statements live inside the lambda, so they are gone before the transaction is ended.
    auto event_stmt = db.prepare(kInsertEventSql);
    if (!event_stmt) return std::unexpected(std::move(event_stmt.error()));
    auto attendee_stmt = db.prepare(kInsertAttendeeSql);
    if (!attendee_stmt) return std::unexpected(std::move(attendee_stmt.error()));
    for (const NewCalendarEvent& event : events) {
      if (auto r = insert_event(*event_stmt, *attendee_stmt, instance_id, event); !r) return r;
    }
    return {};
  });
}

}  // namespace calendar_store_detail

CalendarStoreResult<std::uint64_t> insert_events(sqlite::Database& db, std::string_view instance_id,
                                                 std::span<const NewCalendarEvent> events) {
  using namespace calendar_store_detail;
  // Must come before write_events, which checks nothing itself. Its errors are TooManyEvents or
  // Invalid; from here on a failure is Database.
  if (auto r = check_events(events); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_events(db, instance_id, events); !r) {
    return std::unexpected(database_error(r.error()));
  }
  // Each event makes exactly one event row, so the size of the list is the count; attendee rows
  // are not included.
  return events.size();
}

CalendarStoreResult<std::vector<CalendarEventRecord>> list_events(sqlite::Database& db,
                                                                  std::string_view instance_id) {
  using namespace calendar_store_detail;
  return read_rows(db, kListSql, instance_id, map_event_row);
}

CalendarStoreResult<std::optional<CalendarEventDetail>> get_event(sqlite::Database& db,
                                                                  std::string_view event_id) {
  using namespace calendar_store_detail;
  auto rows = read_rows(db, kReadOneSql, event_id, map_detail_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown id is a success without a value, and the attendees are not looked up.
  if (rows->empty()) return std::nullopt;
  CalendarEventDetail detail = std::move(rows->front());
  // A second statement on the same connection, so the caller's lock has to cover both reads.
  auto attendees = list_attendees(db, event_id);
  // An event whose attendees cannot be read is reported as an error, not returned without them.
  if (!attendees) return std::unexpected(std::move(attendees.error()));
  detail.attendees = std::move(*attendees);
  return detail;
}

CalendarStoreResult<std::vector<CalendarAttendeeRecord>> list_attendees(sqlite::Database& db,
                                                                        std::string_view event_id) {
  using namespace calendar_store_detail;
  // An unknown event gives the same empty list as an event without attendees.
  return read_rows(db, kAttendeesSql, event_id, map_attendee_row);
}

}  // namespace calendar_store
}  // namespace qm
