#include "svc-search/query_text.h"

#include "platform/text.h"

namespace qm::query_text {

std::size_t char_end(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return pos + 1;
  next_code_point(text, pos);
  return pos;
}

bool is_white_space_at(std::string_view text, std::size_t pos) {
  if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
    return is_unicode_white_space(byte);
  }
  const auto cp = next_code_point(text, pos);
  return cp && is_unicode_white_space(*cp);
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white_space_at(text, pos)) pos = char_end(text, pos);
  return pos;
}

bool is_blank(std::string_view text) { return skip_white_space(text, 0) == text.size(); }

}  // namespace qm::query_text
