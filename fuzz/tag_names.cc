// The checks of typed tag names, aliases and metadata keys: any bytes are
// accepted or refused without a fault, and what is accepted is what the
// store promises to keep: a trimmed name within its limits and its fold, or
// a folded key without white space or control characters. Checking an
// accepted name or key again accepts it unchanged.
#include <ranges>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "tags/tag_store.h"

namespace qm::fuzz::tag_names_fuzz {

using namespace qm;

void check_name(std::string_view text) {
  const auto valid = tag_store::validate_name(text);
  if (!valid) {
    fuzz::expect(tag_error_kind(valid.error()) == "validation", "a refused name is invalid input");
    return;
  }
  fuzz::expect(!valid->name.empty() && trim_unicode_white_space(valid->name) == valid->name,
               "a name is trimmed and not blank");
  fuzz::expect(count_chars(valid->name) <= tag_store::kMaxNameChars, "a name is within its limit");
  fuzz::expect(valid->name.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos,
               "a name holds no NUL, LF or CR");
  fuzz::expect(!valid->folded.empty() && valid->folded == tag_store::fold_text(valid->name),
               "the fold is the name's and not empty");
  for (const auto piece : valid->folded | std::views::split('/')) {
    fuzz::expect(!trim_unicode_white_space(std::string_view(piece.begin(), piece.end())).empty(),
                 "no path segment is blank");
  }
  const auto again = tag_store::validate_name(valid->name);
  fuzz::expect(again && *again == *valid, "an accepted name is accepted again unchanged");
}

void check_meta_key(std::string_view text) {
  const auto key = tag_store::validate_meta_key(text);
  if (!key) {
    fuzz::expect(tag_error_kind(key.error()) == "validation", "a refused key is invalid input");
    return;
  }
  fuzz::expect(*key == tag_store::fold_text(trim_unicode_white_space(text)),
               "a key is the fold of the trimmed text");
  for (const char32_t cp : code_points(*key)) {
    fuzz::expect(!is_unicode_white_space(cp) && !is_control_char(cp),
                 "a key holds no white space or control character");
  }
}

}  // namespace qm::fuzz::tag_names_fuzz

int qm::fuzz::tag_names_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_name(text);
  check_meta_key(text);
  return 0;
}
