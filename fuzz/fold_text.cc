// The fold of tag names, aliases and metadata: any bytes fold to UTF-8
// without a mark character, and a folded text folds to itself.
#include <utf8proc.h>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "tags/tag_store_fold.h"

namespace qm::fuzz::fold_text_fuzz {

bool has_mark(std::string_view text) {
  for (const char32_t cp : qm::code_points(text)) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC:
      case UTF8PROC_CATEGORY_ME:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace qm::fuzz::fold_text_fuzz

int qm::fuzz::fold_text_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string folded = tag_store::fold_text(fuzz::as_text(data, size));
  fuzz::expect(is_valid_utf8(folded), "a fold is UTF-8");
  fuzz::expect(!has_mark(folded), "a fold holds no mark");
  fuzz::expect(tag_store::fold_text(folded) == folded, "a folded text folds to itself");
  return 0;
}
