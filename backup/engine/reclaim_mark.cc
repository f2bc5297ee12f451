/*
 * Turns stored bytes into a watermark and computes the next one for a reservation, commit,
 * lowering or rebuild. Nothing here gets or puts an object: the header's templates load, decode
 * through read_stored, pass the result to one of these functions and store the answer. An absent
 * watermark travels as an empty optional, and an empty answer from commit_from or lowered_from
 * means there is nothing to write.
 */
#include "backup/engine/reclaim_mark.h"

#include <algorithm>
#include <string>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "platform/saturating.h"

namespace qm::reclaim_mark {

const ObjectKey& object_key() {
  static const ObjectKey key = ObjectKey::parse(std::string(ReclaimWatermark::kObjectKey)).value();
  return key;
}

SvcResult<std::optional<ReclaimWatermark>> read_stored(SvcResult<std::vector<std::uint8_t>> got) {
  if (!got) {
    // Only a missing object may become none: reservation_from answers none with ordinal 1, so any
    // other failure read as none would restart the numbering.
    if (got.error().is<svc_error::DestinationObjectMissing>()) return std::nullopt;
    return std::unexpected(std::move(got.error()));
  }
  auto watermark = ReclaimWatermark::from_json(
      std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
  if (!watermark) {
    return std::unexpected(svc_error::BackupReclaimWatermarkInvalid{watermark.error().to_string()});
  }
  // Refused before any field is used, so no operation rewrites a newer format in this one.
  if (watermark->format_version > ReclaimWatermark::kFormatVersion) {
    return std::unexpected(svc_error::BackupReclaimWatermarkInvalid{svc_error::concat(
        "format_version ", watermark->format_version, " is newer than this build supports (",
        ReclaimWatermark::kFormatVersion, ")")});
  }
  return std::move(*watermark);
}

std::vector<std::uint8_t> stored_bytes(const ReclaimWatermark& watermark) {
  const std::string text = watermark.to_json();
  return {text.begin(), text.end()};
}

ReclaimWatermark reservation_from(const std::optional<ReclaimWatermark>& found) {
  if (!found) return {ReclaimWatermark::kFormatVersion, 1, 0, 0};
  // The copy keeps the stored version: {0, 7, 5, 3} becomes {0, 8, 5, 3}.
  ReclaimWatermark candidate = *found;
  candidate.highest_reserved = saturating_add(found->highest_reserved, 1);
  return candidate;
}

std::optional<ReclaimWatermark> commit_from(const std::optional<ReclaimWatermark>& found,
                                            std::uint64_t ordinal) {
  if (!found) return ReclaimWatermark{ReclaimWatermark::kFormatVersion, ordinal, ordinal, 1};
  // Committing the same ordinal twice must not count its generation twice in `live_committed`.
  if (found->highest_committed >= ordinal) return std::nullopt;
  // The max keeps reserved from falling below committed: ordinal 8 on {1, 5, 5, 2} gives {1, 8, 8,
  // 3}.
  return ReclaimWatermark{found->format_version, std::max(found->highest_reserved, ordinal),
                          ordinal, saturating_add(found->live_committed, 1)};
}

SvcResult<void> check_not_passed(const std::optional<ReclaimWatermark>& again,
                                 const ReclaimWatermark& candidate) {
  if (!again) return {};
  // One higher value is enough to refuse, the live count included, though the error carries only
  // reserved and committed.
  if (again->highest_reserved <= candidate.highest_reserved &&
      again->highest_committed <= candidate.highest_committed &&
      again->live_committed <= candidate.live_committed) {
    return {};
  }
  return std::unexpected(svc_error::BackupReclaimWatermarkRegressed{
      again->highest_reserved, again->highest_committed, candidate.highest_reserved,
      candidate.highest_committed});
}

std::optional<ReclaimWatermark> lowered_from(const std::optional<ReclaimWatermark>& found,
                                             GenerationObservation seen) {
  if (!found) return std::nullopt;
  if (seen.observed_highest >= found->highest_committed &&
      seen.observed_count >= found->live_committed) {
    return std::nullopt;
  }
  // Each count takes its own minimum: {1, 8, 8, 4} with 9 and 2 observed gives {1, 8, 8, 2}.
  return ReclaimWatermark{found->format_version, found->highest_reserved,
                          std::min(found->highest_committed, seen.observed_highest),
                          std::min(found->live_committed, seen.observed_count)};
}

ReclaimWatermark rebuilt_from(const std::optional<ReclaimWatermark>& found,
                              GenerationObservation seen) {
  const std::uint64_t reserved =
      found ? std::max(found->highest_reserved, seen.observed_highest) : seen.observed_highest;
  return {ReclaimWatermark::kFormatVersion, reserved, seen.observed_highest, seen.observed_count};
}

ReclaimWatermark keeping_reservations(const std::optional<ReclaimWatermark>& now,
                                      ReclaimWatermark lowered) {
  // Only the reservation is taken from `now`; its committed counts are ignored.
  if (now) lowered.highest_reserved = std::max(lowered.highest_reserved, now->highest_reserved);
  return lowered;
}

void count_ordinal(GenerationObservation& seen, const destination::BackupManifest& manifest) {
  // A manifest without an ordinal adds to neither value, so the count can be below the number of
  // generations.
  if (!manifest.ordinal) return;
  seen.observed_highest = std::max(seen.observed_highest, *manifest.ordinal);
  seen.observed_count = saturating_add(seen.observed_count, 1);
}

}  // namespace qm::reclaim_mark
