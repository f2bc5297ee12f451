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
// must first write it there (backup_lease_refusal.h). `highest_reserved` never goes down; the
// committed counts become what was observed, up or down. Events on "quillmark.bundle_lifecycle":
// `backup_reclaim_mark_rebuild_intent` (INFO) before the store, `backup_reclaim_mark_rebuilt` (a
// warning on that plain target, so written under "quillmark.audit_failed") after it. Failures are
// not audited. reconcile_reclaim_mark_at is the command's work once the
// destination is open, at an opened destination of any kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/backup_lease_refusal.h"
#include "api-host/backup/backup_records.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/format/reclaim_watermark.h"
#include "errors/error.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

// The refusal of a false assertion (step "encryption_state_mismatch").
inline constexpr std::string_view kListingNotConfirmed =
    "the reclaim mark can only be rebuilt from an enumeration you have"
    "                       confirmed is complete";

std::expected<ReclaimMarkRebuildDto, BackupCommandError> reconcile_reclaim_mark(
    const ReconcileReclaimRequest& req, BackupCommandParts& parts);

namespace backup_dispatch_reconcile_detail {

// What the rebuild read, observed and wrote.
struct Rebuild {
  ReclaimWatermark before;  // all zeros when there was none
  GenerationObservation seen;
  ReclaimWatermark after;
};

void emit_intent(std::string_view destination_id, const ReclaimWatermark& before,
                 GenerationObservation seen);
void emit_rebuilt(std::string_view destination_id, const Rebuild& rebuild);
ReclaimMarkRebuildDto reply_of(const Rebuild& rebuild);

// Read, observe, announce, rebuild; the caller holds the lease, read once
// more before the watermark is written: a rebuild whose lease another run
// took writes nothing.
template <class T>
SvcResult<Rebuild> rebuild_under_lease(T& destination, std::string_view destination_id,
                                       DestinationLease<T>& lease) {
  auto found = reclaim_mark::load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  Rebuild rebuild{found->value_or(ReclaimWatermark{}), {}, {}};
  auto summaries = generations::summarise(destination);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  auto seen = reclaim_mark::observe_generations(destination, *summaries);
  if (!seen) return std::unexpected(std::move(seen.error()));
  rebuild.seen = *seen;
  if (auto held = lease.refresh(); !held) return std::unexpected(std::move(held.error()));
  emit_intent(destination_id, rebuild.before, rebuild.seen);
  auto written = reclaim_mark::rebuild(destination, rebuild.seen);
  if (!written) return std::unexpected(std::move(written.error()));
  rebuild.after = *written;
  return rebuild;
}

}  // namespace backup_dispatch_reconcile_detail

// Rebuilds the watermark at `destination`, opened and reached through its
// key, once the user asserted the listing complete: the lease taken, the
// rebuild under it, the lease released, the event of a rebuild done.
template <class T>
CommandResult<ReclaimMarkRebuildDto> reconcile_reclaim_mark_at(T& destination) {
  using namespace backup_dispatch_reconcile_detail;
  const std::string destination_id = destination_kind::destination_id_of(destination);
  auto lease = take_lease(destination, LeaseWork::frees_space);
  if (!lease)
    return std::unexpected(lease_refusal(destination, lease.error(), kRebuildingReclaimMark));
  auto rebuilt = rebuild_under_lease(destination, destination_id, *lease);
  lease->release();
  if (!rebuilt) return std::unexpected(svc_error_text(rebuilt.error()));
  emit_rebuilt(destination_id, *rebuilt);
  return reply_of(*rebuilt);
}

}  // namespace qm::backup_dispatch
