// The parts of the application that command handlers take under the shell
// argument `app`. The front end and the command list know one key, `app`;
// each handler names only the part it uses, and the shell's task launcher
// hands that part over (desktop/shell_args.h). The parts are:
//
//   const AppDataFolder&   the application data folder (platform/app_data.h)
//   FilePicker&            the native open-file dialog (below)
//   BackupSession&         the backup state of the process (backup/format)
//   NotebookHandle&        the open notebook (api-host/notebook_state.h)
//   LinkOpener&            the desktop's default handler of links (below)
//   const UnusedShellArg&  nothing: the handler takes the key and no part
//   BackupCommandParts&    what the backup, encryption and destination
//                          commands share: the backup session, the open
//                          notebook, the application data folder and what
//                          the object-store agents are given
//                          (api-host/backup/backup_command_parts.h)
//
// A family that needs another part of the shell declares it here as a small
// type or interface and gives it one line in desktop/shell_args.h; no handler
// ever sees the whole application.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app_data.h"

namespace qm {

// A named filter of a file dialog: files with one of `extensions` (without
// the dot, matched without regard to case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What the user chose: a local file-system path, or another kind of location
// (given by its URI) that is not a local file.
struct PickedItem {
  std::variant<std::filesystem::path, std::string> location;
  const std::filesystem::path* path() const {
    return std::get_if<std::filesystem::path>(&location);
  }
};

// The filters of the pick commands.
FileFilter images_filter();    // "Images": png, jpg, jpeg, gif, webp, avif
FileFilter dataset_filter();   // "Data table": csv, json
FileFilter calendar_filter();  // "Calendar": ics

// The native open-file dialog, implemented by the shell.
class FilePicker {
 public:
  virtual ~FilePicker() = default;

  // Shows the open-file dialog with `filter` (no title, no start folder) and
  // waits for the user; call it from a command task, never from the main
  // thread. Nothing when the dialog was cancelled or the window is gone.
  virtual std::optional<PickedItem> pick_file(const FileFilter& filter) = 0;
};

// The desktop's link opener: hands an allowed target to the desktop's
// default handler for it (browser, mail program, file manager), implemented
// by the shell; tests pass their own.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Opens `target` (a target the link policy allowed, exactly as it allowed
  // it) with no particular application named, and waits for the desktop's
  // answer. Callable from any thread. The error text says why, for the
  // shell's own log; the command neither audits nor returns it.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

// The part a handler takes when the command declares `app` and its work
// needs nothing of the application (the key stays in the command's list, as
// the front end sends it).
struct UnusedShellArg {};

}  // namespace qm
