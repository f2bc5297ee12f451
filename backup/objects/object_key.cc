/*
 * Judges a text as an object key and wraps it only when no rule refuses it. parse asks fault for
 * the first broken rule; fault runs the checks on the whole text, then hands it to segment_fault.
 * A passing text is moved into the key unchanged.
 */
#include "backup/objects/object_key.h"

#include "backup/objects/errors/destination.h"

namespace qm {
namespace backup::object_key_detail {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Rules 7 to 9: one pass over the segments, the first bad one deciding.
std::optional<FixedText> segment_fault(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('/', start);
    // On the last segment end is npos, and substr cuts the huge count down to what is left. For
    // "a//b" the second round starts and ends at 2, which gives the empty segment.
    const std::string_view segment = text.substr(start, end - start);
    if (segment.empty()) return FixedText("key has an empty segment");
    if (segment == ".") return FixedText("key has a current-directory segment");
    if (segment == "..") return FixedText("key has a parent-directory segment");
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace backup::object_key_detail

std::optional<FixedText> object_key::fault(std::string_view text) {
  using namespace backup::object_key_detail;
  if (text.empty()) return FixedText("key is empty");
  // The whole text is searched for a NUL before a backslash is looked for.
  if (text.find('\0') != std::string_view::npos) return FixedText("key contains a NUL byte");
  if (text.find('\\') != std::string_view::npos) return FixedText("key contains a backslash");
  if (text.front() == '/') return FixedText("key is absolute");
  if (text.back() == '/') return FixedText("key has a trailing separator");
  // The size is tested first so that text[1] exists.
  if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) {
    return FixedText("key has a drive prefix");
  }
  return segment_fault(text);
}

SvcResult<ObjectKey> ObjectKey::parse(std::string text) {
  if (const auto reason = object_key::fault(text)) {
    return std::unexpected(svc_error::DestinationKeyInvalid{*reason});
  }
  return ObjectKey(std::move(text));
}

}  // namespace qm
