#include "svc-file/database_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/pause_point.h"
#include "platform/saturating.h"
#include "platform/text.h"
#include "svc-file/bundle_sweep.h"
#include "svc-file/errors/rollback.h"
#include "svc-file/health.h"

namespace qm::migrations {

CopyPurpose rollback_copy() {
  return {"pre-migration rollback copy", "rollback copy", "open the notebook again", {}};
}

CopyPurpose backup_snapshot(std::filesystem::path folder) {
  return {"backup snapshot", "backup snapshot", "back up again", std::move(folder)};
}

SvcFileError backup_failed(FixedText stage, std::string reason,
                           std::optional<std::uint64_t> required,
                           std::optional<std::uint64_t> available, const CopyPurpose& purpose) {
  return svc_error::PreMigrationBackupFailed{stage, std::move(reason), required, available,
                                             purpose.copy};
}

namespace database_copy_detail {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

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

}  // namespace database_copy_detail

SvcResult<std::uint64_t> write_validated_snapshot(ConnectionGuard& guard,
                                                  const std::filesystem::path& target,
                                                  std::uint32_t expected_version,
                                                  const FreeSpaceFn& free_space_fn,
                                                  const CopyPurpose& purpose) {
  sqlite::Database& db = guard.db();
  if (auto r = check_source_integrity(db); !r) return std::unexpected(std::move(r.error()));

  // Only a disk that fills during the copy is reported; there is no
  // comparison beforehand. An unreadable figure reads as unlimited.
  const std::uint64_t available =
      free_space_fn(folder_of(target)).value_or(database_copy_detail::kU64Max);
  // The figure named as required in a disk-full message: the live database.
  const char* source = sqlite3_db_filename(db.get(), "main");
  const std::uint64_t required = source && *source ? database_bytes(source) : 0;
  bundle::sweep_temporary_copies(folder_of(target), target.filename().native());
  return write_checked_copy(db, target, expected_version, required, available, system_clock(),
                            purpose);
}

SvcResult<std::uint64_t> write_checked_copy(sqlite::Database& db,
                                            const std::filesystem::path& final_path,
                                            std::uint32_t version, std::uint64_t required,
                                            std::uint64_t available, const Clock& clock,
                                            const CopyPurpose& purpose) {
  const std::filesystem::path temporary =
      folder_of(final_path) /
      database_copy_detail::temporary_name(final_path.filename().native(), clock);
  if (auto r = vacuum_into(db, temporary, required, available, purpose); !r) {
    remove_quietly(temporary);
    return std::unexpected(std::move(r.error()));
  }
  pause_point("database_copy.temp_written");
  if (auto r = validate_copy(temporary, version, purpose); !r) {
    remove_quietly(temporary);
    return std::unexpected(std::move(r.error()));
  }
  return publish_rollback_copy(temporary, final_path, purpose);
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t database_bytes(const std::filesystem::path& db_path) {
  std::filesystem::path wal = db_path;
  wal += "-wal";
  return saturating_add(size_or_zero(db_path), size_or_zero(wal));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string not_enough_space(std::uint64_t required, std::uint64_t available,
                             const CopyPurpose& purpose) {
  std::string where;
  if (!purpose.folder.empty()) where = " in " + purpose.folder.string();
  return svc_error::concat("not enough free space", where, " for the ", purpose.copy, ": ",
                           required, " bytes required, ", available,
                           " bytes available. Free up space and ", purpose.retry, ".");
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
                            std::uint64_t required, std::uint64_t available,
                            const CopyPurpose& purpose) {
  auto failed = [&purpose](std::string reason, std::optional<std::uint64_t> needed = std::nullopt,
                           std::optional<std::uint64_t> free = std::nullopt) {
    return backup_failed("snapshot", std::move(reason), needed, free, purpose);
  };
  if (!is_valid_utf8(target.native())) {
    return std::unexpected(failed(svc_error::concat(purpose.noun, " path is not valid UTF-8")));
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
          failed(not_enough_space(required, available, purpose), required, available));
    }
    // An I/O error may be passing (a scanner holding the file): start over.
    if (r.error().code == SQLITE_IOERR && attempt < kAttempts) {
      remove_quietly(target);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return std::unexpected(
        failed(svc_error::concat("could not write the ", purpose.noun, ": ", r.error().message)));
  }
}

SvcResult<void> validate_copy(const std::filesystem::path& path, std::uint32_t expected_version,
                              const CopyPurpose& purpose) {
  auto failed = [&purpose](std::string reason) {
    return backup_failed("validate", std::move(reason), std::nullopt, std::nullopt, purpose);
  };
  auto could_not_open = [&](const std::string& why) {
    return failed(svc_error::concat(
        "the ", purpose.noun, " could not be verified: the database could not be opened: ", why));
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
        failed(svc_error::concat("the ", purpose.noun, " is not usable: ", f->detail)));
  }
  return {};
}

SvcResult<std::uint64_t> publish_rollback_copy(const std::filesystem::path& temporary,
                                               const std::filesystem::path& final_path,
                                               const CopyPurpose& purpose) {
  auto failed = [&purpose](std::string_view what, const IoError& error) {
    return backup_failed(
        "publish",
        svc_error::concat("could not ", what, " the ", purpose.noun, ": ", error.display()),
        std::nullopt, std::nullopt, purpose);
  };
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(failed("reopen", IoError::last()));
  if (auto r = fsync_fd(fd.get()); !r) return std::unexpected(failed("flush", r.error()));
  struct stat st{};
  const std::uint64_t size =
      ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd.reset();
  // Linux renames over a file that another program holds open, so the
  // "open in another program" refusal of other systems cannot arise here.
  if (auto r = rename_replace(temporary, final_path); !r) {
    return std::unexpected(failed("publish", r.error()));
  }
  // The rename is durable once the folder is flushed. The copy is complete
  // under its final name either way, so a failure here is not reported.
  (void)fsync_dir(folder_of(final_path));
  return size;
}

}  // namespace qm::migrations
