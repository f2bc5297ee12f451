#include "svc-file/repair.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <system_error>
#include <utility>

#include "svc-file/errors/backup.h"
#include "svc-file/errors/database.h"
#include "svc-file/health.h"
#include "svc-file/rollback.h"
#include "svc-file/sqlite.h"

namespace qm::health {
namespace {

namespace fs = std::filesystem;

SvcFileError unavailable() { return svc_error::Sqlite{"notebook db unavailable"}; }

// ---- preconditions ---------------------------------------------------------

// The detail of the full integrity check's finding, if it made one. The lock
// is held for the check only.
SvcResult<std::optional<std::string>> integrity_problem(const BundleConnection& conn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  Findings findings;
  check_integrity(guard->db(), true, findings);
  if (const HealthFinding* finding = first_critical(findings)) return finding->detail;
  return std::nullopt;
}

// A vacuum rewrites the whole database, so it needs at least the main file's
// size free. Unreadable figures let it pass: the size reads as 0 and an
// unknown free space is not held against it.
std::optional<repair_refused::InsufficientSpace> space_shortfall(const fs::path& database,
                                                                 const FreeSpaceFn& free_space_fn) {
  const std::uint64_t required = migrations::size_or_zero(database);
  const auto available = free_space_fn(migrations::folder_of(database));
  if (!available || *available >= required) return std::nullopt;
  return repair_refused::InsufficientSpace{required, *available};
}

// The checked copy taken before any change; answers its size, or the display
// text of what stopped it.
std::expected<std::uint64_t, std::string> write_backup(const BundleConnection& conn,
                                                       const fs::path& target,
                                                       std::uint32_t expected_version,
                                                       const FreeSpaceFn& free_space_fn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(guard.error().display());
  auto size = migrations::write_validated_snapshot(*guard, target, expected_version, free_space_fn);
  if (!size) return std::unexpected(size.error().display());
  return *size;
}

// ---- reference counts ------------------------------------------------------

// Rewrites the rows whose stored count differs from the references that
// exist; answers how many. `deleted_at` follows the new count the way the
// reference triggers keep it: cleared while the blob is in use, stamped with
// `now_secs` when it becomes unused, an earlier stamp kept.
sqlite::Result<std::uint64_t> rewrite_counts(sqlite::Database& db, std::int64_t now_secs) {
  auto referrers = discover_blob_referrers(db);
  if (!referrers) return std::unexpected(std::move(referrers.error()));
  auto observed = count_blob_references(db, *referrers);
  if (!observed) return std::unexpected(std::move(observed.error()));
  // Read in full before any row is rewritten.
  auto stored = stored_blob_counts(db);
  if (!stored) return std::unexpected(std::move(stored.error()));

  auto update = db.prepare(
      "UPDATE blobs SET refcount = ?2, "
      "deleted_at = CASE WHEN ?2 > 0 THEN NULL ELSE coalesce(deleted_at, ?3) END "
      "WHERE hash = ?1");
  if (!update) return std::unexpected(std::move(update.error()));
  std::uint64_t corrected = 0;
  for (const auto& [hash, refcount] : *stored) {
    const auto it = observed->find(hash);
    const std::int64_t actual = it == observed->end() ? 0 : it->second;
    if (actual == refcount) continue;
    update->reset();
    update->bind(1, hash).bind(2, actual).bind(3, now_secs);
    if (auto r = update->run(); !r) return std::unexpected(std::move(r.error()));
    ++corrected;
  }
  return corrected;
}

std::int64_t unix_seconds(const Clock& clock) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now_utc().time_since_epoch()).count();
  return std::max<std::int64_t>(secs, 0);  // `deleted_at` may not be negative
}

