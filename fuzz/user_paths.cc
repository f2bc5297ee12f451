// The checks the back end runs on folder paths and folder names the front
// end sends. The input is a path text, then (after the first line feed) a
// folder name; each is checked on its own, then both are composed as the
// command resolve_new_notebook_path does. A path accepted is absolute and
// within the length limit; a composed path is accepted by the path check
// itself. Names come from JSON strings, so only valid UTF-8 is named.
#include "api-host/notebook_state_user_paths.h"
#include "fuzz/fuzz_support.h"
#include "platform/text.h"

int qm::fuzz::user_paths_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm::notebook_state;
  namespace fuzz = qm::fuzz;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t split = std::min(input.find('\n'), input.size());
  const std::string_view root = input.substr(0, split);
  const std::string_view name = input.substr(std::min(split + 1, input.size()));

  if (auto path = validate_user_path(root)) {
    fuzz::expect(*path == root, "a path accepted is unchanged");
    fuzz::expect(path->front() == '/' && path->size() <= kMaxUserPathBytes,
                 "a path accepted is absolute and short enough");
  }
  (void)canonicalize_user_path(root);
  if (!qm::is_valid_utf8(root) || !qm::is_valid_utf8(name)) return 0;
  (void)validate_folder_name(name);
  if (auto composed = resolve_new_notebook_path(std::string(root), std::string(name))) {
    fuzz::expect(validate_user_path(*composed).has_value(), "a composed path passes the check");
  }
  return 0;
}
