/*
 * Makes the decisions of a reclaim that need no access to the destination; the header's templates
 * do the listing, heading and deleting and call in here between those steps. Manifests become a
 * set of live keys, the watermark is compared with what the listing showed, and only then is each
 * listed key tested against the live set. A refusal travels as an ordinary error until the end of
 * a run, where it is turned into an audit event and a flag. Nothing is kept between calls: the key
 * set and the tally belong to the caller.
 */
#include "backup/engine/reclaim.h"

#include <algorithm>
#include <array>

#include "backup/format/envelope_transport.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/object_layout.h"
#include "toolkit/audit_emit.h"

namespace qm::reclaim {

namespace reclaim_detail {

constexpr std::string_view kRefusedReason =
    "the destination listing could not account for every committed generation (ISS-067)";

// The legacy layout's own objects at the top.
constexpr std::array<std::string_view, 3> kLegacyObjects = {"manifest.json", "notebook.db",
                                                            "format.json"};

// The four numbers go in as seen and committed pairs, highest ordinal first and count second. All
// are the same integer type, so a swapped pair would still compile.
svc_error::BackupReclaimListingIncomplete refusal(std::uint64_t highest_seen,
                                                  std::uint64_t highest_committed,
                                                  std::uint64_t seen_count,
                                                  std::uint64_t live_committed) {
  return {highest_seen, highest_committed, seen_count, live_committed};
}

}  // namespace reclaim_detail

bool in_backup_layout(std::string_view key) {
  using namespace reclaim_detail;
  // Only the part before the first slash decides: "blobs/ab/x" is tested as "blobs", while
  // "Work.quillmark/notebook.db" is tested as "Work.quillmark" and so stays the user's. The legacy
  // names count only as whole keys at the top.
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) {
    return std::ranges::find(kLegacyObjects, key) != kLegacyObjects.end();
  }
  return object_layout::is_layout_folder(key.substr(0, slash));
}

// Whatever is missing from `live` counts as garbage here, so the set must be complete before this
// is asked; an empty one makes every layout object but the control objects an orphan.
bool is_orphan(std::string_view key, const destination::ObjectKeySet& live) {
  return in_backup_layout(key) && !backup::is_cleartext_key(key) &&
         !live.contains(std::string(key));
}

SvcResult<void> check_all_readable(const GenerationListing& listing) {
  if (listing.unreadable.empty()) return {};
  const UnreadableGeneration& first = listing.unreadable.front();
  return std::unexpected(
      svc_error::BackupGenerationUnreadable{first.generation_id.value_or("legacy"), first.reason});
}

SvcResult<void> add_generation(destination::ObjectKeySet& live, const destination::GenerationId& id,
                               const destination::BackupManifest& manifest,
                               const ObjectNaming& naming) {
  return destination::manifest_object_keys(id, manifest, live, naming);
}

SvcResult<destination::ObjectKeySet> keys_of(const GenerationListing& listing,
                                             const destination::GenerationId* dropped,
                                             std::optional<ExtraGeneration> extra,
                                             const ObjectNaming& naming) {
  destination::ObjectKeySet live;
  for (const destination::ListedGeneration& generation : listing.readable) {
    // Only the dropped generation's own contribution is skipped. An object it shares with another
    // generation is still added by that one, and so stays live.
    if (dropped != nullptr && generation.generation_id == *dropped) continue;
    if (auto added = add_generation(live, generation.generation_id, generation.manifest, naming);
        !added) {
      // One failed generation abandons the whole set, since a partial one would make live objects
      // look like orphans.
      return std::unexpected(std::move(added.error()));
    }
  }
  if (extra) {
    if (auto added = add_generation(live, extra->id, extra->manifest, naming); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return live;
}

GenerationObservation observe_listed(const GenerationListing& listing,
                                     const destination::GenerationId& dropped) {
  GenerationObservation seen;
  for (const destination::ListedGeneration& generation : listing.readable) {
    if (generation.generation_id != dropped) reclaim_mark::count_ordinal(seen, generation.manifest);
  }
  return seen;
}

// The answer has two layers: an error refuses the reclaim, while a success holding nothing lets it
// go on unchecked. Both numbers must be zero for that; a highest of 3 with 0 live is still
// checked.
SvcResult<std::optional<ReclaimWatermark>> watermark_to_check(
    std::optional<ReclaimWatermark> found) {
  if (!found) return std::unexpected(reclaim_detail::refusal(0, 0, 0, 0));
  if (found->highest_committed == 0 && found->live_committed == 0) return std::nullopt;
  return found;
}

SvcResult<void> check_listing(const ReclaimWatermark& watermark, GenerationObservation seen) {
  // Neither test is enough alone. With 2 live and a highest of 3, a listing showing ordinals 1 and
  // 2 has the count but not the highest, and is refused.
  if (seen.observed_count >= watermark.live_committed &&
      seen.observed_highest >= watermark.highest_committed) {
    return {};
  }
  return std::unexpected(reclaim_detail::refusal(seen.observed_highest, watermark.highest_committed,
                                                 seen.observed_count, watermark.live_committed));
}

void measure(ReclaimTally& tally, const SvcResult<std::optional<ObjectMeta>>& head) {
  if (head && *head) {
    tally.bytes_reclaimed = saturating_add(tally.bytes_reclaimed, (*head)->size);
  } else {
    tally.objects_unmeasured = saturating_add(tally.objects_unmeasured, 1);
  }
}

void emit_reclaim_refused(std::string_view destination_id, std::string_view run_id,
                          std::uint64_t highest_seen, std::uint64_t highest_committed,
                          std::uint64_t seen_count, std::uint64_t live_committed,
                          std::string_view site) {
  using namespace reclaim_detail;
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_reclaim_refused",
                           {{"run_id", run_id},
                            {"destination_id", destination_id},
                            {"highest_seen", highest_seen},
                            {"highest_committed", highest_committed},
                            {"seen_count", seen_count},
                            {"live_committed", live_committed},
                            {"site", site},
                            {"reason", kRefusedReason}});
}

void emit_reclaim_lease_lost(std::string_view destination_id, std::string_view run_id,
                             std::uint64_t reclaimed, const SvcFileError& failure) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_reclaim_lease_lost",
                           {{"run_id", run_id},
                            {"destination_id", destination_id},
                            {"reclaimed", reclaimed},
                            {"reason", failure.display()}});
}

SvcResult<RunReclaimOutcome> run_outcome(SvcResult<ReclaimTally> deleted,
                                         std::string_view destination_id, std::string_view run_id) {
  // This comes first because a reclaim stopped by its lease is still a success value, and would
  // otherwise be reported as a finished one.
  if (deleted && deleted->lease_lost) {
    emit_reclaim_lease_lost(destination_id, run_id, deleted->objects_removed, *deleted->lease_lost);
    return RunReclaimOutcome{deleted->objects_removed, true, false};
  }
  if (deleted) return RunReclaimOutcome{deleted->objects_removed, false, false};
  const auto* refused = deleted.error().get<svc_error::BackupReclaimListingIncomplete>();
  if (refused == nullptr) return std::unexpected(std::move(deleted.error()));
  emit_reclaim_refused(destination_id, run_id, refused->highest_seen, refused->highest_committed,
                       refused->seen_count, refused->live_committed, kSiteAfterRun);
  // Zero is exact: the listing is checked before the first delete, so a refused reclaim has
  // removed nothing.
  return RunReclaimOutcome{0, false, true};
}

}  // namespace qm::reclaim
