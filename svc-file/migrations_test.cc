// Tests of the migration list and runner on real database files.
//
// The golden schema: svc-file/testdata/schema/notebook_v18.sql holds every
// row of sqlite_schema of a freshly migrated database, ordered by type and
// name, so any drift in a table, index or trigger fails the golden tests.
// After an intended schema change, regenerate it and review the diff:
//
//   QM_UPDATE_GOLDEN=1 <build>/svc-file/qm_svc_file_migrations_test --gtest_filter='*Golden*'
#include "svc-file/migrations.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "svc-file/errors/database.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_text;

// The golden comparisons read this path and the regenerating run writes it, so both sides mean the
// same file under the source folder. The file name carries the schema version, so a new last
// version needs a new name here.
fs::path golden_path() {
  return fs::path(testing::source_dir()) / "svc-file" / "testdata" / "schema" / "notebook_v18.sql";
}

// An empty notebook database in a temporary folder, opened with the bundle's
// connection settings; `db()` is used under the connection guard.
class TestDb : public testing::NotebookDir {
 public:
  // The base class is built first, so its connection exists by the time relock() takes the guard.
  // A new TestDb therefore starts locked and db() can be used at once.
  TestDb() : NotebookDir(0) { relock(); }

  // Needs a held guard: between unlock() and relock() the optional is empty and must not be
  // dereferenced. A reference taken before unlock() should be fetched again after relock().
  sqlite::Database& db() { return guard_->db(); }
  // Lets go of the guard, for the calls that lock the connection themselves.
  void unlock() { guard_.reset(); }
  // Call this only after unlock(). The argument is evaluated before emplace drops an old guard, so
  // a second call in a row would ask for the lock while this object still holds it.
  void relock() { guard_.emplace(testing::lock_for_test(conn_)); }

 private:
  // Members are destroyed before base classes, so the guard is released before the base tears down
  // the connection it came from.
  std::optional<ConnectionGuard> guard_;
};

// Runs the real list from 0 up to `version`.
void build_to(sqlite::Database& db, std::uint32_t version) {
  // The start is fixed at 0, so the database must be a fresh one. Version 0 is a valid target too:
  // the test of older versions passes it and expects a successful run that applies nothing.
  auto r = migrations::apply(db, migrations::migration_list(), 0, version);
  // A fatal assertion in a helper returns from the helper, not from the test that called it. The
  // caller goes on, with the failure already recorded.
  ASSERT_TRUE(r.has_value()) << r.error();
}

// sqlite_schema as the golden file records it: one block per row, ordered by
// type and name; automatic indexes (no SQL) appear by name.
std::string schema_dump(sqlite::Database& db, const char* schema = "main") {
  // The schema name is pasted into the statement, because SQLite cannot bind an identifier as a
  // parameter. The callers here pass "temp" or leave the default "main".
  auto stmt = db.prepare(std::string("SELECT type, name, tbl_name, sql FROM ") + schema +
                         ".sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(stmt.has_value());
  std::string out;
  // step() answers true for a row and false at the end. An error is turned into false as well, so
  // it ends the loop the way the last row does.
  while (stmt->step().value_or(false)) {
    out += "-- " + std::string(stmt->text(0)) + " " + std::string(stmt->text(1)) + " on " +
           std::string(stmt->text(2));
    // SQLite stores NULL as the SQL of the indexes it makes itself for UNIQUE and PRIMARY KEY. A
    // trigger on blobs reads "-- trigger blobs_touch_updated_at on blobs", then its CREATE text
    // and a semicolon, then an empty line.
    out += stmt->is_null(3) ? " (automatic)\n\n" : "\n" + std::string(stmt->text(3)) + ";\n\n";
  }
  return out;
}

TEST(Migrations, EmptyDatabaseMatchesGoldenSchema) {
  TestDb t;
  // migrate_to_latest locks the connection itself, so the guard must be gone before the call and
  // is taken back before the database is read again.
  t.unlock();
  auto outcome = migrations::migrate_to_latest(t.conn());
  // This stops the test before the golden file can be written, so a failed migration does not
  // replace it with a partial schema.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->from_version, 0u);
  EXPECT_EQ(outcome->to_version, 18u);
  t.relock();

  const std::string dump = schema_dump(t.db());
  // An empty QM_UPDATE_GOLDEN counts as unset, so the variable has to hold at least one character
  // to switch the run from comparing to writing.
  if (const char* update = std::getenv("QM_UPDATE_GOLDEN"); update && *update) {
    testing::write_text(golden_path(), dump);
    // The skip also returns from the test. Comparing a file with the text just written to it would
    // prove nothing, so a regenerating run shows up as skipped and not as passed.
    GTEST_SKIP() << "wrote " << golden_path();
  }
  const std::string golden = testing::read_text(golden_path());
  // An empty text stops here with the path in the message, which is easier to read than a diff of
  // the whole schema against nothing.
  ASSERT_FALSE(golden.empty()) << "missing " << golden_path();
  EXPECT_EQ(dump, golden) << "the migrated schema differs from " << golden_path()
                          << "; see the top of this file to regenerate it";

  // The census table of version 14 is gone and the rename mode is off.
  EXPECT_EQ(schema_dump(t.db(), "temp"), "");
  EXPECT_EQ(query_text(t.db(), "PRAGMA legacy_alter_table"), "0");
  EXPECT_EQ(query_text(t.db(), "PRAGMA integrity_check"), "ok");
}

TEST(Migrations, CurrentDatabaseIsLeftAlone) {
  TestDb t;
  // The database is brought to version 18 through apply() under the guard, so the call tested
  // below finds nothing left to do: it must report 18 as both the start and the end and leave the
  // schema text alone.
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
  // The flag is set on a copy, so the connection that TestDb itself holds keeps its own setting
  // and can be locked again to look at the database.
  BundleConnection read_only = t.conn();
  read_only.read_only = true;
  auto outcome = migrations::migrate_to_latest(read_only);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is<svc_error::ReadOnlyBundle>());
  t.relock();
  // Version 0 together with an empty schema shows that the refusal came before the first step ran,
  // not after a step that was then undone.
  EXPECT_EQ(query_text(t.db(), "PRAGMA user_version"), "0");
  EXPECT_EQ(schema_dump(t.db()), "");
}

TEST(Migrations, NewerDatabaseIsRefusedUnchanged) {
  TestDb t;
  exec_sql(t.db(), "PRAGMA user_version = 19");
  t.unlock();
  auto outcome = migrations::migrate_to_latest(t.conn());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(),
            "migration failed: database version 19 is newer than the target version 18");
  t.relock();
  EXPECT_EQ(query_text(t.db(), "PRAGMA user_version"), "19");
  EXPECT_EQ(schema_dump(t.db()), "");
}

// ---------------------------------------------------------------------------
// Fixture rows. Ids and hashes are written as {NAME} in the SQL below and
// expanded to quoted literals, so each statement stays readable.

std::string id_text(int n) {
  // The text is 36 characters: 24 of fixed prefix and 12 digits, which with the terminator fits in
  // 40. Because of the zero padding the ids sort as text in the order of their numbers, and the
  // queries that use ORDER BY id count on that.
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Copies the text character by character. At an opening brace it takes the name up to the next
// closing brace; a listed name becomes a quoted literal, and anything else is copied as it stands.
// So {P} turns into '00000000-0000-4000-8000-000000000003', while the JSON text {"doc":1} passes
// through unchanged.
std::string expand(std::string_view sql) {
  // The values hold just letters, digits and hyphens, so they can be quoted without escaping. Keep
  // the numbers in the order of the names: C1 to C6 are 21 to 26, and the expected lists of kinds
  // are in that order. A new name must not equal anything the JSON in the fixtures has between
  // braces.
  static const std::pair<const char*, std::string> kNames[] = {
      {"R", id_text(1)},    {"G", id_text(2)},           {"P", id_text(3)},
      {"P2", id_text(4)},   {"L", id_text(10)},          {"L2", id_text(11)},
      {"C1", id_text(21)},  {"C2", id_text(22)},         {"C3", id_text(23)},
      {"C4", id_text(24)},  {"C5", id_text(25)},         {"C6", id_text(26)},
      {"C9", id_text(29)},  {"E1", id_text(31)},         {"E9", id_text(39)},
      {"D1", id_text(41)},  {"DC1", id_text(42)},        {"DR1", id_text(43)},
      {"T1", id_text(51)},  {"IT1", id_text(52)},        {"TA1", id_text(53)},
      {"IM1", id_text(54)}, {"IT2", id_text(55)},        {"IM2", id_text(56)},
      {"GR1", id_text(61)}, {"GR2", id_text(62)},        {"AT1", id_text(71)},
      {"X", id_text(99)},   {"H", std::string(64, 'a')}, {"H2", std::string(64, 'b')},
  };
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // An opening brace with no closing one after it gives npos, the same as any other character,
    // and is copied as plain text.
    const std::size_t close = sql[i] == '{' ? sql.find('}', i) : std::string_view::npos;
    bool replaced = false;
    if (close != std::string_view::npos) {
      const std::string_view name = sql.substr(i + 1, close - i - 1);
      for (const auto& [key, value] : kNames) {
        if (name == key) {
          out += "'" + value + "'";
          // Moves to the closing brace; the loop's own increment then steps past it, so nothing of
          // the placeholder reaches the output.
          i = close;
          replaced = true;
          break;
        }
      }
    }
    // For an unknown name this copies the brace alone. The scan goes on with the next character,
    // so a placeholder further inside would still be found.
    if (!replaced) out += sql[i];
  }
  return out;
}

