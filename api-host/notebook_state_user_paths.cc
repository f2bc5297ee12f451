/*
 * Checks path and folder names that come from the user and builds the path of a new notebook from
 * them. Text rules run first and touch no disk; only accepted text is resolved against the file
 * system. The composed path goes through the text rules once more, and each refusal is reported as
 * a short word that callers put into their message.
 */
#include "api-host/notebook_state_user_paths.h"

#include <optional>

#include "platform/fs.h"
#include "platform/text.h"

namespace qm::notebook_state {
namespace notebook_state_user_paths_detail {

namespace fs = std::filesystem;

// The backslash counts as well, although Linux allows it in names, so "/a\..\b" is refused like
// "/a/../b".
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The first "." or ".." segment from the left, splitting at both separators.
std::optional<UserPathRejection> first_dot_segment(std::string_view text) {
  std::size_t start = 0;
  // The bound includes the text's length so that an empty last segment is handled like the others.
  // For "/a/.." the segments are "", "a" and "..", and the last one is refused.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view segment = text.substr(start, end - start);
    if (segment == "..") return UserPathRejection::dot_dot_segment;
    if (segment == ".") return UserPathRejection::dot_segment;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace notebook_state_user_paths_detail

std::string_view rejection_word(UserPathRejection kind) { return word_of(kind); }

std::expected<std::string, UserPathRejection> validate_user_path(std::string_view text) {
  using namespace notebook_state_user_paths_detail;
  if (text.empty()) return std::unexpected(UserPathRejection::empty_path);
  if (text.size() > kMaxUserPathBytes) return std::unexpected(UserPathRejection::length_exceeded);
  if (has_control_char(text)) return std::unexpected(UserPathRejection::control_char);
  // The order of the checks decides the word: "../a" is reported as relative_path, not as a dot
  // segment.
  if (text.front() != '/') return std::unexpected(UserPathRejection::relative_path);
  if (const auto dot = first_dot_segment(text)) return std::unexpected(*dot);
  return std::string(text);
}

std::expected<std::filesystem::path, UserPathRejection> canonicalize_user_path(
    std::string_view text) {
  using namespace notebook_state_user_paths_detail;
  auto accepted = validate_user_path(text);
  if (!accepted) return std::unexpected(accepted.error());
  auto canonical = canonicalize(fs::path(std::move(*accepted)));
  if (!canonical) return std::unexpected(UserPathRejection::canonicalize_failed);
  return std::move(*canonical);
}

std::expected<std::string, std::string_view> validate_folder_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty()) return std::unexpected("empty_name");
  // The texts here come from JSON strings and are well formed.
  const std::u32string chars = code_points(trimmed);
  // Counts code points, not bytes, so accented letters do not use up the limit faster.
  if (chars.size() > kMaxFolderNameChars) return std::unexpected("too_long");
  // A loop of its own, so a separator anywhere is reported ahead of a control character that comes
  // earlier in the name.
  for (char32_t cp : chars) {
    if (cp == '/' || cp == '\\') return std::unexpected("separator");
  }
  for (char32_t cp : chars) {
    if (is_control_char(cp)) return std::unexpected("control_char");
  }
  if (chars.front() == '.') return std::unexpected("leading_dot");
  return std::string(trimmed);
}

std::expected<std::string, std::string> resolve_new_notebook_path(const std::string& root,
                                                                  const std::string& name) {
  using namespace notebook_state_user_paths_detail;
  auto trimmed = validate_folder_name(name);
  if (!trimmed) return std::unexpected("notebook_name rejected: " + std::string(trimmed.error()));
  // The container must exist, since it is resolved on disk; the notebook's own folder need not.
  auto folder = canonicalize_user_path(root);
  if (!folder) {
    return std::unexpected("container_root rejected: " +
                           std::string(rejection_word(folder.error())));
  }
  const fs::path joined = *folder / (*trimmed + std::string(kBundleEnding));
  // Path equality compares component by component.
  if (joined.parent_path() != *folder) {
    return std::unexpected(std::string("notebook path escapes the container root"));
  }
  std::string text = to_lossy_utf8(joined.native());
  // Resolving links and adding the name can lengthen the path beyond the limit, so the result is
  // checked again.
  if (auto checked = validate_user_path(text); !checked) {
    return std::unexpected("composed path rejected: " +
                           std::string(rejection_word(checked.error())));
  }
  return text;
}

}  // namespace qm::notebook_state
