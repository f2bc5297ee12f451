// The handler of `reconcile_reclaim_mark`: the destination's reclaim
// watermark rebuilt from the generations its listing shows, once the user
// asserted that the listing is complete, so that later reclaims go by what
// is there.
//
// A false assertion is refused before anything is opened. The rebuild
// holds the destination's run lease from before the watermark's first read
// to after its store, so a backup run cannot commit between the observation
// and the write and see its committed ordinal and live count lowered (a
// later reclaim would then trust a listing that misses that generation and
// delete its objects): another run's live lease answers "concurrent_run"
// and nothing is written; a lease that finds no room says that the rebuild
// must first write it there (backup_lease_refusal.h). `highest_reserved`
// never goes down; the committed counts become what was observed, up or
// down. Events on "quillmark.bundle_lifecycle":
// `backup_reclaim_mark_rebuild_intent` (INFO) before the store,
// `backup_reclaim_mark_rebuilt` (a warning on that plain target, so written
// under "quillmark.audit_failed") after it. Failures are not audited. The
// command's work once the destination is open is reconcile_reclaim_mark_at
// (backup_dispatch_reconcile_at.h).
#pragma once

#include <expected>
#include <string_view>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

// The refusal of a false assertion (step "encryption_state_mismatch").
inline constexpr std::string_view kListingNotConfirmed =
    "the reclaim mark can only be rebuilt from an enumeration you have"
    "                       confirmed is complete";

std::expected<ReclaimMarkRebuildDto, BackupCommandError> reconcile_reclaim_mark(
    const ReconcileReclaimRequest& req, BackupCommandParts& parts);

}  // namespace qm::backup_dispatch
