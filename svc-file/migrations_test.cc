// Tests of the migration list and runner on real database files.
//
// The golden schema: svc-file/testdata/schema/notebook_v18.sql holds every
// row of sqlite_schema of a freshly migrated database, ordered by type and
// name, so any drift in a table, index or trigger fails `EmptyDatabaseMatchesGoldenSchema`.
// After an intended schema change, regenerate it and review the diff:
//
//   QM_UPDATE_GOLDEN=1 <build>/svc-file/qm_svc_file_migrations_test --gtest_filter='*Golden*'
#include "svc-file/migrations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

fs::path golden_path() {
  const char* root = std::getenv("QM_SOURCE_DIR");
  const fs::path source_dir =
      root && *root ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path();
  return source_dir / "svc-file" / "testdata" / "schema" / "notebook_v18.sql";
}

// A notebook database in a temporary folder, opened with the bundle's
// connection settings; `db()` is used under the connection guard.
class TestDb {
 public:
  TestDb() {
    auto conn = bundle::open_connection(dir_ / "notebook.db");
    if (!conn) ADD_FAILURE() << conn.error().display();
    conn_ = std::move(*conn);
    auto guard = bundle::lock_connection(conn_);
    if (!guard) ADD_FAILURE() << guard.error().display();
    guard_.emplace(std::move(*guard));
  }

  sqlite::Database& db() { return guard_->db(); }
  const BundleConnection& conn() const { return conn_; }
  // Lets go of the guard, for the calls that lock the connection themselves.
  void unlock() { guard_.reset(); }
  void relock() { guard_.emplace(std::move(*bundle::lock_connection(conn_))); }

 private:
  testing::TempDir dir_;
  BundleConnection conn_;
  std::optional<ConnectionGuard> guard_;
};

// Runs the real list from 0 up to `version`.
void build_to(sqlite::Database& db, std::uint32_t version) {
  auto r = migrations::apply(db, migrations::migration_list(), 0, version);
  ASSERT_TRUE(r.has_value()) << r.error();
}

void exec(sqlite::Database& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n in: " << sql;
}

// The first column of the first row as text ("NULL" for NULL, "" for no row).
std::string query(sqlite::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return "prepare failed: " + stmt.error().message;
  auto row = stmt->step();
  if (!row) return "step failed: " + row.error().message;
  if (!*row) return "";
  return stmt->is_null(0) ? "NULL" : std::string(stmt->text(0));
}

// sqlite_schema as the golden file records it: one block per row, ordered by
// type and name; automatic indexes (no SQL) appear by name.
std::string schema_dump(sqlite::Database& db, const char* schema = "main") {
  auto stmt = db.prepare(std::string("SELECT type, name, tbl_name, sql FROM ") + schema +
                         ".sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(stmt.has_value());
  std::string out;
  while (stmt->step().value_or(false)) {
    out += "-- " + std::string(stmt->text(0)) + " " + std::string(stmt->text(1)) + " on " +
           std::string(stmt->text(2));
    out += stmt->is_null(3) ? " (automatic)\n\n" : "\n" + std::string(stmt->text(3)) + ";\n\n";
  }
  return out;
}

TEST(Migrations, ListHasEighteenStepsWithTheirChecksAndHook) {
  const auto list = migrations::migration_list();
  ASSERT_EQ(list.size(), migrations::kLatestVersion);
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    EXPECT_EQ(m.version, i + 1);
    EXPECT_FALSE(m.up.empty());
    EXPECT_EQ(m.check_foreign_keys, m.version == 14 || m.version == 17) << m.version;
    EXPECT_EQ(m.hook != nullptr, m.version == 14) << m.version;
  }
  EXPECT_EQ(list[13].hook, &migrations::v14_census_hook);
}

TEST(Migrations, EmptyDatabaseMatchesGoldenSchema) {
  TestDb t;
  t.unlock();
  auto outcome = migrations::migrate_to_latest(t.conn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->from_version, 0u);
  EXPECT_EQ(outcome->to_version, 18u);
  t.relock();

  const std::string dump = schema_dump(t.db());
  if (const char* update = std::getenv("QM_UPDATE_GOLDEN"); update && *update) {
    testing::write_text(golden_path(), dump);
    GTEST_SKIP() << "wrote " << golden_path();
  }
  const std::string golden = testing::read_text(golden_path());
  ASSERT_FALSE(golden.empty()) << "missing " << golden_path();
  EXPECT_EQ(dump, golden) << "the migrated schema differs from " << golden_path()
                          << "; see the top of this file to regenerate it";

  // The census table of version 14 is gone and the rename mode is off.
  EXPECT_EQ(schema_dump(t.db(), "temp"), "");
  EXPECT_EQ(query(t.db(), "PRAGMA legacy_alter_table"), "0");
  EXPECT_EQ(query(t.db(), "PRAGMA integrity_check"), "ok");
}

TEST(Migrations, CurrentDatabaseIsLeftAlone) {
  TestDb t;
  build_to(t.db(), 18);
  const std::string before = schema_dump(t.db());
  t.unlock();
  auto outcome = migrations::migrate_to_latest(t.conn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->from_version, 18u);
  EXPECT_EQ(outcome->to_version, 18u);
  t.relock();
  EXPECT_EQ(schema_dump(t.db()), before);
}

TEST(Migrations, ReadOnlyBundleIsRefusedUntouched) {
  TestDb t;
  t.unlock();
  BundleConnection read_only = t.conn();
  read_only.read_only = true;
  auto outcome = migrations::migrate_to_latest(read_only);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is<svc_error::ReadOnlyBundle>());
  t.relock();
  EXPECT_EQ(query(t.db(), "PRAGMA user_version"), "0");
  EXPECT_EQ(schema_dump(t.db()), "");
}

TEST(Migrations, NewerDatabaseIsRefusedUnchanged) {
  TestDb t;
  exec(t.db(), "PRAGMA user_version = 19");
  t.unlock();
  auto outcome = migrations::migrate_to_latest(t.conn());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(),
            "migration failed: database version 19 is newer than the target version 18");
  t.relock();
  EXPECT_EQ(query(t.db(), "PRAGMA user_version"), "19");
  EXPECT_EQ(schema_dump(t.db()), "");
}

}  // namespace
}  // namespace qm
