// The form of a key list. Also compiled into the build tool that checks and
// embeds the shipped list, so it depends on nothing but the standard library.
#include <algorithm>

#include "api-host/link_open/blocklist/blocklist.h"

namespace qm::link_open {
namespace key_list_detail {

bool is_key_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_key(std::string_view line) {
  return line.size() == kKeyDigits && std::ranges::all_of(line, is_key_digit);
}

}  // namespace key_list_detail

std::string describe(const KeyListError& error) {
  std::string out = "line " + std::to_string(error.line) + ": ";
  switch (error.kind) {
    case KeyListError::Kind::kBadLine:
      return out + "not 12 lower-case hexadecimal digits and a line feed";
    case KeyListError::Kind::kOutOfOrder:
      return out + "sorts before the line above it";
    case KeyListError::Kind::kDuplicate:
      return out + "repeats the line above it";
    case KeyListError::Kind::kNoFinalLineFeed:
      return out + "the last line does not end with a line feed";
  }
  return out + "unknown fault";
}

std::expected<void, KeyListError> check_key_list(std::string_view text) {
  using namespace key_list_detail;
  std::string_view previous;
  std::size_t line_number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++line_number;
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end - pos);  // npos: to the end
    if (!is_key(line))
      return std::unexpected(KeyListError{KeyListError::Kind::kBadLine, line_number});
    if (end == std::string_view::npos) {
      return std::unexpected(KeyListError{KeyListError::Kind::kNoFinalLineFeed, line_number});
    }
    if (line_number > 1 && line == previous) {
      return std::unexpected(KeyListError{KeyListError::Kind::kDuplicate, line_number});
    }
    if (line_number > 1 && line < previous) {
      return std::unexpected(KeyListError{KeyListError::Kind::kOutOfOrder, line_number});
    }
    previous = line;
    pos = end + 1;
  }
  return {};
}

}  // namespace qm::link_open
