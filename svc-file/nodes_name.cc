/*
 * Checks a node name before it is stored and derives the name of a copy. Both measure against
 * kMaxNameBytes, but a check refuses a long name where a copy shortens it.
 */
#include "svc-file/nodes_name.h"

#include <algorithm>

#include "svc-file/errors/node.h"

namespace qm::nodes {
namespace nodes_name_detail {

constexpr std::string_view kCopySuffix = " (copy)";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace nodes_name_detail

SvcResult<void> check_name(std::string_view name) {
  if (name.empty()) return std::unexpected(svc_error::InvalidPosition{"name_empty"});
  if (name.size() > kMaxNameBytes) {
    return std::unexpected(svc_error::InvalidPosition{"name_too_long"});
  }
  // The explicit length of 3 keeps the leading NUL in the set; a view built from the bare literal
  // would end there and match nothing.
  if (name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(svc_error::InvalidPosition{"name_contains_control_char"});
  }
  return {};
}

std::string copy_name(std::string_view name) {
  using namespace nodes_name_detail;
  // For a 300-byte name the cut starts at 248, and drops to 247 if the byte at 248 continues a
  // two-byte character.
  std::size_t cut = std::min(name.size(), kMaxNameBytes - kCopySuffix.size());
  // Never split a multi-byte character: back up to the byte that starts one.
  while (cut < name.size() && cut > 0 && is_continuation_byte(name[cut])) --cut;
  std::string out(name.substr(0, cut));
  out += kCopySuffix;
  return out;
}

}  // namespace qm::nodes
