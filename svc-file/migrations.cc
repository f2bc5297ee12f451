#include "svc-file/migrations.h"

#include <array>
#include <utility>

#include "svc-file/errors/database.h"
#include "toolkit/log.h"

namespace qm::migrations {
namespace migrations_detail {

// The scripts, one per version. Each file holds one raw string literal of
// plain SQL, so the versions read side by side as SQL.
constexpr std::string_view kV01 =
#include "svc-file/migrations/v01.sql.inc"
    ;
constexpr std::string_view kV02 =
#include "svc-file/migrations/v02.sql.inc"
    ;
constexpr std::string_view kV03 =
#include "svc-file/migrations/v03.sql.inc"
    ;
constexpr std::string_view kV04 =
#include "svc-file/migrations/v04.sql.inc"
    ;
constexpr std::string_view kV05 =
#include "svc-file/migrations/v05.sql.inc"
    ;
constexpr std::string_view kV06 =
#include "svc-file/migrations/v06.sql.inc"
    ;
constexpr std::string_view kV07 =
#include "svc-file/migrations/v07.sql.inc"
    ;
constexpr std::string_view kV08 =
#include "svc-file/migrations/v08.sql.inc"
    ;
constexpr std::string_view kV09 =
#include "svc-file/migrations/v09.sql.inc"
    ;
constexpr std::string_view kV10 =
#include "svc-file/migrations/v10.sql.inc"
    ;
constexpr std::string_view kV11 =
#include "svc-file/migrations/v11.sql.inc"
    ;
constexpr std::string_view kV12 =
#include "svc-file/migrations/v12.sql.inc"
    ;
constexpr std::string_view kV13 =
#include "svc-file/migrations/v13.sql.inc"
    ;
constexpr std::string_view kV14 =
#include "svc-file/migrations/v14.sql.inc"
    ;
constexpr std::string_view kV15 =
#include "svc-file/migrations/v15.sql.inc"
    ;
constexpr std::string_view kV16 =
#include "svc-file/migrations/v16.sql.inc"
    ;
constexpr std::string_view kV17 =
#include "svc-file/migrations/v17.sql.inc"
    ;
constexpr std::string_view kV18 =
#include "svc-file/migrations/v18.sql.inc"
    ;

constexpr std::array<Migration, kLatestVersion> kMigrations = {{
    {1, kV01},
    {2, kV02},
    {3, kV03},
    {4, kV04},
    {5, kV05},
    {6, kV06},
    {7, kV07},
    {8, kV08},
    {9, kV09},
    {10, kV10},
    {11, kV11},
    {12, kV12},
    {13, kV13},
    {14, kV14, /*check_foreign_keys=*/true, &v14_census_hook},
    {15, kV15},
    {16, kV16},
    {17, kV17, /*check_foreign_keys=*/true},
    {18, kV18},
}};

std::string step_name(std::uint32_t version) { return "version " + std::to_string(version); }

// Empty when the database's foreign keys hold; otherwise a description of the
// violations found.
std::expected<void, std::string> check_foreign_keys(sqlite::Database& db) {
  auto stmt = db.prepare("SELECT * FROM pragma_foreign_key_check;");
  if (!stmt) return std::unexpected(stmt.error().message);
  std::int64_t count = 0;
  std::string first;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    // Columns: the child table, the child's rowid (NULL for a table without
    // one), the parent table, the foreign key's index.
    if (count++ == 0) {
      first = std::string(stmt->text(0)) + " row " +
              (stmt->is_null(1) ? std::string("?") : std::to_string(stmt->int64(1))) +
              " references a missing row of " + std::string(stmt->text(2));
    }
  }
  if (count == 0) return {};
  return std::unexpected("foreign key check found " + std::to_string(count) +
                         " violation(s), the first: " + first);
}

std::expected<void, std::string> run_step(sqlite::Database& db, const Migration& step) {
  if (auto r = db.exec(step.up); !r) return std::unexpected(r.error().message);
  if (step.check_foreign_keys) {
    if (auto r = check_foreign_keys(db); !r) return r;
  }
  if (step.hook) {
    if (auto r = step.hook(db); !r) return std::unexpected("hook: " + r.error().message);
  }
  return {};
}

std::expected<void, std::string> run_in_transaction(sqlite::Database& db,
                                                    std::span<const Migration> steps,
                                                    std::uint32_t from, std::uint32_t to) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected("begin transaction: " + tx.error().message);
  for (std::uint32_t version = from + 1; version <= to; ++version) {
    const Migration& step = steps[version - 1];
    if (step.version != version) {
      return std::unexpected("the step at " + step_name(version) + " is numbered " +
                             std::to_string(step.version));
    }
    if (auto r = run_step(db, step); !r) {
      return std::unexpected(step_name(version) + ": " + r.error());
    }
  }
  if (auto r = db.exec("PRAGMA user_version = " + std::to_string(to)); !r) {
    return std::unexpected("set user_version: " + r.error().message);
  }
  if (auto r = tx->commit(); !r) return std::unexpected("commit: " + r.error().message);
  return {};
}

}  // namespace migrations_detail

std::span<const Migration> migration_list() { return migrations_detail::kMigrations; }

std::expected<void, std::string> apply(sqlite::Database& db, std::span<const Migration> steps,
                                       std::uint32_t from, std::uint32_t to) {
  using namespace migrations_detail;
  if (from > to) {
    return std::unexpected("database version " + std::to_string(from) +
                           " is newer than the target version " + std::to_string(to));
  }
  if (to > steps.size()) {
    return std::unexpected("no migration leads to version " + std::to_string(to));
  }
  if (from == to) return {};
  auto result = run_in_transaction(db, steps, from, to);
  // A step may have left this connection's legacy rename mode on before it
  // failed; the setting belongs to the connection, not the rolled-back
  // transaction.
  if (!result) (void)db.exec("PRAGMA legacy_alter_table = OFF");
  return result;
}

sqlite::Result<void> v14_census_hook(sqlite::Database& db) {
  // The statement is finalised on return, before the table is dropped.
  auto row = db.first_row(
      "SELECT canvas_rows, index_rows, tag_rows, meta_rows FROM temp.v14_legacy_census",
      [](const sqlite::Statement& s) {
        return std::array<std::int64_t, 4>{s.int64(0), s.int64(1), s.int64(2), s.int64(3)};
      });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "temp.v14_legacy_census holds no row"});
  }
  const std::array<std::int64_t, 4>& counts = **row;
  log::event(log::Level::Info, "quillmark.schema_migration",
             {{"message", log::Message{"v14 retired the legacy canvases table"}},
              {"op", "legacy_canvases_purged"},
              {"canvas_rows", static_cast<long long>(counts[0])},
              {"index_rows", static_cast<long long>(counts[1])},
              {"tag_rows", static_cast<long long>(counts[2])},
              {"meta_rows", static_cast<long long>(counts[3])}});
  return db.exec("DROP TABLE IF EXISTS temp.v14_legacy_census;");
}

SvcResult<MigrationOutcome> migrate_to_latest(const BundleConnection& conn) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sqlite::Database& db = guard->db();

  auto from = bundle::read_user_version(db);
  if (!from) return std::unexpected(std::move(from.error()));
  if (auto r = apply(db, migration_list(), *from, kLatestVersion); !r) {
    return std::unexpected(svc_error::MigrationFailed{std::move(r.error())});
  }
  // A successful run leaves the database at the latest version.
  return MigrationOutcome{*from, kLatestVersion};
}

}  // namespace qm::migrations
