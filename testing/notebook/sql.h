// Test support for tests on real notebook databases: a database migrated to a
// schema version in a temporary folder, statements run on it, one value read
// from it, and a database file read or changed on a connection of its own or
// inspected through the sqlite3 shell.
//
// Every helper fails loudly: a statement the database refuses throws with the
// SQL and SQLite's message, which stops the test (GoogleTest reports the
// exception as a failure) or the benchmark there, rather than letting it
// check a database that is not what it set up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "svc-file/bundle_connection.h"
#include "svc-file/migrations.h"
#include "svc-file/sqlite.h"
#include "testing/test_support.h"

namespace qm::testing {

[[noreturn]] inline void sql_failed(std::string_view sql, std::string_view message) {
  throw std::runtime_error(std::string(message) + "\n in: " + std::string(sql));
}

// The guard of `conn`.
inline ConnectionGuard lock_for_test(const BundleConnection& conn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) throw std::runtime_error("cannot lock the connection: " + guard.error().display());
  return std::move(*guard);
}

inline void exec_sql(sqlite::Database& db, std::string_view sql) {
  if (auto r = db.exec(sql); !r) sql_failed(sql, r.error().message);
}

// Runs one statement with `params` bound to ?1, ?2, … in order.
template <class... Params>
void exec_with(sqlite::Database& db, std::string_view sql, const Params&... params) {
  auto stmt = db.prepare(sql);
  if (!stmt) sql_failed(sql, stmt.error().message);
  int index = 0;
  (stmt->bind(++index, params), ...);
  if (auto ran = stmt->run(); !ran) sql_failed(sql, ran.error().message);
}

inline void exec_sql(const BundleConnection& conn, std::string_view sql) {
  auto guard = lock_for_test(conn);
  exec_sql(guard.db(), sql);
}

// The first column of the first row as text: "NULL" for null, "" when the
// query yields no row.
inline std::string query_text(sqlite::Database& db, std::string_view sql) {
  auto row = db.first_row(sql, [](const sqlite::Statement& s) {
    return s.is_null(0) ? std::string("NULL") : std::string(s.text(0));
  });
  if (!row) sql_failed(sql, row.error().message);
  return row->value_or("");
}

inline std::string query_text(const BundleConnection& conn, std::string_view sql) {
  auto guard = lock_for_test(conn);
  return query_text(guard.db(), sql);
}

// The first value `sql` reads from the database file at `db_path`, on a
// read-only connection of its own; "unopenable" when the file cannot be
// opened.
inline std::string query_text_on_file(const std::filesystem::path& db_path, std::string_view sql) {
  auto db = sqlite::Database::open(db_path, SQLITE_OPEN_READONLY);
  if (!db) return "unopenable";
  return query_text(*db, sql);
}

// The schema version of the database file at `db_path` (see above).
inline std::string user_version_of(const std::filesystem::path& db_path) {
  return query_text_on_file(db_path, "PRAGMA user_version");
}

// What the sqlite3 command-line shell prints for `sql` on the database file at
// `db_path`, opened read-only: a line per row, columns joined by "|". An
// outside reader, it sees what was committed and nothing else. Throws when
// the shell fails.
inline std::string shell_query(const std::filesystem::path& db_path, std::string_view sql) {
  const ProgramRun run =
      run_program({"sqlite3", "-batch", "-readonly", db_path.string(), std::string(sql)});
  if (run.status != 0) sql_failed(sql, "the sqlite3 shell failed");
  return run.out;
}

// Runs `sql` on the existing database file at `db_path` through a connection
// of its own, behind the back of whoever has it open or opens it later.
inline void exec_sql_on_file(const std::filesystem::path& db_path, std::string_view sql) {
  auto db = sqlite::Database::open(db_path, SQLITE_OPEN_READWRITE);
  if (!db) sql_failed(sql, "cannot open " + db_path.string() + ": " + db.error().message);
  exec_sql(*db, sql);
}

// Stamps schema version `version` on the database file at `db_path`.
inline void set_user_version(const std::filesystem::path& db_path, std::int64_t version) {
  exec_sql_on_file(db_path, "PRAGMA user_version = " + std::to_string(version));
}

// Opens `<dir>/notebook.db` with the bundle's connection settings and runs
// the real migration list from 0 to `version`.
inline BundleConnection open_notebook_at(const std::filesystem::path& dir, std::uint32_t version) {
  auto conn = bundle::open_connection(dir / "notebook.db");
  if (!conn) throw std::runtime_error("cannot open the notebook: " + conn.error().display());
  auto guard = lock_for_test(*conn);
  if (auto r = migrations::apply(guard.db(), migrations::migration_list(), 0, version); !r) {
    throw std::runtime_error("cannot migrate the notebook: " + r.error());
  }
  return *conn;
}

// SQL that adds `count` pages, "Page 1" to "Page <count>", under the root
// node (the one node without a parent), their ids ordered as their numbers
// ("00000000-0000-7000-8000-000000000001", ...): a notebook of a chosen size
// written behind the program's back, through a connection or the sqlite3
// shell. Nothing for a count of 0.
inline std::string insert_pages_under_root_sql(int count) {
  const std::string n = std::to_string(count);
  return "WITH RECURSIVE n(i) AS (SELECT 1 WHERE " + n +
         " > 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
         ") INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
         "SELECT printf('00000000-0000-7000-8000-%012d', i), 'page', "
         "(SELECT id FROM nodes WHERE parent_id IS NULL), 'Page ' || i, printf('p%08d', i), "
         "unixepoch(), unixepoch() FROM n";
}

// A notebook database migrated to `version` in a temporary folder, and the
// place of its `blobs` folder beside it.
class NotebookDir {
 public:
  explicit NotebookDir(std::uint32_t version = migrations::kLatestVersion)
      : conn_(open_notebook_at(dir_.path(), version)) {}

  const std::filesystem::path& dir() const { return dir_.path(); }
  const BundleConnection& conn() const { return conn_; }
  // The same connection, flagged read-only.
  BundleConnection read_only() const {
    BundleConnection copy = conn_;
    copy.read_only = true;
    return copy;
  }
  std::filesystem::path blobs_root() const { return dir_ / "blobs"; }

 protected:
  TempDir dir_;
  BundleConnection conn_;
};

}  // namespace qm::testing
