// The size side of a snapshot: the live files it will be copied from, and
// the limit the copy must keep.
#include "backup/engine/snapshot_checks.h"
#include "backup/objects/errors/destination.h"
#include "svc-file/database_copy.h"

namespace qm::snapshot {

std::uint64_t probe_database_files(const std::filesystem::path& bundle_root) {
  return migrations::database_bytes(bundle_root / "notebook.db");
}

SvcResult<void> check_snapshot_size(std::uint64_t size, std::uint64_t limit) {
  if (size > limit) return std::unexpected(svc_error::DestinationObjectTooLarge{size, limit});
  return {};
}

}  // namespace qm::snapshot
