#include "backup/engine/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "platform/process_identity.h"
#include "svc-file/errors/rollback.h"
#include "testing/notebook/health.h"
#include "testing/notebook/outcome.h"
#include "testing/notebook/sql.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"
#include "testing/work_folder.h"

namespace qm::snapshot::snapshot_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::as_debug;
using testing::outcome;

std::string freshness_gate(std::string reason) {
  return as_debug(svc_error::BackupGateFailed{"freshness", std::move(reason)});
}

fs::path made_folder(fs::path path) {
  fs::create_directory(path);
  return path;
}

// A notebook whose snapshots land in a cache folder of the test's own
// (XDG_CACHE_HOME), with a system temporary folder (TMPDIR) of its own
// beside it, so that what is left behind in either can be seen.
class SnapshotTest : public ::testing::Test {
 protected:
  const fs::path& tmp() const { return tmp_; }
  // The program's work folder in the cache folder.
  fs::path work() const { return testing::work_folder_in(cache_); }
  // The snapshot folders in either (the test's own folders may sit in the
  // temporary one).
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names = testing::names_in(tmp());
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(".tmp"); });
    std::ranges::copy(testing::work_entries(cache_), std::back_inserter(names));
    return names;
  }
  SvcResult<DatabaseSnapshot> take(std::uint64_t limit = kSnapshotSizeLimit) {
    auto guard = testing::lock_for_test(nb_.conn());
    return take_snapshot(guard, limit);
  }
  void exec(std::string_view sql) { testing::exec_sql(nb_.conn(), sql); }
  fs::path live_db() const { return nb_.dir() / "notebook.db"; }

  TempDir own_;
  testing::NotebookDir nb_;
  fs::path tmp_ = made_folder(own_ / "tmp");
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  fs::path cache_ = made_folder(own_ / "cache");
  testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.c_str()};
};

