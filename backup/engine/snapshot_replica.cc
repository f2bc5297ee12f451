// Whether a copy of a notebook database is usable: the health checks of the
// bundle store, run on a connection that trusts nothing in the file.
#include <algorithm>
#include <span>

#include "backup/engine/outside_database.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/objects/errors/backup.h"
#include "svc-file/health.h"

namespace qm::snapshot {
namespace snapshot_replica_detail {

// The first failed finding that says what failed; one without a message
// cannot be shown and is passed over.
const HealthFinding* first_telling_failure(std::span<const HealthFinding> findings) {
  const auto it = std::ranges::find_if(
      findings, [](const HealthFinding& f) { return f.critical && !f.detail.empty(); });
  return it == findings.end() ? nullptr : &*it;
}

}  // namespace snapshot_replica_detail

bool failed_here(int code) {
  switch (code) {
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

std::expected<void, CopyCheckFailure> check_replica(const std::filesystem::path& path,
                                                    std::uint32_t expected_version) {
  using namespace snapshot_replica_detail;
  auto db = open_outside_database(path);
  if (!db) {
    return std::unexpected(CopyCheckFailure{
        svc_error::BackupGateFailed{
            "snapshot", svc_error::concat("the replica could not be verified: the database could "
                                          "not be opened: ",
                                          db.error().message)},
        failed_here(db.error().code), db.error().message});
  }
  health::Findings findings;
  health::check_database(*db, /*full=*/true, expected_version, findings);
  db->close();
  if (const HealthFinding* failed = first_telling_failure(findings)) {
    return std::unexpected(CopyCheckFailure{
        svc_error::BackupGateFailed{
            "snapshot", svc_error::concat("the replica is not usable: ", failed->detail)},
        failed_here(failed->failure), failed->detail});
  }
  return {};
}

SvcResult<void> verify_replica(const std::filesystem::path& path, std::uint32_t expected_version) {
  auto checked = check_replica(path, expected_version);
  if (!checked) return std::unexpected(std::move(checked.error().error));
  return {};
}

}  // namespace qm::snapshot
