#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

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

// The code points perl's Unicode tables give the White_Space property, the
// surrogates left out; empty when perl cannot be run.
std::set<char32_t> perl_white_space() {
  std::set<char32_t> out;
  FILE* perl = popen(
      "perl -e 'for my $c (0 .. 0x10FFFF) { next if $c >= 0xD800 && $c <= 0xDFFF; "
      "print \"$c\\n\" if chr($c) =~ /\\p{White_Space}/ }'",
      "r");
  if (perl == nullptr) return out;
  unsigned long cp = 0;
  while (std::fscanf(perl, "%lu", &cp) == 1) out.insert(static_cast<char32_t>(cp));
  pclose(perl);
  return out;
}

// Every scalar value alone is trimmed away exactly when perl calls it white
// space; around a letter, each white space goes from both ends.
TEST(TextTest, TrimmingAgreesWithPerlOnEveryCodePoint) {
  const std::set<char32_t> white = perl_white_space();
  ASSERT_FALSE(white.empty()) << "perl could not be run";
  std::vector<unsigned> disagreements;  // code points, for the failure message
  std::string alone;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    alone.clear();
    append_utf8(alone, cp);
    const bool is_white = white.contains(cp);
    if (is_unicode_white_space(cp) != is_white ||
        trim_unicode_white_space(alone).empty() != is_white) {
      disagreements.push_back(static_cast<unsigned>(cp));
    }
  }
  EXPECT_EQ(disagreements, std::vector<unsigned>{});
  for (const char32_t cp : white) {
    std::string around;
    append_utf8(around, cp);
    around = around + "a" + around;
    EXPECT_EQ(trim_unicode_white_space(around), "a") << "U+" << std::hex << unsigned{cp};
  }
}

TEST(TextTest, AsciiCaseInsensitiveEqualityFoldsOnlyAToZ) {
  EXPECT_TRUE(equals_ascii_ci("AFTER", "after"));
  EXPECT_TRUE(equals_ascii_ci("", ""));
  EXPECT_FALSE(equals_ascii_ci("after", "afte"));
  EXPECT_FALSE(equals_ascii_ci("[", "{"));                // 0x5B and 0x7B differ by 0x20 too
  EXPECT_FALSE(equals_ascii_ci("\xC3\x89", "\xC3\xA9"));  // É is not é here
  EXPECT_TRUE(ends_with_ascii_ci("Work.QUILLMARK", ".quillmark"));
}

}  // namespace
}  // namespace qm
