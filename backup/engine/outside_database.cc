/*
 * Opens a database read-only, then applies a fixed table of connection settings, and hands the
 * connection out only once each setting is confirmed.
 */
#include "backup/engine/outside_database.h"

#include <array>
#include <utility>

namespace qm::snapshot {
namespace outside_database_detail {

struct Setting {
  int op;
  int value;
};

constexpr std::array<Setting, 3> kSettings{{
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
    {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
}};

// A setting refused is a failure to open: the file is never read without it.
sqlite::Result<void> apply(sqlite::Database& db, Setting setting) {
  // Starts at -1, which no entry of kSettings asks for, so a value SQLite never wrote back cannot
  // pass the comparison below.
  int now = -1;
  const int rc = sqlite3_db_config(db.get(), setting.op, setting.value, &now);
  if (rc != SQLITE_OK || now != setting.value) {
    return std::unexpected(
        sqlite::Error{SQLITE_ERROR, rc, "the connection could not be made read-only safely"});
  }
  return {};
}

}  // namespace outside_database_detail

sqlite::Result<sqlite::Database> open_outside_database(const std::filesystem::path& path) {
  using namespace outside_database_detail;
  // NOMUTEX leaves out SQLite's per-connection lock, so two threads must not use the returned
  // connection at the same time.
  auto db = sqlite::Database::open(
      path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!db) return db;
  for (const Setting setting : kSettings) {
    // The first refusal ends the loop, and the caller gets the error, not a half-configured
    // connection.
    if (auto r = apply(*db, setting); !r) return std::unexpected(std::move(r.error()));
  }
  return db;
}

}  // namespace qm::snapshot
