// What the snapshot held, for verification to find again later: two row
// counts and the newest change time.
#include <algorithm>
#include <array>
#include <string>

#include "backup/engine/outside_database.h"
#include "backup/engine/snapshot.h"
#include "backup/objects/errors/backup.h"

namespace qm::snapshot {
namespace snapshot_freshness_detail {

// Visited in this order; the record's map orders them by name.
constexpr std::array<std::string_view, 2> kTables{"nodes", "canvas_instances"};

SvcFileError gate(std::string reason) {
  return svc_error::BackupGateFailed{"freshness", std::move(reason)};
}

// The gate's failure `reason`, met through SQLite's `error`.
CopyCheckFailure failure(std::string reason, const sqlite::Error& error) {
  return CopyCheckFailure{gate(std::move(reason)), failed_here(error.code), error.message};
}

sqlite::Error not_a_table() { return sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "not a table"}; }

// Refuses a name that the schema holds as something else than a plain table:
// a view's query is the file's own and may be made to run without end (a
// recursive one), and a virtual table's module reads the file its own way.
// The kind is asked of SQLite's parsed schema, not read from the schema
// table's `type` column: that column is only stored bytes (a crafted file can
// hold 'view' as a blob there, which no text comparison matches) while SQLite
// builds the object from its CREATE statement. A name the schema does not
// hold is left to the count, which says so in SQLite's words. Names are
// matched as SQLite matches them, ignoring ASCII case.
sqlite::Result<void> check_is_table(sqlite::Database& db, std::string_view table) {
  auto type = db.first_row(
      "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE",
      [](const sqlite::Statement& s) { return std::string(s.text(0)); }, table);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type && **type != "table") return std::unexpected(not_a_table());
  return {};
}

sqlite::Result<std::int64_t> count_rows(sqlite::Database& db, std::string_view table) {
  if (auto is_table = check_is_table(db, table); !is_table) {
    return std::unexpected(std::move(is_table.error()));
  }
  auto count = db.first_row("SELECT count(*) FROM " + std::string(table),
                            [](const sqlite::Statement& s) { return s.int64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0);
}

// The table's newest `updated_at`; 0 when there is none or it cannot be read.
std::int64_t newest_change(sqlite::Database& db, std::string_view table) {
  auto newest = db.first_row("SELECT coalesce(max(updated_at), 0) FROM " + std::string(table),
                             [](const sqlite::Statement& s) { return s.int64(0); });
  return newest ? newest->value_or(0) : 0;
}

}  // namespace snapshot_freshness_detail

std::expected<destination::Freshness, CopyCheckFailure> read_copy_freshness(
    const std::filesystem::path& path) {
  using namespace snapshot_freshness_detail;
  auto db = open_outside_database(path);
  if (!db) {
    return std::unexpected(failure(
        svc_error::concat("the snapshot could not be opened: ", db.error().message), db.error()));
  }
  destination::Freshness freshness;
  for (const std::string_view table : kTables) {
    auto count = count_rows(*db, table);
    if (!count) {
      return std::unexpected(
          failure(svc_error::concat("could not count rows in ", table, ": ", count.error().message),
                  count.error()));
    }
    freshness.expected_row_counts[std::string(table)] = *count;
    freshness.max_updated_at = std::max(freshness.max_updated_at, newest_change(*db, table));
  }
  return freshness;
}

SvcResult<destination::Freshness> read_freshness(const std::filesystem::path& path) {
  auto read = read_copy_freshness(path);
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(*read);
}

}  // namespace qm::snapshot
