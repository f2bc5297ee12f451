#include "backup/engine/upload_estimate.h"

#include "platform/saturating.h"

namespace qm::backup_run {

std::uint64_t required_bytes(std::uint64_t bytes_to_write, std::uint64_t database_bytes) {
  // The tenth is a margin on the files only; the database goes as it is.
  return saturating_add(saturating_add(bytes_to_write, database_bytes), bytes_to_write / 10);
}

NextRunEstimate assess(std::uint64_t required, DestinationSpace space) {
  NextRunEstimate estimate{space.available, required, space.reserved, SpaceVerdict::unknown};
  if (space.available) {
    estimate.verdict =
        *space.available < required ? SpaceVerdict::insufficient : SpaceVerdict::sufficient;
  }
  return estimate;
}

}  // namespace qm::backup_run
