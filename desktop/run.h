// The run routine and the handlers it installs in the shell: the setup
// hook, the window-event handler and the run-event handler. `run` assembles
// the application — managed state, handlers, command dispatcher, the
// configuration built on its own thread — and runs the shell's event loop
// until the process ends.
#pragma once

#include "desktop/app.h"
#include "desktop/shell.h"

namespace qm::desktop {

struct RunOptions {
  bool headless = false;  // the JSON-lines runner instead of the window
  bool dev = false;       // the page comes from the development server
};

// Does not return: the process exits with the loop's exit code.
[[noreturn]] void run(const RunOptions& options);

// The setup hook: finds the application data folder, installs the audit
// trail there (or on standard error), writes the notice line about it on
// standard error, and registers the backup session. Never fails.
void setup(App& app);

// The notice line of the setup hook, line feed included.
std::string audit_notice(const std::optional<std::filesystem::path>& logs_folder);

// The window-event handler: admits the paths of a drop to the drop allow
// list; every other window event is ignored.
void on_window_event(App& app, const WindowEvent& event);

// Registers, in this order, a new NotebookHandle, ValidatedBundleRegistry,
// DropEventAllowList and GetBlobBytesInFlight.
void register_managed_state(App& app);

// The run-event handler: at exit, records the shutdown of a notebook that is
// still open. Every other run event is ignored.
void on_run_event(App& app, const RunEvent& event);

}  // namespace qm::desktop
