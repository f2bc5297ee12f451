// The rules by which the back end accepts folder paths and folder names that
// the front end sends, before it touches the file system: a user path must be
// absolute, short enough, free of control characters and of "." and ".."
// segments; a folder name (the name of a notebook about to be created) must be
// short, hold no separator or control character and not begin with a dot.
// Also the composed folder path of a new notebook inside a container folder.
//
// Absolute means beginning with "/". Segments are split at both "/" and "\",
// so a Windows-style "..\" cannot slip past the dot-segment rule.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/enum_words.h"

namespace qm::notebook_state {

// Why a path text was refused.
enum class UserPathRejection : std::uint8_t {
  empty_path,
  length_exceeded,
  control_char,
  relative_path,
  dot_dot_segment,
  dot_segment,
  canonicalize_failed,
};
constexpr std::array<std::string_view, 7> enum_words(UserPathRejection) {
  return {"empty_path",      "length_exceeded", "control_char",       "relative_path",
          "dot_dot_segment", "dot_segment",     "canonicalize_failed"};
}

// The word messages and audit fields show, e.g. "relative_path".
std::string_view rejection_word(UserPathRejection kind);

// The longest path text accepted, in UTF-8 bytes.
inline constexpr std::size_t kMaxUserPathBytes = 4096;
// The longest folder name accepted, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxFolderNameChars = 120;
// The ending of a notebook's bundle folder.
inline constexpr std::string_view kBundleEnding = ".quillmark";

// The text unchanged, or the first rule it breaks. Pure.
std::expected<std::string, UserPathRejection> validate_user_path(std::string_view text);

// `validate_user_path`, then the platform's canonical form of the existing
// file or folder (links resolved). Any failure of the canonicalization is
// `canonicalize_failed`; the system's error is not passed on.
std::expected<std::filesystem::path, UserPathRejection> canonicalize_user_path(
    std::string_view text);

// The name trimmed of Unicode white space at both ends, or the first rule it
// breaks: "empty_name", "too_long", "separator", "control_char",
// "leading_dot". Pure.
std::expected<std::string, std::string_view> validate_folder_name(std::string_view name);

// The folder path of a new notebook named `name` inside the folder `root`:
// the canonical folder joined with the trimmed name and ".quillmark". Creates
// nothing; the messages are the front end's ("notebook_name rejected: ...",
// "container_root rejected: ...", "notebook path escapes the container
// root", "composed path rejected: ..."). The handler of the command of the
// same name.
std::expected<std::string, std::string> resolve_new_notebook_path(const std::string& root,
                                                                  const std::string& name);

}  // namespace qm::notebook_state
