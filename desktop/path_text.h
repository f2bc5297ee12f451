// How a local path travels as text between the shell and the page (and the
// headless runner's JSON lines). Paths are bytes; JSON text is UTF-8. A path
// that is valid UTF-8 is written as it is; any other path is written as its
// "file:" URI, whose percent escapes keep every byte, so a file whose name is
// not UTF-8 can still be handed to the page and back without being altered.
// An absolute path begins with "/" and a file URI never does, so the two
// forms cannot be mistaken for each other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

// The path itself when it is valid UTF-8, else its "file://" URI. An
// absolute path always has a URI; a relative one that is not UTF-8 gives
// nothing.
std::optional<std::string> path_text(const std::filesystem::path& path);

// The local path that `text` stands for: an absolute path as it is, or a
// "file:" URI of this machine (no host, or "localhost") turned back into its
// bytes. Nothing for any other text, and for a text holding a NUL.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

}  // namespace qm::desktop
