// The handlers of the verify commands: one generation at a destination read
// back and checked against its manifest (every entry present at its
// recorded size, the snapshot downloaded, rehashed, opened and its row
// counts compared). Each runs on a thread of the blocking pool, takes no
// notebook lock and no destination lease, and leaves the open notebook
// alone; the engine writes the verify events.
#pragma once

#include <expected>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

// `verify_backup`: the newest readable generation of any notebook at the
// destination (the legacy one only when it is alone).
std::expected<VerifyReportDto, BackupCommandError> verify_backup(const BackupRequest& req,
                                                                 BackupCommandParts& parts);

// `verify_backup_generation`: the generation the request names, its id
// checked before the destination is opened, so a malformed id never waits
// on an unreachable destination.
std::expected<VerifyReportDto, BackupCommandError> verify_backup_generation(
    const GenerationRequest& req, BackupCommandParts& parts);

}  // namespace qm::backup_dispatch
