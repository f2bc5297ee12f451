// Rollback copies of the notebook database.
//
// Before a database at schema version N (older than this build) is migrated,
// `ensure_rollback_copy` keeps a copy of it in the bundle root as
// "notebook.db.bak-vN"; a copy of the same version at most a day old that
// still passes the checks is reused instead, and at most two copies are kept.
// Each copy is a checked copy of the database (database_copy.h), which
// `write_validated_snapshot` there also makes at a path of the caller's
// choosing (the copy before a repair, the snapshot of a backup).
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
#include "svc-file/database_copy.h"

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

// Removes rollback copies beyond two. The copy named `keep_name` (the one a
// call has just published) always stays, together with the highest other
// one; without it the two highest stay. Removal failures are ignored.
void prune_rollback_files(const std::filesystem::path& root, std::string_view keep_name = {});

// The rollback copies of the root, highest version first; equal versions keep
// the listing order.
std::vector<RollbackFileEntry> scan_rollback_files(const std::filesystem::path& root);

}  // namespace migrations
}  // namespace qm
