#include "svc-file/backup/trim.h"

#include "platform/text.h"

namespace qm::backup_text {

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(text, pos);
    if (cp && is_unicode_white_space(*cp)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace qm::backup_text
