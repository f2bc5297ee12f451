#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// "é" is two bytes, "€" three, "𝄞" four.
TEST(TextTest, ACutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC", 2, ""},
      {"x\xF0\x9D\x84\x9E", 4, "x"},
      {"x\xF0\x9D\x84\x9Ey", 5, "x\xF0\x9D\x84\x9E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_at_char_boundary(c.text, c.max_bytes), c.kept) << c.text << " / " << c.max_bytes;
  }
}

TEST(TextTest, CharactersAreCountedAsScalarValues) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"), 4u);
  EXPECT_EQ(count_chars(std::string("a\0b", 3)), 3u);  // NUL is a character
  EXPECT_EQ(count_chars("a\xFF"
                        "b"),
            3u);  // an ill-formed byte counts as one
}

TEST(TextTest, AsciiLettersCompareWithoutCase) {
  EXPECT_TRUE(equals_ascii_ci("BEGIN:VCALENDAR", "begin:vCalendar"));
  EXPECT_TRUE(equals_ascii_ci("", ""));
  EXPECT_FALSE(equals_ascii_ci("VEVENT", "VEVENTS"));
  EXPECT_FALSE(equals_ascii_ci("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(equals_ascii_ci("\xC3\xA9", "\xC3\x89"));  // "é" and "É": not ASCII
}

}  // namespace
}  // namespace qm
