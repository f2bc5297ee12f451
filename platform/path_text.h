// How a local path travels as text between the shell and the page (and the
// headless runner's JSON lines). Paths are bytes; JSON text is UTF-8. A path
// that is valid UTF-8 is written as it is; any other path is written as its
// "file:" URI, whose percent escapes keep every byte, so a file whose name is
// not UTF-8 can still be handed to the page and back without being altered.
// An absolute path begins with "/" and a file URI never does, so the two
// forms cannot be mistaken for each other.
//
// A command that takes a path from the page (a photo, a table or a calendar
// to import) reads it with `local_path_from_text`, which says why a text is
// no path: it holds a NUL (given as it is or escaped in a URI: the system
// would read a shorter path, another file), or it names no local file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The path itself when it is valid UTF-8, else its "file://" URI. An
// absolute path always has a URI; a relative one that is not UTF-8 gives
// nothing.
std::optional<std::string> path_text(const std::filesystem::path& path);

// Why a text stands for no local path.
enum class PathTextError : std::uint8_t {
  holds_nul,  // a NUL byte, written or escaped as %00
  not_local,  // neither an absolute path nor a "file:" URI of this machine
};

// The local path that `text` stands for: an absolute path as it is, or a
// "file:" URI of this machine (no host, or "localhost") turned back into its
// bytes. A URI with a fragment, a bad escape or an escaped "/" names no
// local file.
std::expected<std::filesystem::path, PathTextError> local_path_from_text(std::string_view text);

// The same, for callers that need no reason.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

}  // namespace qm
