// What each step of the restore command answers (backup_dispatch_restore.h,
// backup_dispatch_restore_target.h): its value, or the command's failure.
#pragma once

#include <expected>

#include "api-host/backup/backup_command_error.h"

namespace qm::backup_dispatch {

template <class T>
using RestoreResult = std::expected<T, BackupCommandError>;

}  // namespace qm::backup_dispatch
