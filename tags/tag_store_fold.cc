#include "tags/tag_store_fold.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "platform/text.h"

namespace qm::tag_store {
namespace tag_store_fold_detail {

// Canonical composition (NFC) or decomposition (NFD) through utf8proc's call
// that takes the length, so a text holding U+0000 is normalised whole. The
// text is valid UTF-8, so the only failure left is memory.
std::string normalize(std::string_view text, utf8proc_option_t form) {
  utf8proc_uint8_t* out = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form);
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out, options);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (length < 0) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

bool is_mark(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

std::string without_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A mark is written as nothing; every other character as it stands.
  append_escaped(out, text, [](std::string&, char32_t cp) { return is_mark(cp); });
  return out;
}

}  // namespace tag_store_fold_detail

std::string fold_text(std::string_view text) {
  using namespace tag_store_fold_detail;
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_lossy_utf8(text);
  const std::string lower = unicode_lower(normalize(valid, UTF8PROC_COMPOSE));
  return normalize(without_marks(normalize(lower, UTF8PROC_DECOMPOSE)), UTF8PROC_COMPOSE);
}

}  // namespace qm::tag_store
