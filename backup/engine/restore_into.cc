// Steps 6 and 10 of a restore (restore_steps.h): the target's check and the
// publishing rename; step 7's failure text.
#include "backup/engine/restore_into.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "backup/objects/errors/backup.h"
#include "errors/backup_io.h"
#include "platform/fs.h"

namespace qm::restore::restore_into_detail {

namespace fs = std::filesystem;

SvcFileError restore_io(std::string reason) {
  return svc_error::BackupIo{"restore", std::move(reason)};
}

SvcFileError staging_failed(const IoError& error) { return restore_io(error.display()); }

SvcResult<void> check_target_empty(const fs::path& target) {
  std::error_code error;
  if (fs::symlink_status(target, error).type() == fs::file_type::not_found) return {};
  fs::directory_iterator listing(target, error);
  if (error) return std::unexpected(restore_io(error.message()));
  if (listing != fs::directory_iterator())
    return std::unexpected(svc_error::RestoreTargetNotEmpty{});
  return {};
}

// The rename is allowed only onto an absent target or an empty folder:
// whatever another writer put there meanwhile stays untouched. Every file in
// the folder was flushed as it was placed, so a failed flush of the parent
// does not undo the restore.
SvcResult<void> publish(Staging staging, const fs::path& target) {
  // Private while it filled; published, as a normal copy would be.
  if (auto modes = give_usual_modes(staging.folder.path()); !modes) {
    return std::unexpected(
        restore_io("the restored notebook could not be placed: " + modes.error().display()));
  }
  if (auto placed = staging.folder.persist(target); !placed) {
    const int code = placed.error().code;
    if (code == ENOTEMPTY || code == EEXIST)
      return std::unexpected(svc_error::RestoreTargetNotEmpty{});
    return std::unexpected(
        restore_io("the restored notebook could not be placed: " + placed.error().display()));
  }
  (void)fsync_dir(target.parent_path());
  return {};
}

}  // namespace qm::restore::restore_into_detail
