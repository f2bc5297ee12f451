// The handler of `delete_backup_generation`: one generation removed from a
// destination under its run lease, and the space only it used given back.
//
// Before the lease (nothing changed, no event of the command): a
// generation id that is neither "legacy" nor a UUID, a destination that
// cannot be opened or opens locked, a destination whose encryption state is
// no longer the one it opened in, another run's live lease, a full
// destination (a folder that has no reserve left to give way for the
// lease, a host out of room: step "destination_space", its text saying
// that a delete first writes its lease there, and the room that needs:
// backup_lease_refusal.h). Under the lease
// a generation that is not among the readable ones, or is its notebook's
// only readable one there, is refused; otherwise every manifest is read
// and the live keys collected, the manifest deleted, the watermark lowered
// to the generations listed after it and the orphans reclaimed
// (reclaim::delete_generation). A failure before the manifest's delete
// leaves the generation and the watermark in place; one after it answers
// an error whose message says the generation was deleted, what stopped (the
// watermark's lowering, and with it the reclaim; or the reclaim) and why,
// and the failure event carries that message. A reclaim
// refused for an incomplete listing is a deletion done, flagged in the
// reply and emitted as `backup_reclaim_refused` (site "delete_generation",
// empty run id). Every outcome under the lease releases it, then emits
// `backup_generation_deleted` or `backup_generation_delete_failed`. Takes
// only the backup session: the open notebook is neither read nor locked.
// The command's work once the destination is open is delete_generation_at
// (backup_dispatch_delete_at.h).
#pragma once

#include <expected>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

std::expected<GenerationDeletionDto, BackupCommandError> delete_backup_generation(
    const GenerationRequest& req, BackupCommandParts& parts);

}  // namespace qm::backup_dispatch
