// The shell's own facilities that the page may call, named "__shell.<name>"
// and reached through the same IPC channel as the commands, but never
// through the command table:
//
//   __shell.close_window              destroys the window (the end of the
//                                     page's quit gate); answers null first
//   __shell.open_dialog {options}     native open dialog; answers the chosen
//                                     path (as platform/path_text.h writes it), or
//                                     null when cancelled
//   __shell.save_dialog {options}     native save dialog; the same
//
// The options and the texts of their faults are those of dialog_options.h.
//
// Only the calls granted in the configuration are served; the others are
// unknown, as are all calls of a page of another origin.
#pragma once

#include <string_view>

#include "desktop/app.h"
#include "desktop/config.h"
#include "desktop/invocation.h"

namespace qm::desktop {

inline constexpr std::string_view kShellCallPrefix = "__shell.";

// False (the invocation untouched) when `invocation` names no granted call.
bool handle_shell_call(App& app, const AppConfig& config, Invocation&& invocation);

}  // namespace qm::desktop
