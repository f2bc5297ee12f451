// The glob matcher behind pk_glob: a pattern as typed and a text, split at
// the first line feed, both read as UTF-8 (pk_glob answers 0 for anything
// else). A match survives a star added on either side, and a pattern without
// metacharacters matches itself.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "svc-search/search_exec.h"

int qm::fuzz::search_glob_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  if (!is_valid_utf8(pattern) || !is_valid_utf8(text)) return 0;
  const std::u32string p = code_points(pattern);
  const std::u32string t = code_points(text);
  if (search_exec::glob_match(p, t)) {
    fuzz::expect(search_exec::glob_match(U"*" + p, t), "a leading star keeps a match");
    fuzz::expect(search_exec::glob_match(p + U"*", t), "a trailing star keeps a match");
  }
  if (p.find_first_of(U"*?[") == std::u32string::npos) {
    fuzz::expect(search_exec::glob_match(p, p), "a plain pattern matches itself");
  }
  return 0;
}
