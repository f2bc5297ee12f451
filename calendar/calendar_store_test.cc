// The event store on real notebook databases at the latest schema. The
// calendar canvases are made with SQL (testing/notebook/calendar.h); these
// tests move to the canvas instance store's create operation once it is
// there.
#include "calendar/calendar_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/notebook/calendar.h"

namespace qm {
namespace {

using testing::timed_event;

// Each helper takes the connection lock for one store call and lets it go on return, so tests can
// call them one after another. The store functions need this, as they lock nothing themselves.
class CalendarStoreTest : public ::testing::Test, public testing::CalendarNotebook {
 protected:
  CalendarStoreResult<std::uint64_t> insert(const std::string& instance,
                                            const std::vector<NewCalendarEvent>& events) {
    auto guard = testing::lock_for_test(conn_);
    auto result = calendar_store::insert_events(guard.db(), instance, events);
    // Read while the lock is still held, right after the call, so it shows the state insert_events
    // left behind.
    in_transaction_after_ = guard.db().in_transaction();
    return result;
  }
  // A failed read is recorded as a test failure and then answered with an empty list, so the test
  // can run on.
  std::vector<CalendarEventRecord> list(const std::string& instance) {
    auto guard = testing::lock_for_test(conn_);
    auto events = calendar_store::list_events(guard.db(), instance);
    EXPECT_TRUE(events.has_value()) << events.error().display();
    return events.value_or(std::vector<CalendarEventRecord>{});
  }
  // None stands for an unknown event; an error also gives none, but only after the expectation has
  // recorded it.
  std::optional<CalendarEventDetail> get(const std::string& event_id) {
    auto guard = testing::lock_for_test(conn_);
    auto event = calendar_store::get_event(guard.db(), event_id);
    EXPECT_TRUE(event.has_value()) << event.error().display();
    return event.value_or(std::nullopt);
  }
  // The id of the event stored with `ordinal`.
  std::string id_of(std::int64_t ordinal) {
    return testing::query_text(
        conn_, "SELECT id FROM calendar_events WHERE source_ordinal = " + std::to_string(ordinal));
  }
  bool nothing_stored() {
    return count("calendar_events") == "0" && count("calendar_event_attendees") == "0";
  }

