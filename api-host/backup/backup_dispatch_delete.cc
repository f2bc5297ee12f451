#include "api-host/backup/backup_dispatch_delete.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api-host/backup/backup_dispatch_delete_at.h"
#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "records/count_field.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_delete_detail {

std::string generation_text(const destination::GenerationId& generation) {
  return generation.value_or("legacy");
}

// The generation must be readable and not its notebook's last readable one
// here; other notebooks' generations do not count.
SvcResult<void> check_deletable(const std::vector<GenerationSummary>& listed,
                                const destination::GenerationId& generation) {
  const auto found = std::ranges::find(listed, generation, &GenerationSummary::id);
  if (found == listed.end()) {
    return std::unexpected(svc_error::BackupGenerationNotFound{generation_text(generation)});
  }
  if (std::ranges::count(listed, found->notebook_id, &GenerationSummary::notebook_id) < 2) {
    return std::unexpected(svc_error::BackupLastGeneration{generation_text(generation)});
  }
  return {};
}

// The answer of a delete that stopped after the generation's manifest was
// deleted: the generation is gone, and the message says so and what stopped
// before the cause. A lowering that stopped stopped the reclaim with it.
BackupCommandError deleted_but(const destination::GenerationId& generation,
                               const SvcFileError& error, bool lowered) {
  BackupCommandError answer = svc_error_text(error);
  const std::string_view stopped =
      lowered ? "reclaiming the objects only it used stopped"
              : "lowering the reclaim watermark stopped, and with it reclaiming the objects only "
                "it used";
  answer.message = svc_error::concat("backup generation '", generation_text(generation),
                                     "' was deleted, but ", stopped, ": ", answer.message);
  return answer;
}

// The answer of a delete whose reclaim stopped when its lease could no
// longer be kept (another run took it over): the lease's failure, the
// objects removed until then (the manifest among them) told with it. What
// is left is reclaimed by a later run's reclaim, as after a killed delete.
BackupCommandError lease_lost_answer(const destination::GenerationId& generation,
                                     const ReclaimTally& tally) {
  BackupCommandError answer = svc_error_text(*tally.lease_lost);
  answer.message =
      svc_error::concat("backup generation '", generation_text(generation),
                        "' was deleted, but reclaiming the objects only it used stopped after ",
                        tally.objects_removed, " object(s) were removed: ", answer.message);
  return answer;
}

// A reclaim refused for an incomplete listing leaves the deletion done: the
// refusal is emitted and flagged, only the manifest counted.
DeletionResult settle(reclaim::GenerationDeleted deleted,
                      const destination::GenerationId& generation,
                      std::string_view destination_id) {
  if (deleted.reclaim && deleted.reclaim->lease_lost) {
    return std::unexpected(lease_lost_answer(generation, *deleted.reclaim));
  }
  if (deleted.reclaim) return Deletion{*deleted.reclaim, false};
  const auto* refused = deleted.reclaim.error().get<svc_error::BackupReclaimListingIncomplete>();
  if (refused == nullptr || !deleted.lowered) {
    return std::unexpected(deleted_but(generation, deleted.reclaim.error(), deleted.lowered));
  }
  reclaim::emit_reclaim_refused(destination_id, "", refused->highest_seen,
                                refused->highest_committed, refused->seen_count,
                                refused->live_committed, reclaim::kSiteDeleteGeneration);
  return Deletion{ReclaimTally{1, 0, 0, std::nullopt}, true};
}

void emit_outcome(std::string_view destination_id, std::string_view generation,
                  const DeletionResult& outcome) {
  if (!outcome) {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_generation_delete_failed",
                             {{"destination_id", destination_id},
                              {"generation_id", generation},
                              {"reason", outcome.error().message}});
    return;
  }
  audit_emit::emit_success(
      audit_emit::kBundleLifecycle, "backup_generation_deleted",
      {{"destination_id", destination_id},
       {"generation_id", generation},
       {"objects_removed", outcome->tally.objects_removed},
       {"bytes_reclaimed", outcome->tally.bytes_reclaimed},
       {"objects_unmeasured", outcome->tally.objects_unmeasured},
       {"reclaim_refused_stale_listing", outcome->reclaim_refused_stale_listing}});
}

GenerationDeletionDto reply_of(const Deletion& deletion) {
  return {records::count_field(deletion.tally.objects_removed),
          static_cast<double>(deletion.tally.bytes_reclaimed),
          records::count_field(deletion.tally.objects_unmeasured),
          deletion.reclaim_refused_stale_listing};
}

}  // namespace backup_dispatch_delete_detail

std::expected<GenerationDeletionDto, BackupCommandError> delete_backup_generation(
    const GenerationRequest& req, BackupCommandParts& parts) {
  auto generation = destination::parse_generation_id(req.generation_id);
  if (!generation) return std::unexpected(svc_error_text(generation.error()));
  auto opened = open_for(parts, req.destination, destination_operation::kDelete);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return with_key<GenerationDeletionDto>(
      *opened, [&](auto& destination) { return delete_generation_at(destination, *generation); });
}

}  // namespace qm::backup_dispatch