// exec_x and query_x are exec_sql and query_text with the placeholders expanded first. SQL that
// holds a placeholder has to go through one of these two, or the braces would reach SQLite.
void exec_x(sqlite::Database& db, std::string_view sql) { exec_sql(db, expand(sql)); }
std::string query_x(sqlite::Database& db, std::string_view sql) {
  return query_text(db, expand(sql));
}

// Ends at VALUES, so a caller appends one or more rows. It names just columns that exist from
// version 5 on; group, settings, lifecycle and layer columns are left to their defaults, which
// lets the same text work from version 5 to 18.
constexpr std::string_view kCanvasColumns =
    "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
    "schema_version, created_at, updated_at) VALUES ";

// A notebook root with a group holding one page.
constexpr std::string_view kTreeRows =
    "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES "
    "({R}, 'notebook', NULL, 'Notebook', '80', 100, 100), "
    "({G}, 'group', {R}, 'Group', '80', 100, 100), "
    "({P}, 'page', {G}, 'Page', '80', 100, 100)";

// The reference count is left out, since the canvas triggers keep it. The row has to exist before
// any canvas that names {H}, because source_hash is a foreign key to it.
constexpr std::string_view kBlobRow =
    "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES ({H}, 10, 100, 100)";

// Representative rows, each inserted into a database at a version in
// [from, until] with the columns that version has.
struct Seed {
  // Both bounds are inclusive. The lower one is the first version that has every table and column
  // the statement names, the upper one the last that still has them. The legacy canvases row, for
  // example, stops at 13 because version 14 drops that table.
  std::uint32_t from;
  std::uint32_t until;
  std::string sql;
};

// The order of the list matters, as later entries build on rows of earlier ones: the canvases need
// the page and the blob, the version 12 entry puts {C1} into a group, and the version 17 entry
// attaches an attendee to event {E1}. The search row is the first one in its table and gets id 1,
// which several checks rely on.
const std::vector<Seed>& seeds() {
  static const std::vector<Seed> kSeeds = {
      {1, 18, std::string(kTreeRows)},
      {3, 13,
       "INSERT INTO canvases (id, page_id, kind, schema_version, data, created_at, updated_at) "
       "VALUES ({L}, {P}, 'rich_text', 1, '{\"doc\":1}', 100, 100)"},
      {4, 18, std::string(kBlobRow)},
      {5, 18,
       std::string(kCanvasColumns) + "({C1}, {P}, 'picture', {H}, 7, 8, 100, 50, 1, 100, 100)"},
      {6, 18,
       std::string(kCanvasColumns) +
           "({C2}, {P}, 'calendar', {H}, 0, 0, 10, 10, 1, 100, 100);"
           "INSERT INTO calendar_events (id, instance_id, uid, summary, start_utc, end_utc, "
           "created_at, updated_at) VALUES ({E1}, {C2}, 'uid-1', 'Standup', 1000, 1900, 100, 100)"},
      {7, 18,
       std::string(kCanvasColumns) +
           "({C3}, {P}, 'database', {H}, 0, 0, 10, 10, 1, 100, 100);"
           "INSERT INTO datasets (id, instance_id, source_kind, row_count, schema_version, "
           "created_at, updated_at) VALUES ({D1}, {C3}, 'csv', 1, 1, 100, 100);"
           "INSERT INTO dataset_columns (id, dataset_id, col_key, name, type_hint, position, "
           "created_at, updated_at) VALUES ({DC1}, {D1}, 'c1', 'Amount', 'number', 0, 100, 100);"
           "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) "
           "VALUES ({DR1}, {D1}, 0, '{\"c1\":42}', 100, 100)"},
      {8, 18,
       std::string(kCanvasColumns) + "({C4}, {P}, 'spreadsheet', {H}, 0, 0, 10, 10, 1, 100, 100)"},
      {9, 18,
       "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
       "VALUES ('page', {P}, {P}, 'title', 'Quarterly planning')"},
      {10, 18,
       "INSERT INTO tags (id, name, name_folded, created_at, updated_at) "
       "VALUES ({T1}, 'Urgent', 'urgent', 100, 100);"
       "INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) "
       "VALUES ({IT1}, {T1}, 'page', {P}, 100);"
       "INSERT INTO tag_aliases (id, alias_name, alias_folded, tag_id, created_at) "
       "VALUES ({TA1}, 'Asap', 'asap', {T1}, 100);"
       "INSERT INTO item_meta (id, source_kind, source_id, key, value_num, created_at, updated_at) "
       "VALUES ({IM1}, 'page', {P}, 'rating', 4.5, 100, 100)"},
      {11, 18,
       std::string(kCanvasColumns) + "({C5}, {P}, 'rich_text', {H}, 0, 0, 10, 10, 1, 100, 100);"
                                     "INSERT INTO rich_text_instances (instance_id, data, "
                                     "schema_version, created_at, updated_at) "
                                     "VALUES ({C5}, '{\"doc\":\"hello\"}', 1, 100, 100)"},
      {12, 18,
       "INSERT INTO groups (id, page_id, schema_version, created_at, updated_at) "
       "VALUES ({GR1}, {P}, 1, 100, 100);"
       "UPDATE canvas_instances SET group_id = {GR1}, updated_at = 100 WHERE id = {C1}"},
      {13, 18,
       std::string(kCanvasColumns) + "({C6}, {P}, 'sketch', {H}, 0, 0, 10, 10, 1, 100, 100);"
                                     "INSERT INTO sketch_instances (instance_id, data, "
                                     "schema_version, created_at, updated_at) "
                                     "VALUES ({C6}, '{\"strokes\":[]}', 1, 100, 100)"},
      {14, 18,
       "UPDATE canvas_instances SET lifecycle = 'archived', updated_at = 100 WHERE id = {C2};"
       "UPDATE nodes SET archive_note = 'kept', updated_at = 100 WHERE id = {P}"},
      {16, 18, "UPDATE nodes SET settings = '{\"w\":1}', updated_at = 100 WHERE id = {P}"},
      {17, 18,
       "INSERT INTO calendar_event_attendees (id, event_id, ordinal, value, cn, rsvp, created_at, "
       "updated_at) VALUES ({AT1}, {E1}, 0, 'mailto:a@example.org', 'Ann', 1, 100, 100)"},
  };
  return kSeeds;
}

// Inserts what fits the given version, in list order. Version 0 gets nothing, as there are no
// tables yet. Version 13 gets every entry from 1 to 13, the legacy canvas included; version 18
// gets all entries except that canvas.
void seed(sqlite::Database& db, std::uint32_t version) {
  for (const Seed& s : seeds()) {
    if (s.from <= version && version <= s.until) exec_x(db, s.sql);
  }
}

