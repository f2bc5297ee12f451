#include "svc-file/migrations_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/pause_point.h"
#include "platform/text.h"
#include "svc-file/bundle_sweep.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/rollback.h"
#include "svc-file/health.h"
#include "toolkit/audit_emit.h"

namespace qm::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

SvcFileError backup_failed(FixedText stage, std::string reason,
                           std::optional<std::uint64_t> required = std::nullopt,
                           std::optional<std::uint64_t> available = std::nullopt) {
  return svc_error::PreMigrationBackupFailed{stage, std::move(reason), required, available};
}

std::string not_enough_space(std::uint64_t required, std::uint64_t available) {
  return "not enough free space for the pre-migration rollback copy: " + std::to_string(required) +
         " bytes required, " + std::to_string(available) +
         " bytes available. Free up space and open the notebook again.";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// "<final name>.tmp-<pid>-<nanos>-<seq>"; the counter is process-wide so two
// copies made in the same nanosecond still differ.
std::string temporary_name(std::string_view final_name, const Clock& clock) {
  static std::atomic<std::uint64_t> sequence{0};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now_utc().time_since_epoch())
          .count();
  return std::string(final_name) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(sequence.fetch_add(1));
}

// Writes a checked copy of the database under a temporary name beside
// `final_path` and publishes it there, so that the final name only ever
// holds a complete, checked copy (the new one, or whatever was there before),
// even when the process is killed midway. A copy that fails is removed; a
// failed publish, or a kill, leaves it to the next attempt's sweep.
SvcResult<std::uint64_t> write_and_publish(sqlite::Database& db, const fs::path& final_path,
                                           std::uint32_t version, std::uint64_t required,
                                           std::uint64_t available, const Clock& clock) {
  const fs::path temporary =
      folder_of(final_path) / temporary_name(final_path.filename().native(), clock);
  if (auto r = vacuum_into(db, temporary, required, available); !r) {
    remove_quietly(temporary);
    return std::unexpected(std::move(r.error()));
  }
  pause_point("database_copy.temp_written");
  if (auto r = validate_copy(temporary, version); !r) {
    remove_quietly(temporary);
    return std::unexpected(std::move(r.error()));
  }
  return publish_rollback_copy(temporary, final_path);
}

// Windows-style 100-nanosecond ticks: the resolution at which a copy's age is
// compared, so exactly one day is fresh and one tick more is not.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

Ticks to_ticks(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<Ticks>(t.time_since_epoch());
}

Ticks to_ticks(const struct timespec& ts) {
  return std::chrono::floor<Ticks>(std::chrono::seconds(ts.tv_sec) +
                                   std::chrono::nanoseconds(ts.tv_nsec));
}

// The size of the copy at `path` when it may be reused: written at most a day
// ago (not in the future) and passing the checks for `version`.
std::optional<std::uint64_t> reusable_copy(const fs::path& path, std::uint32_t version,
                                           const Clock& clock) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const Ticks now = to_ticks(clock.now_utc());
  const Ticks written = to_ticks(st.st_mtim);
  if (now < written || now - written > kRollbackReuseAge) return std::nullopt;
  if (!validate_copy(path, version)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Steps 2 to 14 of taking a copy: everything done under the connection lock.
SvcResult<RollbackCopyOutcome> take_or_reuse(const BundleConnection& conn, const fs::path& root,
                                             std::uint32_t version, const Clock& clock,
                                             const FreeSpaceFn& free_space_fn) {
  using Kind = RollbackCopyOutcome::Kind;
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (version == 0) return RollbackCopyOutcome{};

  sqlite::Database& db = guard->db();
  if (auto r = check_source_integrity(db); !r) return std::unexpected(std::move(r.error()));

  const std::string name = rollback_file_name(version);
  const fs::path final_path = root / name;
  if (auto size = reusable_copy(final_path, version, clock)) {
    return RollbackCopyOutcome{Kind::Reused, name, *size, version};
  }

  const std::uint64_t size = database_bytes(root / "notebook.db");
  const std::uint64_t required = rollback_space_required(size);
  const auto available = free_space_fn(root);
  if (!available) {
    return std::unexpected(backup_failed(
        "disk_preflight", "could not read free space: " + available.error().display()));
  }
  if (*available < required) {
    return std::unexpected(backup_failed("disk_preflight", not_enough_space(required, *available),
                                         required, *available));
  }

  // Every earlier attempt's temporary copy goes, whatever its version.
  bundle::sweep_temporary_copies(root, kRollbackPrefix);
  auto published = write_and_publish(db, final_path, version, size, *available, clock);
  if (!published) return std::unexpected(std::move(published.error()));
  prune_rollback_files(root, name);
  return RollbackCopyOutcome{Kind::Taken, name, *published, version};
}

void emit_outcome(std::string_view notebook_id, std::uint32_t version,
                  const SvcResult<RollbackCopyOutcome>& result) {
  using Kind = RollbackCopyOutcome::Kind;
  if (!result) {
    const auto* failed = result.error().get<svc_error::PreMigrationBackupFailed>();
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "pre_migration_backup_failed",
                             {{"notebook_id", notebook_id},
                              {"from_version", version},
                              {"stage", failed ? failed->stage.text : "unknown"}});
    return;
  }
  if (result->kind == Kind::NotNeeded) return;
  audit_emit::emit_success(
      audit_emit::kBundleLifecycle,
      result->kind == Kind::Taken ? "pre_migration_backup_taken" : "pre_migration_backup_skipped",
      {{"notebook_id", notebook_id},
       {"from_version", version},
       {"basename", result->basename},
       {"validated_user_version", result->validated_user_version},
       {"size_bytes", result->size_bytes}});
}

}  // namespace

