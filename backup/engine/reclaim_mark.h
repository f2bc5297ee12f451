// The operations on a destination's reclaim watermark, the clear control
// object ".quillmark-backup-reclaim.json" that records how far ordinals have
// been handed out and which committed generations should be live. Reclaim
// compares a listing against it and deletes nothing on the strength of a
// listing that misses committed generations.
//
// A run reserves its ordinal at its start and commits it once its manifest
// is uploaded; a generation delete lowers the watermark to what the
// destination still shows once the generation's manifest is gone (a delete
// killed in between is finished by this computer's next lease there,
// delete_records.h); the rebuild command sets it from a listing the user
// confirmed complete. `highest_reserved` never decreases here;
// `highest_committed` and `live_committed` decrease only by a lowering or a
// rebuild.
//
// Every write is one unconditional put of the whole object, compared with
// other writers by a second load at most: reserve and commit refuse only
// when another writer moved a value strictly past theirs, so two
// reservations reading the same watermark get the same ordinal. A lowering
// and a rebuild observe the generations first and load the watermark last,
// and take their committed counts from that load on the strength of the
// lease (the delete's) or the user's word (the rebuild's). The lease keeps
// no reservation out, though: a run reserves before it takes it. So just
// before the put they look once more and keep the higher
// `highest_reserved`: one written over would be handed out again. Errors
// of the object interface pass through unchanged; nothing retries. Written
// once over the object interface; at a sealed destination the envelope
// passes the object through unsealed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backup/engine/generations.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"
#include "platform/pause_point.h"

