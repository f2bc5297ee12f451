// Rollback copies and validated snapshots of the notebook database.
//
// Before a database at schema version N (older than this build) is migrated,
// `ensure_rollback_copy` keeps a copy of it in the bundle root as
// "notebook.db.bak-vN"; a copy of the same version at most a day old that
// still passes the checks is reused instead, and at most two copies are kept.
// `write_validated_snapshot` makes the same kind of checked copy at a path of
// the caller's choosing (the copy before a repair, the snapshot of a backup).
//
// A copy is written by SQLite's `VACUUM INTO` under a temporary name in the
// target folder, reopened on a separate read-only connection and checked with
// the health checks, flushed to disk, and only then renamed to its final
// name, so a file under a final name is always a complete, checked copy.
// Failures are `PreMigrationBackupFailed` with the stage that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/sqlite.h"

namespace qm {

// One rollback copy as `list_rollback_files` reports it.
struct RollbackFileInfo {
  std::uint32_t version = 0;     // read from the file name
  std::uint64_t size_bytes = 0;  // 0 when the metadata cannot be read
  // Last write in whole seconds since the Unix epoch; absent when the
  // metadata cannot be read or the time lies before 1970.
  std::optional<std::uint64_t> modified_unix_secs;
  friend bool operator==(const RollbackFileInfo&, const RollbackFileInfo&) = default;
};

// What `ensure_rollback_copy` decided.
struct RollbackCopyOutcome {
  enum class Kind {
    Taken,      // a new copy was written and published
    Reused,     // an existing copy was fresh and passed the checks
    NotNeeded,  // the database is at version 0; nothing written
  };
  Kind kind = Kind::NotNeeded;
  std::string basename;  // the copy's file name; empty when not needed
  std::uint64_t size_bytes = 0;
  std::uint32_t validated_user_version = 0;
};

namespace migrations {

inline constexpr std::string_view kRollbackPrefix = "notebook.db.bak-v";
// A copy whose last write is at most this old (and not in the future) is
// reused.
inline constexpr std::chrono::seconds kRollbackReuseAge{86400};
// The least free space kept beyond the size of the database.
inline constexpr std::uint64_t kMinSpaceMargin = 1048576;

// "notebook.db.bak-v" + version in decimal.
std::string rollback_file_name(std::uint32_t version);
// The version of a rollback copy's file name: the prefix followed by one or
// more ASCII digits only (leading zeros accepted) that fit 32 bits.
std::optional<std::uint32_t> parse_rollback_version(std::string_view name);
// Free space needed before copying a database of `database_bytes`: its size
// plus a tenth of it, or plus 1 MiB when that is more; saturating.
std::uint64_t rollback_space_required(std::uint64_t database_bytes);

// Takes (or reuses) the rollback copy of the bundle's database at version
// `from_version`, holding the connection lock throughout, then emits the
// `pre_migration_backup_*` audit event of the outcome. The live database is
// checked first, so a damaged one fails before any file is touched.
// `clock` decides the age of an existing copy and `free_space_fn` reads the
// free space of the bundle's volume.
SvcResult<RollbackCopyOutcome> ensure_rollback_copy(const BundleConnection& conn,
                                                    const std::filesystem::path& root,
                                                    std::string_view notebook_id,
                                                    std::uint32_t from_version,
                                                    const Clock& clock = system_clock(),
                                                    const FreeSpaceFn& free_space_fn = free_space);

// Writes a checked copy of the database that must carry `expected_version`
// and publishes it at `target` as rollback copies are published (replacing
// what is there); answers its size in bytes. The caller holds the connection
// lock through `guard`. On failure, or when the process is stopped midway,
// the file at `target` is left as it was; temporary copies an earlier
// attempt left beside it ("<target name>.tmp-...") are swept first.
SvcResult<std::uint64_t> write_validated_snapshot(ConnectionGuard& guard,
                                                  const std::filesystem::path& target,
                                                  std::uint32_t expected_version,
                                                  const FreeSpaceFn& free_space_fn = free_space);

// The rollback copies in the bundle root, highest version first. Never fails:
// an unreadable root gives an empty list.
std::vector<RollbackFileInfo> list_rollback_files(const std::filesystem::path& root);

// Erases the copy of `version` as the listing finds it (its canonical name
// when present, else the name it was listed under, leading zeros and all);
// answers the bytes freed.
SvcResult<std::uint64_t> erase_rollback_file(const std::filesystem::path& root,
                                             std::uint32_t version);

// ---- the steps the operations above are made of ----------------------------

// A rollback copy found in the bundle root.
struct RollbackFileEntry {
  std::uint32_t version = 0;
  std::filesystem::path path;
};

// The size of a file, 0 when its metadata cannot be read.
std::uint64_t size_or_zero(const std::filesystem::path& path);
// The database file at `db_path` and its write-ahead log ("-wal") together,
// each by `size_or_zero` (links followed), the sum saturating.
std::uint64_t database_bytes(const std::filesystem::path& db_path);
// The folder holding `path`: its parent, or "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// The quick integrity check of the live database; stage `source_integrity`.
SvcResult<void> check_source_integrity(sqlite::Database& db);

// "VACUUM INTO" `target`, retried twice after an I/O error; a full disk is
// reported with the `required` and `available` figures. Stage `snapshot`.
SvcResult<void> vacuum_into(sqlite::Database& db, const std::filesystem::path& target,
                            std::uint64_t required, std::uint64_t available);

// Opens `path` read-only on a connection of its own and runs the full
// integrity, foreign-key, schema-version and table-presence checks; the first
// critical finding fails. Stage `validate`.
SvcResult<void> validate_copy(const std::filesystem::path& path, std::uint32_t expected_version);

// Flushes `temporary` to disk and renames it over `final_path`; answers its
// size. Stage `publish`.
SvcResult<std::uint64_t> publish_rollback_copy(const std::filesystem::path& temporary,
                                               const std::filesystem::path& final_path);

// Removes rollback copies beyond two. The copy named `keep_name` (the one a
// call has just published) always stays, together with the highest other
// one; without it the two highest stay. Removal failures are ignored.
void prune_rollback_files(const std::filesystem::path& root, std::string_view keep_name = {});

// The rollback copies of the root, highest version first; equal versions keep
// the listing order.
std::vector<RollbackFileEntry> scan_rollback_files(const std::filesystem::path& root);

}  // namespace migrations
}  // namespace qm
