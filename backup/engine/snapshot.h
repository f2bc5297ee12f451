// The run's copy of the notebook database (`DatabaseSnapshot`) and the
// freshness record that goes with it into the generation's manifest.
//
// The copy is written by SQLite's VACUUM INTO through the bundle store's
// `migrations::write_validated_snapshot` (svc-file/database_copy.h), which
// checks the source and the copy, into a private temporary folder (mode
// 0700) in the system's temporary folder: the copy is the whole notebook in
// plaintext, whatever the destination does with it later. This adds the
// size limit, the freshness record, the title and a second read of the file
// that proves its size and gives its SHA-256. The file is never held in
// memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/destination/backup_manifest.h"
#include "backup/engine/snapshot_checks.h"
#include "errors/error.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"

namespace qm {

// Owned by the caller; dropping it removes the folder and the file in it.
struct DatabaseSnapshot {
  PrivateTempFolder temp_folder;
  std::filesystem::path path;  // temp_folder / "snapshot.db"
  std::string sha256;          // 64 lower-case hexadecimal digits
  // The root node's name exactly as stored; none when there is no root node
  // or its name is not text or is empty or white space only.
  std::optional<std::string> notebook_title;
  std::uint64_t size = 0;  // as written, and as the second read confirmed
  destination::Freshness freshness;
  std::uint32_t schema_version = 0;  // the live database's user_version, low 32 bits
};

namespace snapshot {

// The file name of the copy inside its folder.
inline constexpr std::string_view kSnapshotFileName = "snapshot.db";

// Takes the snapshot under the caller's hold of the connection lock. On any
// failure the folder is gone when the error is returned and the live
// database is unchanged. Failures:
//   `BackupIo` {"snapshot", …}: the folder (the system's text), the schema
//     version ("could not read the notebook's schema version: …"), the second
//     read ("the snapshot could not be reopened to hash: …", "the snapshot
//     could not be hashed: …", "the snapshot measured N bytes when written
//     and M when hashed");
//   `PreMigrationBackupFailed` of the copy and its checks, naming the
//     "backup snapshot" (and, for a full disk, the work folder);
//   `DestinationObjectTooLarge` {size, size_limit}, checked right after the
//     copy is written;
//   `BackupGateFailed` {"freshness", …} of `read_freshness`, unchanged.
SvcResult<DatabaseSnapshot> take_snapshot(ConnectionGuard& guard,
                                          std::uint64_t size_limit = kSnapshotSizeLimit);

// The row counts of "nodes" and "canvas_instances" and the greatest of 0 and
// their `updated_at` values, read from the database file at `path` on a
// connection of its own (outside_database.h). A table's missing or
// unreadable `updated_at` adds 0. Failures are `BackupGateFailed` with step
// "freshness":
//   "the snapshot could not be opened: …"
//   "could not count rows in <table>: …", also when the name is a view or
//   anything else than a table ("…: not a table"), whose query could run
//   without end.
SvcResult<destination::Freshness> read_freshness(const std::filesystem::path& path);
// The same, telling a copy that could not be read here (failed_here).
std::expected<destination::Freshness, CopyCheckFailure> read_copy_freshness(
    const std::filesystem::path& path);

}  // namespace snapshot
}  // namespace qm
