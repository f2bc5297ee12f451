// The handler of `list_backup_generations`: what one destination holds,
// split into the open notebook's generations and every other notebook's,
// each with the bytes it references and the bytes only it references; the
// generations whose manifests cannot be read; whether the destination is
// encrypted; and, with a notebook open, whether its next backup fits.
//
// It runs on a thread of the blocking pool, holds the notebook's mutex only
// while it reads the open notebook's id, takes no destination lease, writes
// nothing at the destination beyond what opening it does, and emits no event
// of its own. A locked destination is listed through its plain transport:
// its sealed generations come out unreadable and the command succeeds.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/destination/generation_sizing.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

std::expected<GenerationListDto, BackupCommandError> list_generations(const BackupRequest& req,
                                                                      BackupCommandParts& parts);

// One listed generation as the front end shows it: id ("legacy" for the
// generation without one), the manifest's notebook, title and time, and
// its two sizes from `sizes` (0 and 0 when the map does not hold it).
GenerationDto generation_entry_dto(const destination::GenerationId& id,
                                   const destination::BackupManifest& manifest,
                                   const std::map<std::string, destination::GenerationSize>& sizes);

}  // namespace qm::backup_dispatch
