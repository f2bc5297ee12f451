// The restore command: one generation of a backup destination copied into a
// new notebook folder that the user chose, never inside the open notebook
// or a folder destination. A restore is complete or absent: every file is
// fetched into a private staging folder beside the target (named for the
// process that made it, backup/engine/restore_staging.h), checked against the manifest, the
// database checked as a replica, and only then is the staging folder renamed to the target in one
// step. The target must then be absent or an empty folder; a target that anyone filled meanwhile is
// left exactly as it is. A failure removes the staging folder and nothing else.
//
// Before anything is written every path of the generation's manifest must
// be one a backup holds (restore::is_restorable_path), so a manifest naming
// "../x" or a write-ahead log is refused whole.
//
// Events, all on "quillmark.bundle_lifecycle" (failures on its "_failed"
// twin), none before the destination's lease is held (or found without
// room, restore_without_lease): the engine's restore_started and its
// restore_succeeded or restore_failed, naming the destination
// (backup/engine/restore_run.h), then the command's own:
//   restore_succeeded  generation_id, notebook_id, restored_path, entries
//   restore_failed     generation_id, attempted_path, cleaned_up, reason
// `cleaned_up` says the target was absent when the restore began, so that
// nothing of it is left.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_dispatch_restore_result.h"
#include "api-host/backup/backup_records.h"
#include "platform/fs.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

// What tests put in place of the system: the free-space query of the chosen
// folder, and a call made just before the staging folder is renamed to the
// target (to fill the target behind the restore's back).
struct RestoreSeams {
  FreeSpaceFn free_space = qm::free_space;
  std::function<void(const std::filesystem::path& target)> before_publish;
};

// `restore_backup_generation`, in this order. Until step 8 a failure
// answers at once with nothing written and no event.
//   1. The generation id parsed (generation_not_found).
//   2. The folder name checked and trimmed (restore_name_rejected).
//   3. The parent folder made canonical: an absolute path to an existing
//      folder (destination_unavailable "the folder you chose could not be
//      used: …").
//   4. The parent neither in the open notebook nor in the folder
//      destination (restore_target_forbidden).
//   5. The destination opened for "restore"; a locked one answers its
//      destination_locked failure.
//   6. Its generations listed; the first the id names (generation_not_found
//      when none does; one without a manifest is never listed), its paths
//      checked as ones a backup holds, its size against the free space of
//      the parent (restore_target_space).
//   7. The target's path composed (destination_unavailable), whether it is
//      absent noted.
//   8. The engine's restore under the destination's lease
//      (restore::run_restore, its steps in backup/engine/restore_steps.h);
//      a lease refused answers its failure (concurrent_run) with no event;
//      at a destination too full for the lease the restore reads on
//      without it.
//   9. Success: restore_succeeded with the restored path, and the reply,
//      which says whether the destination is encrypted (read afresh).
//      Failure: the staging folder is already gone and the target was never
//      touched; restore_failed with the attempted path and cleaned_up, and
//      the failure's reply.
RestoreResult<RestoreOutcomeDto> restore_backup_generation(const RestoreRequest& req,
                                                           BackupCommandParts& parts);
RestoreResult<RestoreOutcomeDto> restore_backup_generation_using(const RestoreRequest& req,
                                                                 BackupCommandParts& parts,
                                                                 const RestoreSeams& seams);

}  // namespace qm::backup_dispatch
