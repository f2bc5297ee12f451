/*
 * Pins down the exact verdicts and error texts of the checks around a notebook copy, and the byte
 * counts and limit that go with them. Most cases build a database file in a temporary folder,
 * spoil it in one chosen way, run a check and compare the printed outcome with the expected error
 * printed the same way. A changed word in a message therefore fails a test just as a changed
 * decision does. Files are prepared on connections that are closed before the check opens them
 * again.
 */
#include "backup/engine/snapshot_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "testing/notebook/health.h"
#include "testing/notebook/outcome.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::snapshot::snapshot_checks_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Begins with the full stop because it is joined straight onto the first row: "okay" becomes
// "okay. Nothing was written…".
constexpr std::string_view kUntouched =
    ". Nothing was written to the destination and any existing backup was left untouched.";

using testing::as_debug;
using testing::outcome;

// The expected text of a failed replica check. The step is fixed to "snapshot", so a failure
// reported under another step does not match.
std::string gate(std::string reason) {
  return as_debug(svc_error::BackupGateFailed{"snapshot", std::move(reason)});
}

// ---- the source check ------------------------------------------------------

TEST(SnapshotSourceCheck, OnlyOkInAnyCasePasses) {
  struct Case {
    std::string_view first_row;
    bool passes;
  };
  // The near misses rule out trimming ("ok ", " ok"), prefix matching in either direction ("o",
  // "okay") and taking an empty row as a pass. For the empty row the message is the fixed tail
  // alone.
  for (const Case c : {Case{"ok", true}, Case{"OK", true}, Case{"Ok", true}, Case{"ok ", false},
                       Case{" ok", false}, Case{"okay", false}, Case{"o", false}, Case{"", false},
                       Case{"row 7 missing from index i", false}}) {
    const auto verdict = judge_quick_check(c.first_row);
    EXPECT_EQ(outcome(verdict), c.passes ? "ok"
                                         : as_debug(svc_error::BackupSourceIntegrity{
                                               std::string(c.first_row) + std::string(kUntouched)}))
        << "'" << c.first_row << "'";
  }
}

TEST(SnapshotSourceCheck, HealthyNotebookPasses) {
  testing::NotebookDir nb;
  auto guard = testing::lock_for_test(nb.conn());
  EXPECT_EQ(outcome(check_source_integrity(guard)), "ok");
}

// A page damaged on disk the way a failing drive damages it: two bytes of the
// index's page header overwritten with dd behind SQLite's back.
TEST(SnapshotSourceCheck, DamagedPagesGiveTheFirstRowAtTheHead) {
  TempDir dir;
  testing::IndexPage index;
  {
    // The block closes this connection before the file is damaged, so that the check below reads
    // the page from disk and not from a cache filled while it was whole.
    auto conn = testing::open_notebook_at(dir.path(), 18);
    index = testing::add_damageable_index(testing::lock_for_test(conn).db());
  }
  const fs::path db_path = dir / "notebook.db";
  // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size, and the two-byte cell
  // count sits at offset 3 of a b-tree page's header. Page 5 of 4096 bytes gives 4 * 4096 + 3 =
  // 16387.
  const auto cell_count = (index.page - 1) * index.page_size + 3;
  // With bs=1, seek and count are in bytes. Without conv=notrunc, dd would cut the file off at the
  // seek position, and the test would see a shortened database instead of one damaged page.
  ASSERT_EQ(testing::run_program({"dd", "if=/dev/zero", "of=" + db_path.string(), "bs=1",
                                  "seek=" + std::to_string(cell_count), "count=2", "conv=notrunc",
                                  "status=none"})
                .status,
            0);
  // Opening still succeeds, as the damage lies in an index page; it takes the quick check to find
  // it.
  auto conn = bundle::open_connection(db_path);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto guard = testing::lock_for_test(*conn);
  EXPECT_EQ(outcome(check_source_integrity(guard)),
            as_debug(svc_error::BackupSourceIntegrity{testing::damaged_index_first_row(index.page) +
                                                      std::string(kUntouched)}));
}

