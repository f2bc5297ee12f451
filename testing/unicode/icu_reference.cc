#include "testing/unicode/icu_reference.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdexcept>

namespace qm::testing {
namespace {

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::u16string to_utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  check(status, "u_strFromUTF8");
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  check(status, "u_strFromUTF8");
  return out;
}

std::string to_utf8(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  check(status, "u_strToUTF8");
  std::string out(static_cast<std::size_t>(length), '\0');
  u_strToUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  check(status, "u_strToUTF8");
  return out;
}

std::u16string lower16(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto size = static_cast<int32_t>(text.size());
  const int32_t length = u_strToLower(nullptr, 0, text.data(), size, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  check(status, "u_strToLower");
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  u_strToLower(out.data(), length, text.data(), size, "", &status);
  check(status, "u_strToLower");
  return out;
}

using Instance = const UNormalizer2* (*)(UErrorCode*);

std::u16string normalize(Instance instance, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = instance(&status);
  check(status, "normalizer");
  const auto size = static_cast<int32_t>(text.size());
  const int32_t length = unorm2_normalize(norm, text.data(), size, nullptr, 0, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  check(status, "unorm2_normalize");
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  unorm2_normalize(norm, text.data(), size, out.data(), length, &status);
  check(status, "unorm2_normalize");
  return out;
}

bool is_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

std::u16string without_marks(const std::u16string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    const std::size_t start = i;
    U16_NEXT(text.data(), i, text.size(), c);
    if (!is_mark(c)) out.append(text, start, i - start);
  }
  return out;
}

}  // namespace

std::string icu_unicode_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

bool icu_assigned(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) != U_UNASSIGNED; }

bool icu_cased(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED); }

bool icu_case_ignorable(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

std::string icu_lower(std::string_view text) { return to_utf8(lower16(to_utf16(text))); }

std::string icu_fold(std::string_view text) {
  std::u16string s = normalize(unorm2_getNFCInstance, to_utf16(text));
  s = lower16(s);
  s = normalize(unorm2_getNFDInstance, s);
  s = without_marks(s);
  return to_utf8(normalize(unorm2_getNFCInstance, s));
}

}  // namespace qm::testing
