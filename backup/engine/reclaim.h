// Reclaim of unreferenced objects: after a run or a generation delete, the
// objects that no readable manifest at the destination references any more
// are deleted.
//
// What may go, and what never does:
//   - only keys inside the backups' layout are candidates: under
//     "generations/", "snapshots/", "blobs/", "attachments/" or ".settings/",
//     and the legacy layout's "manifest.json", "notebook.db" and
//     "format.json". A folder destination is any folder the user chose and a
//     bucket may be shared, so everything else there is someone else's and
//     is neither headed, deleted nor counted;
//   - the control objects (backup::is_cleartext_key) are never deleted;
//   - objects of every readable generation stay, whichever notebook wrote
//     it, and after a run those of the run's own generation, whose manifest
//     a listing may not show yet.
//
// A listing can miss objects, so before deleting anything the manifests it
// shows are set against the reclaim watermark: fewer ordinal manifests than
// are committed live, or a highest ordinal below the highest committed, and
// nothing is deleted (BackupReclaimListingIncomplete); a destination without
// a watermark is refused the same way. An unreadable generation anywhere
// stops the collection before any delete.
//
// Written once over the object interface. The listing, the deletes and the
// lease test go to the layer that stores the objects (the one under the
// envelope at a sealed destination), with stored names, the listing and
// the deletes kept by the command's lease (destination_kind::under_lease);
// the size of a candidate is asked of the destination as given, so at a
// sealed one `bytes_reclaimed` counts plaintext. Deletes run one at a time
// in listing order; the first that fails ends the call, and what was
// deleted before it stays deleted. Nothing retries, and the reclaim itself
// never writes the watermark (a generation delete lowers it before its
// reclaim).
//
// A reclaim that finds its lease lost (another run took it over: a laptop
// that slept, clocks far apart) stops there, before its next delete: the
// other run may rely on objects this listing calls orphans. The tally then
// says so (`lease_lost`, the lease's error) with what was removed so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/delete_records.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/format/lease.h"
#include "backup/format/object_naming.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "platform/clock.h"
#include "platform/pause_point.h"
#include "platform/saturating.h"

