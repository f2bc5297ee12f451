// A path as the page sends it (an absolute path, or the file: URI of a name
// that is not UTF-8), read as the import commands read it
// (local_path_from_text). A path read is never shorter than the system would
// read it (no NUL), and its text form reads back as the same bytes.
#include "platform/path_text.h"

#include <string>

#include "fuzz/fuzz_support.h"

int qm::fuzz::path_text_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  const auto path = local_path_from_text(text);
  if (!path) {
    fuzz::expect(!path_from_text(text).has_value(), "both readers refuse the same texts");
    return 0;
  }
  const std::string& bytes = path->native();
  fuzz::expect(bytes.find('\0') == std::string::npos, "a path read holds no NUL");
  fuzz::expect(bytes.starts_with('/'), "a path read is absolute");
  const auto shown = path_text(*path);
  fuzz::expect(shown.has_value(), "an absolute path has a text form");
  const auto again = local_path_from_text(*shown);
  fuzz::expect(again.has_value() && again->native() == bytes, "the text form reads back the same");
  return 0;
}
