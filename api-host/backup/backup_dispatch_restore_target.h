// The folder a restore is made in, checked before anything is written
// (steps 2 to 4, step 6's space check and step 7 of
// restore_backup_generation, backup_dispatch_restore.h): the name the user
// typed, the parent folder chosen, where that lies, whether the generation
// fits there, and the new notebook folder's path.
#pragma once

#include <filesystem>
#include <string>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_dispatch_restore_result.h"
#include "api-host/backup/backup_records.h"
#include "backup/destination/backup_manifest.h"
#include "platform/fs.h"

namespace qm::backup_dispatch {

// The folder name trimmed, or restore_name_rejected with the sentence for
// the rule it breaks.
RestoreResult<std::string> check_folder_name(const std::string& name);

// The chosen parent folder, canonical: an absolute path to an existing
// folder, else destination_unavailable "the folder you chose could not be
// used: …". A relative path is refused rather than resolved against the
// program's working folder, which the user never sees.
RestoreResult<std::filesystem::path> canonical_parent(const std::string& text);

// restore_target_forbidden when `parent` is the open notebook or the folder
// destination, or lies inside either.
RestoreResult<void> check_placement(const std::filesystem::path& parent, BackupCommandParts& parts,
                                    const DestinationRef& destination);

// Whether the generation fits in the free space of `parent`'s volume: the
// snapshot and the entries, summed with saturation, no margin; a query that
// fails passes. restore_target_space otherwise.
RestoreResult<void> check_restore_space(const std::filesystem::path& parent,
                                        const destination::BackupManifest& manifest,
                                        const FreeSpaceFn& free_space = qm::free_space);

// The new notebook folder.
struct RestoreTarget {
  std::filesystem::path path;
  std::string text;     // as the reply and the events give it
  bool absent = false;  // absent before the restore: a failure leaves nothing of it
};

// The target composed from the canonical parent and the trimmed name
// (destination_unavailable when it cannot be), its absence noted.
RestoreResult<RestoreTarget> compose_target(const std::filesystem::path& parent,
                                            const std::string& name);

}  // namespace qm::backup_dispatch