// Every row of every regular table, with the schema and the version: equal
// dumps mean the database was left exactly as it was.
std::string full_dump(sqlite::Database& db) {
  std::string out =
      "user_version " + query_text(db, "PRAGMA user_version") + "\n" + schema_dump(db);
  // The names are collected first and the inner block closes that statement, so no read of the
  // schema is still open while the tables are dumped.
  std::vector<std::string> tables;
  {
    // Virtual tables are left out, but the tables in which FTS5 stores its index are ordinary ones
    // and stay in. The dump therefore also notices a change to the full-text index itself.
    auto stmt = db.prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
        "ORDER BY name");
    while (stmt->step().value_or(false)) tables.emplace_back(stmt->text(0));
  }
  for (const auto& table : tables) {
    // The name comes out of the schema and is pasted into the statement, so it is quoted as an
    // identifier.
    auto stmt = db.prepare("SELECT * FROM " + sqlite::quote_identifier(table));
    EXPECT_TRUE(stmt.has_value()) << table;
    out += "rows of " + table + "\n";
    while (stmt->step().value_or(false)) {
      for (int c = 0; c < stmt->column_count(); ++c) {
        out += stmt->is_null(c) ? std::string("NULL") : std::string(stmt->text(c));
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Older databases.

struct RowCheck {
  // The bounds name the version the rows were seeded at, both inclusive, and not the version the
  // query runs at, which is 18 in every case. The highest bound is 17 because the test starts
  // below the latest version.
  std::uint32_t from;
  std::uint32_t until;
  const char* sql;
  // Compared as text, with a NULL result read as the word NULL. For example, group_id is expected
  // as NULL for seeds at 5 to 11, because the statement that puts {C1} into a group joins the
  // seeds at version 12.
  const char* expected;
};

// What the seeded rows must read as at version 18, by the version they were
// seeded at.
constexpr RowCheck kRowChecks[] = {
    {0, 17, "PRAGMA integrity_check", "ok"},
    {0, 17, "SELECT count(*) FROM pragma_foreign_key_check", "0"},
    {1, 17,
     "SELECT group_concat(kind || ':' || child_count || ':' || name, ' ') "
     "FROM (SELECT * FROM nodes ORDER BY id)",
     "notebook:1:Notebook group:1:Group page:0:Page"},
    {1, 17, "SELECT is_archived || ',' || ifnull(archived_at, 'NULL') FROM nodes WHERE id = {P}",
     "0,NULL"},
    {4, 17,
     "SELECT refcount = (SELECT count(*) FROM canvas_instances WHERE source_hash = hash) "
     "AND size_bytes = 10 FROM blobs",
     "1"},
    {5, 5, "SELECT group_concat(kind) FROM (SELECT kind FROM canvas_instances ORDER BY id)",
     "picture"},
    {6, 6, "SELECT group_concat(kind) FROM (SELECT kind FROM canvas_instances ORDER BY id)",
     "picture,calendar"},
    {7, 7, "SELECT group_concat(kind) FROM (SELECT kind FROM canvas_instances ORDER BY id)",
     "picture,calendar,database"},
    {8, 10, "SELECT group_concat(kind) FROM (SELECT kind FROM canvas_instances ORDER BY id)",
     "picture,calendar,database,spreadsheet"},
    {11, 12, "SELECT group_concat(kind) FROM (SELECT kind FROM canvas_instances ORDER BY id)",
     "picture,calendar,database,spreadsheet,rich_text"},
    {13, 17, "SELECT group_concat(kind) FROM (SELECT kind FROM canvas_instances ORDER BY id)",
     "picture,calendar,database,spreadsheet,rich_text,sketch"},
    {5, 17,
     "SELECT x || ',' || y || ',' || width || ',' || height || ',' || settings || ',' || "
     "created_at FROM canvas_instances WHERE id = {C1}",
     "7,8,100,50,{},100"},
    {5, 11, "SELECT group_id FROM canvas_instances WHERE id = {C1}", "NULL"},
    {12, 17, "SELECT group_id = {GR1} FROM canvas_instances WHERE id = {C1}", "1"},
    {6, 13, "SELECT lifecycle FROM canvas_instances WHERE id = {C2}", "active"},
    {14, 17, "SELECT lifecycle FROM canvas_instances WHERE id = {C2}", "archived"},
    {6, 16,
     "SELECT summary || ',' || start_utc || ',' || end_utc || ',' || uid FROM calendar_events",
     "Standup,1000,1900,uid-1"},
    // An event stored before version 17 reads NULL in the eleven columns it added.
    {6, 16,
     "SELECT count(*) FROM calendar_events WHERE coalesce(source_ordinal, url, organizer_value, "
     "organizer_cn, status, categories, rrule_text, attachments, dtstamp_utc, "
     "last_modified_utc, sequence_no) IS NULL",
     "1"},
    {7, 17,
     "SELECT d.source_kind || ',' || d.row_count || ',' || c.col_key || ',' || c.type_hint || "
     "',' || r.cells FROM datasets d JOIN dataset_columns c ON c.dataset_id = d.id "
     "JOIN dataset_rows r ON r.dataset_id = d.id",
     "csv,1,c1,number,{\"c1\":42}"},
    {9, 17, "SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'quarterly'", "1"},
    {9, 17, "SELECT rowid FROM search_index_trgm WHERE search_index_trgm MATCH 'arterl'", "1"},
    {10, 17,
     "SELECT t.name || ',' || a.alias_name || ',' || i.source_kind || ',' || m.value_num "
     "FROM tags t JOIN tag_aliases a ON a.tag_id = t.id JOIN item_tags i ON i.tag_id = t.id "
     "JOIN item_meta m ON m.source_id = i.source_id",
     "Urgent,Asap,page,4.5"},
    {11, 17, "SELECT data FROM rich_text_instances", "{\"doc\":\"hello\"}"},
    {12, 17, "SELECT count(*) FROM groups", "1"},
    {13, 17, "SELECT data FROM sketch_instances", "{\"strokes\":[]}"},
    {14, 17, "SELECT archive_note FROM nodes WHERE id = {P}", "kept"},
    {16, 17, "SELECT settings FROM nodes WHERE id = {P}", "{\"w\":1}"},
    {17, 17, "SELECT value || ',' || cn || ',' || rsvp FROM calendar_event_attendees",
     "mailto:a@example.org,Ann,1"},
};

TEST(Migrations, EveryOlderVersionReachesLatestWithItsRows) {
  const std::string golden = testing::read_text(golden_path());
  // Starts at 0, the empty database, and stops at 17. Each round gets a new folder and database,
  // so rows of one version cannot leak into the next.
  for (std::uint32_t version = 0; version < migrations::kLatestVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TestDb t;
    // The database must stand at the old version before it is seeded, so that the rows pass
    // through the later steps as rows an older program would have stored.
    build_to(t.db(), version);
    seed(t.db(), version);
    t.unlock();
    auto outcome = migrations::migrate_to_latest(t.conn());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->from_version, version);
    EXPECT_EQ(outcome->to_version, 18u);
    t.relock();
    // Rows in the tables must make no difference to the result: the schema has to match the same
    // golden text as a migrated empty database, down to the wording of the SQL.
    EXPECT_EQ(schema_dump(t.db()), golden);
    for (const RowCheck& c : kRowChecks) {
      // Seeded at version 12, for example, the list of kinds must end with rich_text, {C1} must be
      // in its group and {C2} must still be active, as the entries for sketch and lifecycle start
      // at 13 and 14.
      if (c.from <= version && version <= c.until) {
        EXPECT_EQ(query_x(t.db(), c.sql), c.expected) << c.sql;
      }
    }
  }
}

// The objects of the schema (automatic indexes left out), one line each;
// tables carry their number of columns.
std::string schema_shape(sqlite::Database& db) {
  // Gives lines such as "index nodes_kind_idx" or "table nodes/9". Names starting with sqlite_ are
  // SQLite's own. The sort covers the whole line and goes by bytes, the same order in which a
  // std::set of strings is walked, so the caller can compare the two texts directly.
  auto stmt = db.prepare(
      "SELECT s.type || ' ' || s.name || CASE s.type WHEN 'table' THEN "
      "'/' || (SELECT count(*) FROM pragma_table_info(s.name)) ELSE '' END "
      "FROM sqlite_schema AS s WHERE s.name NOT LIKE 'sqlite_%' ORDER BY 1");
  EXPECT_TRUE(stmt.has_value());
  std::string out;
  while (stmt->step().value_or(false)) out += std::string(stmt->text(0)) + "\n";
  return out;
}

// What each step adds to and removes from the shape above. Rebuilt tables
// keep their line (the copy method leaves no table of its own behind); a
// table that gains columns changes its line.
struct ShapeStep {
  // The test takes `removed` out before it puts `added` in. A table that gains a column is in
  // both: version 2 removes "table nodes/9" and adds "table nodes/10".
  std::uint32_t version;
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// Follows the naming rule of these triggers: "tags" gives "trigger tags_touch_updated_at".
std::vector<std::string> touch_triggers(std::initializer_list<const char*> tables) {
  std::vector<std::string> out;
  for (const char* t : tables) out.push_back(std::string("trigger ") + t + "_touch_updated_at");
  return out;
}

// FTS5 creates the four extra tables by itself, with a fixed number of columns, so just the count
// of the main table varies. There is no table for the text among them, because the text stays in
// search_index.
std::vector<std::string> fts_tables(const std::string& name, int columns) {
  return {"table " + name + "/" + std::to_string(columns), "table " + name + "_config/2",
          "table " + name + "_data/2", "table " + name + "_docsize/2", "table " + name + "_idx/3"};
}

// The entries must run upward from 1 without a gap, since the test applies exactly one migration
// per entry. A new migration needs its own entry, even an empty one like that of version 8, which
// changes the allowed kinds but no table, index or column count.
const std::vector<ShapeStep>& shape_steps() {
  // Joins several lists into one, so that version 9 can mix names written out with those from
  // fts_tables.
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  static const std::vector<ShapeStep> kSteps = {
      {1,
       {"table nodes/9", "index nodes_parent_position_unique_idx", "index nodes_kind_idx",
        "trigger nodes_parent_kind_check_insert", "trigger nodes_parent_kind_check_update",
        "trigger nodes_child_count_insert", "trigger nodes_child_count_delete",
        "trigger nodes_child_count_update_parent"},
       {}},
      {2, {"table nodes/10"}, {"table nodes/9"}},
      {3,
       {"table canvases/8", "index canvases_page_id_idx", "index canvases_page_kind_unique_idx"},
       {}},
      {4, {"table blobs/6", "index blobs_gc_idx"}, {}},
      {5,
       {"table canvas_instances/13", "index canvas_instances_page_id_idx",
        "index canvas_instances_source_hash_idx", "trigger canvas_instances_after_insert",
        "trigger canvas_instances_after_delete", "trigger canvas_instances_guard_source_immutable"},
       {}},
      {6,
       {"table calendar_events/12", "index calendar_events_instance_id_idx",
        "index calendar_events_range_idx"},
       {}},
      {7,
       {"table datasets/8", "table dataset_columns/8", "table dataset_rows/6",
        "index datasets_instance_id_unique_idx", "index dataset_columns_key_unique_idx",
        "index dataset_columns_dataset_pos_idx", "index dataset_rows_dataset_seq_idx"},
       {}},
      {8, {}, {}},
      {9,
       concat({{"table search_index/6", "index search_index_source_idx",
                "index search_index_scope_idx", "index search_index_source_field_unique_idx",
                "trigger search_index_after_insert", "trigger search_index_after_delete",
                "trigger search_index_after_update"},
               fts_tables("search_index_fts", 4),
               fts_tables("search_index_trgm", 1)}),
       {}},
      {10,
       {"table tags/7", "index tags_name_folded_unique_idx", "table item_tags/5",
        "index item_tags_tag_source_unique_idx", "index item_tags_source_idx",
        "table tag_aliases/5", "index tag_aliases_folded_unique_idx",
        "index tag_aliases_tag_id_idx", "table item_meta/11", "index item_meta_source_idx",
        "index item_meta_key_num_idx", "index item_meta_key_folded_idx"},
       {}},
      {11, {"table rich_text_instances/5"}, {}},
      {12,
       {"table groups/7", "index groups_page_id_idx", "index groups_parent_group_id_idx",
        "table canvas_instances/14", "index canvas_instances_group_id_idx"},
       {"table canvas_instances/13"}},
      {13, {"table sketch_instances/5"}, {}},
      {14,
       {"table canvas_instances/18", "index canvas_instances_lifecycle_idx", "table nodes/13"},
       {"table canvases/8", "index canvases_page_id_idx", "index canvases_page_kind_unique_idx",
        "table canvas_instances/14", "table nodes/10"}},
      {15,
       touch_triggers({"blobs", "calendar_events", "canvas_instances", "dataset_columns",
                       "dataset_rows", "datasets", "groups", "item_meta", "nodes",
                       "rich_text_instances", "sketch_instances", "tags"}),
       {}},
      {16, {"table nodes/14"}, {"table nodes/13"}},
      {17,
       {"table calendar_events/23", "table calendar_event_attendees/10",
        "index calendar_event_attendees_event_id_idx",
        "trigger calendar_event_attendees_touch_updated_at"},
       {"table calendar_events/12"}},
      {18,
       {"table canvas_instances/19", "index canvas_instances_layer_idx"},
       {"table canvas_instances/18"}},
  };
  return kSteps;
}

// The kinds a canvas may have, from the version that set the list.
constexpr std::pair<std::uint32_t, const char*> kCanvasKinds[] = {
    {5, "kind IN ('picture'))"},
    {6, "kind IN ('picture','calendar'))"},
    {7, "kind IN ('picture','calendar','database'))"},
    {8, "kind IN ('picture','calendar','database','spreadsheet'))"},
    {11, "kind IN ('picture','calendar','database','spreadsheet','rich_text'))"},
    {13, "kind IN ('picture','calendar','database','spreadsheet','rich_text','sketch'))"},
};

TEST(Migrations, EachStepBuildsTheSchemaOfItsVersion) {
  TestDb t;
  // The guard is held for the whole test, which works because it calls apply() on the database and
  // not migrate_to_latest on the connection.
  auto& db = t.db();
  std::set<std::string> expected;
  for (const ShapeStep& step : shape_steps()) {
    SCOPED_TRACE("version " + std::to_string(step.version));
    // Runs a single step, from the version before to this one, on the database the previous round
    // left. An assertion that fails here ends the test, as the later steps would have no valid
    // base.
    auto r = migrations::apply(db, migrations::migration_list(), step.version - 1, step.version);
    ASSERT_TRUE(r.has_value()) << r.error();
    // erase must find exactly one line. This catches a mistake in the table itself, such as a
    // removed line whose column count does not match what an earlier step added.
    for (const auto& name : step.removed) ASSERT_EQ(expected.erase(name), 1u) << name;
    expected.insert(step.added.begin(), step.added.end());
    std::string want;
    for (const auto& line : expected) want += line + "\n";
    EXPECT_EQ(schema_shape(db), want);
    EXPECT_EQ(query_text(db, "PRAGMA user_version"), std::to_string(step.version));

    // The shape does not show CHECK clauses, so the lists of allowed values are looked up in the
    // stored SQL of the table.
    const std::string canvases =
        query_text(db, "SELECT ifnull(sql, '') FROM sqlite_schema WHERE name = 'canvas_instances'");
    const char* kinds = nullptr;
    for (const auto& [since, list] : kCanvasKinds) {
      // The list runs upward, so the last entry not above this version wins: version 9 uses the
      // one of 8, and version 12 the one of 11. Before version 5 nothing matches and the check is
      // skipped.
      if (since <= step.version) kinds = list;
    }
    if (kinds) {
      // The searched text includes the closing parentheses, so a longer list does not pass for a
      // shorter one: "('picture'))" is not found in "('picture','calendar'))".
      EXPECT_NE(canvases.find(kinds), std::string::npos) << canvases;
    }
    // datasets.source_kind is checked from version 7 to 9 only.
    const std::string datasets =
        query_text(db, "SELECT ifnull(sql, '') FROM sqlite_schema WHERE name = 'datasets'");
    // Tests both directions at once: the clause must be there at versions 7 to 9 and must be
    // missing at all others, also before the table exists.
    EXPECT_EQ(datasets.find("CHECK (source_kind IN ('csv','json','paste'))") != std::string::npos,
              step.version >= 7 && step.version <= 9)
        << datasets;
  }
  // Going one step per call must end in the same schema text as a single run over the whole list.
  EXPECT_EQ(schema_dump(db), testing::read_text(golden_path()));
}

// ---------------------------------------------------------------------------
// Failed runs.

TEST(Migrations, FailedRunLeavesTheDatabaseAsItWas) {
  // Each case plants one obstacle in a valid database and names the step that trips over it. The
  // expected texts show two ways to fail: versions 6 and 7 are refused while rows are copied,
  // versions 14 and 17 by a foreign key check that names the row.
  struct Case {
    const char* name;
    std::uint32_t start;
    const char* sabotage;  // run at `start` with foreign keys off
    const char* text;      // the MigrationFailed display text
    // The census hook reports as it runs, inside the transaction: a run that
    // passes version 14 and fails later has already written its event.
    bool census_event;
  } cases[] = {
      {"an object in the way of version 15, from 12", 12,
       "CREATE TRIGGER blobs_touch_updated_at AFTER INSERT ON blobs BEGIN SELECT 1; END",
       "migration failed: version 15: trigger blobs_touch_updated_at already exists", true},
      {"an orphan canvas stops the copy of version 6, in the rename mode", 5,
       "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
       "schema_version, created_at, updated_at) "
       "VALUES ({C9}, {X}, 'picture', {H}, 0, 0, 1, 1, 1, 100, 100)",
       "migration failed: version 6: FOREIGN KEY constraint failed", false},
      {"an orphan event stops the copy of version 7", 6,
       "INSERT INTO calendar_events (id, instance_id, start_utc, end_utc, created_at, updated_at) "
       "VALUES ({E9}, {C9}, 0, 0, 100, 100)",
       "migration failed: version 7: FOREIGN KEY constraint failed", false},
      {"an orphan canvas fails the check of version 14, before its hook", 13,
       "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
       "schema_version, created_at, updated_at) "
       "VALUES ({C9}, {X}, 'picture', {H}, 0, 0, 1, 1, 1, 100, 100)",
       "migration failed: version 14: foreign key check found 1 violation(s), the first: "
       "canvas_instances row 7 references a missing row of nodes",
       false},
      {"an orphan event fails the check of version 17", 16,
       "INSERT INTO calendar_events (id, instance_id, start_utc, end_utc, created_at, updated_at) "
       "VALUES ({E9}, {C9}, 0, 0, 100, 100)",
       "migration failed: version 17: foreign key check found 1 violation(s), the first: "
       "calendar_events row 2 references a missing row of canvas_instances",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    build_to(t.db(), c.start);
    // The row numbers in the expected texts come from these seeds. At version 13 there are six
    // canvases, so the planted one is row 7; at 16 there is one event, so the planted one is row
    // 2. More seeded rows would shift them.
    seed(t.db(), c.start);
    // With enforcement on, SQLite would refuse the orphan rows at once. It is switched back on
    // before the run, so the migration meets them under the usual setting.
    exec_sql(t.db(), "PRAGMA foreign_keys = OFF");
    exec_x(t.db(), c.sabotage);
    exec_sql(t.db(), "PRAGMA foreign_keys = ON");
    // Taken after the planting, so the obstacle counts as part of the state that has to survive
    // the failed run.
    const std::string before = full_dump(t.db());

    t.unlock();
    // Starts after the setup, so nothing that building or seeding the database may have logged is
    // counted below.
    testing::LogCapture log;
    auto outcome = migrations::migrate_to_latest(t.conn());
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(outcome.error().is<svc_error::MigrationFailed>());
    EXPECT_EQ(outcome.error().display(), c.text);
    // From version 12 the run passes 14 and fails at 15, which gives one line. The other cases
    // fail before the hook or start after it, so they must give none. The rollback does not take
    // back a line already logged.
    EXPECT_EQ(log.lines_for("quillmark.schema_migration").size(), c.census_event ? 1u : 0u);

    t.relock();
    EXPECT_EQ(full_dump(t.db()), before);
    EXPECT_EQ(schema_dump(t.db(), "temp"), "");
    // The rename mode is a setting of the connection, not data in the file, so it needs a check of
    // its own. One of the cases fails while that mode is on.
    EXPECT_EQ(query_text(t.db(), "PRAGMA legacy_alter_table"), "0");
  }
}

TEST(Migrations, InjectedFailingLastStepUndoesEveryEarlierStep) {
  // Works on a copy, so the shared list stays as it is and the same test can use it again at the
  // end.
  std::vector<migrations::Migration> list(migrations::migration_list().begin(),
                                          migrations::migration_list().end());
  // Calling an unknown function fails when the statement is compiled. Steps 1 to 17 have run by
  // then, so all of their work is there to be undone.
  list.back().up = "SELECT no_such_function();";
  TestDb t;
  auto r = migrations::apply(t.db(), list, 0, migrations::kLatestVersion);
  ASSERT_FALSE(r.has_value());
  // apply() answers with the bare text. The "migration failed: " in front of it, seen in the other
  // tests, belongs to the error of migrate_to_latest.
  EXPECT_EQ(r.error(), "version 18: no such function: no_such_function");
  // With no tables the schema part and the row part of the dump are both empty, so this single
  // line stands for a database as new as at the start.
  EXPECT_EQ(full_dump(t.db()), "user_version 0\n");
  EXPECT_EQ(schema_dump(t.db(), "temp"), "");
  EXPECT_EQ(query_text(t.db(), "PRAGMA legacy_alter_table"), "0");

  // The same connection then migrates with the real list.
  ASSERT_TRUE(migrations::apply(t.db(), migrations::migration_list(), 0, 18).has_value());
  EXPECT_EQ(schema_dump(t.db()), testing::read_text(golden_path()));
}

TEST(Migrations, FailingCensusReadFailsTheRunWithoutItsEvent) {
  // The version-14 script loses its census table before the hook reads it.
  std::vector<migrations::Migration> list(migrations::migration_list().begin(),
                                          migrations::migration_list().end());
  // Versions start at 1, so index 13 holds version 14. The extra statement is the last of the
  // script, so the census is still filled in as usual and is gone just when the hook asks for it.
  const std::string v14 = std::string(list[13].up) + "\nDROP TABLE temp.v14_legacy_census;";
  list[13].up = v14;
  TestDb t;
  build_to(t.db(), 13);
  seed(t.db(), 13);
  const std::string before = full_dump(t.db());

  testing::LogCapture log;
  auto r = migrations::apply(t.db(), list, 13, migrations::kLatestVersion);
  ASSERT_FALSE(r.has_value());
  // The word "hook" sets this failure apart from one in the script of the same version.
  EXPECT_EQ(r.error(), "version 14: hook: no such table: temp.v14_legacy_census");
  // The hook reads the census before it reports, so a read that fails leaves no event behind.
  EXPECT_TRUE(log.lines_for("quillmark.schema_migration").empty());
  EXPECT_EQ(full_dump(t.db()), before);
}

// ---------------------------------------------------------------------------
// The version-14 census and the version-18 layer fill.

TEST(Migrations, Version14RetiresLegacyCanvasesAndReportsTheCensus) {
  TestDb t;
  build_to(t.db(), 13);
  // The seeds at 13 already bring the legacy canvas {L}, the tag {T1} and the search row with id
  // 1, to which the statements below add.
  seed(t.db(), 13);
  // Adds a second legacy canvas and rows that point at legacy canvases in every form used: by id,
  // with the prefix canvas: in front, and with a key after a # sign. The row 'echo' has the same
  // source_kind but names {C1}, which is not in the legacy table, so it has to stay.
  exec_x(t.db(),
         "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
         "VALUES ({P2}, 'page', {G}, 'Second', '90', 100, 100);"
         "INSERT INTO canvases (id, page_id, kind, schema_version, data, created_at, updated_at) "
         "VALUES ({L2}, {P2}, 'rich_text', 1, '{}', 100, 100);"
         "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
         "('canvas', {L}, {P}, 'body', 'alpha'), ('canvas', {L2}, {P2}, 'body', 'bravo'), "
         "('tag', 'canvas:' || {L}, {P}, 'tag', 'charlie'), "
         "('meta', 'canvas:' || {L} || '#mood', {P}, 'meta', 'delta'), "
         "('canvas', {C1}, {P}, 'caption', 'echo');"
         "INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) "
         "VALUES ({IT2}, {T1}, 'canvas', {L}, 100);"
         "INSERT INTO item_meta (id, source_kind, source_id, key, value_text, created_at, "
         "updated_at) VALUES ({IM2}, 'canvas', {L}, 'mood', 'calm', 100, 100)");

  t.unlock();
  testing::LogCapture log;
  auto outcome = migrations::migrate_to_latest(t.conn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto lines = log.lines_for("quillmark.schema_migration");
  ASSERT_EQ(lines.size(), 1u);
  // The text in front of the level is left open by searching within the line. The line break at
  // the end of the expected text makes sure nothing follows the last count. The two canvas rows
  // are the seeded {L} and the added {L2}.
  EXPECT_NE(lines[0].find(" INFO quillmark.schema_migration: v14 retired the legacy canvases "
                          "table op=\"legacy_canvases_purged\" canvas_rows=2 index_rows=2 "
                          "tag_rows=1 meta_rows=1\n"),
            std::string::npos)
      << lines[0];

  t.relock();
  auto& db = t.db();
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(text, ',') FROM (SELECT text FROM search_index "
                       "ORDER BY id)"),
            "Quarterly planning,echo");
  // The words are looked up in the full-text table as well, because it keeps its own index.
  // Deleting from search_index has to reach that index through the triggers, or the old words
  // would still be found.
  for (const char* gone : {"alpha", "bravo", "charlie", "delta"}) {
    EXPECT_EQ(query_text(db, std::string("SELECT count(*) FROM search_index_fts WHERE "
                                         "search_index_fts MATCH '") +
                                 gone + "'"),
              "0")
        << gone;
  }
  // The seeded row has id 1 and the five added ones 2 to 6. 'echo' is the last of them and keeps
  // its id when the four before it go.
  EXPECT_EQ(
      query_text(db, "SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'echo'"),
      "6");
  EXPECT_EQ(query_text(db, "SELECT group_concat(source_kind) FROM item_tags"), "page");
  EXPECT_EQ(query_text(db, "SELECT group_concat(source_kind) FROM item_meta"), "page");
  // The notebook, the group and both pages are still there: retiring a page's legacy canvas does
  // not remove the page.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM nodes"), "4");
  EXPECT_EQ(schema_dump(db, "temp"), "");
}

TEST(Migrations, Version18OrdersCanvasesSharingALayer) {
  TestDb t;
  // Stops one step short, so the rows below are stored before z_minor exists and the last step has
  // to fill it in.
  build_to(t.db(), 17);
  exec_x(t.db(), kTreeRows);
  exec_x(t.db(), kBlobRow);
  // Three kinds at z_index 0, a tie broken by id at z_index 5, one alone at 1.
  exec_x(t.db(),
         "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
         "z_index, schema_version, created_at, updated_at) VALUES "
         "({C1}, {P}, 'picture', {H}, 0, 0, 1, 1, 0, 1, 100, 100), "
         "({C2}, {P}, 'rich_text', {H}, 0, 0, 1, 1, 0, 1, 200, 200), "
         "({C3}, {P}, 'sketch', {H}, 0, 0, 1, 1, 0, 1, 50, 50), "
         "({C4}, {P}, 'calendar', {H}, 0, 0, 1, 1, 1, 1, 10, 10), "
         "({C6}, {P}, 'database', {H}, 0, 0, 1, 1, 5, 1, 30, 30), "
         "({C5}, {P}, 'database', {H}, 0, 0, 1, 1, 5, 1, 30, 30)");
  // Read before the run and from SQLite's own clock, in whole seconds. A row stamped within the
  // same second has an equal value, which is why the check below is "greater or equal".
  const std::int64_t before = std::stoll(query_text(t.db(), "SELECT unixepoch()"));

  t.unlock();
  ASSERT_TRUE(migrations::migrate_to_latest(t.conn()).has_value());
  t.relock();

  // The order within a layer goes by kind first: rich_text, sketch and picture get 0, 1 and 2,
  // although their times are 200, 50 and 100. {C6} was inserted before {C5} but comes after it, so
  // the id decides there and not the order of insertion.
  struct Expect {
    const char* id;
    int z_minor;
    // Rows that end up at 0 keep their time and rows given a higher number are stamped. So {C2}
    // stays at 200, while {C1}, moved to 2, gets a time from the run.
    std::int64_t kept_updated_at;  // 0: stamped by the fill
  } expected[] = {
      {"{C2}", 0, 200}, {"{C3}", 1, 0}, {"{C1}", 2, 0},  // rich_text, sketch, picture
      {"{C4}", 0, 10},                                   // alone on its layer
      {"{C5}", 0, 30},  {"{C6}", 1, 0},                  // same kind and time: by id
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.id);
    const std::string where = std::string(" FROM canvas_instances WHERE id = ") + e.id;
    EXPECT_EQ(query_x(t.db(), "SELECT z_minor" + where), std::to_string(e.z_minor));
    const std::int64_t updated = std::stoll(query_x(t.db(), "SELECT updated_at" + where));
    if (e.kept_updated_at) {
      EXPECT_EQ(updated, e.kept_updated_at);
    } else {
      EXPECT_GE(updated, before);
    }
  }
}

// ---------------------------------------------------------------------------
// The rules of the schema on real rows.

class MigratedSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this fails fatally, GoogleTest does not run the body of the test, so the tests below can
    // take the finished schema for granted.
    build_to(db(), 18);
    // Leaves a root, one group and one page {P} with six canvases {C1} to {C6}, all using blob
    // {H}, and {C1} in canvas group {GR1}. The counts expected in the tests below start from these
    // rows, so a new seed may change them.
    seed(db(), 18);
  }
  sqlite::Database& db() { return t_.db(); }

  // Runs `sql` inside a savepoint that is rolled back, answering the error.
  std::optional<sqlite::Error> attempt(std::string_view sql) {
    // The savepoint makes every attempt free of lasting effects, accepted statements included.
    // That is why many cases can use the same id {X} one after another.
    exec_sql(db(), "SAVEPOINT attempt");
    auto r = db().exec(expand(sql));
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it.
    // Without the second part the savepoints would pile up and keep a transaction open.
    exec_sql(db(), "ROLLBACK TO attempt; RELEASE attempt");
    if (r) return std::nullopt;
    return r.error();
  }

  // Whole seconds from SQLite's clock. Tests read it just before a change and expect a stamp that
  // is not older.
  std::int64_t now() { return std::stoll(query_text(db(), "SELECT unixepoch()")); }

 private:
  TestDb t_;
};

// child_count is not among the columns, because triggers keep it. Like the canvas text, this ends
// at VALUES so that rows can be appended.
constexpr std::string_view kNodeColumns =
    "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES ";

TEST_F(MigratedSchema, NodeTriggersKeepTheTreeShape) {
  // Gives the table below a second page, so that {P} can be moved under a page other than itself.
  exec_x(db(), std::string(kNodeColumns) + "({P2}, 'page', {G}, 'Second', '90', 100, 100)");
  // The texts also show which rule answers first: the triggers speak before the foreign key does.
  // A second root can share the position of the first because a UNIQUE index takes NULL parents as
  // different from each other.
  struct Case {
    std::string sql;
    const char* error;  // nullptr: stored
  } cases[] = {
      {std::string(kNodeColumns) + "({X}, 'page', {P}, 'n', '80', 100, 100)",
       "parent_kind_violation: page is a leaf"},
      {std::string(kNodeColumns) + "({X}, 'group', {P}, 'n', '80', 100, 100)",
       "parent_kind_violation: page is a leaf"},
      {std::string(kNodeColumns) + "({X}, 'notebook', {R}, 'n', '10', 100, 100)",
       "parent_kind_violation: notebook must be root"},
      {std::string(kNodeColumns) + "({X}, 'group', NULL, 'n', '10', 100, 100)",
       "parent_kind_violation: group requires parent"},
      {std::string(kNodeColumns) + "({X}, 'page', NULL, 'n', '10', 100, 100)",
       "parent_kind_violation: page requires parent"},
      // A second root is allowed, even at the first root's position.
      {std::string(kNodeColumns) + "({X}, 'notebook', NULL, 'n', '80', 100, 100)", nullptr},
      {std::string(kNodeColumns) + "({X}, 'group', {R}, 'n', '10', 100, 100)", nullptr},
      {std::string(kNodeColumns) + "({X}, 'page', {G}, 'n', '10', 100, 100)", nullptr},
      {"UPDATE nodes SET parent_id = NULL WHERE id = {G}",
       "parent_kind_violation: non-notebook requires parent"},
      {"UPDATE nodes SET parent_id = {P2} WHERE id = {P}", "parent_kind_violation: page is a leaf"},
      {"UPDATE nodes SET parent_id = {G} WHERE id = {R}",
       "parent_kind_violation: notebook must be root"},
      {"UPDATE nodes SET kind = 'group' WHERE id = {P}", nullptr},
      // A missing parent passes the trigger and is refused by the foreign key.
      {std::string(kNodeColumns) + "({X}, 'page', {C9}, 'n', '10', 100, 100)",
       "FOREIGN KEY constraint failed"},
      {std::string(kNodeColumns) + "({X}, 'page', {G}, 'n', '80', 100, 100)",
       "UNIQUE constraint failed: nodes.parent_id, nodes.position"},
      {std::string(kNodeColumns) + "({X}, 'page', {G}, 'n', '10', 50, 50)",
       "CHECK constraint failed: updated_at >= created_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto error = attempt(c.sql);
    if (!c.error) {
      EXPECT_FALSE(error.has_value()) << error->message;
      // Goes on to the next case, since an accepted statement has no error to compare.
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.error);
    // Just the refusals raised by the triggers carry this code. Foreign key, UNIQUE and CHECK
    // failures have codes of their own and are compared by their message.
    if (std::string_view(c.error).starts_with("parent_kind_violation")) {
      EXPECT_EQ(error->extended_code, SQLITE_CONSTRAINT_TRIGGER);
    }
  }
}

TEST_F(MigratedSchema, ChildCountFollowsInsertsMovesAndDeletes) {
  // Pages are left out and the rows are ordered by id, so the text is the count of the root
  // followed by that of the group.
  auto counts = [&] {
    return query_text(db(),
                      "SELECT group_concat(child_count) FROM (SELECT child_count FROM nodes "
                      "WHERE kind != 'page' ORDER BY id)");
  };
  EXPECT_EQ(counts(), "1,1");  // root: the group; group: the page
  exec_x(db(), std::string(kNodeColumns) + "({P2}, 'page', {R}, 'Second', '90', 100, 100)");
  EXPECT_EQ(counts(), "2,1");
  // A move has to change two counts in one statement: the root goes from 2 to 1 and the group from
  // 1 to 2.
  exec_x(db(), "UPDATE nodes SET parent_id = {G} WHERE id = {P2}");
  EXPECT_EQ(counts(), "1,2");
  exec_x(db(), "DELETE FROM nodes WHERE id = {P2}");
  EXPECT_EQ(counts(), "1,1");
}

TEST_F(MigratedSchema, DeletingAGroupNodeTakesEverythingBelowIt) {
  // A second page under the group and a second group beside it under the root.
  exec_x(db(), std::string(kNodeColumns) +
                   "({P2}, 'page', {G}, 'Second', '90', 100, 100), "
                   "({X}, 'group', {R}, 'Other', '90', 100, 100);"
                   "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) "
                   "VALUES ({H2}, 1, 100, 100);" +
                   std::string(kCanvasColumns) +
                   "({C9}, {P2}, 'picture', {H2}, 0, 0, 1, 1, 1, 100, 100);"
                   "INSERT INTO groups (id, page_id, parent_group_id, schema_version, created_at, "
                   "updated_at) VALUES ({GR2}, {P}, {GR1}, 1, 100, 100)");
  EXPECT_EQ(query_x(db(), "SELECT child_count FROM nodes WHERE id = {R}"), "2");

  // One statement on one row. Everything checked after it has to come from the foreign keys and
  // triggers of the schema.
  exec_x(db(), "DELETE FROM nodes WHERE id = {G}");

  EXPECT_EQ(query_x(db(), "SELECT child_count FROM nodes WHERE id = {R}"), "1");
  // By id the root comes first and {X} last, so what is left is the notebook and the group beside
  // the deleted one.
  EXPECT_EQ(query_text(db(), "SELECT group_concat(kind) FROM (SELECT kind FROM nodes ORDER BY id)"),
            "notebook,group");
  // Some of these tables hang on the page through another table: an attendee belongs to an event,
  // the event to a canvas and the canvas to the page. The delete has to travel down the whole
  // chain.
  for (const char* table :
       {"canvas_instances", "groups", "rich_text_instances", "sketch_instances", "datasets",
        "dataset_columns", "dataset_rows", "calendar_events", "calendar_event_attendees"}) {
    EXPECT_EQ(query_text(db(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // Each blob gives its count and whether it is marked deleted. {H} loses six canvases and {H2}
  // one; both must end at zero and be marked, which gives 0:1 twice, and the blob rows themselves
  // stay.
  EXPECT_EQ(query_text(db(),
                       "SELECT group_concat(refcount || ':' || (deleted_at IS NOT NULL)) "
                       "FROM (SELECT * FROM blobs ORDER BY hash)"),
            "0:1,0:1");
  // Index, tag and metadata rows stay until their services remove them.
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM search_index"), "1");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM item_tags"), "1");
}

TEST_F(MigratedSchema, BlobRecordFollowsItsReferences) {
  auto blob = [&] {
    return query_x(db(),
                   "SELECT refcount || ',' || ifnull(deleted_at, 'NULL') FROM blobs "
                   "WHERE hash = {H}");
  };
  // All six seeded canvases name the same hash, so the count is 6, although the blob row was
  // inserted without giving one.
  EXPECT_EQ(blob(), "6,NULL");
  // The foreign key keeps a blob in place while canvases still name it.
  auto refused = attempt("DELETE FROM blobs WHERE hash = {H}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "FOREIGN KEY constraint failed");

  // Taking away five of the six must lower the count without marking the blob; the mark belongs to
  // the step from 1 to 0 below.
  exec_x(db(), "DELETE FROM canvas_instances WHERE id != {C1}");
  EXPECT_EQ(blob(), "1,NULL");
  const std::int64_t before = now();
  exec_x(db(), "DELETE FROM canvas_instances WHERE id = {C1}");
  const auto [count, deleted_at] =
      std::pair{query_x(db(), "SELECT refcount FROM blobs WHERE hash = {H}"),
                std::stoll(query_x(db(), "SELECT deleted_at FROM blobs WHERE hash = {H}"))};
  EXPECT_EQ(count, "0");
  EXPECT_GE(deleted_at, before);
  // INDEXED BY makes SQLite refuse the statement if it cannot use that index. The query therefore
  // also shows that the index serves a search for blobs with no references.
  EXPECT_EQ(
      query_text(db(), "SELECT count(*) FROM blobs INDEXED BY blobs_gc_idx WHERE refcount = 0"),
      "1");

  // Using the blob again must raise the count and also clear the mark, so a blob that was given up
  // can come back.
  exec_x(db(),
         std::string(kCanvasColumns) + "({C9}, {P}, 'picture', {H}, 0, 0, 1, 1, 1, 100, 100)");
  EXPECT_EQ(blob(), "1,NULL");
  auto missing =
      attempt(std::string(kCanvasColumns) + "({X}, {P}, 'picture', {H2}, 0, 0, 1, 1, 1, 100, 100)");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message, "FOREIGN KEY constraint failed");
}

TEST_F(MigratedSchema, TouchTriggerStampsUnchangedUpdatedAt) {
  // Has to list the same tables as the touch triggers in shape_steps: twelve from version 15 and
  // the attendees from version 17.
  constexpr const char* kTables[] = {"blobs",
                                     "calendar_events",
                                     "calendar_event_attendees",
                                     "canvas_instances",
                                     "dataset_columns",
                                     "dataset_rows",
                                     "datasets",
                                     "groups",
                                     "item_meta",
                                     "nodes",
                                     "rich_text_instances",
                                     "sketch_instances",
                                     "tags"};
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    const std::string t = table;
    // Picks one row per table, which requires the seeds to put at least one row into every table
    // of the list.
    const std::string first = " WHERE rowid = (SELECT min(rowid) FROM " + t + ")";
    // An update that writes updated_at keeps what it wrote (an old time, so
    // the stamp below is seen even where a trigger already stamped the row)...
    exec_sql(db(), "UPDATE " + t + " SET updated_at = created_at + 1" + first);
    EXPECT_EQ(query_text(db(), "SELECT updated_at - created_at FROM " + t + first), "1");
    // ...one that leaves it alone gets the current time.
    const std::int64_t before = now();
    // Sets a column to the value it already has. To SQLite that is still an update, so the trigger
    // runs although no content changes.
    exec_sql(db(), "UPDATE " + t + " SET created_at = created_at" + first);
    EXPECT_GE(std::stoll(query_text(db(), "SELECT updated_at FROM " + t + first)), before);
  }
}

TEST_F(MigratedSchema, DeletingACanvasGroupReleasesItsMembers) {
  // Nests a second group in the first, to show that deleting the outer one takes the inner one
  // along, while the canvas in it stays and just loses its group.
  exec_x(db(),
         "INSERT INTO groups (id, page_id, parent_group_id, schema_version, created_at, "
         "updated_at) VALUES ({GR2}, {P}, {GR1}, 1, 100, 100)");
  const std::int64_t before = now();
  exec_x(db(), "DELETE FROM groups WHERE id = {GR1}");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM groups"), "0");
  EXPECT_EQ(query_x(db(), "SELECT group_id FROM canvas_instances WHERE id = {C1}"), "NULL");
  // The canvas is changed by the foreign key and not by a statement of its own, and still it has
  // to get a new time.
  EXPECT_GE(std::stoll(query_x(db(), "SELECT updated_at FROM canvas_instances WHERE id = {C1}")),
            before);
}

TEST_F(MigratedSchema, SourceHashIsImmutable) {
  // The new hash gets a blob row first. Otherwise the refusal below could come from the foreign
  // key and would say nothing about the trigger.
  exec_x(db(),
         "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) "
         "VALUES ({H2}, 1, 100, 100)");
  auto changed = attempt("UPDATE canvas_instances SET source_hash = {H2} WHERE id = {C1}");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->message, "canvas_instances.source_hash is immutable");
  EXPECT_EQ(changed->extended_code, SQLITE_CONSTRAINT_TRIGGER);
  // Writing the same hash again is accepted, so the rule is about the value changing and not about
  // the column being named in an update.
  EXPECT_FALSE(attempt("UPDATE canvas_instances SET source_hash = {H} WHERE id = {C1}"));
}

TEST_F(MigratedSchema, FullTextTablesFollowTheSearchIndex) {
  // The term is pasted between single quotes, so it must not contain one. The same goes for the
  // trigram helper below.
  auto word = [&](const char* term) {
    return query_text(db(), std::string("SELECT count(*) FROM search_index_fts WHERE "
                                        "search_index_fts MATCH '") +
                                term + "'");
  };
  auto trigram = [&](const char* fragment) {
    return query_text(db(), std::string("SELECT count(*) FROM search_index_trgm WHERE "
                                        "search_index_trgm MATCH '") +
                                fragment + "'");
  };
  // Replaces the text of the seeded row. The triggers have to take the old words out of both
  // full-text tables and put the new ones in, so old and new terms are checked.
  exec_sql(db(),
           "UPDATE search_index SET text = 'Lunch at Café_Menu with Bartholomew' WHERE id = 1");
  EXPECT_EQ(word("quarterly"), "0");
  EXPECT_EQ(trigram("arterl"), "0");
  EXPECT_EQ(word("lunch"), "1");
  EXPECT_EQ(word("cafe_menu"), "1");  // one token, case and accents folded
  EXPECT_EQ(word("cafe"), "0");
  EXPECT_EQ(word("bar*"), "1");      // prefix query
  EXPECT_EQ(trigram("tholo"), "1");  // inside a word
  EXPECT_EQ(trigram("THO"), "1");
  EXPECT_EQ(trigram("ol"), "0");  // trigrams need three characters
  // LIKE works here with fewer than three characters as well, because the trigram table then falls
  // back to looking through the text.
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM search_index_trgm WHERE text LIKE '%ol%'"), "1");
  // The kind and the field are read through the full-text table, so they must belong to the same
  // row as the matched text.
  EXPECT_EQ(query_text(db(),
                       "SELECT source_kind || ',' || field FROM search_index_fts "
                       "WHERE search_index_fts MATCH 'lunch'"),
            "page,title");

  // Both indexes agree with their content table after the update.
  exec_sql(db(), "INSERT INTO search_index_fts (search_index_fts) VALUES ('integrity-check')");
  // This is a command to FTS5 in the form of an insert into the column named after the table. It
  // stores no row; a failed check comes back as an error of the statement.
  exec_sql(db(), "INSERT INTO search_index_trgm (search_index_trgm) VALUES ('integrity-check')");

  exec_sql(db(), "DELETE FROM search_index WHERE id = 1");
  EXPECT_EQ(word("lunch"), "0");
  EXPECT_EQ(trigram("tholo"), "0");
  exec_sql(db(), "INSERT INTO search_index_fts (search_index_fts) VALUES ('integrity-check')");
  exec_sql(db(), "INSERT INTO search_index_trgm (search_index_trgm) VALUES ('integrity-check')");
}

TEST_F(MigratedSchema, ColumnChecksAcceptAndRefuse) {
  const std::string name255(255, 'n');
  // 255 characters but 510 bytes. Since this name is accepted while 256 plain letters are refused,
  // the limit counts characters and not bytes.
  std::string wide255;
  for (int i = 0; i < 255; ++i) wide255 += "\xc3\xa9";  // é, two bytes each
  // Takes an SQL expression and not a bare name, so a case can put control characters together
  // with char(). The position '10' is free under {G}, which leaves the name as the one thing that
  // can be refused.
  auto node = [](const std::string& name_sql) {
    return std::string(kNodeColumns) + "({X}, 'page', {G}, " + name_sql + ", '10', 100, 100)";
  };
  auto tag = [](const std::string& name_sql, const char* folded) {
    return std::string(
               "INSERT INTO tags (id, name, name_folded, created_at, updated_at) VALUES "
               "({X}, ") +
           name_sql + ", '" + folded + "', 100, 100)";
  };
  // Uses sequence number 0, which the seeded row of {D1} has too. The case with an empty object is
  // still stored, so the number need not be unique; what is tested is that the cells are a JSON
  // object.
  auto cells = [](const char* value) {
    return std::string(
               "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, "
               "updated_at) VALUES ({X}, {D1}, 0, '") +
           value + "', 100, 100)";
  };
  // The start is fixed at 1000, so 1000 is an event of no length, which is stored, and 999 ends
  // before it starts, which is refused.
  auto event = [](int end) {
    return "INSERT INTO calendar_events (id, instance_id, start_utc, end_utc, created_at, "
           "updated_at) VALUES ({X}, {C2}, 1000, " +
           std::to_string(end) + ", 100, 100)";
  };
  // The cases vary length and letters: 64 characters of 'c' pass, while 63 of them, capitals or
  // the letter g are refused.
  auto blob = [](const std::string& hash) {
    return "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES ('" + hash +
           "', 1, 0, 0)";
  };
  struct Case {
    std::string sql;
    bool stored;
  } cases[] = {
      {node("'" + name255 + "'"), true},
      {node("'" + wide255 + "'"), true},
      {node("'" + name255 + "n'"), false},
      {node("''"), false},
      {node("'a' || char(0) || 'b'"), false},
      {node("'a' || char(10) || 'b'"), false},
      {node("'a' || char(13) || 'b'"), false},
      {"UPDATE nodes SET child_count = 'x' WHERE id = {R}", false},  // STRICT
      {"UPDATE nodes SET child_count = -1 WHERE id = {R}", false},
      {tag("'" + name255 + "'", "x"), true},
      {tag("'" + name255 + "n'", "x"), false},
      {tag("''", "x"), false},
      {tag("'Valid'", ""), false},
      {tag("'Again'", "urgent"), false},  // folded names are unique
      {"INSERT INTO tag_aliases (id, alias_name, alias_folded, tag_id, created_at) "
       "VALUES ({X}, 'Asap', 'asap', {T1}, 100)",
       false},
      {"INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) "
       "VALUES ({X}, {T1}, 'page', {P}, 100)",
       false},
      {"INSERT INTO item_meta (id, source_kind, source_id, key, value_num, created_at, "
       "updated_at) VALUES ({X}, 'page', {P}, 'rating', 3, 100, 100)",
       true},  // a second value for one item and key
      {"INSERT INTO search_index (source_kind, source_id, scope, field, text) "
       "VALUES ('page', {P}, {P}, 'title', 'again')",
       false},
      {cells("{}"), true},
      {cells(""), false},
      {cells("[]"), false},
      {cells("\"text\""), false},
      {event(1000), true},
      {event(999), false},
      {blob(std::string(64, 'c')), true},
      {blob(std::string(64, 'C')), false},
      {blob(std::string(63, 'c')), false},
      {blob(std::string(64, 'g')), false},
      {"INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
       "updated_at) VALUES ({X}, {C4}, 'blank', 1, 100, 100)",
       true},  // source_kind is free text since version 10
      {"INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
       "updated_at) VALUES ({X}, {C3}, 'csv', 1, 100, 100)",
       false},  // one dataset per canvas
      {"UPDATE dataset_columns SET type_hint = 'money'", false},
      {"UPDATE canvas_instances SET width = 0 WHERE id = {C1}", false},
      {"UPDATE canvas_instances SET z_minor = -1 WHERE id = {C1}", false},
      {"UPDATE canvas_instances SET kind = 'video' WHERE id = {C1}", false},
      {"UPDATE calendar_event_attendees SET rsvp = 2", false},
  };
  for (const Case& c : cases) {
    // Cut short because some statements carry a name of 255 characters or more, which would bury
    // the rest of a failure message.
    SCOPED_TRACE(c.sql.substr(0, 120));
    const auto error = attempt(c.sql);
    if (c.stored) {
      EXPECT_FALSE(error.has_value()) << error->message;
    } else {
      ASSERT_TRUE(error.has_value());
      // Compares the primary code, which CHECK, UNIQUE and the type errors of STRICT tables share.
      // Any other error, such as a misspelt column, has another code and fails the case.
      EXPECT_EQ(error->code, SQLITE_CONSTRAINT) << error->message;
    }
  }
}

TEST_F(MigratedSchema, DeletingATagTakesItsApplicationsAndAliases) {
  exec_x(db(), "DELETE FROM tags WHERE id = {T1}");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM item_tags"), "0");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM tag_aliases"), "0");
  // Metadata is tied to an item and not to a tag, so the seeded rating stays.
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM item_meta"), "1");
}

}  // namespace
}  // namespace qm
