// Process-level tests of the calendar commands: the real `quillmark
// --headless` on real notebooks (pages made by `insert_node`), iCalendar
// files written here and the ones python3-icalendar ships, drops and dialog
// answers given as the runner's window events, and the stored rows read
// with the sqlite3 shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::calendar_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// The package that installs these files must be present. Without them the import is refused and
// the test that uses them fails; it does not skip.
const fs::path kPackageCalendars = "/usr/lib/python3/dist-packages/icalendar/tests";

// Matches what Headless::text returns, the bare member of the reply and not a parsed object.
// Passing the message through Json adds the quotes and escapes: "no active notebook" becomes
// "err":"no active notebook".
std::string err_text(std::string_view message) { return "\"err\":" + Json(message).dump(); }

// The SHA-256 of a file as sha256sum prints it.
std::string sha256sum(const fs::path& path) {
  // The expected hash comes from a separate tool, so it doesn't share code with the program under
  // test. The 64 hex digits open the line, with the file name after them. GNU sha256sum puts a
  // backslash in front when the name holds a backslash or a newline, so test files must avoid
  // those.
  const testing::ProgramRun run = testing::run_program({"sha256sum", path.string()});
  EXPECT_EQ(run.status, 0);
  return run.out.substr(0, 64);
}

// What the sqlite3 shell prints for `sql` on the database file.
std::string sqlite3_shell(const fs::path& db, const std::string& sql) {
  // The program often still has the database open when a test calls this, so the shell waits up to
  // five seconds for a lock before it gives up. -bail ends at the first error, which then shows in
  // the exit status.
  const testing::ProgramRun run = testing::run_program(
      {"sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", db.string(), sql});
  EXPECT_EQ(run.status, 0) << sql;
  // The shell ends its output with a newline. Trimming it lets a test compare a count with plain
  // "2".
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two events written out of start order, a third without a start (left
// out), attendees with a quoted name holding a comma, two attachments and
// categories; the second event has none of the optional fields.
constexpr std::string_view kTrip =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:late@example.com\r\n"
    "DTSTAMP:20240101T000000Z\r\n"
    "LAST-MODIFIED:20240102T000000Z\r\n"
    "SEQUENCE:3\r\n"
    "DTSTART;TZID=Europe/Berlin:20240310T090000\r\n"
    "DTEND;TZID=Europe/Berlin:20240310T100000\r\n"
    "SUMMARY:Museum\r\n"
    "LOCATION:Pergamon\r\n"
    "DESCRIPTION:Tickets\\, please\r\n"
    "URL:https://example.com/museum\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "STATUS:CONFIRMED\r\n"
    "CATEGORIES:culture,indoor\r\n"
    "CATEGORIES:city\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=2\r\n"
    "ATTACH;FMTTYPE=application/pdf:https://example.com/plan.pdf\r\n"
    "ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=n.txt:aGk=\r\n"
    "ATTENDEE;CN=\"Doe, Jo\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:jo@x.org\r\n"
    "ATTENDEE:mailto:bo@x.org\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "DTSTART;VALUE=DATE:20240301\r\n"
    "SUMMARY:Arrival\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "SUMMARY:No start\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// A well formed calendar in which neither event has a start, so an import succeeds with
// event_count 0 and skipped_count 2. Its bytes differ from kTrip, which the read-only test relies
// on.
constexpr std::string_view kNoEvents =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nSUMMARY:b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Adds a folder for calendar files and the request builders to the base fixture, which supplies
// the notebook and its paths. A dropped import takes two steps in a fixed order: a drop event
// admits a path, then add_ics names the same path and uses the admission up. drop_and_add does
// both; tests of the admission itself send them separately.
class CalendarCommandsTest : public testing::TripNotebookTest {
 protected:
  // files_ lies beside the notebook and not in it, because a source inside the notebook's folder
  // is refused. base_ belongs to the base class and is therefore ready before files_ is derived
  // from it.
  CalendarCommandsTest() : files_(base_ / "files") { fs::create_directory(files_); }

  // Opens (creating it the first time) the notebook and inserts a page;
  // answers the page's id.
  std::string open_with_page(Headless& app) {
    // The id that open_trip answers is the parent of the new page. Each import needs an existing
    // page to put its canvas on.
    const std::string root = open_trip(app);
    const Json page = app.ok("insert_node", {{"req",
                                              {{"kind", "page"},
                                               {"parent_id", root},
                                               {"name", "Day 1"},
                                               {"position", {{"type", "append"}}}}}});
    return page["id"].get<std::string>();
  }

  fs::path file(const std::string& name, std::string_view text) {
    const fs::path path = files_ / name;
    testing::write_text(path, text);
    return path;
  }

  // The part that add_ics and pick_ics requests have in common. settings is a string and not a
  // nested object; the program measures it against its byte cap, and the cap test gets 65536
  // letters accepted that are no JSON. Width can be changed so that a test can send an invalid
  // size.
  static Json place(std::string_view page_id, std::int64_t width = 400,
                    const std::string& settings = "{}") {
    return {{"page_id", page_id},  {"x", 10},       {"y", 20},
            {"width", width},      {"height", 300}, {"z_index", 0},
            {"settings", settings}};
  }
  static Json add_req(std::string_view path, std::string_view page_id, std::int64_t width = 400,
                      const std::string& settings = "{}") {
    Json req = {{"path", path}};
    // Merges the placement into the same object, so path and geometry end up side by side under
    // "req".
    req.update(place(page_id, width, settings));
    return {{"req", req}};
  }
  // Carries no path: the file comes from the dialog answer that the test queues beforehand.
  static Json pick_req(std::string_view page_id) { return {{"req", place(page_id)}}; }

  Json drop_and_add(Headless& app, const fs::path& path, std::string_view page_id) {
    return drop_and_add_text(app, path.string(), page_id);
  }
  Json drop_and_add_text(Headless& app, const std::string& text, std::string_view page_id) {
    app.event({{"event", "drop"}, {"paths", {text}}});
    return app.call("add_ics", add_req(text, page_id));
  }

  // The calendar family's events (written under the trail's own targets).
  std::vector<std::string> calendar_events() const {
    std::vector<std::string> out;
    // Nothing is filtered out here, so a test that compares the full list also fails on an
    // unexpected extra event. File dialog events come through as well as calendar ones.
    for (std::string& e : testing::audit_events(data_.path(), "quillmark.audit")) {
      out.push_back(std::move(e));
    }
    return out;
  }

  // Runs in a process of its own on the database file, so it sees what has been committed and
  // nothing the program merely holds in memory. Tests also use it to install triggers while the
  // program is running.
  std::string sql(const std::string& statement) const { return sqlite3_shell(db_, statement); }

  fs::path files_;
};

// Follows one file through the whole chain: import reply, list, detail, audit event and stored
// rows. The ids for the later calls are taken from the earlier replies.
TEST_F(CalendarCommandsTest, ADroppedCalendarImportsAndItsEventsReadBack) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const fs::path trip = file("trip.ics", kTrip);
  const Json imported = drop_and_add(app, trip, page);
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const Json& reply = imported["ok"];
  const std::string hash = sha256sum(trip);
  // kTrip has three events; the one without a start is left out and counted, giving 2 and 1.
  EXPECT_EQ(reply["event_count"], 2);
  EXPECT_EQ(reply["skipped_count"], 1);
  const Json& canvas = reply["instance"];
  EXPECT_EQ(canvas["kind"], "calendar");
  EXPECT_EQ(canvas["page_id"], page);
  EXPECT_EQ(canvas["source_hash"], hash);
  EXPECT_EQ(canvas["width"], 400);
  const std::string id = canvas["id"];
  std::vector<std::string> keys;
  // Pins the exact set of members and their order, which Json preserves from the reply. A field
  // added to the reply has to be added here as well.
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instance", "event_count", "skipped_count"}));

  // Listed by start: the all-day arrival first.
  const Json listed = app.ok("list_calendar_events", {{"req", {{"instance_id", id}}}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["summary"], "Arrival");
  EXPECT_EQ(listed[0]["all_day"], true);
  // An all-day date is stored as midnight UTC, here that of 1 March 2024.
  EXPECT_EQ(listed[0]["start_utc"], 1709251200);
  EXPECT_EQ(listed[1]["summary"], "Museum");
  EXPECT_EQ(listed[1]["start_utc"], 1710061200);  // 09:00 wall clock read as UTC
  // The zone's name is kept next to a start that is not shifted by it: 1709251200 plus nine days
  // and nine hours is 1710061200.
  EXPECT_EQ(listed[1]["tzid"], "Europe/Berlin");
  // The file writes the comma as an escaped "\,", which the import has undone.
  EXPECT_EQ(listed[1]["description"], "Tickets, please");
  keys.clear();
  for (const auto& item : listed[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "instance_id", "uid", "summary", "location",
                                            "description", "start_utc", "end_utc", "all_day",
                                            "tzid", "created_at", "updated_at"}));

  const Json museum =
      app.ok("get_calendar_event_detail", {{"req", {{"event_id", listed[1]["id"]}}}});
  keys.clear();
  for (const auto& item : museum.items()) keys.push_back(item.key());
  // The detail opens with the same twelve members as a list item and adds twelve more, so what is
  // read from a list item can be read from the detail too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "instance_id",
                                            "uid",
                                            "summary",
                                            "location",
                                            "description",
                                            "start_utc",
                                            "end_utc",
                                            "all_day",
                                            "tzid",
                                            "created_at",
                                            "updated_at",
                                            "source_ordinal",
                                            "url",
                                            "organizer_value",
                                            "organizer_cn",
                                            "status",
                                            "categories",
                                            "rrule_text",
                                            "attachments",
                                            "attendees",
                                            "dtstamp_utc",
                                            "last_modified_utc",
                                            "sequence"}));
  EXPECT_EQ(museum["uid"], "late@example.com");
  // Counts the event's place in the file and not its rank by start: Museum is written first but
  // listed second.
  EXPECT_EQ(museum["source_ordinal"], 0);
  EXPECT_EQ(museum["url"], "https://example.com/museum");
  EXPECT_EQ(museum["organizer_value"], "mailto:ann@example.com");
  EXPECT_EQ(museum["organizer_cn"], "Ann");
  EXPECT_EQ(museum["status"], "CONFIRMED");
  // The values of two CATEGORIES lines are joined into one list, in file order.
  EXPECT_EQ(museum["categories"], Json::parse(R"(["culture","indoor","city"])"));
  EXPECT_EQ(museum["rrule_text"], "FREQ=WEEKLY;COUNT=2");
  // A linked attachment has a uri and no file name. The inline one has the name from X-FILENAME
  // and a null uri, and its content is not part of the reply.
  EXPECT_EQ(museum["attachments"],
            Json::parse(R"([{"filename":null,"fmttype":"application/pdf",)"
                        R"("uri":"https://example.com/plan.pdf"},)"
                        R"({"filename":"n.txt","fmttype":"text/plain","uri":null}])"));
  // The quoted name keeps its comma. For the second attendee, which has no parameters, the absent
  // texts are null but rsvp is false, so a reader of that field always gets a boolean here.
  EXPECT_EQ(museum["attendees"],
            Json::parse(R"([{"value":"mailto:jo@x.org","cn":"Doe, Jo","role":"REQ-PARTICIPANT",)"
                        R"("partstat":"ACCEPTED","rsvp":true},)"
                        R"({"value":"mailto:bo@x.org","cn":null,"role":null,"partstat":null,)"
                        R"("rsvp":false}])"));
  // Midnight UTC on 1 January 2024; the last modification is one day, or 86400 seconds, later.
  EXPECT_EQ(museum["dtstamp_utc"], 1704067200);
  EXPECT_EQ(museum["last_modified_utc"], 1704153600);
  EXPECT_EQ(museum["sequence"], 3);

  // The arrival has none of the optional fields.
  const Json arrival =
      app.ok("get_calendar_event_detail", {{"req", {{"event_id", listed[0]["id"]}}}});
  for (const char* key : {"uid", "tzid", "url", "organizer_value", "organizer_cn", "status",
                          "rrule_text", "dtstamp_utc", "last_modified_utc", "sequence"}) {
    EXPECT_TRUE(arrival[key].is_null()) << key;
  }
  EXPECT_EQ(arrival["source_ordinal"], 1);
  // Absent lists come back as empty arrays, unlike the absent single values above, which are null.
  for (const char* key : {"categories", "attachments", "attendees"}) {
    EXPECT_EQ(arrival[key], Json::array()) << key;
  }
  EXPECT_EQ(app.finish(), 0);
  // The trail names the page and the first eight digits of the hash. Neither the file's name nor
  // its contents appear in it.
  EXPECT_EQ(calendar_events(),
            (std::vector<std::string>{"calendar_imported page_id=" + page +
                                      " sha256_prefix=" + hash.substr(0, 8) + " event_count=2"}));
  EXPECT_EQ(sql("SELECT count(*) FROM calendar_event_attendees"), "2");
}

