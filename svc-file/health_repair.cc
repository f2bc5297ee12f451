#include "svc-file/health_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <system_error>
#include <utility>

#include "errors/backup_io.h"
#include "svc-file/bundle_write.h"
#include "svc-file/database_copy.h"
#include "svc-file/errors/database.h"
#include "svc-file/health.h"
#include "svc-file/sqlite.h"

namespace qm::health {
namespace health_repair_detail {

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

// The whole recount in one immediate transaction, rolled back on any failure
// (bundle::in_write_transaction: the rollback runs under the lock).
SvcResult<std::uint64_t> recompute_refcounts(const BundleConnection& conn, const Clock& clock) {
  return bundle::in_write_transaction(conn, bundle::Begin::immediate,
                                      [&](sqlite::Database& db) -> SvcResult<std::uint64_t> {
                                        auto corrected = rewrite_counts(db, unix_seconds(clock));
                                        if (!corrected)
                                          return std::unexpected(sqlite_error(corrected.error()));
                                        return *corrected;
                                      });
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
bool is_orphan(std::string_view name, const BlobCounts& known) {
  const auto hash = content_file_hash(name);
  return hash && !known.contains(std::string(*hash));
}

SvcFileError sweep_error(int err) {
  // Worded like every other file-system error of the program.
  return svc_error::BackupIo{"repair", IoError::from_errno(err).display()};
}

// The folder `name` inside the folder `parent`, never reached through a link.
// Nothing (an empty descriptor) when there is no such folder there: missing,
// a file, or a link, which a notebook from elsewhere could point anywhere.
SvcResult<UniqueFd> open_subfolder(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return UniqueFd();
  return std::unexpected(sweep_error(errno));
}

// The names in the folder `dir`, in ascending byte order. An entry that
// cannot be read ends the listing; what was read is kept.
SvcResult<std::vector<std::string>> names_in(int dir) {
  const int copy = ::dup(dir);  // closedir closes the descriptor it was given
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!stream) {
    const int err = errno;
    if (copy >= 0) ::close(copy);
    return std::unexpected(sweep_error(err));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes the orphan files `levels_left` levels below the folder `dir`;
// answers how many went. Every step down is taken from the descriptor of the
// folder above and never through a link, so whatever the names on the way
// are made to point at, only files inside the notebook are deleted. unlinkat
// never removes a folder, and a file that will not go is passed over.
SvcResult<std::uint64_t> sweep(int dir, int levels_left, const BlobCounts& known) {
  auto names = names_in(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::uint64_t removed = 0;
  for (const std::string& name : *names) {
    if (levels_left > 1) {
      auto below = open_subfolder(dir, name.c_str());
      if (!below) return std::unexpected(std::move(below.error()));
      if (!*below) continue;
      auto swept = sweep(below->get(), levels_left - 1, known);
      if (!swept) return swept;
      removed += *swept;
    } else if (is_orphan(name, known) && ::unlinkat(dir, name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

// Sweeps `blobs_root/sha256`, walking there from the bundle root (the parent
// of `blobs_root`). A linked `blobs` or `sha256` is swept no more than a
// linked folder further down: the audit reports what it holds, the repair
// never deletes there.
SvcResult<std::uint64_t> sweep_store(const fs::path& blobs_root, const BlobCounts& known) {
  UniqueFd root(
      ::open(blobs_root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(sweep_error(errno));
  auto blobs = open_subfolder(root.get(), blobs_root.filename().c_str());
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  if (!*blobs) return 0;
  auto store = open_subfolder(blobs->get(), "sha256");
  if (!store) return std::unexpected(std::move(store.error()));
  if (!*store) return 0;
  return sweep(store->get(), 3, known);
}

// Read-only notebooks are refused: a newer schema may name files through
// tables this build does not know, so "no row here" proves nothing.
SvcResult<std::uint64_t> remove_orphan_files(const BundleConnection& conn,
                                             const fs::path& blobs_root) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto known = blob_rows(conn);  // the lock is not held during the sweep
  if (!known) return std::unexpected(std::move(known.error()));
  return sweep_store(blobs_root, *known);
}

}  // namespace health_repair_detail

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
  using namespace health_repair_detail;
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
  using namespace health_repair_detail;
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
