// The shell layer: what the run routine needs of a desktop shell, written
// once and served by two implementations, the WebKitGTK window
// (webkit_shell.h) and the headless JSON-lines runner (headless_shell.h).
//
// A shell owns the main thread while it runs. It creates the window, calls
// the setup hook once, and then hands each call of the front end to the
// invoke handler and each window event to the window-event handler, all on
// the main thread (a call of a command the command-anywhere handler gives
// may also be started from the shell's input thread); answers and closures made on
// other threads reach the main loop through `post`. When the loop ends it reports the exit run
// event and answers the exit code.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-host/shell_parts.h"
#include "desktop/config.h"
#include "desktop/invocation.h"
#include "platform/enum_words.h"

namespace qm::desktop {

struct CommandSpec;  // desktop/command_table.h

// Files released over the window, in the order the toolkit gave them.
struct DropEvent {
  std::vector<std::filesystem::path> paths;
};
// The user asked to close the window; the shell holds the close and tells the
// page, which closes the window itself when it may.
struct CloseRequestedEvent {};
// Any other window event (drag enter, over and leave, focus, resize, ...).
struct OtherWindowEvent {
  std::string name;
};
using WindowEvent = std::variant<DropEvent, CloseRequestedEvent, OtherWindowEvent>;

struct ReadyEvent {};
// The loop has ended; the process exits with `exit_code` next.
struct ExitEvent {
  int exit_code = 0;
};
using RunEvent = std::variant<ReadyEvent, ExitEvent>;

struct ShellHandlers {
  std::function<void()> setup;
  // Answers false, leaving the invocation untouched, for an unknown command;
  // the shell then rejects the call with "Command <name> not found".
  std::function<bool(Invocation&&)> invoke;
  // The command of a call that may be started from a thread other than
  // the main thread: its dispatch only queues its task, touching nothing
  // the main thread owns. Null for any other name, whose call goes to
  // `invoke` on the main thread. Absent (or `start_anywhere` absent): every
  // call goes through the main thread. A shell that reads its calls on a
  // thread of its own uses it to spare such calls the trip through the main
  // loop, and looks the name up once.
  std::function<const CommandSpec*(std::string_view command)> command_anywhere;
  // Starts a call of a command `command_anywhere` gave on the workers, from
  // any thread.
  std::function<void(const CommandSpec&, Invocation&&)> start_anywhere;
  // Like `start_anywhere`, but runs the call on the calling thread: a shell
  // that has handed its reading on to another thread calls it to spare a
  // short call the wake of a worker. Absent: such calls are started.
  std::function<void(const CommandSpec&, Invocation&&)> run_here;
  std::function<void(const WindowEvent&)> window_event;
  std::function<void(const RunEvent&)> run_event;
};

struct DialogRequest {
  enum class Mode { OpenFile, OpenFolder, SaveFile };
  // As the headless shell reports them.
  friend constexpr std::array<std::string_view, 3> enum_words(Mode) {
    return {"open_file", "open_folder", "save_file"};
  }
  Mode mode = Mode::OpenFile;
  std::string title;                   // empty: the toolkit's default
  std::vector<FileFilter> filters;     // empty: every file
  std::filesystem::path start_folder;  // empty: the toolkit's default
  std::string file_name;               // the suggested name of a save dialog
};

// The shell is also the file picker of the pick commands (`pick_file` shows
// `run_dialog`'s open-file dialog with the one filter) and the link opener of
// the link command (`open`: the window hands the target to the desktop's
// default handler; the headless runner only reports it).
class Shell : public FilePicker, public LinkOpener {
 public:
  ~Shell() override = default;

  // Prepares the shell for `config` (for the window: connects to the
  // display). The error text says why the shell cannot run.
  virtual std::expected<void, std::string> build(const AppConfig& config) = 0;

  // Runs the event loop on the calling thread until it ends (see above) and
  // answers the exit code.
  virtual int run(ShellHandlers handlers) = 0;

  // Destroys the window, which ends the loop. Main thread only.
  virtual void close_window() = 0;

  // Hands `fn` to the main loop; callable from any thread. Closures posted
  // after the loop has ended are dropped.
  virtual void post(std::move_only_function<void()> fn) = 0;

  // Shows a native file dialog and waits for the user. Call it from a thread
  // other than the main thread. Nothing when the user cancelled, or when the
  // loop ended first.
  virtual std::optional<PickedItem> run_dialog(const DialogRequest& request) = 0;

  std::optional<PickedItem> pick_file(const FileFilter& filter) final;
};

}  // namespace qm::desktop