// Walks add_ics through its refusals in the order in which they take effect, then reads that order
// back from the audit trail. The trail is compared as one sequence, so a call added in the middle
// shifts the indexes used at the end.
TEST_F(CalendarCommandsTest, RequestChecksComeFirstAndADropAdmitsOneImport) {
  Headless app(data_.path());
  const fs::path trip = file("trip.ics", kTrip);
  // No notebook is open: the request is refused all the same.
  EXPECT_EQ(app.text("add_ics", add_req(trip.string(), "p", 0)),
            err_text("calendar width/height must be > 0"));
  const std::string page = open_with_page(app);
  app.event({{"event", "drop"}, {"paths", {trip.string()}}});
  // One byte over the cap, while the next request sends exactly 65536 bytes and passes: the cap is
  // inclusive.
  EXPECT_EQ(app.text("add_ics", add_req(trip.string(), page, 400, std::string(65537, 'x'))),
            err_text("calendar settings exceed 65536 byte cap"));
  // The refusal did not use the drop: the path is still admitted once.
  const Json at_cap =
      app.call("add_ics", add_req(trip.string(), page, 400, std::string(65536, 's')));
  ASSERT_TRUE(at_cap.contains("ok")) << at_cap.dump();
  // The settings come back at full length, so they were not cut to fit.
  EXPECT_EQ(at_cap["ok"]["instance"]["settings"].get<std::string>().size(), 65536u);
  // The successful import used up the drop, so the same path is refused on a second try although
  // the file is still there.
  EXPECT_EQ(app.text("add_ics", add_req(trip.string(), page)),
            err_text("calendar not from a drop event"));
  // This file exists but was never dropped, which separates the missing admission from a missing
  // file.
  const fs::path never = file("never.ics", kTrip);
  EXPECT_EQ(app.text("add_ics", add_req(never.string(), page)),
            err_text("calendar not from a drop event"));

  // None of these was dropped either, yet they don't get the drop refusal: the path text and the
  // source are judged before the admission. The explicit length of 12 keeps the zero byte, which
  // would otherwise end the string after "/tmp/a". In the URI the same byte appears once %00 is
  // decoded.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "invalid ics path"},
      {std::string("/tmp/a\0b.ics", 12), "invalid ics path"},
      {"file:///tmp/a%00b.ics", "invalid ics path"},
      {"files/trip.ics", "calendar source unavailable"},
      {"https://example.com/a.ics", "calendar source unavailable"},
      {(files_ / "missing.ics").string(), "calendar source unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.text("add_ics", add_req(c.path, page)), err_text(c.message)) << c.path;
  }
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> events = calendar_events();
  // One refused size, one refused settings text, one import, two calls without a drop and the six
  // paths of the table make 11.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0], "calendar_rejected reason=invalid_geometry");
  EXPECT_EQ(events[1], "calendar_rejected reason=payload_too_large");
  EXPECT_TRUE(events[2].starts_with("calendar_imported ")) << events[2];
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{
                "calendar_rejected reason=not_from_drop_event",
                "calendar_rejected reason=not_from_drop_event",
                "calendar_rejected reason=invalid_input",
                "calendar_rejected reason=invalid_input",
                "calendar_rejected reason=invalid_input",
                "calendar_rejected reason=not_found",
                "calendar_rejected reason=not_found",
                "calendar_rejected reason=not_found",
            }));
}

