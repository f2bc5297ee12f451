// `back_up_now`: the open notebook backed up to the destination a request
// names, as one new generation, and the success recorded in the backup
// history that the staleness report reads back. Runs on a thread of the
// blocking pool and holds the notebook's mutex from before the destination
// is opened until the history is saved, transfers included, so no notebook
// command (nor a second backup) runs meanwhile. Writes no audit event of
// its own: the destination's open and the run write theirs.
#pragma once

#include <expected>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "platform/clock.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

// Fails, in this order, with:
//   write "app data directory unavailable: unknown path" (no folder found
//     at start-up; nothing is locked or opened);
//   no_active_notebook "no active notebook";
//   write "the notebook database is unavailable";
//   the open's service error, or destination_locked with the reason when
//     the destination is encrypted and this computer holds no key for it;
//   registered_destination_unencrypted "the destination carries no
//     encryption declaration" for a saved destination that is not (or, at
//     that moment, cannot be shown to be) encrypted: a saved object store
//     or host only ever receives sealed objects;
//   the run's service error (another run's lease: concurrent_run).
// A failed run records nothing; a history that cannot be saved is dropped.
// `encrypted` is the declaration read again after the run.
std::expected<BackupRunDto, BackupCommandError> back_up_now(const BackupRequest& req,
                                                            BackupCommandParts& parts);

// The same with the history stamped by `clock` (whole Unix seconds), for
// the tests that stand two runs in one second.
std::expected<BackupRunDto, BackupCommandError> back_up_now_with_clock(const BackupRequest& req,
                                                                       BackupCommandParts& parts,
                                                                       const Clock& clock);

}  // namespace qm::backup_dispatch