// The lines of the shell's ".dump", sorted: VACUUM INTO writes the schema in
// an order of its own, so only the statements are compared, not their order.
std::vector<std::string> dump_lines(const fs::path& db) {
  std::istringstream dump(testing::shell_query(db, ".dump"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(dump, line);) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

constexpr std::string_view kRoot = "00000000-0000-7000-8000-000000000001";

// A root node named `name`, two pages under it (changed at 20 and 30) and a
// picture canvas on the first (changed at 40).
std::string trip_notebook_sql(std::string_view name) {
  return "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) VALUES"
         " ('" +
         std::string(kRoot) + "', 'notebook', NULL, " + testing::sql_text(name) +
         ", '80', 1, 10),"
         " ('00000000-0000-7000-8000-000000000002', 'page', '" +
         std::string(kRoot) +
         "', 'Day 1', '80', 1, 20),"
         " ('00000000-0000-7000-8000-000000000003', 'page', '" +
         std::string(kRoot) +
         "', 'Day 2', '81', 1, 30);"
         "INSERT INTO blobs(hash, size_bytes, refcount, created_at, updated_at) VALUES ('" +
         testing::hash_of('a') +
         "', 1, 0, 1, 1);"
         "INSERT INTO canvas_instances(id, page_id, kind, x, y, width, height, schema_version,"
         " created_at, updated_at, source_hash) VALUES ('00000000-0000-7000-8000-000000000100',"
         " '00000000-0000-7000-8000-000000000002', 'picture', 0, 0, 10, 10, 1, 1, 40, '" +
         testing::hash_of('a') +
         "');"
         // Adding children touched the root; it is set back.
         "UPDATE nodes SET updated_at = 10 WHERE id = '" +
         std::string(kRoot) + "'";
}

TEST_F(SnapshotTest, IsAFaithfulCheckedCopyInAPrivateFolder) {
  exec(trip_notebook_sql("  Trip to Porto  "));
  auto snap = take();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();

  // The sqlite3 shell and sha256sum, as witnesses from outside.
  const testing::ProgramRun sum = testing::run_program({"sha256sum", snap->path.string()});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(sum.out.substr(0, 64), snap->sha256);
  EXPECT_EQ(snap->size, fs::file_size(snap->path));
  EXPECT_EQ(testing::shell_query(snap->path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(testing::shell_query(snap->path, "PRAGMA user_version"), "18\n");
  EXPECT_EQ(snap->schema_version, 18u);
  EXPECT_EQ(dump_lines(snap->path), dump_lines(live_db()));

  EXPECT_EQ(snap->notebook_title, std::optional<std::string>("  Trip to Porto  "));
  const std::map<std::string, std::int64_t> counts{{"canvas_instances", 1}, {"nodes", 3}};
  EXPECT_EQ(snap->freshness.expected_row_counts, counts);
  EXPECT_EQ(snap->freshness.max_updated_at, 40);

  // Alone in a folder of its own, which only this user may enter, in the
  // program's work folder (never the shared temporary one, where nothing
  // would ever remove what a killed run left), named for this process.
  const fs::path folder = snap->temp_folder.path();
  EXPECT_EQ(snap->path, folder / "snapshot.db");
  EXPECT_EQ(folder.parent_path(), work());
  EXPECT_TRUE(folder.filename().string().starts_with(this_process().tag() + "-")) << folder;
  EXPECT_TRUE(testing::names_in(tmp()).empty());
  EXPECT_EQ(testing::names_in(folder), std::vector<std::string>{"snapshot.db"});
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  snap = std::unexpected(SvcFileError(svc_error::BackupManifestMissing{}));  // dropped
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(SnapshotTest, TheTitleIsTheRootNameWhenItSaysSomething) {
  struct Case {
    const char* name;
    std::optional<std::string> root_name;  // none: no root node
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"blanks around", " Trip ", " Trip "},
      {"blanks only", "   ", std::nullopt},
      {"Unicode blanks only", "\u00a0\u3000\u2003", std::nullopt},
      {"empty", "", std::nullopt},
      {"no root node", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::NotebookDir nb;
    if (c.root_name) {
      // An empty name only arrives from elsewhere: the schema refuses it.
      auto guard = testing::lock_for_test(nb.conn());
      testing::exec_sql(guard.db(), "PRAGMA ignore_check_constraints = ON");
      testing::exec_with(guard.db(),
                         "INSERT INTO nodes(id, kind, parent_id, name, position, created_at,"
                         " updated_at) VALUES (?1, 'notebook', NULL, ?2, '80', 1, 1)",
                         std::string(kRoot), *c.root_name);
    }
    auto guard = testing::lock_for_test(nb.conn());
    auto snap = take_snapshot(guard);
    ASSERT_TRUE(snap.has_value()) << c.name << ": " << snap.error().display();
    EXPECT_EQ(snap->notebook_title, c.title) << c.name;
  }
}

TEST_F(SnapshotTest, TheSizeLimitIsCheckedAndAFailureLeavesNothing) {
  exec(trip_notebook_sql("Trip"));
  std::uint64_t size = 0;
  {
    auto snap = take();
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    size = snap->size;
  }
  auto exact = take(size);
  EXPECT_EQ(outcome(exact), "ok");
  exact = std::unexpected(SvcFileError(svc_error::BackupManifestMissing{}));

  auto over = take(size - 1);
  EXPECT_EQ(outcome(over), as_debug(svc_error::DestinationObjectTooLarge{size, size - 1}));
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(SnapshotTest, FailuresOfTheCopyAndOfTheFreshnessComeBackUnchanged) {
  // The freshness read needs both tables.
  exec("DROP TABLE canvas_instances");
  EXPECT_EQ(outcome(take()),
            freshness_gate("could not count rows in canvas_instances: no such table: "
                           "canvas_instances"));
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(SnapshotTest, ADamagedSourceIsNotCopied) {
  TempDir dir;
  const auto index = testing::make_damaged_notebook(dir.path());
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  auto guard = testing::lock_for_test(*conn);
  auto snap = take_snapshot(guard);
  ASSERT_FALSE(snap.has_value());
  const auto* failed = snap.error().get<svc_error::PreMigrationBackupFailed>();
  ASSERT_NE(failed, nullptr) << snap.error().debug();
  EXPECT_EQ(failed->stage, FixedText("source_integrity"));
  EXPECT_NE(failed->reason.find(testing::damaged_index_first_row(index.page)), std::string::npos)
      << failed->reason;
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(SnapshotTest, ATemporaryFolderThatCannotBeMadeIsNamed) {
  testing::write_text(own_ / "plain", "");
  testing::ScopedEnv gone("XDG_CACHE_HOME", (own_ / "plain").c_str());
  auto snap = take();
  ASSERT_FALSE(snap.has_value());
  const auto* io = snap.error().get<svc_error::BackupIo>();
  ASSERT_NE(io, nullptr) << snap.error().debug();
  EXPECT_EQ(io->step, FixedText("snapshot"));
  EXPECT_FALSE(io->reason.empty());
}

// ---- the freshness record of any database file -----------------------------

TEST(SnapshotFreshness, ReadsCountsAndTheNewestChangeOfCraftedFiles) {
  struct Case {
    const char* name;
    std::string sql;  // run by the sqlite3 shell on a new file
    std::map<std::string, std::int64_t> counts;
    std::int64_t max_updated_at;
  };
  const std::vector<Case> cases = {
      {"counts and newest",
       "CREATE TABLE nodes(updated_at); INSERT INTO nodes VALUES (10), (30), (20);"
       "CREATE TABLE canvas_instances(updated_at); INSERT INTO canvas_instances VALUES (25);",
       {{"canvas_instances", 1}, {"nodes", 3}},
       30},
      {"negative times never lower it below 0",
       "CREATE TABLE nodes(updated_at); INSERT INTO nodes VALUES (-5);"
       "CREATE TABLE canvas_instances(updated_at); INSERT INTO canvas_instances VALUES (-7);",
       {{"canvas_instances", 1}, {"nodes", 1}},
       0},
      {"a table without updated_at adds 0",
       "CREATE TABLE nodes(id); INSERT INTO nodes VALUES (1), (2);"
       "CREATE TABLE canvas_instances(updated_at); INSERT INTO canvas_instances VALUES (9);",
       {{"canvas_instances", 1}, {"nodes", 2}},
       9},
      {"a trigger may share a table's name",
       "CREATE TABLE nodes(updated_at); CREATE TABLE canvas_instances(updated_at);"
       "CREATE TRIGGER nodes AFTER INSERT ON canvas_instances BEGIN SELECT 1; END;"
       "INSERT INTO canvas_instances VALUES (3);",
       {{"canvas_instances", 1}, {"nodes", 0}},
       3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::sqlite3_shell(dir / "copy.db", c.sql);
    auto freshness = read_freshness(dir / "copy.db");
    ASSERT_TRUE(freshness.has_value()) << c.name << ": " << freshness.error().display();
    EXPECT_EQ(freshness->expected_row_counts, c.counts) << c.name;
    EXPECT_EQ(freshness->max_updated_at, c.max_updated_at) << c.name;
  }
}

TEST(SnapshotFreshness, AnEmptyNotebookCountsNothing) {
  TempDir dir;
  {
    testing::open_notebook_at(dir.path(), 18);
  }
  auto freshness = read_freshness(dir / "notebook.db");
  ASSERT_TRUE(freshness.has_value()) << freshness.error().display();
  const std::map<std::string, std::int64_t> zero{{"canvas_instances", 0}, {"nodes", 0}};
  EXPECT_EQ(freshness->expected_row_counts, zero);
  EXPECT_EQ(freshness->max_updated_at, 0);
}

TEST(SnapshotFreshness, RefusesWhatCannotBeCounted) {
  struct Case {
    const char* name;
    std::string sql;
    std::string reason;
  };
  // A view could hold a recursive query that never ends, and a virtual table
  // reads the file its own way: anything but a plain table is refused before
  // it is asked, whatever the case of its name or the bytes of its stored kind.
  const std::vector<Case> cases = {
      {"no canvas_instances", "CREATE TABLE nodes(updated_at);",
       "could not count rows in canvas_instances: no such table: canvas_instances"},
      {"a view named nodes",
       "CREATE VIEW nodes AS SELECT 1 AS updated_at; CREATE TABLE canvas_instances(x);",
       "could not count rows in nodes: not a table"},
      {"a view named NODES", "CREATE VIEW NODES AS SELECT 1 AS updated_at;",
       "could not count rows in nodes: not a table"},
      {"a view named canvas_instances",
       "CREATE TABLE nodes(x); CREATE VIEW canvas_instances AS SELECT 1 AS updated_at;",
       "could not count rows in canvas_instances: not a table"},
      {"a view whose stored kind is a blob",
       "CREATE VIEW nodes AS SELECT 1 AS updated_at; CREATE TABLE canvas_instances(x);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET type = CAST('view' AS BLOB) WHERE name = 'nodes';",
       "could not count rows in nodes: not a table"},
      {"a virtual table named nodes",
       "CREATE VIRTUAL TABLE nodes USING fts5(updated_at); CREATE TABLE canvas_instances(x);",
       "could not count rows in nodes: not a table"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::sqlite3_shell(dir / "copy.db", c.sql);
    EXPECT_EQ(outcome(read_freshness(dir / "copy.db")), freshness_gate(c.reason)) << c.name;
  }
  TempDir dir;
  testing::write_text(dir / "text.db", std::string(4096, 'x'));
  EXPECT_EQ(outcome(read_freshness(dir / "text.db")),
            freshness_gate("could not count rows in nodes: file is not a database"));
  EXPECT_EQ(outcome(read_freshness(dir / "missing.db")),
            freshness_gate("the snapshot could not be opened: unable to open database file"));
}

}  // namespace
}  // namespace qm::snapshot::snapshot_test