  // Set by insert, so it says something only after a call of it.
  bool in_transaction_after_ = false;
};

// Turns any outcome into text, so one comparison also exposes a wrong kind of result: an insert
// that should have failed shows as "inserted 2", another error with "not Invalid: " before it.
std::string message_of(const CalendarStoreResult<std::uint64_t>& r) {
  if (r) return "inserted " + std::to_string(*r);
  const auto* invalid = r.error().get_if<calendar_store_error::Invalid>();
  return invalid ? invalid->message : "not Invalid: " + r.error().display();
}

// All three optional texts are set, so the cap checks see present values.
NewCalendarAttendee attendee(std::string value, std::string cn, std::string role,
                             std::string partstat) {
  return {std::move(value), std::move(cn), std::move(role), std::move(partstat), false};
}

AttachmentMeta attachment(std::string filename, std::string fmttype, std::string uri) {
  return {std::move(filename), std::move(fmttype), std::move(uri)};
}

// An event with every field set, texts beyond ASCII and a NUL among them.
NewCalendarEvent full_event(std::int64_t start, std::int64_t ordinal) {
  // The start, end, ordinal and uid stay as timed_event made them.
  NewCalendarEvent e = timed_event(start, ordinal);
  // The explicit length is needed, as a string built from the bare literal would end at the NUL.
  // The bytes are 3 for "Caf", 2 for the accented letter, 3 for space, NUL and space, 7 for
  // "meeting", 1 for a space and 4 for the last character: 20.
  e.summary = std::string("Caf\xC3\xA9 \0 meeting \xF0\x9F\x93\x85", 20);
  e.location = "Room 4\nBuilding \"B\"";
  // A backslash and the letter n, not a line break; the store must give back both characters as
  // they are.
  e.description = "Line one\\nstill line one";
  e.all_day = false;
  e.tzid = "Europe/Berlin";
  e.url = "https://example.com/e?a=1&b=2";
  e.organizer_value = "mailto:boss@example.com";
  e.organizer_cn = "The Boss";
  e.status = "CONFIRMED";
  // The quotes need escaping in the stored JSON, while the accented letter must pass through
  // unescaped.
  e.categories = {"work", "caf\xC3\xA9", "a \"quoted\" one"};
  e.rrule_text = "FREQ=WEEKLY;BYDAY=MO";
  // The two attachments leave out different fields, so each of the three is stored as null at
  // least once.
  e.attachments = {{"r.pdf", "application/pdf", std::nullopt},
                   {std::nullopt, std::nullopt, "https://example.com/a.doc"}};
  e.dtstamp_utc = 1'700'000'000;
  // A time before 1970; the checks put no lower bound on it.
  e.last_modified_utc = -5;
  // More than 2,147,483,647, so it would not survive a 32-bit signed integer on the way.
  e.sequence_no = 3'000'000'000;
  // The middle attendee has an empty value and no other texts, which shows that an empty string
  // and an absent one stay apart.
  e.attendees = {{"mailto:ann@example.com", "Ann", "CHAIR", "ACCEPTED", true},
                 {"", std::nullopt, std::nullopt, std::nullopt, false},
                 {"mailto:bob@example.com", "Bob, Jr.", "REQ-PARTICIPANT", "TENTATIVE", false}};
  return e;
}

// Compares a stored event with its input, then tests what the store adds: the ids, the ordinals
// and the two times.
void expect_detail_matches(const CalendarEventDetail& got, const NewCalendarEvent& e,
                           const std::string& instance) {
  EXPECT_EQ(got.instance_id, instance);
  EXPECT_EQ(got.uid, e.uid);
  EXPECT_EQ(got.summary, e.summary);
  EXPECT_EQ(got.location, e.location);
  EXPECT_EQ(got.description, e.description);
  EXPECT_EQ(got.start_utc, e.start_utc);
  EXPECT_EQ(got.end_utc, e.end_utc);
  EXPECT_EQ(got.all_day, e.all_day);
  EXPECT_EQ(got.tzid, e.tzid);
  EXPECT_EQ(got.source_ordinal, e.source_ordinal);
  EXPECT_EQ(got.url, e.url);
  EXPECT_EQ(got.organizer_value, e.organizer_value);
  EXPECT_EQ(got.organizer_cn, e.organizer_cn);
  EXPECT_EQ(got.status, e.status);
  EXPECT_EQ(got.categories, e.categories);
  EXPECT_EQ(got.rrule_text, e.rrule_text);
  EXPECT_EQ(got.attachments, e.attachments);
  EXPECT_EQ(got.dtstamp_utc, e.dtstamp_utc);
  EXPECT_EQ(got.last_modified_utc, e.last_modified_utc);
  EXPECT_EQ(got.sequence_no, e.sequence_no);
  // Stops this helper on a mismatch, since the loop below indexes the stored list by the input's
  // size.
  ASSERT_EQ(got.attendees.size(), e.attendees.size());
  for (std::size_t i = 0; i < e.attendees.size(); ++i) {
    const auto& a = got.attendees[i];
    EXPECT_EQ(a.event_id, got.id);
    EXPECT_EQ(a.ordinal, static_cast<std::int64_t>(i));
    EXPECT_EQ(a.value, e.attendees[i].value);
    EXPECT_EQ(a.cn, e.attendees[i].cn);
    EXPECT_EQ(a.role, e.attendees[i].role);
    EXPECT_EQ(a.partstat, e.attendees[i].partstat);
    EXPECT_EQ(a.rsvp, e.attendees[i].rsvp);
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(a.id.size(), 36u);
  }
  EXPECT_GT(got.created_at, 0);
  // Both times come from unixepoch() in one statement, and SQLite keeps the current time fixed
  // while a statement steps.
  EXPECT_EQ(got.updated_at, got.created_at);
}

TEST_F(CalendarStoreTest, StoresEveryFieldAndReadsItBack) {
  const std::string canvas = add_calendar_canvas();
  // The starts run against the ordinals, so reading by ordinal does not lean on the time order.
  const std::vector<NewCalendarEvent> events = {full_event(2'000, 0), full_event(1'000, 1)};
  ASSERT_EQ(insert(canvas, events).value(), 2u);

  // The ordinals equal the positions in the input list, so one number finds both the stored event
  // and its source.
  for (std::int64_t ordinal : {0, 1}) {
    const auto detail = get(id_of(ordinal));
    ASSERT_TRUE(detail.has_value());
    expect_detail_matches(*detail, events[ordinal], canvas);
  }
  // The stored forms of the list columns: compact JSON, UTF-8 as it stands.
  EXPECT_EQ(event_column(id_of(0), "categories"),
            "[\"work\",\"caf\xC3\xA9\",\"a \\\"quoted\\\" one\"]");
  // Absent fields are written as null rather than left out, with the keys in the order filename,
  // fmttype, uri.
  EXPECT_EQ(event_column(id_of(0), "attachments"),
            "[{\"filename\":\"r.pdf\",\"fmttype\":\"application/pdf\",\"uri\":null},"
            "{\"filename\":null,\"fmttype\":null,\"uri\":\"https://example.com/a.doc\"}]");
  EXPECT_EQ(event_column(id_of(0), "all_day"), "0");
  // The NUL and what follows it are stored.
  EXPECT_EQ(event_column(id_of(0), "length(CAST(summary AS BLOB))"), "20");
  // Two events with three attendees each.
  EXPECT_EQ(count("calendar_event_attendees"), "6");
}

TEST_F(CalendarStoreTest, ListsACanvasByStartWithIdsMadeInInsertOrder) {
  const std::string canvas = add_calendar_canvas();
  const std::string other = add_calendar_canvas();
  // The starts 300, 100, 200 are out of order, so a list in insert order would fail the checks
  // below.
  ASSERT_TRUE(insert(canvas, {timed_event(300, 0), timed_event(100, 1), timed_event(200, 2)}));
  // A start of 50 would come first in the list if the canvas were not filtered on.
  ASSERT_TRUE(insert(other, {timed_event(50, 0)}));

  const auto listed = list(canvas);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].start_utc, 100);
  EXPECT_EQ(listed[1].start_utc, 200);
  EXPECT_EQ(listed[2].start_utc, 300);
  // The earliest event is the second one inserted, the one with ordinal 1.
  EXPECT_EQ(listed[0].summary, "Event 1");
  for (const auto& e : listed) {
    EXPECT_EQ(e.instance_id, canvas);
    EXPECT_EQ(e.end_utc, e.start_utc + 3'600);
    EXPECT_EQ(e.tzid, "UTC");
  }
  // Ids are UUIDv7 made one per row as it is written: file order.
  EXPECT_LT(id_of(0), id_of(1));
  EXPECT_LT(id_of(1), id_of(2));
  // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen take
  // positions 0 to 13.
  EXPECT_EQ(id_of(0)[14], '7');

  // An existing canvas without events and an unknown canvas answer alike, with an empty list and
  // no error.
  EXPECT_TRUE(list(add_calendar_canvas()).empty());
  EXPECT_TRUE(list("no-such-canvas").empty());
  EXPECT_FALSE(get("no-such-event").has_value());
}

TEST_F(CalendarStoreTest, EmptyListsAreStoredAsNullAndReadAsEmpty) {
  const std::string canvas = add_calendar_canvas();
  NewCalendarEvent e = timed_event(0);
  e.all_day = true;
  // A whole day in seconds, starting from 0.
  e.end_utc = 86'400;
  ASSERT_TRUE(insert(canvas, {e}));
  const std::string id = id_of(0);
  // SQL NULL is stored, not the JSON text of an empty array.
  EXPECT_EQ(event_column(id, "categories"), "NULL");
  EXPECT_EQ(event_column(id, "attachments"), "NULL");
  EXPECT_EQ(event_column(id, "all_day"), "1");
  const auto detail = get(id);
  ASSERT_TRUE(detail.has_value());
  // The way back: a NULL column must read as an empty list and not fail the row.
  EXPECT_TRUE(detail->categories.empty());
  EXPECT_TRUE(detail->attachments.empty());
  EXPECT_TRUE(detail->attendees.empty());
  EXPECT_TRUE(detail->all_day);
}

TEST_F(CalendarStoreTest, AnEmptyInsertCommitsNothing) {
  // An empty list passes the checks and still runs a transaction, which must be closed again.
  EXPECT_EQ(insert(add_calendar_canvas(), {}).value(), 0u);
  EXPECT_TRUE(nothing_stored());
  EXPECT_FALSE(in_transaction_after_);
}

TEST_F(CalendarStoreTest, TakesTenThousandEventsAndRefusesOneMore) {
  const std::string canvas = add_calendar_canvas();
  std::vector<NewCalendarEvent> events;
  // One event over the limit, with ordinals 0 to 10,000 and starts a minute apart.
  for (std::int64_t i = 0; i < 10'001; ++i) events.push_back(timed_event(i * 60, i));

  const auto refused = insert(canvas, events);
  ASSERT_FALSE(refused.has_value());
  const auto* too_many = refused.error().get_if<calendar_store_error::TooManyEvents>();
  // The error must be this variant; the pointer is used below, so a null one has to end the test
  // here.
  ASSERT_NE(too_many, nullptr) << refused.error().display();
  EXPECT_EQ(too_many->count, 10'001u);
  EXPECT_EQ(too_many->limit, 10'000u);
  EXPECT_EQ(refused.error().display(), "too many events: 10001 (max 10000)");
  // The count is checked before the transaction begins, so not even the first 10,000 are stored.
  EXPECT_TRUE(nothing_stored());

  // The same list less its last event sits exactly on the limit and must pass.
  events.pop_back();
  EXPECT_EQ(insert(canvas, events).value(), 10'000u);
  EXPECT_EQ(count("calendar_events"), "10000");
}

// Each check with a value just over its cap, in the order the checks run.
TEST_F(CalendarStoreTest, RefusesWhatBreaksACapWithItsMessage) {
  using Change = std::function<void(NewCalendarEvent&)>;
  // One character over the cap that summary, location and rrule_text share.
  const std::string a1025(1'025, 'a');
  // A change that spoils one field of a good event, and the exact message expected for it.
  struct Case {
    Change change;
    std::string message;
  } cases[] = {
      {[](auto& e) { e.end_utc = e.start_utc - 1; }, "end_utc 999 < start_utc 1000"},
      {[&](auto& e) { e.summary = a1025; }, "summary too long: 1025 chars (max 1024)"},
      {[&](auto& e) { e.location = a1025; }, "location too long: 1025 chars (max 1024)"},
      {[](auto& e) { e.description = std::string(16'385, 'd'); },
       "description too long: 16385 chars (max 16384)"},
      {[](auto& e) { e.uid = std::string(513, 'u'); }, "uid too long: 513 chars (max 512)"},
      {[](auto& e) { e.tzid = std::string(129, 'z'); }, "tzid too long: 129 chars (max 128)"},
      {[](auto& e) { e.source_ordinal = -1; }, "source_ordinal -1 is negative"},
      {[](auto& e) { e.url = std::string(2'049, 'h'); }, "url too long: 2049 chars (max 2048)"},
      {[](auto& e) { e.organizer_value = std::string(513, 'o'); },
       "organizer_value too long: 513 chars (max 512)"},
      {[](auto& e) { e.organizer_cn = std::string(513, 'o'); },
       "organizer_cn too long: 513 chars (max 512)"},
      {[](auto& e) { e.status = std::string(65, 's'); }, "status too long: 65 chars (max 64)"},
      {[&](auto& e) { e.rrule_text = a1025; }, "rrule_text too long: 1025 chars (max 1024)"},
      {[](auto& e) { e.categories.assign(65, "c"); }, "too many categories: 65 (max 64)"},
      {[](auto& e) {
         // Two good entries stand before the long one, so the check has to go beyond the first
         // category.
         e.categories.assign(3, "ok");
         e.categories.back().assign(257, 'c');
       },
       "category too long: 257 chars (max 256)"},
      {[](auto& e) { e.attendees.assign(513, NewCalendarAttendee{}); },
       "too many attendees: 513 (max 512)"},
      {[](auto& e) { e.attendees = {attendee(std::string(513, 'v'), "n", "r", "p")}; },
       "attendee.value too long: 513 chars (max 512)"},
      {[](auto& e) { e.attendees = {attendee("v", std::string(513, 'n'), "r", "p")}; },
       "attendee.cn too long: 513 chars (max 512)"},
      {[](auto& e) { e.attendees = {attendee("v", "n", std::string(65, 'r'), "p")}; },
       "attendee.role too long: 65 chars (max 64)"},
      {[](auto& e) { e.attendees = {attendee("v", "n", "r", std::string(65, 'p'))}; },
       "attendee.partstat too long: 65 chars (max 64)"},
      {[](auto& e) { e.attachments.assign(65, AttachmentMeta{}); },
       "too many attachments: 65 (max 64)"},
      {[](auto& e) { e.attachments = {attachment(std::string(513, 'f'), "t", "u")}; },
       "attachment.filename too long: 513 chars (max 512)"},
      {[](auto& e) { e.attachments = {attachment("f", std::string(129, 't'), "u")}; },
       "attachment.fmttype too long: 129 chars (max 128)"},
      {[](auto& e) { e.attachments = {attachment("f", "t", std::string(2'049, 'u'))}; },
       "attachment.uri too long: 2049 chars (max 2048)"},
  };
  // One canvas serves all cases, because a refused insert leaves no rows for the next case to
  // find.
  const std::string canvas = add_calendar_canvas();
  for (const auto& c : cases) {
    // A good event first: nothing of the call is stored.
    std::vector<NewCalendarEvent> events = {timed_event(0, 0), timed_event(1'000, 1)};
    // The spoiled event starts at 1000, which is where the numbers in "end_utc 999 < start_utc
    // 1000" come from.
    c.change(events[1]);
    EXPECT_EQ(message_of(insert(canvas, events)), c.message);
    EXPECT_TRUE(nothing_stored()) << c.message;
  }
}

TEST_F(CalendarStoreTest, TheFirstFaultInListOrderIsTheOneReported) {
  std::vector<NewCalendarEvent> events;
  for (std::int64_t i = 0; i < 6; ++i) events.push_back(timed_event(i, i));
  events[2].categories.assign(65, "c");  // the third event
  events[4].source_ordinal = -3;         // the fifth event
  // Within one event the ordinal is checked before the categories. That the categories fault wins
  // shows that the third event is checked in full before the fifth is looked at.
  EXPECT_EQ(message_of(insert(add_calendar_canvas(), events)), "too many categories: 65 (max 64)");

  // Within one event the table's order holds: the summary before the ordinal.
  NewCalendarEvent e = timed_event(0, -1);
  // This event also has the ordinal -1 from the line above, so it breaks two rules at once.
  e.summary = std::string(1'025, 's');
  EXPECT_EQ(message_of(insert(add_calendar_canvas(), {e})),
            "summary too long: 1025 chars (max 1024)");
  EXPECT_TRUE(nothing_stored());
}

TEST_F(CalendarStoreTest, CountsCharactersNotBytes) {
  const std::string canvas = add_calendar_canvas();
  std::string four_byte_chars;
  // 1,024 characters of four bytes make 4,096 bytes. That is over the cap in bytes, so the check
  // has to count characters and find exactly 1,024.
  for (int i = 0; i < 1'024; ++i) four_byte_chars += "\xF0\x9F\x93\x85";
  NewCalendarEvent e = timed_event(0);
  e.summary = four_byte_chars;
  e.end_utc = e.start_utc;  // an event may end when it starts
  ASSERT_TRUE(insert(canvas, {e}).has_value());
  // The text comes back whole: it was neither refused nor cut.
  EXPECT_EQ(get(id_of(0))->summary, four_byte_chars);

  // One more character makes 1,025, now over the cap.
  e.summary += "\xF0\x9F\x93\x85";
  EXPECT_EQ(message_of(insert(canvas, {e})), "summary too long: 1025 chars (max 1024)");
}

TEST_F(CalendarStoreTest, AnUnknownCanvasFailsInTheDatabaseAndLeavesNothing) {
  // Some canvas exists, so the failure below comes from the unknown id and not from an empty
  // table.
  add_calendar_canvas();
  // The events themselves are valid, so they pass the checks and the failure arises while writing.
  const auto r =
      insert("0190c0de-0000-7000-8000-000000000000", {full_event(0, 0), full_event(5, 1)});
  ASSERT_FALSE(r.has_value());
  const auto* db = r.error().get_if<calendar_store_error::Database>();
  ASSERT_NE(db, nullptr) << r.error().display();
  // SQLite's own message, passed on unchanged by database_error.
  EXPECT_EQ(db->text, "FOREIGN KEY constraint failed");
  EXPECT_TRUE(nothing_stored());
  // The rollback must also end the transaction, or it would still be open on the connection for
  // later calls.
  EXPECT_FALSE(in_transaction_after_);
}

TEST_F(CalendarStoreTest, AFailureAfterSomeRowsRollsTheWholeCallBack) {
  const std::string canvas = add_calendar_canvas();
  // The third event's second attendee is refused by the database itself.
  testing::exec_sql(
      conn_,
      "CREATE TEMP TRIGGER refuse_attendee BEFORE INSERT ON calendar_event_attendees "
      "WHEN NEW.value = 'refused' BEGIN SELECT RAISE(ABORT, 'attendee refused'); END");
  std::vector<NewCalendarEvent> events = {full_event(0, 0), full_event(1, 1), full_event(2, 2)};
  // When this attendee is refused, three event rows and seven attendee rows are already written:
  // two whole events with three attendees each, then the third event and its first attendee.
  events[2].attendees[1].value = "refused";
  const auto r = insert(canvas, events);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "attendee refused");
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the ten
  // earlier rows disappear only through the store's rollback.
  EXPECT_TRUE(nothing_stored());
  EXPECT_FALSE(in_transaction_after_);

  // The trigger is still there but no longer matches; the retry shows that the connection works
  // normally after a failed insert.
  events[2].attendees[1].value = "accepted";
  EXPECT_EQ(insert(canvas, events).value(), 3u);
}

TEST_F(CalendarStoreTest, EventsGoWithTheirCanvas) {
  const std::string canvas = add_calendar_canvas();
  const std::string kept = add_calendar_canvas();
  ASSERT_TRUE(insert(canvas, {full_event(0, 0)}));
  // A second canvas with its own event shows that the deletion does not reach too far.
  ASSERT_TRUE(insert(kept, {full_event(0, 1)}));
  delete_canvas(canvas);
  EXPECT_EQ(count("calendar_events"), "1");
  // Of six attendees the three of the kept event remain, so the deletion went through the events
  // to their attendees.
  EXPECT_EQ(count("calendar_event_attendees"), "3");
  EXPECT_EQ(list(kept).size(), 1u);
}

// Rows stored before the schema had the detail columns hold NULL there.
TEST_F(CalendarStoreTest, ReadsAnEventWithoutDetailColumns) {
  const std::string canvas = add_calendar_canvas();
  // Names just seven columns; the others take the defaults of the schema.
  testing::exec_sql(
      conn_,
      "INSERT INTO calendar_events (id, instance_id, summary, start_utc, end_utc, created_at, "
      "updated_at) VALUES ('0190c0de-0000-7000-8000-0000000000aa', '" +
          canvas + "', 'old', 10, 20, 5, 6)");
  const auto detail = get("0190c0de-0000-7000-8000-0000000000aa");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->summary, "old");
  EXPECT_EQ(detail->uid, std::nullopt);
  // An empty string and not a failure, so the column's default is not NULL: read_base_columns
  // would refuse a NULL location.
  EXPECT_EQ(detail->location, "");
  // Times of 5 and 6 show that the stored values are returned and that the two columns are not
  // mixed up.
  EXPECT_EQ(detail->created_at, 5);
  EXPECT_EQ(detail->updated_at, 6);
  // Absent and not 0, since 0 is a valid ordinal.
  EXPECT_EQ(detail->source_ordinal, std::nullopt);
  EXPECT_EQ(detail->sequence_no, std::nullopt);
  EXPECT_TRUE(detail->categories.empty());
  EXPECT_TRUE(detail->attendees.empty());
}

// Whatever a list column holds, reading it never fails: what is not the
// expected array reads as an empty list.
TEST_F(CalendarStoreTest, ReadsTheListColumnsLeniently) {
  const std::string canvas = add_calendar_canvas();
  ASSERT_TRUE(insert(canvas, {timed_event(0)}));
  const std::string id = id_of(0);
  // Three stored forms in the table must read as this value: an object with its keys in another
  // order and an extra one, an object without uri, and an array of the three values.
  const AttachmentMeta pdf{"r.pdf", "application/pdf", std::nullopt};
  // The column to overwrite, the text to put there and what both lists must then read as. The
  // column not named stays NULL, so its list is expected empty.
  struct Case {
    const char* column;
    const char* stored;
    std::vector<std::string> categories;
    std::vector<AttachmentMeta> attachments;
  } cases[] = {
      {"categories", "not json at all", {}, {}},
      {"categories", "{\"a\":1}", {}, {}},
      {"categories", "[\"a\",2]", {}, {}},
      {"categories", "[\"a\",\"b\"] \t\r\n", {"a", "b"}, {}},
      {"categories", "[\"a\"] x", {}, {}},
      {"categories", "[\"a\",", {}, {}},
      {"attachments", "junk", {}, {}},
      {"attachments", "{\"filename\":\"r.pdf\"}", {}, {}},
      {"attachments",
       "[{\"uri\":null,\"fmttype\":\"application/pdf\",\"filename\":\"r.pdf\",\"size\":3}]",
       {},
       {pdf}},
      {"attachments", "[{\"filename\":\"r.pdf\",\"fmttype\":\"application/pdf\"}]", {}, {pdf}},
      {"attachments", "[{\"filename\":\"r.pdf\",\"filename\":\"s.pdf\"}]", {}, {}},
      {"attachments", "[[\"r.pdf\",\"application/pdf\",null]]", {}, {pdf}},
      {"attachments", "[[\"r.pdf\",\"application/pdf\"]]", {}, {}},
      {"attachments", "[[\"r.pdf\",\"application/pdf\",null,null]]", {}, {}},
      {"attachments", "[{\"filename\":7}]", {}, {}},
  };
  for (const auto& c : cases) {
    // Held for the whole case; the store is called directly because the fixture's get would take
    // the lock a second time.
    auto guard = testing::lock_for_test(conn_);
    // A column name cannot be a bound parameter, so it is joined into the statement from the table
    // above; the stored text and the id are bound.
    auto stmt = guard.db().prepare(std::string("UPDATE calendar_events SET ") + c.column +
                                   " = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, c.stored).bind(2, id).run().has_value());
    auto detail = calendar_store::get_event(guard.db(), id);
    // Two things are asked: that the read did not fail and that the event was found. Unreadable
    // text must disturb neither.
    ASSERT_TRUE(detail.has_value() && detail->has_value()) << c.stored;
    EXPECT_EQ((*detail)->categories, c.categories) << c.stored;
    EXPECT_EQ((*detail)->attachments, c.attachments) << c.stored;
    // Puts the column back to NULL, so the next case starts with both lists empty whichever column
    // it writes.
    ASSERT_TRUE(guard.db().exec(std::string("UPDATE calendar_events SET ") + c.column + " = NULL"));
  }
}

}  // namespace
}  // namespace qm
