// The notebook's one database connection: opened once with its settings (WAL
// journaling, foreign keys, recursive triggers, synchronous NORMAL, a busy
// time-out of 5000 ms), shared by reference count, and used only through
// `bundle::lock_connection`, whose guard holds the connection mutex.
//
// The mutex records poisoning: a holder that fails midway — its work throws,
// or it calls `ConnectionGuard::poison` because it abandoned the connection in
// a state it cannot vouch for — marks the mutex, and every later lock fails
// until the connection is closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "errors/error.h"
#include "platform/poisonable_mutex.h"
#include "svc-file/sqlite.h"

namespace qm {

// The connection behind its mutex.
using SharedConnection = PoisonableMutex<sqlite::Database>;

// A copy shares the one connection; `read_only` is set by the opener when the
// database is one schema version newer than this build.
struct BundleConnection {
  std::shared_ptr<SharedConnection> shared;
  bool read_only = false;
};

// Holds the connection mutex for its lifetime.
class ConnectionGuard {
 public:
  // Waits for the mutex; fails when it is poisoned.
  static SvcResult<ConnectionGuard> acquire(std::shared_ptr<SharedConnection> shared);

  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;

  sqlite::Database& db() { return *guard_; }
  // Marks the mutex poisoned: this holder is giving up midway.
  void poison() { guard_.poison(); }

 private:
  ConnectionGuard(std::shared_ptr<SharedConnection> conn, SharedConnection::Guard guard)
      : conn_(std::move(conn)), guard_(std::move(guard)) {}
  std::shared_ptr<SharedConnection> conn_;  // outlives the guard below
  SharedConnection::Guard guard_;
};

namespace bundle {

inline constexpr int kBusyTimeoutMs = 5000;

// The room the write-ahead journal takes when a database is opened, even to
// read: its 32 KiB index and the log's first pages.
inline constexpr std::uint64_t kJournalRoom = 65'536;

// The room a new notebook takes: its database once migrated, its journal
// and the journal's index, with some to spare.
inline constexpr std::uint64_t kCreateRoom = 1'048'576;

// Opens (creating when missing) the database at `db_path` and applies the
// connection settings in order; `journal_mode` is retried on I/O errors. A
// path that is a link, or leads through one, is refused like any database
// that cannot be opened ("unable to open database file"), so callers pass a
// canonical path. A disk too full for the journal is NotebookNoRoom {the
// database's folder, kJournalRoom, the bytes free there}.
SvcResult<BundleConnection> open_connection(const std::filesystem::path& db_path);

// Waits for the connection mutex; fails when it is poisoned.
inline SvcResult<ConnectionGuard> lock_connection(const BundleConnection& conn) {
  return ConnectionGuard::acquire(conn.shared);
}

// The one "lock, then run" of every caller: runs `work(db)` (answering a
// std::expected) with the connection mutex held, released when it returns,
// and answers what it answers. A poisoned mutex answers
// `to_error(its SvcFileError)` (the work's error type) without running it.
template <class Work, class ToError = std::identity>
auto run_locked(const BundleConnection& conn, Work&& work, ToError&& to_error = {})
    -> std::invoke_result_t<Work&, sqlite::Database&> {
  auto guard = lock_connection(conn);
  if (!guard) return std::unexpected(to_error(std::move(guard.error())));
  return work(guard->db());
}

// PRAGMA user_version as an unsigned 32-bit number.
SvcResult<std::uint32_t> read_user_version(sqlite::Database& db);

// VACUUM; refused on a read-only connection without waiting for the mutex.
SvcResult<void> vacuum(const BundleConnection& conn);

}  // namespace bundle

// The Sqlite variant carrying SQLite's own message, optionally prefixed.
SvcFileError sqlite_error(const sqlite::Error& e, std::string_view prefix = {});

// `sqlite_error` without a prefix, as the error conversion of
// sqlite::in_transaction.
inline constexpr auto as_sqlite_error = [](const sqlite::Error& e) { return sqlite_error(e); };

}  // namespace qm