namespace qm {

// What one reclaim removed, and whether it stopped for its lease.
struct ReclaimTally {
  std::uint64_t objects_removed = 0;
  std::uint64_t bytes_reclaimed = 0;     // saturating; plaintext at a sealed destination
  std::uint64_t objects_unmeasured = 0;  // removed without a size (absent or head failed)
  // The lease's error when the reclaim stopped because its lease could no
  // longer be kept; the counts are what it removed before.
  std::optional<SvcFileError> lease_lost;
  // Equal counts, and both stopped for the lease or neither.
  friend bool operator==(const ReclaimTally& a, const ReclaimTally& b) {
    return a.objects_removed == b.objects_removed && a.bytes_reclaimed == b.bytes_reclaimed &&
           a.objects_unmeasured == b.objects_unmeasured &&
           a.lease_lost.has_value() == b.lease_lost.has_value();
  }
};

// What the reclaim at the end of a run came to; at most one flag is set.
struct RunReclaimOutcome {
  std::uint64_t reclaimed = 0;
  bool reclaim_skipped_concurrent = false;
  bool reclaim_refused_stale_listing = false;
  friend bool operator==(const RunReclaimOutcome&, const RunReclaimOutcome&) = default;
};

namespace reclaim {

// Where a refusal happened, as the event names it.
inline constexpr std::string_view kSiteAfterRun = "reclaim_after_gate";
inline constexpr std::string_view kSiteDeleteGeneration = "delete_generation";

// One generation whose objects are live besides those the listing shows.
struct ExtraGeneration {
  const destination::GenerationId& id;
  const destination::BackupManifest& manifest;
};

// Whether `key` lies inside the backups' layout (see above).
bool in_backup_layout(std::string_view key);

// Whether reclaim deletes the listed `key`: inside the layout, not a control
// object, not live.
bool is_orphan(std::string_view key, const destination::ObjectKeySet& live);

// BackupGenerationUnreadable for the first unreadable generation, if any.
SvcResult<void> check_all_readable(const GenerationListing& listing);

// Adds the generation's keys under `naming` to `live`.
SvcResult<void> add_generation(destination::ObjectKeySet& live, const destination::GenerationId& id,
                               const destination::BackupManifest& manifest,
                               const ObjectNaming& naming);

// Whether the check against the watermark is needed at all: refused
// {0, 0, 0, 0} without a watermark; none when nothing was ever committed, so
// there is nothing the listing could miss; else the watermark.
SvcResult<std::optional<ReclaimWatermark>> watermark_to_check(
    std::optional<ReclaimWatermark> found);

// BackupReclaimListingIncomplete when what the listing shows falls short of
// the watermark in count or in highest ordinal; equal values pass.
SvcResult<void> check_listing(const ReclaimWatermark& watermark, GenerationObservation seen);

// Adds the head's size to the tally, or counts the object unmeasured when
// it is absent or the head failed (the head's error is dropped).
void measure(ReclaimTally& tally, const SvcResult<std::optional<ObjectMeta>>& head);

// Emits backup_reclaim_lease_lost on the failure target: the reclaim after
// the run `run_id` stopped, having removed `reclaimed` objects, when it
// found its lease could no longer be kept (`failure`, the lease's error).
void emit_reclaim_lease_lost(std::string_view destination_id, std::string_view run_id,
                             std::uint64_t reclaimed, const SvcFileError& failure);

// Emits backup_reclaim_refused on the failure target.
void emit_reclaim_refused(std::string_view destination_id, std::string_view run_id,
                          std::uint64_t highest_seen, std::uint64_t highest_committed,
                          std::uint64_t seen_count, std::uint64_t live_committed,
                          std::string_view site);

// The run's outcome of a delete_orphans answer: the count removed; a
// reclaim that stopped for its lease counted, emitted and flagged as
// skipped for another run (the run's generation is committed and checked
// by then, so the run stands); a refusal emitted (with the run's id) and
// flagged; other errors returned.
SvcResult<RunReclaimOutcome> run_outcome(SvcResult<ReclaimTally> deleted,
                                         std::string_view destination_id, std::string_view run_id);

// The keys of the listing's readable generations, `dropped`'s left out when
// given, and of `extra` when given, under `naming`.
SvcResult<destination::ObjectKeySet> keys_of(const GenerationListing& listing,
                                             const destination::GenerationId* dropped,
                                             std::optional<ExtraGeneration> extra,
                                             const ObjectNaming& naming);

// What the listing's readable generations show, `dropped` left out.
GenerationObservation observe_listed(const GenerationListing& listing,
                                     const destination::GenerationId& dropped);

// The live key set: the keys of every readable generation at the
// destination (every notebook's), and of `extra` when given, under
// `naming`. Fails with BackupGenerationUnreadable when any listed
// generation cannot be read, and with the first listing, get or key error.
// Manifests the command has read (`reads`) are not fetched again.
template <BackupTransport T>
SvcResult<destination::ObjectKeySet> collect_live_keys(T& destination,
                                                       std::optional<ExtraGeneration> extra,
                                                       const ObjectNaming& naming,
                                                       generations::ManifestReads& reads) {
  // One listing serves both the readability check and the keys: the
  // manifests it read are the ones whose objects must stay.
  auto listing = generations::list_with_unreadable(destination, reads);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (auto readable = check_all_readable(*listing); !readable) {
    return std::unexpected(std::move(readable.error()));
  }
  return keys_of(*listing, nullptr, extra, naming);
}
template <BackupTransport T>
SvcResult<destination::ObjectKeySet> collect_live_keys(T& destination,
                                                       std::optional<ExtraGeneration> extra,
                                                       const ObjectNaming& naming) {
  generations::ManifestReads reads;
  return collect_live_keys(destination, extra, naming, reads);
}

// Refuses unless the listing accounts for every committed generation: the
// generations listed afresh, their manifests taken from `reads` when the
// command has read them.
template <BackupTransport T>
SvcResult<void> check_listing_complete(T& destination, generations::ManifestReads& reads) {
  auto found = reclaim_mark::load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  auto watermark = watermark_to_check(std::move(*found));
  if (!watermark) return std::unexpected(std::move(watermark.error()));
  if (!*watermark) return {};
  auto summaries = generations::summarise(destination, reads);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  auto seen = reclaim_mark::observe_generations(destination, *summaries, reads);
  if (!seen) return std::unexpected(std::move(seen.error()));
  return check_listing(**watermark, *seen);
}
template <BackupTransport T>
SvcResult<void> check_listing_complete(T& destination) {
  generations::ManifestReads reads;
  return check_listing_complete(destination, reads);
}

// What a reclaim whose request failed with `failed` before any delete
// comes to: nothing removed, stopped for the lease, when the request failed
// because the lease could no longer be kept; else `failed`.
template <BackupTransport T>
SvcResult<ReclaimTally> unless_lease_lost(T& destination, SvcFileError failed) {
  auto lost = destination_kind::lease_failure_of(destination);
  if (!lost) return std::unexpected(std::move(failed));
  ReclaimTally tally;
  tally.lease_lost = std::move(lost);
  return tally;
}

// Deletes every listed object of the layout that is neither live nor a
// control object, once the listing passed the watermark check (which takes
// the manifests the command has read from `reads`).
// A lease that can no longer be kept (destination_kind::lease_failure_of)
// stops it before its next delete, with the tally so far and the lease's
// error in `lease_lost`; a head or a delete that failed for its object
// alone is handled as above.
template <BackupTransport T>
SvcResult<ReclaimTally> delete_orphans(T& destination, const destination::ObjectKeySet& live,
                                       generations::ManifestReads& reads) {
  if (auto complete = check_listing_complete(destination, reads); !complete) {
    return unless_lease_lost(destination, std::move(complete.error()));
  }
  auto listed =
      destination_kind::under_lease(destination, [](auto& stored) { return stored.list(""); });
  if (!listed) return unless_lease_lost(destination, std::move(listed.error()));
  ReclaimTally tally;
  for (const ObjectMeta& meta : *listed) {
    if (!is_orphan(meta.key, live)) continue;
    // A name the key rules refuse was not written by a backup: left alone.
    auto key = ObjectKey::parse(meta.key);
    if (!key) continue;
    auto head = destination.head(*key);
    if (auto lost = destination_kind::lease_failure_of(destination)) {
      tally.lease_lost = std::move(lost);
      return tally;
    }
    measure(tally, head);
    auto deleted = destination_kind::under_lease(
        destination, [&](auto& stored) { return stored.delete_object(*key); });
    if (!deleted) {
      // A delete the lease's failure answered for is not counted: it did
      // not run, or (the keeper's look failing while it ran) may not have.
      if (auto lost = destination_kind::lease_failure_of(destination)) {
        tally.lease_lost = std::move(lost);
        return tally;
      }
      return std::unexpected(std::move(deleted.error()));
    }
    tally.objects_removed = saturating_add(tally.objects_removed, 1);
  }
  return tally;
}
template <BackupTransport T>
SvcResult<ReclaimTally> delete_orphans(T& destination, const destination::ObjectKeySet& live) {
  generations::ManifestReads reads;
  return delete_orphans(destination, live, reads);
}

// The reclaim at the end of a run, which holds the destination lease: skipped
// while another run's lease is live (that run's manifest may be about to
// reference objects no manifest names yet), and stopped, flagged the same
// way, once its own lease can no longer be kept; a refusal is reported in
// the outcome and emitted, not failed.
template <BackupTransport T>
SvcResult<RunReclaimOutcome> reclaim_after_run(T& destination, std::string_view run_id,
                                               const destination::GenerationId& generation,
                                               const destination::BackupManifest& manifest,
                                               const ObjectNaming& naming,
                                               const Clock& clock = system_clock()) {
  if (lease::held_by_other(destination_kind::stored_objects_of(destination), run_id, clock)) {
    return RunReclaimOutcome{0, true, false};
  }
  generations::ManifestReads reads;  // each manifest fetched once
  auto live = collect_live_keys(destination, ExtraGeneration{generation, manifest}, naming, reads);
  if (!live) {
    return run_outcome(unless_lease_lost(destination, std::move(live.error())),
                       destination_kind::destination_id_of(destination), run_id);
  }
  return run_outcome(delete_orphans(destination, *live, reads),
                     destination_kind::destination_id_of(destination), run_id);
}

// What a generation delete came to once the generation's manifest was
// deleted: the reclaim's tally, the manifest counted among the objects
// removed, or why the watermark's lowering or the reclaim did not finish
// (BackupReclaimListingIncomplete when the reclaim was refused). The
// generation is gone either way.
struct GenerationDeleted {
  SvcResult<ReclaimTally> reclaim;
  // False when the lowering stopped (its error in `reclaim`): no reclaim
  // was tried, and the watermark stands above the generations.
  bool lowered = true;
};

// The pause points of a delete (platform/pause_point.h): its record written,
// and its manifest deleted with the watermark not yet lowered.
inline constexpr std::string_view kDeleteRecordedPoint = "generation_delete.recorded";
inline constexpr std::string_view kManifestDeletedPoint = "generation_delete.manifest_deleted";

// After the manifest's delete: the generations listed again and the
// watermark lowered to what they show (their manifests taken from `reads`
// when the command has read them).
template <BackupTransport T>
SvcResult<void> lower_to_what_remains(T& destination, generations::ManifestReads& reads) {
  auto seen = reclaim_mark::observe_now(destination, reads);
  if (!seen) return std::unexpected(std::move(seen.error()));
  return reclaim_mark::lower_after_delete(destination, *seen);
}

// Deletes one generation once nothing may stop it, never leaving the
// watermark below the generations the destination holds: a watermark below
// them lets a reclaim over a listing that misses one pass its check and
// delete that generation's objects. Everything the reclaim needs is read
// before anything changes, so a failure up to the manifest's delete leaves
// the generation and the watermark as they were:
//   1. one listing of every generation; an unreadable one ends the call;
//   2. the live keys of the others, under the destination's naming (a
//      sealed one's name key wiped once they are collected), what they
//      show, and the watermark;
//   3. the delete recorded in the work folder when the watermark is to go
//      down (delete_records.h);
//   4. the manifest deleted at the layer that stores it (a manifest's name
//      is never keyed); from here the generation is gone;
//   5. the generations listed and read again, and the watermark lowered to
//      what they show; then the record removed;
//   6. the orphans reclaimed.
// A kill between 4 and 5 leaves the watermark above the listing, which
// refuses reclaims (costing space, never a backup) until this computer's
// next lease there finishes the record. A failure in 5 answers
// GenerationDeleted with its error, `lowered` false, and keeps the record
// for a lease taken once this process is gone. An error answers a generation left in place;
// from step 4 on the answer is GenerationDeleted. A manifest already gone
// is no error, so a delete that was interrupted can be run again to lower
// the watermark and reclaim what it left. Each manifest is fetched once for
// the whole delete: steps 1, 5 and 6 list afresh and take the manifests
// from `reads`, where the command may have read them before.
template <BackupTransport T>
SvcResult<GenerationDeleted> delete_generation(T& destination,
                                               const destination::GenerationId& generation,
                                               generations::ManifestReads& reads) {
  auto manifest_key = destination::manifest_object_key(generation);
  if (!manifest_key) return std::unexpected(std::move(manifest_key.error()));
  auto listing = generations::list_with_unreadable(destination, reads);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (auto readable = check_all_readable(*listing); !readable) {
    return std::unexpected(std::move(readable.error()));
  }
  auto live =
      keys_of(*listing, &generation, std::nullopt, destination_kind::naming_of(destination));
  if (!live) return std::unexpected(std::move(live.error()));
  reads.forget(generation);  // its manifest goes below
  auto stored = reclaim_mark::load(destination);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto record =
      delete_records::record_delete(destination_kind::destination_id_of(destination), generation,
                                    *stored, observe_listed(*listing, generation));
  pause_point(kDeleteRecordedPoint);
  if (auto deleted = destination_kind::under_lease(
          destination, [&](auto& stored) { return stored.delete_object(*manifest_key); });
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  pause_point(kManifestDeletedPoint);
  if (auto lowered = lower_to_what_remains(destination, reads); !lowered) {
    if (record) record->keep();
    return GenerationDeleted{std::unexpected(std::move(lowered.error())), false};
  }
  record.reset();
  auto tally = delete_orphans(destination, *live, reads);
  if (tally) tally->objects_removed = saturating_add(tally->objects_removed, 1);
  return GenerationDeleted{std::move(tally)};
}
template <BackupTransport T>
SvcResult<GenerationDeleted> delete_generation(T& destination,
                                               const destination::GenerationId& generation) {
  generations::ManifestReads reads;
  return delete_generation(destination, generation, reads);
}

// Takes back the manifest of a backup run that failed after putting it but
// before committing its ordinal (its lease lost, or not written again, at
// the commit): the manifest deleted at the layer that stores it, and
// nothing else. The watermark counts nothing of the run, so there is
// nothing to lower; and lowering it to a listing read without the lease
// could take away the commit of the run that holds the lease now, whose
// manifest that listing may not show yet, and let a reclaim over an
// incomplete listing delete that run's objects. The run's other objects are
// left for the next reclaim. Fails with the key's or the delete's error.
template <BackupTransport T>
SvcResult<void> withdraw_uncommitted(T& destination, const destination::GenerationId& generation) {
  auto manifest_key = destination::manifest_object_key(generation);
  if (!manifest_key) return std::unexpected(std::move(manifest_key.error()));
  return destination_kind::stored_objects_of(destination).delete_object(*manifest_key);
}

// Takes back the generation a backup run has just written and committed,
// when its check after writing found the destination's bytes wrong, so that
// no generation that cannot be restored is left listed: the manifest
// deleted and the watermark lowered to what remains, as a generation delete
// does, a kill in between finished the same way (delete_records.h). The
// lowering is written only under the run's lease, which the caller has just
// refreshed (`lease_held`): without it, the delete's record is kept for
// this computer's next lease there once this process is gone, as a killed
// delete's is, and the watermark stays above (refusing reclaims, never
// losing a backup) until then. Its other objects are left for the next
// reclaim: another run's objects must stay until that run commits. Fails
// with the listing's, the key's, the delete's or the lowering's error; a
// generation that could not be read anywhere at the destination leaves the
// withdrawal undone.
template <BackupTransport T>
SvcResult<void> withdraw_generation(T& destination, const destination::GenerationId& generation,
                                    bool lease_held) {
  auto manifest_key = destination::manifest_object_key(generation);
  if (!manifest_key) return std::unexpected(std::move(manifest_key.error()));
  generations::ManifestReads reads;  // the lowering lists again, reads nothing again
  auto listing = generations::list_with_unreadable(destination, reads);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (auto readable = check_all_readable(*listing); !readable) return readable;
  reads.forget(generation);  // its manifest goes below
  auto stored = reclaim_mark::load(destination);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto record =
      delete_records::record_delete(destination_kind::destination_id_of(destination), generation,
                                    *stored, observe_listed(*listing, generation));
  if (auto deleted = destination_kind::stored_objects_of(destination).delete_object(*manifest_key);
      !deleted) {
    return deleted;
  }
  if (!lease_held) {
    if (record) record->keep();
    return {};
  }
  if (auto lowered = lower_to_what_remains(destination, reads); !lowered) {
    if (record) record->keep();
    return lowered;
  }
  return {};
}

}  // namespace reclaim
}  // namespace qm
