#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "testing/unicode/icu_reference.h"

namespace qm {
namespace {

using testing::icu_lower;

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

bool is_scalar_value(char32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

TEST(UnicodeLower, UsesTheSameUnicodeVersionAsTheReference) {
  EXPECT_EQ(testing::icu_unicode_version(), "15.0");
}

TEST(UnicodeLower, CasedAndCaseIgnorableAreUnicodesOwnSetsForEveryCodePoint) {
  int cased_wrong = 0, ignorable_wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_cased(cp) != testing::icu_cased(cp) && ++cased_wrong <= 10) {
      ADD_FAILURE() << "Cased differs at U+" << std::hex << static_cast<unsigned>(cp);
    }
    if (is_case_ignorable(cp) != testing::icu_case_ignorable(cp) && ++ignorable_wrong <= 10) {
      ADD_FAILURE() << "Case_Ignorable differs at U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
  EXPECT_EQ(cased_wrong, 0);
  EXPECT_EQ(ignorable_wrong, 0);
}

TEST(UnicodeLower, EveryAssignedCharacterLowersAsTheReferenceDoes) {
  int wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar_value(cp) || !testing::icu_assigned(cp)) continue;
    const std::string one = utf8(std::u32string(1, cp));
    if (unicode_lower(one) != icu_lower(one) && ++wrong <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Capital sigma in its contexts: word-final after a cased letter (final
// sigma), inside a word, alone, and with case-ignorable characters (an
// apostrophe U+0027, a combining acute U+0301, a soft hyphen U+00AD, the
// modifier letter U+02B0, which is cased as well) on either side.
TEST(UnicodeLower, CapitalSigmaTakesTheFinalFormOnlyAtTheEndOfAWord) {
  struct Case {
    std::u32string text;
    std::u32string lower;
  };
  const Case cases[] = {
      {U"ΟΔΟΣ", U"\u03BF\u03B4\u03BF\u03C2"},
      {U"ΣΑΣ", U"\u03C3\u03B1\u03C2"},
      {U"Σ", U"\u03C3"},
      {U"ΑΣΑ", U"\u03B1\u03C3\u03B1"},
      {U"Α Σ", U"\u03B1 \u03C3"},
      {U"ΑΣ Β", U"\u03B1\u03C2 \u03B2"},
      {U"Α'Σ", U"\u03B1'\u03C2"},
      {U"ΑΣ'", U"\u03B1\u03C2'"},
      {U"ΑΣ'Β", U"\u03B1\u03C3'\u03B2"},
      {U"Α\u0301Σ", U"\u03B1\u0301\u03C2"},
      {U"ΑΣ\u0301", U"\u03B1\u03C2\u0301"},
      {U"Α\u00ADΣ\u00AD", U"\u03B1\u00AD\u03C2\u00AD"},
      {U"\u02B0Σ", U"\u02B0\u03C3"},  // cased but skipped as case-ignorable
      {U"ΑΣ\u02B0", U"\u03B1\u03C2\u02B0"},
      {U"1Σ", U"1\u03C3"},
      {U"'Σ", U"'\u03C3"},
      {U"\u0130Σ", U"i\u0307\u03C2"},
  };
  for (const Case& c : cases) {
    const std::string text = utf8(c.text);
    EXPECT_EQ(unicode_lower(text), utf8(c.lower)) << text;
    EXPECT_EQ(unicode_lower(text), icu_lower(text)) << text;
  }
}

}  // namespace
}  // namespace qm
