/*
 * Turns down a request whose listing was not asserted complete, then opens the destination and
 * hands it to the template reconcile_reclaim_mark_at. That template calls back into the helpers
 * defined here: emit_intent while the lease is held, then emit_rebuilt and reply_of once it is
 * released. The last two read the same Rebuild, so the audit trail and the reply report the same
 * numbers.
 */
#include "api-host/backup/backup_dispatch_reconcile.h"

#include <optional>
#include <string>
#include <string_view>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_dispatch_reconcile_at.h"
#include "api-host/backup/backup_errors.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_reconcile_detail {

// Runs between the lease's refresh and the store. If the store then fails, this event stands
// without a backup_reclaim_mark_rebuilt after it, so an intent alone does not show that the
// watermark changed.
void emit_intent(std::string_view destination_id, const ReclaimWatermark& before,
                 GenerationObservation seen) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_reclaim_mark_rebuild_intent",
                           {{"destination_id", destination_id},
                            {"listing_asserted_complete", true},
                            {"before_highest_reserved", before.highest_reserved},
                            {"before_highest_committed", before.highest_committed},
                            {"before_live_committed", before.live_committed},
                            {"observed_highest", seen.observed_highest},
                            {"observed_count", seen.observed_count}});
}

// A warning on the plain target: the trail keeps it apart from the
// lifecycle's own failures, as a change the user forced.
void emit_rebuilt(std::string_view destination_id, const Rebuild& rebuild) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycle, "backup_reclaim_mark_rebuilt",
                           {{"destination_id", destination_id},
                            {"listing_asserted_complete", true},
                            {"before_live_committed", rebuild.before.live_committed},
                            {"after_live_committed", rebuild.after.live_committed},
                            {"after_highest_reserved", rebuild.after.highest_reserved},
                            {"after_highest_committed", rebuild.after.highest_committed}});
}

// The values are positional: before, after, then seen, in the order of the DTO's fields. All of
// them arrive as double, so a swapped pair would still compile.
ReclaimMarkRebuildDto reply_of(const Rebuild& rebuild) {
  // A double holds whole numbers exactly up to 2^53 (9,007,199,254,740,992); a larger count would
  // be rounded.
  const auto number = [](std::uint64_t count) { return static_cast<double>(count); };
  return {number(rebuild.before.highest_reserved), number(rebuild.before.highest_committed),
          number(rebuild.before.live_committed),   number(rebuild.after.highest_reserved),
          number(rebuild.after.highest_committed), number(rebuild.after.live_committed),
          number(rebuild.seen.observed_highest),   number(rebuild.seen.observed_count)};
}

}  // namespace backup_dispatch_reconcile_detail

std::expected<ReclaimMarkRebuildDto, BackupCommandError> reconcile_reclaim_mark(
    const ReconcileReclaimRequest& req, BackupCommandParts& parts) {
  if (!req.listing_asserted_complete) {
    return std::unexpected(
        failure(BackupErrorStep::encryption_state_mismatch, std::string(kListingNotConfirmed)));
  }
  auto opened = open_for(parts, req.destination, destination_operation::kReconcile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The generic lambda lets one handler serve each concrete destination type that with_key passes
  // in. It captures nothing: the rebuild depends on the destination alone.
  return with_key<ReclaimMarkRebuildDto>(
      *opened, [](auto& destination) { return reconcile_reclaim_mark_at(destination); });
}

}  // namespace qm::backup_dispatch
