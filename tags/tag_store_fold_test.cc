#include "tags/tag_store_fold.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/text.h"
#include "testing/unicode/icu_reference.h"

namespace qm::tag_store {
namespace {

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string hex(std::string_view text) {
  std::string out;
  for (const char32_t cp : code_points(text)) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

struct Case {
  std::u32string text;
  std::u32string folded;
};

TEST(FoldText, FoldsCaseAccentsAndEncodingButNothingElse) {
  const Case cases[] = {
      // Case, accents and encoding.
      {U"Café", U"cafe"},
      {U"CAFÉ", U"cafe"},
      {U"cafe\u0301", U"cafe"},
      {U"Ångström", U"angstrom"},
      {U"\u0130stanbul", U"istanbul"},
      // Sigma: final after a letter, the two encodings of a small sigma stay apart.
      {U"ΟΔΟΣ", U"\u03BF\u03B4\u03BF\u03C2"},
      {U"\u03BF\u03B4\u03BF\u03C3", U"\u03BF\u03B4\u03BF\u03C3"},
      {U"ΣΑΣ", U"\u03C3\u03B1\u03C2"},
      // Lower-casing, not case folding.
      {U"Straße", U"straße"},
      {U"STRASSE", U"strasse"},
      {U"\u1E9E", U"\u00DF"},
      // No compatibility mappings.
      {U"\uFB01le", U"\uFB01le"},
      {U"\uFF34\uFF41\uFF47", U"\uFF54\uFF41\uFF47"},
      {U"\u01C5", U"\u01C6"},
      // Marks go, spacing marks too.
      {U"\u0301\u0308", U""},
      {U"\u0939\u093F\u0902\u0926\u0940", U"\u0939\u0926"},
      // Hangul decomposes and comes back whole.
      {U"\uD55C\uAD6D\uC5B4", U"\uD55C\uAD6D\uC5B4"},
      // White space and punctuation stay.
      {U"  Tag ", U"  tag "},
      {U"x\u0301 y", U"x y"},
      {U"a/b-c_d.e!?", U"a/b-c_d.e!?"},
      {U"\u037E", U";"},
      // Canonical singletons.
      {U"\u212A", U"k"},
      {U"\u2126", U"\u03C9"},
      {U"\u212B", U"a"},
      {U"", U""},
  };
  for (const Case& c : cases) {
    const std::string text = utf8(c.text);
    EXPECT_EQ(hex(fold_text(text)), hex(utf8(c.folded))) << hex(text);
  }
}

TEST(FoldText, FoldsTheWholeTextPastANulAndMendsIllFormedBytes) {
  EXPECT_EQ(fold_text(std::string("A\0\xC3\x89", 4)), std::string("a\0e", 3));
  EXPECT_EQ(fold_text("A\xFF"
                      "B"),
            "a\xEF\xBF\xBD"
            "b");
}

// ICU's normalisers and root-locale lower-casing, step by step, give the same
// fold for every code point assigned in the Unicode version both carry.
TEST(FoldText, AgreesWithTheReferenceOnEveryAssignedCodePoint) {
  ASSERT_EQ(testing::icu_unicode_version(), "15.0");
  int wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !testing::icu_assigned(cp)) continue;
    const std::string one = utf8(std::u32string(1, cp));
    if (fold_text(one) != testing::icu_fold(one) && ++wrong <= 10) {
      ADD_FAILURE() << hex(one) << "folds to " << hex(fold_text(one)) << "; the reference gives "
                    << hex(testing::icu_fold(one));
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Capital sigma word-final, inside a word, alone and beside case-ignorable
// characters: an apostrophe, a combining acute (removed by the fold after
// the lower-casing has seen it), a soft hyphen, the cased modifier letter
// U+02B0 and the ypogegrammeni U+0345, both cased and case-ignorable.
TEST(FoldText, CapitalSigmaAgreesWithTheReferenceInEveryContext) {
  const std::u32string texts[] = {
      U"Σ",        U"ΑΣ",      U"ΣΑ",       U"ΑΣΑ",      U"ΑΣ Β",     U"Α Σ",
      U"Α'Σ",      U"ΑΣ'",     U"ΑΣ'Β",     U"Α\u0301Σ", U"ΑΣ\u0301", U"ΑΣ\u0301Β",
      U"Α\u00ADΣ", U"\u02B0Σ", U"ΑΣ\u02B0", U"Α\u0345Σ", U"ΑΣ\u0345", U"1Σ",
      U"Σ1",       U"ΣΣ",      U"ΑΣΣ",      U"ΑΣ.Β",     U"ΑΣ.",      U"\u0130Σ",
  };
  for (const std::u32string& t : texts) {
    const std::string text = utf8(t);
    EXPECT_EQ(hex(fold_text(text)), hex(testing::icu_fold(text))) << hex(text);
  }
  EXPECT_EQ(fold_text(utf8(U"ΑΣ'")), utf8(U"\u03B1\u03C2'"));
  EXPECT_EQ(fold_text(utf8(U"ΑΣ'Β")), utf8(U"\u03B1\u03C3'\u03B2"));
}

std::u32string repeated(std::u32string_view unit, std::size_t times) {
  std::u32string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Runs of thousands of characters of a combining class above 0, as far out
// of canonical order as a run can be (classes 230 and 220 taking turns, and
// three classes), also made by decomposition (U+0F73 is a starter that
// decomposes into two marks of classes 129 and 130), and beside letters
// that compose with the first mark: the fold puts each run in order without
// changing what it gives.
TEST(FoldText, LongRunsOfMarksOutOfOrderFoldAsTheReferenceFoldsThem) {
  const std::u32string texts[] = {
      U"A" + repeated(U"\u0301\u0316", 5000) + U"B",
      U"e" + repeated(U"\u0316\u0301\u0345", 3000) + U"\u00C9",
      U"x" + repeated(U"\u0F73", 5000) + U"\u0F71y",
      repeated(U"\u03A3\u0301\u0316", 3000),
  };
  for (const std::u32string& t : texts) {
    const std::string text = utf8(t);
    const std::string folded = fold_text(text);
    EXPECT_TRUE(folded == testing::icu_fold(text)) << hex(text.substr(0, 12));
  }
  EXPECT_EQ(fold_text(utf8(texts[0])), "ab");
}

}  // namespace
}  // namespace qm::tag_store
