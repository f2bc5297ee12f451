#include "calendar/ics_content.h"

#include <gtest/gtest.h>

namespace qm::ics {
namespace {

std::vector<std::string> lines_of(std::string_view bytes) {
  LineReader reader(bytes);
  std::vector<std::string> out;
  while (auto line = reader.next()) out.push_back(std::move(*line));
  return out;
}

using Lines = std::vector<std::string>;

TEST(IcsLines, UnfoldsOneLineBreakAndOneBlank) {
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"A:1\r\nB:2\r\n", {"A:1", "B:2"}},
      {"A:1\nB:2", {"A:1", "B:2"}},
      {"A:lo\r\n ng\r\n  two", {"A:long two"}},
      {"A:x\n\ty", {"A:xy"}},
      // Only one blank goes with the break; a bare CR is no break.
      {"A:x\r\n\t y", {"A:x y"}},
      {"A:x\ry", {"A:x\ry"}},
      // A blank line ends the line before it; a fold after it continues it.
      {"UID\n\n :956630271", {"UID", ":956630271"}},
      // A first line starting with a blank has no break to remove.
      {" A:1\nB:2", {" A:1", "B:2"}},
      // One byte-order mark is skipped; a second one is text.
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "A:1",
       {"\xEF\xBB\xBF"
        "A:1"}},
      // A CR that ends the input is a line break cut short.
      {"A:1\r\nB:2\r", {"A:1", "B:2"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << c.bytes;
}

TEST(IcsLines, UnfoldsBeforeDecodingSoAFoldedCharacterComesBackWhole) {
  EXPECT_EQ(lines_of("SUMMARY:caf\xC3\r\n \xA9"), Lines{"SUMMARY:caf\xC3\xA9"});
  EXPECT_EQ(lines_of("SUMMARY:\xE6\x97\r\n \xA5"), Lines{"SUMMARY:\xE6\x97\xA5"});
  // What is not UTF-8 after unfolding becomes U+FFFD; a NUL stays.
  EXPECT_EQ(lines_of(std::string("SUMMARY:a\xFF\0b\xC3", 13)),
            Lines{std::string("SUMMARY:a\xEF\xBF\xBD\0b\xEF\xBF\xBD", 17)});
}

TEST(IcsContentLine, SplitsNameParametersAndValue) {
  const auto line = parse_content_line(
      "ATTENDEE;CN=\"Doe, Jane; Esq.: PhD\";ROLE=REQ-PARTICIPANT;X-EMPTY=;NOEQUALS;"
      "cn=lower:mailto:jane@example.com:8080");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->name, "ATTENDEE");
  const Parameters expected = {{"CN", "Doe, Jane; Esq.: PhD"},
                               {"ROLE", "REQ-PARTICIPANT"},
                               {"X-EMPTY", ""},
                               {"cn", "lower"}};
  EXPECT_EQ(line->params, expected);
  EXPECT_EQ(line->value, "mailto:jane@example.com:8080");
  // Parameter names are exact; the first of a repeated one is found.
  EXPECT_EQ(find_param(line->params, "CN")->value, "Doe, Jane; Esq.: PhD");
  EXPECT_EQ(find_param(line->params, "Cn"), nullptr);
}

TEST(IcsContentLine, KeepsNamesAsWrittenAndNeedsAColonOutsideQuotes) {
  struct Case {
    const char* line;
    std::optional<ContentLine> parsed;
  } cases[] = {
      {"summary:lower case", ContentLine{"summary", {}, "lower case"}},
      {"SUMMARY:", ContentLine{"SUMMARY", {}, ""}},
      {":no name", ContentLine{"", {}, "no name"}},
      {"DTSTART;VALUE=DATE:20240101", ContentLine{"DTSTART", {{"VALUE", "DATE"}}, "20240101"}},
      {"X;P=\"a\",\"b\":v", ContentLine{"X", {{"P", "a,b"}}, "v"}},
      {"NO COLON AT ALL", std::nullopt},
      {"X;P=\"open quote:never closed", std::nullopt},
      {"X;P=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_line(c.line), c.parsed) << c.line;
}

TEST(IcsContentLine, ResolvesEscapesInEveryValue) {
  struct Case {
    const char* written;
    const char* resolved;
  } cases[] = {
      {"a\\,b\\;c\\:d\\\\e", "a,b;c:d\\e"},
      {"one\\ntwo\\Nthree", "one\ntwo\nthree"},
      {"\\\\n", "\\n"},
      {"keep \\t and \\x", "keep \\t and \\x"},
      {"trailing \\", "trailing \\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_escapes(c.written), c.resolved) << c.written;
    EXPECT_EQ(parse_content_line(std::string("URL:") + c.written)->value, c.resolved);
  }
}

}  // namespace
}  // namespace qm::ics
