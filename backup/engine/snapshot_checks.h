// The checks around a backup's copy of the notebook database: whether the
// live database is sound enough to back up, whether a copy (the snapshot
// just written, a download, a restore) is a usable notebook database, how
// large the live database files are, and the limit a snapshot must keep.
// Each is a free function over a connection or a path; none talks to a
// destination.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "svc-file/bundle_connection.h"

namespace qm::snapshot {

// The quick check of the live database ("PRAGMA quick_check(1)"), under the
// caller's hold of the connection lock. It passes only when the first row is
// exactly "ok" in any ASCII case ("OK" passes, "ok " and "okay" do not).
// Failures are `BackupSourceIntegrity`:
//   "<first row>. Nothing was written to the destination and any existing
//    backup was left untouched."
//   "the integrity check could not be run: <SQLite's text>"
SvcResult<void> check_source_integrity(ConnectionGuard& guard);
// The verdict on the first row alone, as the check above gives it.
SvcResult<void> judge_quick_check(std::string_view first_row);

// Whether SQLite's failure `code` (a primary result code) is this
// computer's: no memory, no file descriptor or the file not opened, a read
// or write of the local disk failing, the disk full, a lock held. Such a
// failure says nothing of the bytes in the file; every other one (not a
// database, malformed, a table missing) is about them.
bool failed_here(int code);

// A check of a copy that failed: its error as told, and whether this
// computer could not read the copy (`here`, failed_here), which says
// nothing of the bytes in it; `cause` is SQLite's text for it.
struct CopyCheckFailure {
  SvcFileError error;
  bool here = false;
  std::string cause;
};

// verify_replica, telling a copy that could not be read here.
std::expected<void, CopyCheckFailure> check_replica(const std::filesystem::path& path,
                                                    std::uint32_t expected_version);

// Opens `path` as an outside database (outside_database.h) and runs the full
// integrity check, the foreign-key check, the schema-version check against
// `expected_version` and the table-presence check, in that order. The first
// failed finding with a message fails the check; all failures are
// `BackupGateFailed` with step "snapshot":
//   "the replica could not be verified: the database could not be opened: …"
//   "the replica is not usable: <the finding's message>"
// A file that is not a database never passes.
SvcResult<void> verify_replica(const std::filesystem::path& path, std::uint32_t expected_version);

// The bytes of "notebook.db" and "notebook.db-wal" in the bundle root,
// links followed, a file whose size cannot be read counting 0; the sum
// saturates. Never fails.
std::uint64_t probe_database_files(const std::filesystem::path& bundle_root);

// The largest snapshot a destination takes: that of any object (a snapshot
// of exactly this size is accepted).
inline constexpr std::uint64_t kSnapshotSizeLimit = kObjectSizeLimit;

// `DestinationObjectTooLarge` {size, limit} when `size` exceeds `limit`.
SvcResult<void> check_snapshot_size(std::uint64_t size, std::uint64_t limit = kSnapshotSizeLimit);

}  // namespace qm::snapshot
