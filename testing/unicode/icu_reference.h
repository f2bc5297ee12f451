// ICU's answers to the Unicode questions the program answers with utf8proc
// and tables of its own, for differential tests: the lower-casing of the
// root locale, the properties the final-sigma rule reads, and the text fold
// done step by step with ICU's normalisers. Texts are UTF-8 in and out.
#pragma once

#include <string>
#include <string_view>

namespace qm::testing {

// The Unicode version of ICU's data ("15.0").
std::string icu_unicode_version();

// Whether ICU knows the code point as assigned (any General_Category but Cn).
bool icu_assigned(char32_t cp);
bool icu_cased(char32_t cp);
bool icu_case_ignorable(char32_t cp);

// u_strToLower in the root locale.
std::string icu_lower(std::string_view text);

// NFC, icu_lower, NFD, every character of General_Category Mn, Mc or Me
// removed, NFC.
std::string icu_fold(std::string_view text);

}  // namespace qm::testing
