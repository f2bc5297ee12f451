// The checked copy of the notebook database, as the rollback copy before a
// migration (migrations_rollback.h), the copy before a repair and the backup's
// snapshot all take it: written by SQLite's `VACUUM INTO` under a temporary
// name beside its final path, reopened on a separate read-only connection and
// checked with the health checks, flushed to disk, and only then renamed to
// its final name, so a file under a final name is always a complete, checked
// copy. Failures are `PreMigrationBackupFailed` with the stage that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "errors/error.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/sqlite.h"

namespace qm::migrations {

// The operation a copy is taken for, as its failure texts name it: the
// error's opening ("<copy> failed (<stage>): …"), the copy in the reasons
// ("could not write the <noun>: …"), the advice after a full disk, and the
// folder that a full disk's text names (none: not named).
struct CopyPurpose {
  FixedText copy;
  FixedText noun;
  FixedText retry;
  std::filesystem::path folder;
};

// The rollback copy before a migration (and the copy before a repair),
// whose texts are those users of earlier versions know.
CopyPurpose rollback_copy();
// The snapshot of a backup run, written in `folder`.
CopyPurpose backup_snapshot(std::filesystem::path folder);

// Writes a checked copy of the database that must carry `expected_version`
// and publishes it at `target` as rollback copies are published (replacing
// what is there); answers its size in bytes. The caller holds the connection
// lock through `guard`. On failure, or when the process is stopped midway,
// the file at `target` is left as it was; temporary copies an earlier
// attempt left beside it ("<target name>.tmp-...") are swept first. The
// failures name the copy as `purpose` does.
SvcResult<std::uint64_t> write_validated_snapshot(ConnectionGuard& guard,
                                                  const std::filesystem::path& target,
                                                  std::uint32_t expected_version,
                                                  const FreeSpaceFn& free_space_fn = free_space,
                                                  const CopyPurpose& purpose = rollback_copy());

// ---- the steps of a copy ----------------------------------------------------

// Writes a checked copy of the database under a temporary name beside
// `final_path` and publishes it there, so that the final name only ever
// holds a complete, checked copy (the new one, or whatever was there before),
// even when the process is killed midway. A copy that fails is removed; a
// failed publish, or a kill, leaves it to the next attempt's sweep.
// `required` and `available` are the figures a full disk is reported with.
SvcResult<std::uint64_t> write_checked_copy(sqlite::Database& db,
                                            const std::filesystem::path& final_path,
                                            std::uint32_t version, std::uint64_t required,
                                            std::uint64_t available, const Clock& clock,
                                            const CopyPurpose& purpose = rollback_copy());

// A `PreMigrationBackupFailed` at `stage`; `required` and `available` are
// the figures a full disk is reported with.
SvcFileError backup_failed(FixedText stage, std::string reason,
                           std::optional<std::uint64_t> required = std::nullopt,
                           std::optional<std::uint64_t> available = std::nullopt,
                           const CopyPurpose& purpose = rollback_copy());

// The size of a file, 0 when its metadata cannot be read.
std::uint64_t size_or_zero(const std::filesystem::path& path);
// The database file at `db_path` and its write-ahead log ("-wal") together,
// each by `size_or_zero` (links followed), the sum saturating.
std::uint64_t database_bytes(const std::filesystem::path& db_path);
// The folder holding `path`: its parent, or "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// The text of a copy that does not fit: the bytes required and available.
std::string not_enough_space(std::uint64_t required, std::uint64_t available,
                             const CopyPurpose& purpose = rollback_copy());

// The quick integrity check of the live database; stage `source_integrity`.
SvcResult<void> check_source_integrity(sqlite::Database& db);

// "VACUUM INTO" `target`, retried twice after an I/O error; a full disk is
// reported with the `required` and `available` figures. Stage `snapshot`.
SvcResult<void> vacuum_into(sqlite::Database& db, const std::filesystem::path& target,
                            std::uint64_t required, std::uint64_t available,
                            const CopyPurpose& purpose = rollback_copy());

// Opens `path` read-only on a connection of its own and runs the full
// integrity, foreign-key, schema-version and table-presence checks; the first
// critical finding fails. Stage `validate`.
SvcResult<void> validate_copy(const std::filesystem::path& path, std::uint32_t expected_version,
                              const CopyPurpose& purpose = rollback_copy());

// Flushes `temporary` to disk and renames it over `final_path`; answers its
// size. Stage `publish`.
SvcResult<std::uint64_t> publish_rollback_copy(const std::filesystem::path& temporary,
                                               const std::filesystem::path& final_path,
                                               const CopyPurpose& purpose = rollback_copy());

}  // namespace qm::migrations
