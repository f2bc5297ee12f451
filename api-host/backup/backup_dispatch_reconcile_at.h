// reconcile_reclaim_mark_at: the work of `reconcile_reclaim_mark` (its
// header, backup_dispatch_reconcile.h, says what it does and answers) once
// the destination is open, at an opened destination of any kind. A template
// over the destination, so that its handler and the lease's tests drive it
// over any transport; only they include it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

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
SvcResult<Rebuild> rebuild_under_lease(LeaseKept<T>& destination, std::string_view destination_id) {
  auto found = reclaim_mark::load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  Rebuild rebuild{found->value_or(ReclaimWatermark{}), {}, {}};
  generations::ManifestReads reads;  // the observation reads no manifest again
  auto summaries = generations::summarise(destination, reads);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  auto seen = reclaim_mark::observe_generations(destination, *summaries, reads);
  if (!seen) return std::unexpected(std::move(seen.error()));
  rebuild.seen = *seen;
  if (auto held = destination.lease()->refresh(); !held) {
    return std::unexpected(std::move(held.error()));
  }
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
  LeaseKept<T> kept(destination);
  kept.hold(std::move(*lease));
  auto rebuilt = rebuild_under_lease<T>(kept, destination_id);
  kept.release();
  if (!rebuilt) return std::unexpected(svc_error_text(rebuilt.error()));
  emit_rebuilt(destination_id, *rebuilt);
  return reply_of(*rebuilt);
}

}  // namespace qm::backup_dispatch