TEST_F(CalendarCommandsTest, FilesAreJudgedByWhereTheyAreAndWhatTheyHold) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const fs::path inside = trip_ / "inside.ics";
  // Written into the notebook's own folder. The drop event still precedes it below, so the refusal
  // is due to the location alone.
  testing::write_text(inside, kTrip);
  const fs::path big = file("big.ics", "BEGIN:VCALENDAR\r\n");
  // Growing the file to 6 MiB fills it with zero bytes after a genuine calendar opening. The
  // expected refusal is for size, so the limit takes effect before the rest of the content counts.
  fs::resize_file(big, 6 * 1024 * 1024);
  const struct {
    fs::path path;
    std::string message;
  } refused[] = {
      {inside, "calendar source inside bundle"},
      {file("empty.ics", ""), "calendar rejected: empty_file"},
      {big, "calendar rejected: file_too_large"},
      {file("letter.ics", "Dear Jo,\r\n"), "calendar rejected: not_a_calendar"},
  };
  for (const auto& c : refused) {
    // Each file is dropped before it is added. Otherwise the call could fail for want of a drop
    // and never reach the check that the case is about.
    app.event({{"event", "drop"}, {"paths", {c.path.string()}}});
    EXPECT_EQ(app.text("add_ics", add_req(c.path.string(), page)), err_text(c.message)) << c.path;
  }
  // No extension is looked at: the content decides.
  const Json notes = drop_and_add(app, file("notes.txt", kTrip), page);
  ASSERT_TRUE(notes.contains("ok")) << notes.dump();
  EXPECT_EQ(notes["ok"]["event_count"], 2);
  // A calendar whose events are all left out still becomes a canvas.
  const Json none = drop_and_add(app, file("none.ics", kNoEvents), page);
  ASSERT_TRUE(none.contains("ok")) << none.dump();
  EXPECT_EQ(none["ok"]["event_count"], 0);
  EXPECT_EQ(none["ok"]["skipped_count"], 2);
  EXPECT_EQ(
      app.ok("list_calendar_events", {{"req", {{"instance_id", none["ok"]["instance"]["id"]}}}}),
      Json::array());
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> events = calendar_events();
  // Four refusals and two imports; the imports are not compared in detail here.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{
                "calendar_rejected reason=source_inside_bundle",
                "calendar_rejected reason=empty_file",
                "calendar_rejected reason=file_too_large",
                "calendar_rejected reason=not_a_calendar",
            }));
  // Two canvases for the two imports, the calendar without events included. The four refused files
  // left none.
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "2");
}