TEST(SnapshotSourceCheck, ACheckThatCannotRunIsReported) {
  TempDir dir;
  testing::write_text(dir / "not.db", std::string(4096, 'x'));
  // SQLite does not read the header when it opens a file, so 4096 bytes of "x" open without error
  // and the failure first shows when the check runs its query. That message carries no "Nothing
  // was written" tail.
  auto db = sqlite::Database::open(dir / "not.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value());
  BundleConnection conn{std::make_shared<SharedConnection>(std::move(*db)), false};
  auto guard = testing::lock_for_test(conn);
  EXPECT_EQ(outcome(check_source_integrity(guard)),
            as_debug(svc_error::BackupSourceIntegrity{
                "the integrity check could not be run: file is not a database"}));
}

// ---- the replica check -----------------------------------------------------

// A closed notebook database at `version` in `dir`, with `sql` run on it.
fs::path closed_notebook(const TempDir& dir, std::uint32_t version, std::string_view sql = {}) {
  {
    // The connection ends with the block, so the returned path names a file this helper no longer
    // holds open. The path lies inside `dir`, which must outlive its use.
    auto conn = testing::open_notebook_at(dir.path(), version);
    if (!sql.empty()) testing::exec_sql(conn, sql);
  }
  return dir / "notebook.db";
}

TEST(SnapshotReplica, AUsableCopyPasses) {
  TempDir dir;
  const fs::path db = closed_notebook(dir, 18);
  EXPECT_EQ(outcome(verify_replica(db, 18)), "ok");
}

// The checks run in a fixed order (integrity, foreign keys, schema version, tables) and the first
// finding is the one told, so each database here must pass whatever comes before the check it is
// meant to fail.
TEST(SnapshotReplica, EachFindingNamesWhatFailed) {
  TempDir dir;
  const fs::path older = closed_notebook(dir, 17);
  EXPECT_EQ(outcome(verify_replica(older, 18)),
            gate("the replica is not usable: the database is at schema version 17, expected 18"));

  // The foreign_keys setting belongs to the connection that made the insert and is not stored in
  // the file, yet the orphan row stays there for the replica's own foreign-key check to find.
  TempDir orphan_dir;
  // A page whose parent does not exist, written with the checks off.
  const fs::path orphan = closed_notebook(
      orphan_dir, 18,
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) VALUES"
      " ('00000000-0000-7000-8000-000000000002', 'page', '00000000-0000-7000-8000-0000000000ff',"
      " 'p', '80', 1, 1)");
  EXPECT_EQ(outcome(verify_replica(orphan, 18)),
            gate("the replica is not usable: the database has foreign-key violations"));

  TempDir empty_dir;
  const fs::path no_tables = empty_dir / "empty.db";
  {
    auto db = sqlite::Database::open(no_tables, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    // The version check comes before the table check: left at 0, the file would be refused for its
    // version and the missing tables would not be reached.
    testing::exec_sql(*db, "PRAGMA user_version = 18");
  }
  EXPECT_EQ(outcome(verify_replica(no_tables, 18)),
            gate("the replica is not usable: the database contains no tables"));

  TempDir damaged_dir;
  // The damaged index is caught by the integrity check, the first of the four, and its first row
  // is quoted in brackets.
  const auto index = testing::make_damaged_notebook(damaged_dir.path());
  EXPECT_EQ(outcome(verify_replica(damaged_dir / "notebook.db", 18)),
            gate("the replica is not usable: the database failed its integrity check (" +
                 testing::damaged_index_first_row(index.page) + ")"));
}

TEST(SnapshotReplica, WhatIsNoDatabaseIsNeverAccepted) {
  TempDir dir;
  testing::write_text(dir / "text.db", "these are the notes of a trip, not a database\n");
  testing::write_text(dir / "empty.db", "");
  testing::write_text(dir / "page.db", std::string(4096, '\0'));
  for (const char* name : {"text.db", "empty.db", "page.db"}) {
    // Version 0 is expected because SQLite reads an empty file as an empty database whose
    // user_version is 0. The version check then cannot be what refuses it, so the test shows that
    // another check does.
    const auto verdict = verify_replica(dir / name, 0);
    ASSERT_FALSE(verdict.has_value()) << name;
    const auto* failed = verdict.error().get<svc_error::BackupGateFailed>();
    ASSERT_NE(failed, nullptr) << verdict.error().debug();
    EXPECT_EQ(failed->step, FixedText("snapshot"));
    // Either opening from the check or a finding may be what refuses the file, so both beginnings
    // are accepted here; the exact text is compared for the text file alone.
    EXPECT_TRUE(failed->reason.starts_with("the replica is not usable: ") ||
                failed->reason.starts_with("the replica could not be verified: "))
        << failed->reason;
  }
  EXPECT_EQ(outcome(verify_replica(dir / "text.db", 0)),
            gate("the replica is not usable: the integrity check could not be run: file is not a "
                 "database"));
}

TEST(SnapshotReplica, AFileThatCannotBeOpenedIsNamed) {
  TempDir dir;
  const fs::path db = closed_notebook(dir, 18);
  // The link leads to a copy that would pass, so its refusal comes from being a link. It is told
  // in the same words as a missing file.
  fs::create_symlink(db, dir / "link.db");
  for (const fs::path& path : {dir / "missing.db", dir / "link.db"}) {
    EXPECT_EQ(outcome(verify_replica(path, 18)),
              gate("the replica could not be verified: the database could not be opened: unable "
                   "to open database file"))
        << path;
  }
}

// ---- sizes -----------------------------------------------------------------

TEST(SnapshotProbe, CountsTheDatabaseAndItsLog) {
  struct Case {
    const char* name;
    off_t db;   // -1: no file
    off_t wal;  // -1: no file
    std::uint64_t expected;
  };
  // The two sizes are added, 8192 + 4120 = 12312, and a missing file adds 0 without hiding the
  // other: a log of 100 bytes with no database still counts 100.
  for (const Case c : {Case{"both", 8192, 4120, 12312}, Case{"no wal", 8192, -1, 8192},
                       Case{"neither", -1, -1, 0}, Case{"wal alone", -1, 100, 100}}) {
    TempDir root;
    if (c.db >= 0) testing::write_sized_file(root / "notebook.db", "", c.db);
    if (c.wal >= 0) testing::write_sized_file(root / "notebook.db-wal", "", c.wal);
    EXPECT_EQ(probe_database_files(root.path()), c.expected) << c.name;
  }
}

TEST(SnapshotProbe, FollowsALinkedDatabase) {
  TempDir root;
  TempDir elsewhere;
  // The size of 5000 tells the target from the link, whose own size is the length of the path it
  // holds. Unlike verify_replica, the probe follows links.
  testing::write_sized_file(elsewhere / "real.db", "", 5000);
  fs::create_symlink(elsewhere / "real.db", root / "notebook.db");
  EXPECT_EQ(probe_database_files(root.path()), 5000u);
}

// The limit itself is accepted and one byte more is refused: 2147483648 passes, 2147483649 fails.
// The error gives the size first, then the limit.
TEST(SnapshotSizeLimit, ExactlyTwoToTheThirtyFirstIsTheLargestAccepted) {
  EXPECT_EQ(kSnapshotSizeLimit, 2147483648u);
  EXPECT_EQ(outcome(check_snapshot_size(0)), "ok");
  EXPECT_EQ(outcome(check_snapshot_size(2147483648)), "ok");
  EXPECT_EQ(outcome(check_snapshot_size(2147483649)),
            as_debug(svc_error::DestinationObjectTooLarge{2147483649, 2147483648}));
  // A limit passed in replaces the default in both the comparison and the error, so 11 against 10
  // is refused and names 10.
  EXPECT_EQ(outcome(check_snapshot_size(11, 10)),
            as_debug(svc_error::DestinationObjectTooLarge{11, 10}));
}

}  // namespace
}  // namespace qm::snapshot::snapshot_checks_test
