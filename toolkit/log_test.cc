/*
 * Pins the exact text of log lines and the level below which events are dropped. The LogLine tests
 * call format_line or format_timestamp directly with fixed times, so no installed logger takes
 * part. The Logger test goes through the free event() and reads back what LogCapture gathered.
 */
#include "toolkit/log.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace qm::log {
namespace {

using testing::utc;

TEST(LogLine, HasTheExactLayout) {
  const auto when = utc(2025, 3, 15, 8, 30, 0, std::chrono::microseconds(250000));
  // The plain string becomes Text and is quoted; the Display value keeps its spaces and equals
  // sign unquoted.
  const Field fields[] = {{"op", "node_deleted"}, {"fields", Display{"kind=page n=3"}}};
  EXPECT_EQ(format_line(when, Level::Info, "quillmark.hierarchy_mutation", fields, false),
            "2025-03-15T08:30:00.250000Z  INFO quillmark.hierarchy_mutation: op=\"node_deleted\" "
            "fields=kind=page n=3\n");
}

TEST(LogLine, PadsEveryLevelToFive) {
  const auto when = utc(2024, 1, 2);
  const std::pair<Level, const char*> cases[] = {{Level::Trace, "TRACE"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Info, " INFO"},
                                                 {Level::Warn, " WARN"},
                                                 {Level::Error, "ERROR"}};
  for (auto [level, text] : cases) {
    const std::string line = format_line(when, level, "t", {}, false);
    // With no fields the line still ends in a colon and a space.
    EXPECT_EQ(line, std::string("2024-01-02T00:00:00.000000Z ") + text + " t: \n");
  }
}

TEST(LogLine, TruncatesToWholeMicroseconds) {
  // One nanosecond short of the new year: rounding up instead of truncating would carry the result
  // into 2025.
  const auto when = utc(2024, 12, 31, 23, 59, 59) + std::chrono::nanoseconds(999'999'999);
  EXPECT_EQ(
      format_timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when)),
      "2024-12-31T23:59:59.999999Z");
}

TEST(LogLine, WritesValuesByHowTheyWereRecorded) {
  // Values only borrow their text, so the texts with a NUL live here.
  const std::string with_nul = "t\tr\rn\nz" + std::string(1, '\0');
  struct Case {
    Value value;
    std::string expected;
  } cases[] = {
      {Value("plain"), "v=\"plain\""},
      {Value("q\"b\\s"), "v=\"q\\\"b\\\\s\""},
      {Value(with_nul), "v=\"t\\tr\\rn\\nz\\0\""},
      {Value("bell\x07"), "v=\"bell\\u{7}\""},
      {Value("caf\u00e9 \u4e2d"), "v=\"caf\u00e9 \u4e2d\""},
      {Value("nbsp\u00a0"), "v=\"nbsp\\u{a0}\""},
      {Value("bad\xFF"), "v=\"bad\\u{fffd}\""},
      {Value(Display{"Some(\"x\")"}), "v=Some(\"x\")"},
      {Value(42), "v=42"},
      {Value(-1), "v=-1"},
      {Value(false), "v=false"},
  };
  for (const auto& c : cases) {
    const Field f[] = {{"v", c.value}};
    const std::string line = format_line(utc(2024, 1, 1), Level::Info, "t", f, false);
    // The first colon followed by a space ends the target, since the colons in the time are
    // followed by digits; adding 2 skips both characters.
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.expected + "\n");
  }
}

TEST(LogLine, MessageFieldIsBareWithTerminalControlsVisible) {
  // Only the ESC byte of the colour sequence is escaped, leaving [31m as ordinary text, and 0xFF
  // becomes a bare U+FFFD. The neighbouring field stays quoted.
  const Field f[] = {{"event", "x"},
                     {"message", Message{"hello \"there\" \x1b[31m\x07\x08\x0c\x7f \u0090 \xFF"}}};
  const std::string line = format_line(utc(2024, 1, 1), Level::Warn, "glib", f, false);
  EXPECT_EQ(line.substr(line.find(": ") + 2),
            "event=\"x\" hello \"there\" \\x1b[31m\\x07\\x08\\x0c\\x7f \\u{90} \uFFFD\n");
}

TEST(LogLine, ColourWrapsOnlyTheLevel) {
  // WARN carries a padding space, which falls inside the colour codes.
  const std::string line = format_line(utc(2024, 1, 1), Level::Warn, "t", {}, true);
  EXPECT_EQ(line, "2024-01-01T00:00:00.000000Z \x1b[33m WARN\x1b[0m t: \n");
}

TEST(Logger, DropsEventsBelowInfo) {
  // Must exist before the first event, because event() does nothing while no logger is installed.
  testing::LogCapture capture;
  event(Level::Debug, "t", {{"a", 1}});
  event(Level::Trace, "t", {{"a", 2}});
  event(Level::Info, "t", {{"a", 3}});
  const auto lines = capture.lines();
  // Stops the test here on a wrong count, so lines[0] is never read from an empty list.
  ASSERT_EQ(lines.size(), 1u);
  // Compares only the tail, which keeps the timestamp out of the check.
  EXPECT_TRUE(lines[0].ends_with(" INFO t: a=3\n")) << lines[0];
}

}  // namespace
}  // namespace qm::log