// Forces failures at successively later points of an import and counts the stored rows after each.
// drop_and_add sends a new drop each time, so a call never depends on what an earlier refused one
// did with its admission.
TEST_F(CalendarCommandsTest, WritesThatFailLeaveNoCanvas) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const fs::path trip = file("trip.ics", kTrip);
  const std::string hash = sha256sum(trip);
  // A page that does not exist: the blob is stored, no canvas.
  const std::string missing = "01890000-0000-7000-8000-000000000000";
  EXPECT_EQ(drop_and_add(app, trip, missing)["err"], "node not found: " + missing);
  // The blob is written before the page is looked up, and the failure does not remove it again.
  EXPECT_EQ(sql("SELECT count(*) FROM blobs WHERE hash = '" + hash + "'"), "1");
  // The event store refuses: the new canvas is taken away again.
  sql("CREATE TRIGGER refuse_events BEFORE INSERT ON calendar_events "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger rejects the insert of events, not that of the canvas, so a canvas stored on its
  // own beforehand would show up in the count below.
  EXPECT_EQ(drop_and_add(app, trip, page)["err"], "calendar events store failed");
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "0");
  // ... and with deletions refused too, still none: the canvas and its
  // events commit together, so nothing needs deleting.
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON canvas_instances "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(drop_and_add(app, trip, page)["err"], "calendar events store failed");
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "0");
  // The events are counted as well, so a partial import with the first row kept would be noticed.
  EXPECT_EQ(sql("SELECT count(*) FROM calendar_events"), "0");
  EXPECT_EQ(app.finish(), 0);
  // The outside trigger shows up as a reason of its own, distinct from the missing page. The
  // underlying database message is not passed on.
  EXPECT_EQ(calendar_events(), (std::vector<std::string>{
                                   "calendar_rejected reason=page_missing",
                                   "calendar_rejected reason=events_store_failed",
                                   "calendar_rejected reason=events_store_failed",
                               }));
}