// The whole recount in one immediate transaction, rolled back on any failure
// (the transaction goes before the guard, so the rollback runs under the lock).
SvcResult<std::uint64_t> recompute_refcounts(const BundleConnection& conn, const Clock& clock) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sqlite::Database& db = guard->db();
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto corrected = rewrite_counts(db, unix_seconds(clock));
  if (!corrected) return std::unexpected(sqlite_error(corrected.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(sqlite_error(r.error()));
  return *corrected;
}

// ---- orphan content files --------------------------------------------------

// The `blobs` rows (their counts do not matter here).
SvcResult<BlobCounts> blob_rows(const BundleConnection& conn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto rows = stored_blob_counts(guard->db());
  if (!rows) return std::unexpected(sqlite_error(rows.error()));
  return std::move(*rows);
}

// A content file as the blob audit counts it, whose hash has no row.
bool is_orphan(const fs::path& entry, const BlobCounts& known) {
  const fs::path name = entry.filename();
  const auto hash = content_file_hash(name.native());
  return hash && !known.contains(std::string(*hash));
}

// Deletes the orphan files three levels below `top`; answers how many went.
// unlink never removes a folder, and a file that will not go is passed over.
// A linked folder is never entered: a notebook from elsewhere could point one
// at files outside it, and the sweep deletes only inside the notebook.
SvcResult<std::uint64_t> sweep(const fs::path& dir, int levels_left, const BlobCounts& known) {
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) return 0;
  auto entries = list_dir_sorted(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::uint64_t removed = 0;
  for (const fs::path& entry : *entries) {
    if (levels_left > 1) {
      auto below = sweep(entry, levels_left - 1, known);
      if (!below) return below;
      removed += *below;
    } else if (is_orphan(entry, known) && ::unlink(entry.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

// Read-only notebooks are refused: a newer schema may name files through
// tables this build does not know, so "no row here" proves nothing.
SvcResult<std::uint64_t> remove_orphan_files(const BundleConnection& conn,
                                             const fs::path& blobs_root) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto known = blob_rows(conn);  // the lock is not held during the sweep
  if (!known) return std::unexpected(std::move(known.error()));
  return sweep(blobs_root / "sha256", 3, *known);
}

}  // namespace

std::string_view refusal_reason(const RepairOutcome& outcome) {
  switch (outcome.index()) {
    case 1:
      return "integrity_failure";
    case 2:
      return "backup_failed";
    case 3:
      return "insufficient_space";
    default:
      return {};
  }
}

SvcResult<RepairOutcome> repair(const std::optional<BundleConnection>& connection,
                                const RepairPaths& paths, std::uint32_t expected_version,
                                const RepairPlan& plan, const Clock& clock,
                                const FreeSpaceFn& free_space_fn) {
  if (!connection || !connection->shared) return std::unexpected(unavailable());
  const BundleConnection& conn = *connection;

  auto problem = integrity_problem(conn);
  if (!problem) return std::unexpected(std::move(problem.error()));
  if (*problem) return repair_refused::IntegrityFailure{std::move(**problem)};

  if (!plan.recompute_refcounts && !plan.remove_orphan_files && !plan.vacuum) {
    return RepairCompleted{};
  }
  if (plan.vacuum) {
    if (auto shortfall = space_shortfall(paths.database, free_space_fn)) return *shortfall;
  }

  RepairCompleted done;
  auto backup = write_backup(conn, paths.backup, expected_version, free_space_fn);
  if (!backup) return repair_refused::BackupFailed{std::move(backup.error())};
  done.backup_bytes = *backup;

  if (plan.recompute_refcounts) {
    auto corrected = recompute_refcounts(conn, clock);
    if (!corrected) return std::unexpected(std::move(corrected.error()));
    done.refcounts_corrected = *corrected;
  }
  if (plan.remove_orphan_files) {
    auto removed = remove_orphan_files(conn, paths.blobs_root);
    if (!removed) return std::unexpected(std::move(removed.error()));
    done.orphan_files_removed = *removed;
  }
  if (plan.vacuum) {
    if (auto r = bundle::vacuum(conn); !r) return std::unexpected(std::move(r.error()));
    done.vacuumed = true;
  }
  return done;
}

SvcResult<std::vector<std::filesystem::path>> list_dir_sorted(const std::filesystem::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return entries;  // missing, unreadable or not a folder
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Worded like every other file-system error of the program.
    return std::unexpected(
        svc_error::BackupIo{"repair", IoError::from_errno(ec.value()).display()});
  }
  // An entry that cannot be read ends the listing; what was read is kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return entries;
}

}  // namespace qm::health
