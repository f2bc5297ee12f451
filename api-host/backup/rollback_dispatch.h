// The handlers of the rollback-copy commands: the copies a migration left
// beside the open notebook's database, listed and erased one version at a
// time. Each runs on a thread of the blocking pool, holds the notebook's
// mutex only to copy its folder path, and writes no audit event.
#pragma once

#include <expected>

#include "api-host/backup/rollback_records.h"
#include "api-host/notebook_state.h"
#include "records/reply.h"

namespace qm::rollback_dispatch {

// `list_rollback_files`: the open notebook's copies, highest version first;
// no notebook open answers an empty list with `notebook_open` false.
std::expected<RollbackFileListDto, BackupCommandError> list_rollback_files(NotebookHandle& handle);

// `erase_rollback_file`: `version` must be a whole number from 0 to
// 4294967295 (checked before anything else, -0.0 being 0); answers the bytes
// the erased copy held.
std::expected<RollbackEraseDto, BackupCommandError> erase_rollback_file(
    const EraseRollbackFileRequest& req, NotebookHandle& handle);

}  // namespace qm::rollback_dispatch
