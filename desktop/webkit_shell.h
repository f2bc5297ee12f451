// The window shell: one GTK window holding a WebKitGTK web view that shows
// the embedded front end, served under quillmark://app/ (or the development
// server in development mode).
//
// - Assets: the custom scheme "quillmark", registered secure and
//   CORS-enabled, serves the embedded asset table; an unknown path is a 404.
// - IPC: a script-message handler with reply named "ipc", registered in the
//   bridge's own script world and reached only through the bridge in the top
//   frame (page_scripts.h): the page calls
//   window.quillmarkBridge.postMessage({cmd, args}) and receives
//   {ok: value} or {err: value}. No sub-frame can reach it. Only a page of
//   the application's own origin (or the development server in development
//   mode) gets the bridge, and only such a page is answered; any other
//   page's call is refused without reaching a command.
// - The web view never leaves those origins and never opens a new window;
//   the page's alert does nothing and its confirm answers false.
// - A close request is held and handed to the page as the DOM event
//   "quillmark:close-requested"; the page closes the window itself with
//   {cmd: "__shell.close_window"}. A page that is not loaded cannot hold it.
// - Files dropped on the web view reach the window-event handler first, then
//   the page as the DOM event "quillmark:drop" with detail {paths}.
// - File dialogs are GtkFileChooserNative, shown on the main loop and
//   awaited from the calling thread.
// - The link opener hands an allowed target to the desktop's default handler
//   with GIO (g_app_info_launch_default_for_uri) on the main loop and answers
//   the waiting task; a share path goes over as its smb: URI. Nothing runs
//   through a shell. Once the loop has ended every opening fails.
#pragma once

#include <memory>

#include "desktop/shell.h"
#include "desktop/test_hooks.h"

namespace qm::desktop {

// `hooks` (may be null) must outlive the shell.
std::unique_ptr<Shell> make_webkit_shell(TestHooks* hooks);

}  // namespace qm::desktop