// Uses two runs of the program on one notebook: the first imports a calendar, the second opens it
// after the version in the database has been changed. Ids saved from the first run are used for
// the reads in the second.
TEST_F(CalendarCommandsTest, ANotebookOpenReadOnlyRefusesImportsAndServesReads) {
  const fs::path trip = file("trip.ics", kTrip);
  std::string page;
  std::string canvas;
  std::string event;
  {
    Headless app(data_.path());
    page = open_with_page(app);
    canvas = drop_and_add(app, trip, page)["ok"]["instance"]["id"];
    // The list is ordered by start, so item 0 is the arrival, whose summary is checked in the
    // second run.
    event = app.ok("list_calendar_events", {{"req", {{"instance_id", canvas}}}})[0]["id"];
    EXPECT_EQ(app.finish(), 0);
  }
  // Done between the two runs, when the first program has finished and the second has not yet
  // opened the database.
  testing::set_user_version(db_, 19);
  Headless app(data_.path());
  reopen(app);
  const fs::path other = file("other.ics", kNoEvents);
  // The new file has other bytes than the calendar already stored, so its blob really has to be
  // written. That is the first write of an import and the point where it fails.
  EXPECT_EQ(drop_and_add(app, other, page)["err"], "internal: blob store failed");
  EXPECT_EQ(app.ok("list_calendar_events", {{"req", {{"instance_id", canvas}}}}).size(), 2u);
  EXPECT_EQ(app.ok("get_calendar_event_detail", {{"req", {{"event_id", event}}}})["summary"],
            "Arrival");
  // Unknown ids are no failure.
  EXPECT_EQ(app.text("list_calendar_events", {{"req", {{"instance_id", "nope"}}}}), "\"ok\":[]");
  // An unknown instance gives an empty list, an unknown event gives null. Both are successful
  // replies, so a caller has to test for null before it reads a field.
  EXPECT_EQ(app.text("get_calendar_event_detail", {{"req", {{"event_id", "nope"}}}}),
            "\"ok\":null");
  EXPECT_EQ(app.finish(), 0);
  // The one canvas is that of the first run.
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "1");
  EXPECT_EQ(calendar_events().back(), "calendar_rejected reason=internal");
}

