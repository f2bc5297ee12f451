// The reader on real material: calendars written by Debian's
// python3-icalendar, that package's own test calendars, and the examples of
// RFC 5545 (calendar/testdata/rfc5545). Where python3-icalendar reads a file
// as we do, the UID, SUMMARY and DTSTART of every event agree with its; where
// it does not, our reader keeps its own rules and the outcome is written
// down here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/ics.h"
#include "testing/test_support.h"

namespace qm::ics {
namespace {

namespace fs = std::filesystem;

// Debian's interpreter, which has the package (a python3 found first on
// PATH may be another one).
constexpr const char* kPython = "/usr/bin/python3";
const fs::path kPackageCalendars = "/usr/lib/python3/dist-packages/icalendar/tests";

fs::path testdata(std::string_view name) {
  return fs::path(testing::source_dir()) / "calendar" / "testdata" / name;
}

// Runs the reference script; its output as JSON.
nlohmann::json reference(const std::string& command, const fs::path& file) {
  const auto run = testing::run_program(
      {kPython, testdata("icalendar_reference.py").string(), command, file.string()});
  if (run.status != 0) {
    ADD_FAILURE() << "icalendar_reference.py " << command << " " << file
                  << " failed; is python3-icalendar installed (scripts/install-deps.sh)?";
    return nullptr;
  }
  return run.out.empty() ? nlohmann::json() : nlohmann::json::parse(run.out);
}

ParsedCalendar read_file(const fs::path& file) {
  auto parsed = read_calendar(testing::read_text(file));
  EXPECT_TRUE(parsed.has_value()) << file;
  return parsed.value_or(ParsedCalendar{});
}

// What both readers say of one event: UID, SUMMARY and the start.
struct Seen {
  std::optional<std::string> uid;
  std::string summary;
  std::int64_t start = 0;
  bool all_day = false;
  std::optional<std::string> tzid;

  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{uid " << s.uid.value_or("(none)") << ", summary " << s.summary << ", start "
               << s.start << (s.all_day ? " (day)" : "") << ", tzid " << s.tzid.value_or("(none)")
               << "}";
  }
};

std::optional<std::string> optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// python3-icalendar's reading of a file: the events with a start it reads,
// and how many it has without one.
struct ReferenceReading {
  std::vector<Seen> events;
  std::uint64_t without_start = 0;
};

ReferenceReading reference_reading(const nlohmann::json& events) {
  ReferenceReading out;
  for (const auto& e : events) {
    const auto& start = e["dtstart"];
    if (start.is_null()) {
      ++out.without_start;
      continue;
    }
    const std::string form = start["form"].get<std::string>();
    std::optional<std::string> tzid;
    if (form == "utc") tzid = "UTC";
    if (form == "zoned") tzid = optional_text(start["tzid"]);
    out.events.push_back({optional_text(e["uid"]), optional_text(e["summary"]).value_or(""),
                          start["seconds"].get<std::int64_t>(), form == "date", tzid});
  }
  return out;
}

std::vector<Seen> seen(const ParsedCalendar& parsed) {
  std::vector<Seen> out;
  for (const auto& e : parsed.events) {
    out.push_back({e.uid, e.summary, e.start_utc, e.all_day, e.tzid});
  }
  return out;
}

// Both readers read the file alike: the same events, and the events python
// has no start for are the ones we leave out.
void expect_agreement(const fs::path& file) {
  const nlohmann::json theirs = reference("events", file);
  ASSERT_TRUE(theirs.is_array()) << file << ": " << theirs.dump();
  const auto reference = reference_reading(theirs);
  const auto ours = read_file(file);
  EXPECT_EQ(seen(ours), reference.events) << file;
  EXPECT_EQ(ours.skipped_count, reference.without_start) << file;
}

TEST(IcsReference, ReadsWhatPythonIcalendarWrites) {
  testing::TempDir dir;
  const fs::path file = dir / "written.ics";
  ASSERT_TRUE(reference("write", file).is_null());
  const std::string text = testing::read_text(file);
  // Written as that package writes: CR LF, lines folded at 75 octets.
  ASSERT_NE(text.find("\r\n "), std::string::npos);
  expect_agreement(file);

  const auto parsed = read_file(file);
  ASSERT_EQ(parsed.events.size(), 2u);
  const auto& e = parsed.events[0];
  EXPECT_EQ(e.uid, "20240312T083000-planning@example.com");
  EXPECT_EQ(e.summary, "Plan, review; ship \\ celebrate\nthen rest");
  EXPECT_EQ(e.description,
            "Gro\u00dfe Runde im B\u00fcro am See: Tagesordnung, Protokoll, "
            "Beschl\u00fcsse und offene Punkte \u2014 bitte vorbereiten. "
            "\u65e5\u672c\u8a9e\u306e\u8aac\u660e\u3082\u3042\u308a\u307e\u3059\u3002");
  EXPECT_EQ(e.location, "Room 4, Building B");
  EXPECT_EQ(e.start_utc, 1'710'232'200);  // 2024-03-12 08:30 on the wall, taken as UTC
  EXPECT_EQ(e.end_utc, 1'710'236'700);
  EXPECT_EQ(e.tzid, "Europe/Berlin");
  EXPECT_FALSE(e.all_day);
  EXPECT_EQ(e.dtstamp_utc, 1'709'294'400);
  EXPECT_EQ(e.rrule_text, "FREQ=WEEKLY;COUNT=10;BYDAY=TU,TH");
  // The escaped comma is resolved before CATEGORIES is split.
  EXPECT_EQ(e.categories, (std::vector<std::string>{"Planning", "Review", "final"}));
  EXPECT_EQ(e.sequence_no, 4);
  EXPECT_EQ(e.organizer_value, "mailto:boss@example.com");
  EXPECT_EQ(e.organizer_cn, "Boss, The");
  const std::vector<NewCalendarAttendee> attendees = {
      {"mailto:jane@example.com", "Doe, Jane", "REQ-PARTICIPANT", std::nullopt, true},
      {"mailto:joe@example.com", "Bloggs; Joe: Jr.", "REQ-PARTICIPANT", std::nullopt, false},
  };
  EXPECT_EQ(e.attendees, attendees);

  const auto& holiday = parsed.events[1];
  EXPECT_EQ(holiday.summary, "Holiday");
  EXPECT_TRUE(holiday.all_day);
  EXPECT_EQ(holiday.start_utc, 1'735'084'800);
  EXPECT_EQ(holiday.end_utc, 1'735'084'800 + 86'400);
  EXPECT_EQ(holiday.source_ordinal, 1);
}

TEST(IcsReference, ReadsThePackagesTestCalendarsAsItDoes) {
  const char* alike[] = {
      "encoding.ics",
      "issue_112_missing_tzinfo_on_exdate.ics",
      "issue_53_parsing_failure.ics",
      "pacific_fiji.ics",
      "recurrence.ics",
      "time.ics",
      "timezone_rdate.ics",
      "timezone_same_start.ics",
      "timezone_same_start_and_offset.ics",
      "timezoned.ics",
      "x_location.ics",
  };
  for (const char* name : alike) expect_agreement(kPackageCalendars / name);
}

// The package's two calendars it does not read as we do.
TEST(IcsReference, KeepsItsOwnRulesWherePythonIcalendarDiffers) {
  // multiple.ics folds its first calendar's lines after blank lines
  // ("UID\n\n :956630271"). python3-icalendar removes any run of line breaks
  // before a blank; here one line break with one blank is a fold, so "UID"
  // has no colon and is skipped, and the first event, without its DTSTART,
  // is left out. The second and third calendars fold normally.
  const fs::path multiple = kPackageCalendars / "multiple.ics";
  EXPECT_EQ(reference("events", multiple).size(), 3u);
  const auto parsed = read_file(multiple);
  ASSERT_EQ(parsed.events.size(), 2u);
  EXPECT_EQ(parsed.skipped_count, 1u);
  EXPECT_EQ(parsed.events[0].uid, "911737808");
  EXPECT_EQ(parsed.events[0].summary, "Boxing Day");
  EXPECT_EQ(parsed.events[0].source_ordinal, 1);
  EXPECT_EQ(parsed.events[1].uid, "wh4t3v3r");
  EXPECT_EQ(parsed.events[1].summary, "Christmas again!");

  // america_new_york.ics: python3-icalendar refuses the whole file over a
  // time zone's recurrence rule; zones are not read here, so its event is.
  const fs::path new_york = kPackageCalendars / "america_new_york.ics";
  EXPECT_EQ(reference("events", new_york), nlohmann::json({{"error", "ValueError"}}));
  const auto ny = read_file(new_york);
  EXPECT_EQ(ny.skipped_count, 0u);
  ASSERT_EQ(ny.events.size(), 1u);
  EXPECT_EQ(ny.events[0].tzid, "custom_America/New_York");
}

TEST(IcsReference, ReadsTheExamplesOfRfc5545) {
  for (const char* name :
       {"section-3.1-content-lines.ics", "section-3.3.6-duration.ics", "section-3.3.11-text.ics"}) {
    expect_agreement(testdata(std::string("rfc5545/") + name));
  }

  const auto lines = read_file(testdata("rfc5545/section-3.1-content-lines.ics"));
  ASSERT_EQ(lines.events.size(), 1u);
  const auto& content = lines.events[0];
  EXPECT_EQ(content.description, "This is a long description that exists on a long line.");
  EXPECT_EQ(content.location, "The Fall'98 Wild Wizards Conference - - Las Vegas, NV, USA");
  EXPECT_EQ(content.attendees,
            (std::vector<NewCalendarAttendee>{{"mailto:jsmith@example.com", std::nullopt,
                                               "REQ-PARTICIPANT", std::nullopt, true}}));
  EXPECT_EQ(content.attachments,
            (std::vector<AttachmentMeta>{
                {std::nullopt, std::nullopt, "http://example.com/public/quarterly-report.doc"},
                {std::nullopt, "text/plain", std::nullopt}}));

  const auto durations = read_file(testdata("rfc5545/section-3.3.6-duration.ics"));
  ASSERT_EQ(durations.events.size(), 2u);
  EXPECT_EQ(durations.events[0].end_utc - durations.events[0].start_utc, 1'314'020);
  EXPECT_EQ(durations.events[1].end_utc - durations.events[1].start_utc, 4'233'600);

  const auto text = read_file(testdata("rfc5545/section-3.3.11-text.ics"));
  ASSERT_EQ(text.events.size(), 1u);
  EXPECT_EQ(text.events[0].summary,
            "Project XYZ Final Review\nConference Room - 3B\nCome Prepared.");
}

TEST(IcsReference, ReadsTheDateTimeFormsOfRfc5545) {
  const fs::path file = testdata("rfc5545/section-3.3.5-date-time.ics");
  const auto parsed = read_file(file);
  const std::vector<Seen> expected = {
      {"floating@example.com", "Floating", 885'164'400, false, std::nullopt},
      {"utc@example.com", "UTC", 885'193'200, false, "UTC"},
      {"zoned@example.com", "Zoned", 885'175'200, false, "America/New_York"},
      // Second 60 reads as the next minute's first second, 1997-07-01.
      {"leap@example.com", "Leap second", 867'715'200, false, "UTC"},
      {"local-1330@example.com", "Local time", 868'887'000, false, std::nullopt},
      {"utc-1730@example.com", "UTC time", 868'901'400, false, "UTC"},
      {"zoned-1330@example.com", "Local time and time zone reference", 868'887'000, false,
       "America/New_York"},
  };
  EXPECT_EQ(seen(parsed), expected);
  EXPECT_EQ(parsed.skipped_count, 1u);  // 19980119T230000-0800, a form that is not valid

  // python3-icalendar reads the others alike, but has no start for the leap
  // second, which it refuses.
  auto theirs = reference_reading(reference("events", file));
  EXPECT_EQ(theirs.without_start, 2u);
  auto ours = expected;
  ours.erase(ours.begin() + 3);
  EXPECT_EQ(theirs.events, ours);
}

TEST(IcsReference, ReadsTheObjectExamplesOfRfc5545) {
  const fs::path file = testdata("rfc5545/section-4-examples.ics");
  // python3-icalendar refuses this stream of six objects as a whole (the
  // mail header lines before the third stand outside any calendar); here
  // they are passed over, and only the three events are read.
  EXPECT_EQ(reference("events", file), nlohmann::json({{"error", "ValueError"}}));

  const auto parsed = read_file(file);
  EXPECT_EQ(parsed.skipped_count, 0u);
  ASSERT_EQ(parsed.events.size(), 3u);
  const std::vector<Seen> expected = {
      {"uid1@example.com", "Networld+Interop Conference", 843'057'000, false, "UTC"},
      {"guid-1.example.com", "XYZ Project Review", 889'691'400, false, "America/New_York"},
      {"uid3@example.com", "Calendaring Interoperability Planning Meeting", 859'206'600, false,
       "UTC"},
  };
  EXPECT_EQ(seen(parsed), expected);

  const auto& conference = parsed.events[0];
  EXPECT_EQ(conference.source_ordinal, 0);
  EXPECT_EQ(conference.end_utc, 843'256'800);
  EXPECT_EQ(conference.description,
            "Networld+Interop Conference and Exhibit\nAtlanta World Congress Center\n"
            "Atlanta, Georgia");
  EXPECT_EQ(conference.status, "CONFIRMED");
  EXPECT_EQ(conference.categories, std::vector<std::string>{"CONFERENCE"});
  EXPECT_EQ(conference.organizer_value, "mailto:jsmith@example.com");
  EXPECT_EQ(conference.dtstamp_utc, 836'481'600);

  const auto& review = parsed.events[1];
  EXPECT_EQ(review.source_ordinal, 1);
  EXPECT_EQ(review.end_utc, 889'695'000);
  EXPECT_EQ(review.location, "1CP Conference Room 4350");
  EXPECT_EQ(review.attendees,
            (std::vector<NewCalendarAttendee>{{"mailto:employee-A@example.com", std::nullopt,
                                               "REQ-PARTICIPANT", std::nullopt, true}}));

  const auto& planning = parsed.events[2];
  EXPECT_EQ(planning.source_ordinal, 2);
  EXPECT_EQ(planning.end_utc, 859'237'200);
  EXPECT_EQ(planning.sequence_no, 0);
  EXPECT_EQ(planning.categories, (std::vector<std::string>{"MEETING", "PROJECT"}));
  EXPECT_EQ(planning.description,
            "Discuss how we can test c&s interoperability\nusing iCalendar and other IETF "
            "standards.");
  EXPECT_EQ(planning.attachments,
            (std::vector<AttachmentMeta>{
                {std::nullopt, "application/postscript", "ftp://example.com/pub/conf/bkgrnd.ps"}}));
}

}  // namespace
}  // namespace qm::ics