namespace qm {

// What a pass over a destination's readable generations shows.
struct GenerationObservation {
  std::uint64_t observed_highest = 0;  // the highest ordinal found, 0 for none
  std::uint64_t observed_count = 0;    // the manifests that carry an ordinal
  friend bool operator==(const GenerationObservation&, const GenerationObservation&) = default;
};

namespace reclaim_mark {

// The key ".quillmark-backup-reclaim.json".
const ObjectKey& object_key();

// What a get of the watermark tells: none when absent; the watermark as
// read when its version is 0 or 1; else BackupReclaimWatermarkInvalid with
// the reader's description ("{} at line {} column {}") or "format_version
// {} is newer than this build supports (1)". Other get errors unchanged.
SvcResult<std::optional<ReclaimWatermark>> read_stored(SvcResult<std::vector<std::uint8_t>> got);

// The watermark's bytes as stored: its record's pretty form.
std::vector<std::uint8_t> stored_bytes(const ReclaimWatermark& watermark);

// What a reservation writes: the ordinal after `highest_reserved`
// (saturating, so 2^64-1 is handed out again), or {1, 1, 0, 0}.
ReclaimWatermark reservation_from(const std::optional<ReclaimWatermark>& found);

// What committing `ordinal` writes, or none when `highest_committed` is
// already there or past it.
std::optional<ReclaimWatermark> commit_from(const std::optional<ReclaimWatermark>& found,
                                            std::uint64_t ordinal);

// BackupReclaimWatermarkRegressed {stored reserved and committed, attempted
// reserved and committed} when the watermark found by the second load has
// any value strictly above the candidate's; equal values pass.
SvcResult<void> check_not_passed(const std::optional<ReclaimWatermark>& again,
                                 const ReclaimWatermark& candidate);

// What a lowering after a delete writes: the committed counts brought down
// to what was observed, the version and `highest_reserved` kept; none when
// there is no watermark or nothing would go down.
std::optional<ReclaimWatermark> lowered_from(const std::optional<ReclaimWatermark>& found,
                                             GenerationObservation seen);

// What a rebuild writes: version 1, `highest_reserved` never below what was
// stored, the committed counts as observed.
ReclaimWatermark rebuilt_from(const std::optional<ReclaimWatermark>& found,
                              GenerationObservation seen);

// `lowered` with `highest_reserved` raised to that of `now`, the watermark
// stored just before the put, when that is higher.
ReclaimWatermark keeping_reservations(const std::optional<ReclaimWatermark>& now,
                                      ReclaimWatermark lowered);

// The pause point of a lowering and a rebuild (platform/pause_point.h): the
// generations observed, the watermark loaded and what to write computed
// from that load; the last look at its reservations not yet taken.
inline constexpr std::string_view kLoweringLoadedPoint = "reclaim_mark.lowering_loaded";

// Counts the manifest's ordinal into `seen`, when it has one.
void count_ordinal(GenerationObservation& seen, const destination::BackupManifest& manifest);

// The stored watermark, or none when the destination holds none.
template <BackupTransport T>
SvcResult<std::optional<ReclaimWatermark>> load(T& destination) {
  return read_stored(destination.get(object_key()));
}

// Replaces the stored watermark.
template <BackupTransport T>
SvcResult<void> store(T& destination, const ReclaimWatermark& watermark) {
  return destination.put(object_key(), stored_bytes(watermark));
}

// Writes `lowered`, computed from a load just made, keeping a reservation
// another writer made since that load (keeping_reservations); answers what
// it wrote.
template <BackupTransport T>
SvcResult<ReclaimWatermark> store_keeping_reservations(T& destination, ReclaimWatermark lowered) {
  pause_point(kLoweringLoadedPoint);
  auto now = load(destination);
  if (!now) return std::unexpected(std::move(now.error()));
  const ReclaimWatermark written = keeping_reservations(*now, lowered);
  if (auto stored = store(destination, written); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return written;
}

// Writes `candidate` unless a second load finds another writer past it.
template <BackupTransport T>
SvcResult<void> store_unless_passed(T& destination, const ReclaimWatermark& candidate) {
  auto again = load(destination);
  if (!again) return std::unexpected(std::move(again.error()));
  if (auto passed = check_not_passed(*again, candidate); !passed) return passed;
  return store(destination, candidate);
}

// The run's ordinal, recorded as reserved.
template <BackupTransport T>
SvcResult<std::uint64_t> reserve(T& destination) {
  auto found = load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  const ReclaimWatermark candidate = reservation_from(*found);
  if (auto stored = store_unless_passed(destination, candidate); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return candidate.highest_reserved;
}

// Records the run's generation, its manifest uploaded, as committed; a
// watermark gone since the reservation is written afresh as {1, o, o, 1}.
template <BackupTransport T>
SvcResult<void> commit_generation(T& destination, std::uint64_t ordinal) {
  auto found = load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto candidate = commit_from(*found, ordinal);
  if (!candidate) return {};
  return store_unless_passed(destination, *candidate);
}

// Reads the manifest of every summarised generation and counts their
// ordinals; the first failure to read one (gone, unreadable, the transport)
// ends the observation. A manifest the command read before (`reads`, in
// which the summaries were made) is taken from there.
template <BackupTransport T>
SvcResult<GenerationObservation> observe_generations(T& destination,
                                                     std::span<const GenerationSummary> summaries,
                                                     generations::ManifestReads& reads) {
  GenerationObservation seen;
  for (const GenerationSummary& summary : summaries) {
    auto manifest = generations::read_manifest(destination, summary.id, reads);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    count_ordinal(seen, *manifest);
  }
  return seen;
}
template <BackupTransport T>
SvcResult<GenerationObservation> observe_generations(T& destination,
                                                     std::span<const GenerationSummary> summaries) {
  generations::ManifestReads reads;
  return observe_generations(destination, summaries, reads);
}

// What the destination's readable generations show now: listed afresh
// (generations::summarise) and each manifest's ordinal counted, the
// manifests the command has read taken from `reads`.
template <BackupTransport T>
SvcResult<GenerationObservation> observe_now(T& destination, generations::ManifestReads& reads) {
  auto summaries = generations::summarise(destination, reads);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  return observe_generations(destination, *summaries, reads);
}
template <BackupTransport T>
SvcResult<GenerationObservation> observe_now(T& destination) {
  generations::ManifestReads reads;
  return observe_now(destination, reads);
}

// After a generation delete: brings the committed counts down to `seen`,
// what the destination still showed when observed just before. Creates no
// watermark.
template <BackupTransport T>
SvcResult<void> lower_after_delete(T& destination, GenerationObservation seen) {
  auto found = load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto lowered = lowered_from(*found, seen);
  if (!lowered) return {};
  auto written = store_keeping_reservations(destination, *lowered);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Sets the watermark from `seen`, a listing the user confirmed complete
// observed just before, up or down, and answers what it wrote.
template <BackupTransport T>
SvcResult<ReclaimWatermark> rebuild(T& destination, GenerationObservation seen) {
  auto found = load(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  return store_keeping_reservations(destination, rebuilt_from(*found, seen));
}

}  // namespace reclaim_mark
}  // namespace qm