TEST_F(CalendarCommandsTest, WithoutANotebookTheReadsAndADroppedFileAnswerNoActiveNotebook) {
  Headless app(data_.path());
  const fs::path trip = file("trip.ics", kTrip);
  // The page id "p" names nothing, but the missing notebook is reported first.
  EXPECT_EQ(drop_and_add(app, trip, "p")["err"], "no active notebook");
  EXPECT_EQ(app.text("list_calendar_events", {{"req", {{"instance_id", "x"}}}}),
            err_text("no active notebook"));
  EXPECT_EQ(app.text("get_calendar_event_detail", {{"req", {{"event_id", "x"}}}}),
            err_text("no active notebook"));
  // The drop was used up by the refused import.
  const std::string page = open_with_page(app);
  // The notebook is open and the page exists by now, so the spent drop is the remaining reason for
  // the refusal. A user has to drop the file again after such a failure.
  EXPECT_EQ(app.text("add_ics", add_req(trip.string(), page)),
            err_text("calendar not from a drop event"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(CalendarCommandsTest, APickedCalendarImportsAndACancelAnswersNull) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const fs::path trip = file("trip.ics", kTrip);
  // The answer is queued before pick_ics is called, so the dialog finds it waiting. null stands
  // for a cancelled dialog.
  app.event({{"event", "dialog"}, {"answer", nullptr}});
  EXPECT_EQ(app.text("pick_ics", pick_req(page)), "\"ok\":null");
  app.event({{"event", "dialog"}, {"answer", "https://example.com/a.ics"}});
  // A picked web address gets a message of its own, and the list of events at the end has no entry
  // for it.
  EXPECT_EQ(app.text("pick_ics", pick_req(page)), err_text("invalid picked path"));
  app.event({{"event", "dialog"}, {"answer", trip.string()}});
  const Json picked = app.call("pick_ics", pick_req(page));
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string id = picked["ok"]["instance"]["id"];
  EXPECT_EQ(picked["ok"]["event_count"], 2);
  // The pick admitted one import, and it has been made.
  EXPECT_EQ(app.text("add_ics", add_req(trip.string(), page)),
            err_text("calendar not from a drop event"));
  EXPECT_EQ(app.finish(), 0);
  // The import is logged before the pick that led to it. The pick's correlator is the id of the
  // new canvas, which doesn't exist until the import is done.
  EXPECT_EQ(calendar_events(),
            (std::vector<std::string>{
                "file_dialog_cancelled kind=calendar source=file_dialog",
                "calendar_imported page_id=" + page +
                    " sha256_prefix=" + sha256sum(trip).substr(0, 8) + " event_count=2",
                "file_dialog_picked kind=calendar source=file_dialog correlator=" + id,
                "calendar_rejected reason=not_from_drop_event",
            }));
}

TEST_F(CalendarCommandsTest, AFileWhoseNameIsNotUtf8ImportsDroppedAndPicked) {
  // The single byte 0xE9 is "é" in Latin-1 but not valid UTF-8 in this place, so the name can't be
  // sent as a JSON string.
  const fs::path latin1 = files_ / std::string("caf\xe9.ics");
  testing::write_text(latin1, kTrip);
  // Percent-encoding turns the byte into plain ASCII: %E9 has to be decoded back to the raw byte
  // 0xE9 and not to a two-byte UTF-8 letter, or the file would not be found.
  const std::string uri = "file://" + files_.string() + "/caf%E9.ics";
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const Json dropped = drop_and_add_text(app, uri, page);
  ASSERT_TRUE(dropped.contains("ok")) << dropped.dump();
  // The hash shows that the decoded name led to the right file and that its bytes were read
  // unchanged.
  EXPECT_EQ(dropped["ok"]["instance"]["source_hash"], sha256sum(latin1));
  app.event({{"event", "dialog"}, {"answer", uri}});
  const Json picked = app.call("pick_ics", pick_req(page));
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  EXPECT_EQ(picked["ok"]["event_count"], 2);
  EXPECT_EQ(app.finish(), 0);
}

// The calendars python3-icalendar ships, imported end to end.
TEST_F(CalendarCommandsTest, ThePackagedCalendarsImport) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const fs::path recurrence = kPackageCalendars / "recurrence.ics";
  const fs::path multiple = kPackageCalendars / "multiple.ics";
  const Json rec = drop_and_add(app, recurrence, page);
  ASSERT_TRUE(rec.contains("ok")) << rec.dump();
  std::set<std::string> rules;
  for (const Json& e :
       app.ok("list_calendar_events", {{"req", {{"instance_id", rec["ok"]["instance"]["id"]}}}})) {
    // The recurrence rule is not part of a list item, so each event's detail is fetched to collect
    // it.
    const Json detail = app.ok("get_calendar_event_detail", {{"req", {{"event_id", e["id"]}}}});
    if (!detail["rrule_text"].is_null()) rules.insert(detail["rrule_text"].get<std::string>());
  }
  // Just two rules are looked for, so the packaged file may hold others. UNTIL keeps the text form
  // of the file and is not turned into a number.
  EXPECT_TRUE(rules.contains("FREQ=DAILY;COUNT=100"));
  EXPECT_TRUE(rules.contains("FREQ=WEEKLY;UNTIL=20120703T080000Z;BYDAY=TU"));
  const Json mult = drop_and_add(app, multiple, page);
  ASSERT_TRUE(mult.contains("ok")) << mult.dump();
  EXPECT_EQ(mult["ok"]["event_count"], 2);
  EXPECT_EQ(mult["ok"]["skipped_count"], 1);
  // Events of equal start may come in either order: compared as a set.
  std::set<std::string> summaries;
  for (const Json& e :
       app.ok("list_calendar_events", {{"req", {{"instance_id", mult["ok"]["instance"]["id"]}}}})) {
    summaries.insert(e["summary"].get<std::string>());
  }
  // A set would hide a repeated summary; the event_count of 2 checked above rules that out for the
  // two names expected here.
  EXPECT_EQ(summaries, (std::set<std::string>{"Boxing Day", "Christmas again!"}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::calendar_headless_test
