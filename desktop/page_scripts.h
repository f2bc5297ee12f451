// Script text the shell puts into the page: the start-up script injected
// before the page's own, and the DOM events by which the page learns of a
// close request or a drop.
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace qm::lib {

inline constexpr char kCloseRequestedEvent[] = "quillmark:close-requested";
inline constexpr char kDropEvent[] = "quillmark:drop";

// Makes alert() do nothing and confirm() answer false, and cancels a click
// that would open a web, mail or telephone link in a new window (links leave
// the application only through the open_external_link command).
std::string startup_script();

// Dispatches the CustomEvent "quillmark:close-requested" on window.
std::string close_requested_script();

// Dispatches the CustomEvent "quillmark:drop" with detail {paths}, each path
// in the form of path_text.h (a name that is not UTF-8 as its file: URI).
std::string drop_script(std::span<const std::filesystem::path> paths);

}  // namespace qm::lib
