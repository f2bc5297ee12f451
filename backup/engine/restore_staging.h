// The staging folder of a restore (made at step 7 of restore_steps.h,
// published at step 10): where the generation's files are fetched beside
// the user's chosen target before one rename publishes them. Its name
// says that it is this program's and which process on which computer made
// it, so that what a killed restore leaves is recognised and removed:
//
//   .quillmark-restore-<pid>-<started>-<machine>-XXXXXX
//
// (an owned temporary name, platform/owned_temp.h). The next restore into
// the same folder removes the staging folders of this computer's processes
// that are gone, and so does the program's start-up sweep of its work
// folder, where each restore records its staging folder for as long as it
// runs (platform/work_folder.h).
//
// The staging folder is 0700 while it fills; published, its folders and
// files get the modes a normal copy would (0777 and 0666 less the umask).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qm::restore {

inline constexpr std::string_view kStagingPrefix = ".quillmark-restore-";

// The folder, and the record that names it in the work folder (none when the
// record could not be written: the next restore into the same folder still
// finds a stale one). The folder goes first when dropped.
struct Staging {
  std::optional<PrivateTempFile> record;
  PrivateTempFolder folder;
};

// Sweeps `parent` (sweep_stale_staging), then makes a new staging folder in it.
IoResult<Staging> create_staging(const std::filesystem::path& parent);

// Removes every staging folder in `parent` that a process of this computer
// made and that is gone; anything else, another computer's staging
// folder included, stays.
void sweep_stale_staging(const std::filesystem::path& parent);

// Gives `root` and everything below it the modes a new folder and a new
// file get under the process's umask.
IoResult<void> give_usual_modes(const std::filesystem::path& root);

}  // namespace qm::restore