std::string rollback_file_name(std::uint32_t version) {
  return std::string(kRollbackPrefix) + std::to_string(version);
}

std::optional<std::uint32_t> parse_rollback_version(std::string_view name) {
  if (!name.starts_with(kRollbackPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kRollbackPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t rollback_space_required(std::uint64_t database_bytes) {
  const std::uint64_t tenth = database_bytes / 10;
  return saturating_add(database_bytes, tenth > kMinSpaceMargin ? tenth : kMinSpaceMargin);
}

SvcResult<RollbackCopyOutcome> ensure_rollback_copy(const BundleConnection& conn,
                                                    const std::filesystem::path& root,
                                                    std::string_view notebook_id,
                                                    std::uint32_t from_version, const Clock& clock,
                                                    const FreeSpaceFn& free_space_fn) {
  // The guard is released inside take_or_reuse, before the event is written.
  auto result = take_or_reuse(conn, root, from_version, clock, free_space_fn);
  emit_outcome(notebook_id, from_version, result);
  return result;
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t database_bytes(const std::filesystem::path& db_path) {
  fs::path wal = db_path;
  wal += "-wal";
  return saturating_add(size_or_zero(db_path), size_or_zero(wal));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

SvcResult<void> check_source_integrity(sqlite::Database& db) {
  health::Findings findings;
  health::check_integrity(db, /*full=*/false, findings);
  if (const HealthFinding* f = health::first_critical(findings)) {
    return std::unexpected(backup_failed(
        "source_integrity",
        f->detail + ", so no rollback copy was made and the existing rollback copy was left "
                    "untouched"));
  }
  return {};
}

SvcResult<void> vacuum_into(sqlite::Database& db, const std::filesystem::path& target,
                            std::uint64_t required, std::uint64_t available) {
  if (!is_valid_utf8(target.native())) {
    return std::unexpected(backup_failed("snapshot", "rollback copy path is not valid UTF-8"));
  }
  constexpr int kAttempts = 3;
  auto run_once = [&db, &target]() -> sqlite::Result<void> {
    auto stmt = db.prepare("VACUUM INTO ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, target.native());
    return stmt->run();
  };
  for (int attempt = 1;; ++attempt) {
    const auto r = run_once();
    if (r) return {};
    if (r.error().code == SQLITE_FULL) {
      return std::unexpected(
          backup_failed("snapshot", not_enough_space(required, available), required, available));
    }
    // An I/O error may be passing (a scanner holding the file): start over.
    if (r.error().code == SQLITE_IOERR && attempt < kAttempts) {
      remove_quietly(target);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return std::unexpected(
        backup_failed("snapshot", "could not write the rollback copy: " + r.error().message));
  }
}

SvcResult<void> validate_copy(const std::filesystem::path& path, std::uint32_t expected_version) {
  auto could_not_open = [](const std::string& why) {
    return backup_failed("validate",
                         "the rollback copy could not be verified: the database could "
                         "not be opened: " +
                             why);
  };
  if (!is_valid_utf8(path.native())) {
    return std::unexpected(could_not_open("the path is not valid UTF-8"));
  }
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(could_not_open(db.error().message));
  health::Findings findings;
  health::check_database(*db, /*full=*/true, expected_version, findings);
  db->close();
  if (const HealthFinding* f = health::first_critical(findings)) {
    return std::unexpected(
        backup_failed("validate", "the rollback copy is not usable: " + f->detail));
  }
  return {};
}

SvcResult<std::uint64_t> publish_rollback_copy(const std::filesystem::path& temporary,
                                               const std::filesystem::path& final_path) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(backup_failed(
        "publish", "could not reopen the rollback copy: " + IoError::last().display()));
  }
  if (auto r = fsync_fd(fd.get()); !r) {
    return std::unexpected(
        backup_failed("publish", "could not flush the rollback copy: " + r.error().display()));
  }
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd.reset();
  // Linux renames over a file that another program holds open, so the
  // "open in another program" refusal of other systems cannot arise here.
  if (auto r = rename_replace(temporary, final_path); !r) {
    return std::unexpected(
        backup_failed("publish", "could not publish the rollback copy: " + r.error().display()));
  }
  // The rename is durable once the folder is flushed. The copy is complete
  // under its final name either way, so a failure here is not reported.
  (void)fsync_dir(folder_of(final_path));
  return size;
}

std::vector<RollbackFileEntry> scan_rollback_files(const std::filesystem::path& root) {
  std::vector<RollbackFileEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    if (auto version = parse_rollback_version(name)) entries.push_back({*version, it->path()});
  }
  // Highest version first; two names of one version in path order, so the
  // order never depends on the order the folder lists its entries in.
  std::sort(entries.begin(), entries.end(),
            [](const RollbackFileEntry& a, const RollbackFileEntry& b) {
              if (a.version != b.version) return a.version > b.version;
              return a.path < b.path;
            });
  return entries;
}

void prune_rollback_files(const std::filesystem::path& root, std::string_view keep_name) {
  const auto entries = scan_rollback_files(root);
  const bool keeping_named = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
    return !keep_name.empty() && e.path.filename().native() == keep_name;
  });
  // The named copy stays beside the highest other one; otherwise the two
  // highest stay.
  std::size_t others_left = keeping_named ? 1 : 2;
  for (const RollbackFileEntry& e : entries) {
    if (keeping_named && e.path.filename().native() == keep_name) continue;
    if (others_left > 0) {
      --others_left;
      continue;
    }
    remove_quietly(e.path);
  }
}

std::vector<RollbackFileInfo> list_rollback_files(const std::filesystem::path& root) {
  std::vector<RollbackFileInfo> out;
  for (const RollbackFileEntry& e : scan_rollback_files(root)) {
    RollbackFileInfo info{e.version, 0, std::nullopt};
    struct stat st {};
    if (::stat(e.path.c_str(), &st) == 0) {
      info.size_bytes = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        info.modified_unix_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    }
    out.push_back(info);
  }
  return out;
}

SvcResult<std::uint64_t> erase_rollback_file(const std::filesystem::path& root,
                                             std::uint32_t version) {
  auto fail = [version](std::string reason) {
    return std::unexpected(svc_error::RollbackFileEraseFailed{version, std::move(reason)});
  };
  constexpr std::string_view kGone = "it is no longer there; the list was out of date";

  // The file the listing showed: its canonical name first, else a name
  // written with leading zeros.
  const std::string canonical = rollback_file_name(version);
  std::optional<fs::path> path;
  for (const RollbackFileEntry& e : scan_rollback_files(root)) {
    if (e.version != version) continue;
    if (e.path.filename().native() == canonical) {
      path = e.path;
      break;
    }
    if (!path) path = e.path;
  }
  if (!path) return fail(std::string(kGone));

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    const IoError error = IoError::last();
    if (error.code == ENOENT) return fail(std::string(kGone));
    return fail("its size could not be read: " + error.display());
  }
  // Linux removes a file that another program holds open, so the "open in
  // another program" refusal of other systems cannot arise here.
  if (::unlink(path->c_str()) != 0) return fail(IoError::last().display());
  return static_cast<std::uint64_t>(st.st_size);
}

SvcResult<std::uint64_t> write_validated_snapshot(ConnectionGuard& guard,
                                                  const std::filesystem::path& target,
                                                  std::uint32_t expected_version,
                                                  const FreeSpaceFn& free_space_fn) {
  sqlite::Database& db = guard.db();
  if (auto r = check_source_integrity(db); !r) return std::unexpected(std::move(r.error()));

  // Only a disk that fills during the copy is reported; there is no
  // comparison beforehand. An unreadable figure reads as unlimited.
  const std::uint64_t available = free_space_fn(folder_of(target)).value_or(kU64Max);
  // The figure named as required in a disk-full message: the live database.
  const char* source = sqlite3_db_filename(db.get(), "main");
  const std::uint64_t required = source && *source ? database_bytes(source) : 0;
  bundle::sweep_temporary_copies(folder_of(target), target.filename().native());
  return write_and_publish(db, target, expected_version, required, available, system_clock());
}

}  // namespace qm::migrations
