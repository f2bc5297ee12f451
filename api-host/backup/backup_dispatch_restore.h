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
// twin), none before the destination's lease is held:
//   restore_started    destination_id, generation_id
//   restore_succeeded  destination_id, generation_id, notebook_id, entries,
//                      streamed; then generation_id, notebook_id,
//                      restored_path, entries
//   restore_failed     destination_id, generation_id, reason (a failure
//                      after restore_started); then generation_id,
//                      attempted_path, cleaned_up, reason
// `cleaned_up` says the target was absent when the restore began, so that
// nothing of it is left.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "platform/fs.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

template <class T>
using RestoreResult = std::expected<T, BackupCommandError>;

// What tests put in place of the system: the free-space query of the chosen
// folder, and a call made just before the staging folder is renamed to the
// target (to fill the target behind the restore's back).
struct RestoreSeams {
  FreeSpaceFn free_space = qm::free_space;
  std::function<void(const std::filesystem::path& target)> before_publish;
};

// `restore_backup_generation`. Checks, the first failure answering at once
// with nothing written and no event: the generation id
// (generation_not_found), the folder name (restore_name_rejected), the
// parent folder, which must be an absolute path to an existing folder
// (destination_unavailable "the folder you chose could not be used: …"),
// not inside the open notebook nor inside the folder destination
// (restore_target_forbidden). Then restore_generation.
RestoreResult<RestoreOutcomeDto> restore_backup_generation(const RestoreRequest& req,
                                                           BackupCommandParts& parts);
RestoreResult<RestoreOutcomeDto> restore_backup_generation_using(const RestoreRequest& req,
                                                                 BackupCommandParts& parts,
                                                                 const RestoreSeams& seams);

// Whether the generation fits in the free space of `parent`'s volume: the
// snapshot and the entries, summed with saturation, no margin; a query that
// fails passes. restore_target_space otherwise.
RestoreResult<void> check_restore_space(const std::filesystem::path& parent,
                                        const destination::BackupManifest& manifest,
                                        const FreeSpaceFn& free_space = qm::free_space);

// The restore after the checks: `selector` is the checked generation id,
// `parent` the canonical parent folder, `name` the trimmed folder name.
RestoreResult<RestoreOutcomeDto> restore_generation(
    BackupCommandParts& parts, const RestoreRequest& req, const destination::GenerationId& selector,
    const std::filesystem::path& parent, const std::string& name, const RestoreSeams& seams = {});

}  // namespace qm::backup_dispatch
