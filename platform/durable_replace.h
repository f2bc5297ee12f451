// Writing a small file whole, so that a crash leaves the old file or the new
// one, never a part: the bytes go to a new temporary file in the target's
// folder, under a name of the writer's own (so that the writer can sweep
// what its killed writes left, platform/owned_temp.h), which is synced,
// renamed to the target's name and the folder synced. Every failure before
// the rename removes the temporary file and leaves the target as it was.
//
// What differs between writers is given: the temporary names, the new
// file's mode, whether a file already there is replaced, and whether the
// temporary file is locked while it is written. Sweeping the leftovers of
// killed writes stays the writer's, since only it knows its names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qm {

// The stage a durable replace failed at.
enum class ReplaceStage : std::uint8_t {
  open_folder,  // the target's folder could not be opened
  create,       // the temporary file could not be made (or given its mode)
  write,
  sync,         // the temporary file's fsync
  rename,       // the temporary file could not take the target's name
  sync_folder,  // the folder's fsync, after the rename: the new file is in place
};

struct ReplaceFailure {
  ReplaceStage stage;
  IoError error;
  std::string temp_name;  // the temporary file's name in the folder, once made
};

// Whether a file already at the target's name is replaced, or kept, the
// rename then failing with EEXIST.
enum class WhenPresent : std::uint8_t { replace, keep };

// How the file's mode is taken: less the process's umask, as every new file
// is, or exactly (set before a byte is written).
enum class ModeRule : std::uint8_t { less_umask, exact };

struct DurableReplace {
  std::filesystem::path folder;
  std::string file_name;  // the target's name in `folder`
  // The writer's temporary names; a name taken is replaced by another, as
  // create_private_temp_file does.
  TempNameSource temp_names;
  unsigned mode = 0600;
  ModeRule mode_rule = ModeRule::less_umask;
  WhenPresent when_present = WhenPresent::replace;
  // An exclusive flock(2) on the temporary file until the write ends, for a
  // sweep that leaves a locked file alone.
  bool locked_while_written = false;
  // A pause point (platform/pause_point.h) passed once the temporary file
  // is synced and before it is renamed, where the kill tests stop a write
  // midway; none when empty.
  std::string_view paused_before_rename = {};
};

// Writes `bytes` as `how.folder / how.file_name` by the steps above.
std::expected<void, ReplaceFailure> durable_replace(const DurableReplace& how,
                                                    std::string_view bytes);
// The same in the open folder `folder_fd` (borrowed), so that no path is
// looked up again between the temporary file's creation, its rename and the
// folder's sync; `how.folder` is then not used.
std::expected<void, ReplaceFailure> durable_replace_at(int folder_fd, const DurableReplace& how,
                                                       std::string_view bytes);

}  // namespace qm
