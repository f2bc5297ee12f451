/*
 * Checks the calendar reader by building small calendars as text, reading them and comparing the
 * records field by field. The helpers nest: lines become an event, events become a calendar, and
 * `only_event` reads one back and checks that nothing was skipped. The tests move from times and
 * ordinals through the mapping and caps of each property to the layout of a file and the reads
 * that fail. The last one passes an oversized event on to the store and reads it back. Caps are
 * written out as plain numbers, so changing one in the reader's constants makes a test here fail.
 */
#include "calendar/ics.h"

#include <gtest/gtest.h>

#include "calendar/calendar_store.h"
#include "testing/notebook/calendar.h"

namespace qm::ics {
namespace {

using Lines = std::vector<std::string>;

// Every line gets its CR LF, the last one too, so the results can be strung together and followed
// directly by an END marker.
std::string join(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

std::string vevent(const Lines& lines) {
  return "BEGIN:VEVENT\r\n" + join(lines) + "END:VEVENT\r\n";
}

// `body` must be empty or end in a line break; otherwise END:VCALENDAR would run on from its last
// line.
std::string vcalendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmark tests//EN\r\n" + body +
         "END:VCALENDAR\r\n";
}

// A failed read is recorded with the text that caused it, and an empty calendar is returned so the
// calling test can go on without touching a missing value.
ParsedCalendar read(const std::string& text) {
  auto parsed = read_calendar(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(ParsedCalendar{});
}

// The one event of a calendar holding one event of these lines, started at
// 2024-01-15T09:30:00Z unless the lines give a start.
NewCalendarEvent only_event(Lines lines) {
  // Matching the prefix alone also finds starts with parameters, such as
  // "DTSTART;TZID=Europe/Berlin:...".
  const bool has_start = std::any_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("DTSTART"); });
  if (!has_start) lines.push_back("DTSTART:20240115T093000Z");
  const auto parsed = read(vcalendar(vevent(lines)));
  EXPECT_EQ(parsed.events.size(), 1u) << join(lines);
  EXPECT_EQ(parsed.skipped_count, 0u);
  // The expectation above does not stop the test, so an empty list has to be handled here before
  // `front()`.
  return parsed.events.empty() ? NewCalendarEvent{} : parsed.events.front();
}

constexpr std::int64_t kJan15 = 1'705'276'800;          // 2024-01-15T00:00:00Z
// 9 × 3,600 + 30 × 60 = 34,200 seconds after midnight.
constexpr std::int64_t kJan15At0930 = kJan15 + 34'200;  // 09:30:00

// Where an event is placed: its start, how long it lasts, whether it is a
// whole day, and its zone text.
struct Placed {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool all_day = false;
  std::optional<std::string> tzid;
};
Placed day(std::int64_t length) { return {kJan15, length, true, std::nullopt}; }
// The zone defaults to "UTC", the text recorded for a start written with Z. Pass nullopt for a
// local time without a zone.
Placed at(std::int64_t length, std::optional<std::string> tzid = "UTC") {
  return {kJan15At0930, length, false, std::move(tzid)};
}

// Each case reads one event and either states its place or expects it to be left out. Zones are
// recorded but not applied: 09:30 in Berlin and 09:30Z share one start value. Lengths are in
// seconds, so P15DT5H0M20S is 15 × 86,400 + 5 × 3,600 + 20 = 1,314,020, and a DTEND that is only a
// date counts as its midnight, 86,400 - 34,200 = 52,200 seconds after a 09:30 start.
TEST(IcsRead, PlacesEventsInTime) {
  const std::string utc_start = "DTSTART:20240115T093000Z";
  // Empty on purpose: it marks the cases that must yield no event.
  const std::optional<Placed> left_out;
  struct Case {
    Lines lines;
    std::optional<Placed> placed;
  } cases[] = {
      // The four forms of a start, without an end: a day, or no time at all.
      {{"DTSTART;VALUE=DATE:20240115"}, day(86'400)},
      {{"DTSTART:20240115"}, day(86'400)},
      {{utc_start}, at(0)},
      {{"DTSTART;TZID=Europe/Berlin:20240115T093000"}, at(0, "Europe/Berlin")},
      {{"DTSTART:20240115T093000"}, at(0, std::nullopt)},
      // A start that does not convert leaves the event out.
      {{"DTSTART;TZID=Europe/Berlin:20240115T093000Z"}, left_out},
      {{"DTSTART;VALUE=DATE:20240115T093000"}, left_out},
      {{"DTSTART:20240230T093000Z"}, left_out},
      {{"DTSTART:"}, left_out},
      {{"SUMMARY:no start"}, left_out},
      // An end: DTEND, else DURATION, else the start (a day for a date).
      {{utc_start, "DTEND:20240115T103000Z"}, at(3'600)},
      {{utc_start, "DTEND:20240115T093000Z"}, at(0)},
      {{utc_start, "DTEND;VALUE=DATE:20240116"}, at(86'400 - 34'200)},
      {{"DTSTART;TZID=Asia/Tokyo:20240115T093000", "DTEND:20240115T103000Z"},
       at(3'600, "Asia/Tokyo")},
      {{utc_start, "DURATION:PT1H30M"}, at(5'400)},
      {{utc_start, "DURATION:P15DT5H0M20S"}, at(1'314'020)},
      {{utc_start, "DURATION:P2W"}, at(1'209'600)},
      {{utc_start, "DURATION:PT"}, at(0)},
      {{utc_start, "DURATION:P0D"}, at(0)},
      {{"DTSTART;VALUE=DATE:20240115", "DURATION:P2D"}, day(172'800)},
      {{"DTSTART;VALUE=DATE:20240115", "DURATION:PT0S"}, day(0)},
      // A DURATION that is not valid counts as none.
      {{utc_start, "DURATION:P1Y"}, at(0)},
      {{utc_start, "DURATION:PT5"}, at(0)},
      {{utc_start, "DURATION:P1W2D"}, at(0)},
      {{"DTSTART;VALUE=DATE:20240115", "DURATION:P1Y"}, day(86'400)},
      // DTEND wins over DURATION; one that does not read gives way to it.
      {{utc_start, "DTEND:20240115T100000Z", "DURATION:PT2H"}, at(1'800)},
      {{utc_start, "DTEND:20241315T100000Z", "DURATION:PT2H"}, at(7'200)},
      // An end before the start leaves the event out.
      {{utc_start, "DTEND:20240115T092959Z"}, left_out},
      {{utc_start, "DURATION:-PT1H"}, left_out},
      {{utc_start, "DURATION:-PT15M"}, left_out},
      {{"DTSTART:99991231T235959Z", "DURATION:PT9223372036854775807S"}, left_out},
  };
  for (const auto& c : cases) {
    const auto parsed = read(vcalendar(vevent(c.lines)));
    const std::string what = join(c.lines);
    // This must stop the test on a mismatch, because `front()` below needs an event to exist.
    ASSERT_EQ(parsed.events.size(), c.placed ? 1u : 0u) << what;
    // An event that is left out has to show up in the count, not just vanish.
    EXPECT_EQ(parsed.skipped_count, c.placed ? 0u : 1u) << what;
    if (!c.placed) continue;
    const auto& e = parsed.events.front();
    EXPECT_EQ(e.start_utc, c.placed->start) << what;
    EXPECT_EQ(e.end_utc, c.placed->start + c.placed->length) << what;
    EXPECT_EQ(e.all_day, c.placed->all_day) << what;
    EXPECT_EQ(e.tzid, c.placed->tzid) << what;
  }
}

// Ordinals count the events in file order, including those left out: "no-start" uses 0, so "first"
// gets 1. The VTODO takes no number and is not counted as skipped. "second" starts a day earlier
// than "first" yet stays behind it, so the reader does not sort by time.
TEST(IcsRead, GivesEveryEventItsOrdinalAndCountsWhatIsLeftOut) {
  const auto parsed =
      read(vcalendar("BEGIN:VTODO\r\nUID:todo\r\nDTSTART:20240115T093000Z\r\nEND:VTODO\r\n" +
                     vevent({"UID:no-start", "SUMMARY:left out"}) +
                     vevent({"UID:first", "DTSTART:20240115T093000Z"}) +
                     vevent({"UID:second", "DTSTART:20240114T093000Z"})));
  ASSERT_EQ(parsed.events.size(), 2u);
  EXPECT_EQ(parsed.skipped_count, 1u);
  EXPECT_EQ(parsed.events[0].uid, "first");
  EXPECT_EQ(parsed.events[0].source_ordinal, 1);
  EXPECT_EQ(parsed.events[1].uid, "second");
  EXPECT_EQ(parsed.events[1].source_ordinal, 2);
}

// "a" is 0, "b" has no start but still uses 1, and "c" in the second calendar is 2; numbering does
// not begin again with a new calendar.
TEST(IcsRead, RunsOrdinalsOnAcrossTheCalendarsOfAFile) {
  const auto parsed =
      read(vcalendar(vevent({"UID:a", "DTSTART:20240115T093000Z"}) + vevent({"UID:b"})) +
           vcalendar(vevent({"UID:c", "DTSTART:20240115T093000Z"})));
  ASSERT_EQ(parsed.events.size(), 2u);
  EXPECT_EQ(parsed.skipped_count, 1u);
  EXPECT_EQ(parsed.events[0].source_ordinal, 0);
  EXPECT_EQ(parsed.events[1].uid, "c");
  EXPECT_EQ(parsed.events[1].source_ordinal, 2);
}

// With 10,005 valid events, those numbered 0 to 9,999 are kept and the last 5 are counted as
// skipped, though nothing is wrong with them.
TEST(IcsRead, KeepsTenThousandEventsAndCountsTheRest) {
  std::string body;
  for (int i = 0; i < 10'005; ++i) {
    body += vevent({"UID:" + std::to_string(i), "DTSTART:20240115T093000Z"});
  }
  const auto parsed = read(vcalendar(body));
  ASSERT_EQ(parsed.events.size(), 10'000u);
  EXPECT_EQ(parsed.skipped_count, 5u);
  EXPECT_EQ(parsed.events.back().uid, "9999");
  EXPECT_EQ(parsed.events.back().source_ordinal, 9'999);
}

TEST(IcsRead, SplitsCategoriesAtEveryComma) {
  // The empty piece between the two commas is dropped, and the blank after "b" is trimmed.
  EXPECT_EQ(only_event({"CATEGORIES:a,,b , c"}).categories, (Lines{"a", "b", "c"}));
  // Escapes are resolved first: an escaped comma splits too.
  EXPECT_EQ(only_event({"CATEGORIES:Review\\, final,x", "CATEGORIES: ,\t,"}).categories,
            (Lines{"Review", "final", "x"}));
  // A single category is cut to 256 characters rather than dropped.
  EXPECT_EQ(only_event({"CATEGORIES:" + std::string(300, 'c')}).categories,
            (Lines{std::string(256, 'c')}));

  // 70 over several lines: the first 64 are kept.
  Lines lines;
  Lines expected;
  // Seven lines of ten names, c0 to c69. The cap falls inside the last line, after c63, so the
  // count must carry over from line to line and be checked for each piece.
  for (int line = 0; line < 7; ++line) {
    std::string value;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "c" + std::to_string(line * 10 + i);
      // No comma before the first name, so no empty piece is made.
      value += (i ? "," : "") + name;
      if (expected.size() < 64) expected.push_back(name);
    }
    lines.push_back("CATEGORIES:" + value);
  }
  EXPECT_EQ(only_event(lines).categories, expected);
}

// Either VALUE=BINARY or ENCODING=BASE64, in any case, keeps the data out of the record. FILENAME
// wins over X-FILENAME, as "f.bin" shows, and a blank FMTTYPE counts as none. An attachment with
// nothing left to describe still gets an entry, so the fourth and fifth are all empty.
TEST(IcsRead, DescribesAttachmentsWithoutTheirData) {
  const auto e = only_event({
      "ATTACH;FMTTYPE=application/pdf;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=r.pdf:JVBERi0x",
      "ATTACH:  https://example.com/a.doc  ",
      "ATTACH;VALUE=Binary;FILENAME=f.bin;X-FILENAME=x.bin:AAAA",
      "ATTACH;ENCODING=base64;FMTTYPE=  :AAAA",
      "ATTACH;VALUE=URI: ",
  });
  // The fields stand in the order file name, media type, URI.
  const std::vector<AttachmentMeta> expected = {
      {"r.pdf", "application/pdf", std::nullopt},
      {std::nullopt, std::nullopt, "https://example.com/a.doc"},
      {"f.bin", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(e.attachments, expected);

  Lines many;
  for (int i = 0; i < 70; ++i) many.push_back("ATTACH:https://example.com/" + std::to_string(i));
  const auto kept = only_event(many).attachments;
  // Stops here on a wrong size, since `back()` on an empty list is undefined. Numbering starts at
  // 0, so the 64th and last one kept is 63.
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back().uri, "https://example.com/63");
}

// RSVP is true only for the word "true", with case and surrounding blanks ignored; YES counts as
// false. The quotes let the name "Doe, Jane" hold a comma. The last line has a blank name and a
// blank address and still makes an attendee.
TEST(IcsRead, ReadsAttendees) {
  const auto e = only_event({
      "ATTENDEE;CN=Ann;RSVP=true:mailto:ann@example.com",
      "ATTENDEE;CN=Bob;RSVP=YES:mailto:bob@example.com",
      "ATTENDEE;RSVP=\" TRUE \";ROLE=CHAIR;PARTSTAT=ACCEPTED;CN=\"Doe, Jane\": "
      "mailto:j@example.com ",
      "ATTENDEE;CN=  :  ",
  });
  // The fields stand in the order address, name, role, participation status, RSVP.
  const std::vector<NewCalendarAttendee> expected = {
      {"mailto:ann@example.com", "Ann", std::nullopt, std::nullopt, true},
      {"mailto:bob@example.com", "Bob", std::nullopt, std::nullopt, false},
      {"mailto:j@example.com", "Doe, Jane", "CHAIR", "ACCEPTED", true},
      {"", std::nullopt, std::nullopt, std::nullopt, false},
  };
  EXPECT_EQ(e.attendees, expected);

  Lines many;
  // Numbered from 1, so the last one kept carries the cap itself, a512, and exactly one is
  // dropped.
  for (int i = 1; i <= 513; ++i) many.push_back("ATTENDEE:mailto:a" + std::to_string(i) + "@x");
  const auto kept = only_event(many).attendees;
  ASSERT_EQ(kept.size(), 512u);
  EXPECT_EQ(kept.back().value, "mailto:a512@x");
}

// 3,000,000,000 does not fit in 32 bits, and 9,223,372,036,854,775,808 is one more than a signed
// 64-bit number can hold. Text that does not parse gives no sequence, but the event itself is
// still read, as `only_event` checks.
TEST(IcsRead, ReadsTheSequenceAsASigned64BitNumber) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> sequence;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {" 12 ", 12},
      {"-3", -3},
      {"3000000000", 3'000'000'000},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"7.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_event({std::string("SEQUENCE:") + c.value}).sequence_no, c.sequence) << c.value;
  }
}

// Property names must be in upper case to count. BEGIN and END markers differ:
// `FollowsTheComponentsOfTheFile` reads them in any case.
TEST(IcsRead, FindsPropertiesByTheirExactName) {
  const auto e = only_event({"summary:lower case", "Location:mixed case", "UID:u"});
  EXPECT_EQ(e.summary, "");
  EXPECT_EQ(e.location, "");
  EXPECT_EQ(e.uid, "u");
  // A start spelled in lower case is no start.
  const auto parsed = read(vcalendar(vevent({"dtstart:20240115T093000Z"})));
  // Without a recognized start the event goes the way of one that has none: left out and counted.
  EXPECT_TRUE(parsed.events.empty());
  EXPECT_EQ(parsed.skipped_count, 1u);
}

// Two kinds of text meet here. SUMMARY, LOCATION, DESCRIPTION and UID keep their blanks, while
// URL, STATUS, RRULE and the organizer are trimmed and become none when nothing is left.
TEST(IcsRead, KeepsTextsAsWrittenUpToTheirCaps) {
  std::string two_thousand;
  // Alternates a two-byte letter with a one-byte one, making 2,000 characters in 3,000 bytes. A
  // cap counted in bytes would cut at another place than one counted in characters.
  for (int i = 0; i < 2'000; ++i) two_thousand += i % 2 ? "a" : "\xC3\xA9";
  const auto e = only_event({
      "SUMMARY:" + two_thousand,
      "LOCATION:   ",
      "DESCRIPTION:" + std::string(20'000, 'd'),
      "UID:",
      "URL:   ",
      "STATUS:  CONFIRMED  ",
      "RRULE: FREQ=WEEKLY;BYDAY=MO ",
      "ORGANIZER;CN= The Boss :  ",
      "DTSTART;TZID=" + std::string(200, 'z') + ":20240115T093000",
      "SUMMARY:the second SUMMARY does not count",
  });
  std::string cut;
  // The first 1,024 characters, which are 1,536 bytes.
  for (int i = 0; i < 1'024; ++i) cut += i % 2 ? "a" : "\xC3\xA9";
  EXPECT_EQ(e.summary, cut);
  EXPECT_EQ(e.location, "   ");
  EXPECT_EQ(e.description, std::string(16'384, 'd'));
  EXPECT_EQ(e.uid, "");
  EXPECT_EQ(e.url, std::nullopt);
  EXPECT_EQ(e.status, "CONFIRMED");
  EXPECT_EQ(e.rrule_text, "FREQ=WEEKLY;BYDAY=MO");
  // The organizer's address and name are read apart, so a blank address does not take the name
  // with it.
  EXPECT_EQ(e.organizer_value, std::nullopt);
  EXPECT_EQ(e.organizer_cn, "The Boss");
  EXPECT_EQ(e.tzid, std::string(128, 'z'));

  // Shows what absence looks like: UID is unset here but "" above, where the line was present and
  // empty, while a missing SUMMARY reads as "".
  const auto bare = only_event({});
  EXPECT_EQ(bare.uid, std::nullopt);
  EXPECT_EQ(bare.summary, "");
  EXPECT_EQ(bare.organizer_cn, std::nullopt);
  EXPECT_TRUE(bare.categories.empty());
}

// A stamp is read as UTC whatever its form: without Z, or with a TZID, the clock time is taken as
// it stands. A bare date or an impossible time such as 24:60 gives none and leaves the event in
// place.
TEST(IcsRead, ReadsStampsInUtc) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> stamp;
  } cases[] = {
      {"DTSTAMP:20240115T093000Z", kJan15At0930},
      {"DTSTAMP: 20240115T093000Z ", kJan15At0930},
      {"DTSTAMP:20240115T093000", kJan15At0930},
      {"DTSTAMP;TZID=Europe/Berlin:20240115T093000", kJan15At0930},
      {"DTSTAMP:20240115", std::nullopt},
      {"DTSTAMP:20240115T246000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_event({c.line}).dtstamp_utc, c.stamp) << c.line;
    // Skips the seven letters of "DTSTAMP" and keeps the rest, parameters included, so each case
    // also tests LAST-MODIFIED. Every line in the table must therefore begin with DTSTAMP.
    std::string modified = std::string("LAST-MODIFIED") + (c.line + 7);
    EXPECT_EQ(only_event({modified}).last_modified_utc, c.stamp) << modified;
  }
}

TEST(IcsRead, KeepsANulAndReplacesWhatIsNotUtf8) {
  // The length is given because a NUL would otherwise end the string: 8 bytes for "SUMMARY:" and 4
  // for the value.
  const auto e = only_event({std::string("SUMMARY:a\0b\xFF", 12)});
  // The stray byte FF becomes U+FFFD, three bytes in UTF-8, so the 4 bytes read turn into 6.
  EXPECT_EQ(e.summary, std::string("a\0b\xEF\xBF\xBD", 6));
}

// How the file is laid out: which lines count, and when a read fails.
TEST(IcsRead, FollowsTheComponentsOfTheFile) {
  const std::string event = vevent({"UID:e", "DTSTART:20240115T093000Z"});
  // Each case gives a file, the UIDs expected in order, and the skipped count. Events outside a
  // calendar, or nested in another component, are neither read nor counted as skipped; only an
  // event directly in an outermost calendar can be. A calendar or event still open at the end of
  // the text counts as closed there.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> uids;
    std::uint64_t skipped;
  } cases[] = {
      {"markers in any case",
       "begin:vcalendar\r\nBegin:VEVENT\r\nUID:e\r\nDTSTART:20240115T093000Z\r\nend:VEVENT\r\n"
       "End:VCalendar\r\n",
       {"e"},
       0},
      {"a byte-order mark first", "\xEF\xBB\xBF" + vcalendar(event), {"e"}, 0},
      {"LF line breaks and blank lines",
       "\n\nBEGIN:VCALENDAR\n\nBEGIN:VEVENT\nUID:e\n\nDTSTART:20240115T093000Z\nEND:VEVENT\n"
       "END:VCALENDAR\n\n",
       {"e"},
       0},
      {"an event in lower case is another component",
       vcalendar("BEGIN:vevent\r\nUID:x\r\nDTSTART:20240115T093000Z\r\nEND:vevent\r\n" + event),
       {"e"},
       0},
      {"lines outside a calendar",
       "X-BEFORE:1\r\n" + vevent({"UID:outside", "DTSTART:20240115T093000Z"}) + vcalendar(event) +
           "X-AFTER:1\r\n",
       {"e"},
       0},
      {"two calendars",
       vcalendar(vevent({"UID:a"})) + vcalendar(vevent({"UID:b", "DTSTART:20240115T093000Z"})),
       {"b"},
       1},
      {"a line without a colon",
       vcalendar(
           "BEGIN:VEVENT\r\nUID:e\r\nJUST TEXT\r\nDTSTART:20240115T093000Z\r\nEND:VEVENT\r\n"),
       {"e"},
       0},
      {"open at the end",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240115T093000Z",
       {"e"},
       0},
      {"the calendar's end closes the event",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240115T093000Z\r\nEND:VCALENDAR\r\n"
       "BEGIN:VEVENT\r\nUID:outside\r\nDTSTART:20240115T093000Z\r\nEND:VEVENT\r\n",
       {"e"},
       0},
      {"an end naming nothing open",
       vcalendar("END:VTODO\r\nBEGIN:VEVENT\r\nEND:VALARM\r\nUID:e\r\nDTSTART:20240115T093000Z\r\n"
                 "END:VEVENT\r\n"),
       {"e"},
       0},
      {"events inside other components",
       vcalendar("BEGIN:VTODO\r\n" + vevent({"UID:in-todo", "DTSTART:20240115T093000Z"}) +
                 "END:VTODO\r\nBEGIN:VCALENDAR\r\n" +
                 vevent({"UID:in-inner-calendar", "DTSTART:20240115T093000Z"}) +
                 "END:VCALENDAR\r\n" + event),
       {"e"},
       0},
      {"no events", vcalendar("BEGIN:VTODO\r\nEND:VTODO\r\n"), {}, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = read(c.text);
    std::vector<std::string> uids;
    // An event without a UID shows as "?", so an unexpected one makes the comparison fail instead
    // of going unnoticed.
    for (const auto& e : parsed.events) uids.push_back(e.uid.value_or("?"));
    EXPECT_EQ(uids, c.uids) << c.what;
    EXPECT_EQ(parsed.skipped_count, c.skipped) << c.what;
  }
}

// The alarm inside the event has properties of the same names, and none may leak out. The event's
// own SUMMARY comes first and would win anyway, but it has no DURATION, ATTACH or ATTENDEE, so a
// leak of those would show. DTSTART follows END:VALARM, which proves that reading of the event
// resumes after the alarm.
TEST(IcsRead, LeavesWhatAnEventHoldsToTheEvent) {
  const auto e =
      only_event({"UID:e", "SUMMARY:event", "BEGIN:VALARM", "ACTION:AUDIO", "SUMMARY:alarm",
                  "DURATION:PT1H", "ATTACH:http://example.com/a.aud",
                  "ATTENDEE:mailto:alarm@example.com", "END:VALARM", "DTSTART:20240115T093000Z"});
  EXPECT_EQ(e.summary, "event");
  // The alarm's PT1H would have put the end 3,600 seconds later.
  EXPECT_EQ(e.end_utc, e.start_utc);
  EXPECT_TRUE(e.attachments.empty());
  EXPECT_TRUE(e.attendees.empty());
}

// The opening marker has to be a whole line as it stands in the file. One that appears only after
// unfolding, within a value, or with an extra letter as in VCALENDARS does not open a calendar.
// Empty input has an error of its own.
TEST(IcsRead, FailsOnlyWithoutACalendar) {
  struct Case {
    const char* what;
    std::string text;
    IcsParseError error;
  } cases[] = {
      {"no bytes", "", IcsParseError::EmptyInput},
      {"no marker", "hello\r\n", IcsParseError::NoCalendar},
      {"the marker only inside a value", "X-NOTE:BEGIN:VCALENDAR\r\n", IcsParseError::NoCalendar},
      {"the marker only once unfolded", "BEGIN:VCAL\r\n ENDAR\r\nEND:VCALENDAR\r\n",
       IcsParseError::NoCalendar},
      {"a calendar that is no calendar", "BEGIN:VCALENDARS\r\n", IcsParseError::NoCalendar},
  };
  for (const auto& c : cases) {
    // Calls the reader directly, since the `read` helper would report each of these failures as a
    // test failure.
    const auto parsed = read_calendar(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
}

TEST(IcsText, CutsAndTrims) {
  // Two characters are three bytes here; a cut by bytes would split the accented letter.
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 10), "h\xC3\xA9llo");
  // Each of these characters takes four bytes, and the cut keeps the first one whole.
  EXPECT_EQ(truncate_chars("\xF0\x9F\x93\x85\xF0\x9F\x93\x85", 1), "\xF0\x9F\x93\x85");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  // The first CN begins with a no-break space, which is trimmed like an ordinary blank. The second
  // CN must be ignored.
  const Parameters params = {{"CN", "\xC2\xA0 Ann Lee \t"}, {"EMPTY", " "}, {"CN", "second"}};
  EXPECT_EQ(param_text(params, "CN", 64), "Ann Lee");
  // Trimmed first, then cut. The other way round, the two leading blanks would use up two of the
  // three characters and leave only "A".
  EXPECT_EQ(param_text(params, "CN", 3), "Ann");
  // A blank parameter reads the same as a missing one.
  EXPECT_EQ(param_text(params, "EMPTY", 64), std::nullopt);
  EXPECT_EQ(param_text(params, "cn", 64), std::nullopt);
}

// Whatever the reader makes, the store takes: every cap is met.
class IcsIntoStoreTest : public ::testing::Test, public testing::CalendarNotebook {};

// Every text and list here is longer than the reader allows, so a cap that is looser than the
// store's makes the insert fail.
TEST_F(IcsIntoStoreTest, TheStoreTakesEveryRecordTheReaderMakes) {
  Lines lines = {
      "UID:" + std::string(600, 'u'),
      "SUMMARY:" + std::string(3'000, 's'),
      "LOCATION:" + std::string(3'000, 'l'),
      "DESCRIPTION:" + std::string(20'000, 'd'),
      "DTSTART;TZID=" + std::string(300, 'z') + ":20240115T093000",
      "URL:" + std::string(3'000, 'h'),
      "ORGANIZER;CN=" + std::string(600, 'n') + ":" + std::string(600, 'o'),
      "STATUS:" + std::string(100, 'S'),
      "RRULE:" + std::string(2'000, 'R'),
  };
  for (int i = 0; i < 70; ++i) lines.push_back("CATEGORIES:" + std::string(300, 'c'));
  for (int i = 0; i < 70; ++i) {
    lines.push_back("ATTACH;FILENAME=" + std::string(600, 'f') +
                    ";FMTTYPE=" + std::string(200, 't') + ":" + std::string(3'000, 'u'));
  }
  // 600 attendees against a cap of 512, each with every text too long as well.
  for (int i = 0; i < 600; ++i) {
    lines.push_back("ATTENDEE;CN=" + std::string(600, 'n') + ";ROLE=" + std::string(100, 'r') +
                    ";PARTSTAT=" + std::string(100, 'p') + ":" + std::string(600, 'v'));
  }
  const auto parsed = read(vcalendar(vevent(lines)));
  ASSERT_EQ(parsed.events.size(), 1u);

  const std::string canvas = add_calendar_canvas();
  // The guard lives until the test ends, so the insert and both reads below go through the same
  // locked connection.
  auto guard = testing::lock_for_test(conn_);
  const auto inserted = calendar_store::insert_events(guard.db(), canvas, parsed.events);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
  const auto listed = calendar_store::list_events(guard.db(), canvas).value();
  ASSERT_EQ(listed.size(), 1u);
  // `value()` unwraps the outcome of the query; whether the event was found is a separate
  // question, checked on the next line.
  const auto detail = calendar_store::get_event(guard.db(), listed[0].id).value();
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->summary, std::string(1'024, 's'));
  EXPECT_EQ(detail->categories.size(), 64u);
  EXPECT_EQ(detail->attachments.size(), 64u);
  EXPECT_EQ(detail->attendees.size(), 512u);
  // The last attendee kept is checked, so the cut of 100 characters to 64 is seen to hold at the
  // end of the list too.
  EXPECT_EQ(detail->attendees.back().role, std::string(64, 'r'));
}

}  // namespace
}  // namespace qm::ics
