#include "svc-file/bundle_connection.h"

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/io_error.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/notebook.h"

namespace qm {

SvcResult<ConnectionGuard> ConnectionGuard::acquire(std::shared_ptr<SharedConnection> shared) {
  auto guard = shared->lock();
  if (guard.was_poisoned()) {
    return std::unexpected(
        svc_error::Sqlite{"connection mutex poisoned: poisoned lock: another task failed inside"});
  }
  return ConnectionGuard(std::move(shared), std::move(guard));
}

SvcFileError sqlite_error(const sqlite::Error& e, std::string_view prefix) {
  return svc_error::Sqlite{std::string(prefix) + e.message};
}

namespace bundle {
namespace bundle_connection_detail {

SvcResult<void> set_pragma(sqlite::Database& db, std::string_view name, std::string_view value) {
  const std::string sql = "PRAGMA " + std::string(name) + " = " + std::string(value);
  if (auto r = db.exec(sql); !r) {
    return std::unexpected(sqlite_error(r.error(), "pragma " + std::string(name) + ": "));
  }
  return {};
}

// Whether a failure was the disk's being full (or the quota spent).
bool out_of_space(const sqlite::Error& e) {
  return e.code == SQLITE_FULL ||
         (e.system_errno != 0 && is_out_of_space(io_error_kind_of_errno(e.system_errno)));
}

// WAL can fail transiently with an I/O error while another process is
// setting up the shared-memory index: three attempts, 50 ms apart. A full
// disk is not waited for; it is told with the bytes that were free before
// the journal took what it could of them.
SvcResult<void> set_wal(sqlite::Database& db, const std::filesystem::path& db_path) {
  constexpr int kAttempts = 3;
  const std::filesystem::path folder = db_path.parent_path();
  const std::uint64_t free_before = free_space(folder).value_or(0);
  for (int attempt = 1;; ++attempt) {
    auto r = db.exec("PRAGMA journal_mode = WAL");
    if (r) return {};
    if (out_of_space(r.error())) {
      return std::unexpected(svc_error::NotebookNoRoom{folder.string(), kJournalRoom, free_before});
    }
    if (r.error().code != SQLITE_IOERR || attempt == kAttempts) {
      return std::unexpected(sqlite_error(r.error(), "pragma journal_mode: "));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace bundle_connection_detail

SvcResult<BundleConnection> open_connection(const std::filesystem::path& db_path) {
  using namespace bundle_connection_detail;
  // No link is followed: a `notebook.db` that points at another database
  // would have that one migrated and written to as if it were the notebook's.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  auto db = sqlite::Database::open(db_path, kFlags);
  if (!db) return std::unexpected(sqlite_error(db.error()));
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
  if (auto r = set_wal(*db, db_path); !r) return std::unexpected(std::move(r.error()));
  for (auto [name, value] : {std::pair{"foreign_keys", "ON"},
                             {"recursive_triggers", "ON"},
                             {"synchronous", "NORMAL"},
                             {"busy_timeout", "5000"}}) {
    if (auto r = set_pragma(*db, name, value); !r) return std::unexpected(std::move(r.error()));
  }
  return BundleConnection{std::make_shared<SharedConnection>(std::move(*db)), false};
}

SvcResult<std::uint32_t> read_user_version(sqlite::Database& db) {
  auto row =
      db.first_row("PRAGMA user_version", [](const sqlite::Statement& s) { return s.int64(0); });
  if (!row) return std::unexpected(sqlite_error(row.error(), "read user_version: "));
  const std::int64_t v = row->value_or(0);
  if (v < 0 || v > 4294967295LL) {
    return std::unexpected(
        svc_error::Sqlite{"user_version " + std::to_string(v) + " out of range for u32"});
  }
  return static_cast<std::uint32_t>(v);
}

SvcResult<void> vacuum(const BundleConnection& conn) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto r = guard->db().exec("VACUUM"); !r) return std::unexpected(sqlite_error(r.error()));
  return {};
}

}  // namespace bundle
}  // namespace qm
