// Script text the shell puts into the page: the start-up script injected
// before the page's own, the two halves of the page bridge, and the DOM
// events by which the page learns of a close request or a drop.
//
// The page bridge. The "ipc" script-message handler is registered in a script
// world of its own ("quillmark-bridge"), not in the page's, and the bridge's
// scripts run in the top frame only. So no frame's own scripts can reach the
// handler: a sub-frame has neither the handler nor the page's half of the
// bridge, and a sub-frame of another origin cannot reach into the top frame.
// The page calls `window.quillmarkBridge.postMessage({cmd, args})`, which
// answers a Promise of the shell's reply; the call and its reply travel as
// DOM events on the top window between the two halves, which take part only
// on a page of an origin the shell trusts.
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace qm::desktop {

inline constexpr char kCloseRequestedEvent[] = "quillmark:close-requested";
inline constexpr char kDropEvent[] = "quillmark:drop";
inline constexpr char kBridgeWorld[] = "quillmark-bridge";
inline constexpr char kBridgeCallEvent[] = "quillmark:bridge-call";
inline constexpr char kBridgeReplyEvent[] = "quillmark:bridge-reply";

// Makes alert() do nothing and confirm() answer false, and cancels a click
// that would open a web, mail or telephone link in a new window (links leave
// the application only through the open_external_link command).
std::string startup_script();

// The bridge's half in its own world: on a page of one of `origins` in the
// top frame, takes each call event of the page, posts its message to the
// "ipc" handler and answers with a reply event carrying the reply or the
// text of the failure.
std::string bridge_world_script(std::span<const std::string> origins);

// The page's half, in the page's world: on a page of one of `origins` in the
// top frame, defines `window.quillmarkBridge` (not writable) whose
// `postMessage(message)` sends a call event and settles with its reply.
std::string bridge_page_script(std::span<const std::string> origins);

// Dispatches the CustomEvent "quillmark:close-requested" on window.
std::string close_requested_script();

// Dispatches the CustomEvent "quillmark:drop" with detail {paths}, each path
// in the form of platform/path_text.h (a name that is not UTF-8 as its file: URI).
std::string drop_script(std::span<const std::filesystem::path> paths);

}  // namespace qm::desktop
