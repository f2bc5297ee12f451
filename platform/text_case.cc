// Unicode's default lower-casing and the two properties its final-sigma rule
// reads. General categories and the simple mappings come from utf8proc; the
// few characters the properties add beyond the categories are listed here
// from the Unicode Character Database (PropList.txt: Other_Lowercase,
// Other_Uppercase; auxiliary/WordBreakProperty.txt: MidLetter, MidNumLet,
// Single_Quote), at the version of utf8proc's data (15.0).
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/text.h"

namespace qm {
namespace text_case_detail {

struct Range {
  char32_t first;
  char32_t last;
};

// Other_Lowercase and Other_Uppercase: characters outside Lu, Ll and Lt that
// are cased (modifier letters, Roman numerals, circled and squared letters).
constexpr std::array<Range, 33> kOtherCased = {{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},
    {0x02E0, 0x02E4},   {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},
    {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},
    {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x216F},   {0x2170, 0x217F},
    {0x24B6, 0x24CF},   {0x24D0, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},
    {0xA770, 0xA770},   {0xA7F2, 0xA7F4},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0},
    {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
}};

// Word_Break MidLetter, MidNumLet and Single_Quote: the apostrophes, dots and
// colons that may stand inside a word.
constexpr std::array<char32_t, 17> kInsideWord = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                                  0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                                  0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

utf8proc_category_t category_of(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

char32_t simple_lower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Whether the final-sigma context holds on one side: skipping case-ignorable
// characters from `it` on, the first other character is cased.
template <class It>
bool cased_beyond_ignorables(It it, It end) {
  it = std::find_if_not(it, end, is_case_ignorable);
  return it != end && is_cased(*it);
}

}  // namespace text_case_detail

bool is_cased(char32_t cp) {
  using namespace text_case_detail;
  switch (category_of(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return std::ranges::any_of(kOtherCased,
                                 [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
  }
}

bool is_case_ignorable(char32_t cp) {
  using namespace text_case_detail;
  switch (category_of(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return std::ranges::find(kInsideWord, cp) != kInsideWord.end();
  }
}

std::string unicode_lower(std::string_view text) {
  using namespace text_case_detail;
  const std::u32string cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {
      out += "i\xCC\x87";  // the one unconditional mapping to two characters
    } else if (cp == 0x3A3) {
      const bool word_final =
          cased_beyond_ignorables(std::make_reverse_iterator(cps.begin() + i), cps.rend()) &&
          !cased_beyond_ignorables(cps.begin() + (i + 1), cps.end());
      append_utf8(out, word_final ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace qm
