// Health checks on real database files and blob folders: healthy and damaged
// migrated notebooks, counts that disagree, content files in and out of place.
#include "svc-file/health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/notebook/health.h"
#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm::health_test {

namespace {

namespace fs = std::filesystem;
using testing::add_blob;
using testing::add_canvas;
using testing::add_page;
using testing::exec_sql;
using testing::hash_of;

// Runs the health checks on real databases and blob folders and compares the whole list of
// findings, so an extra, missing or reordered finding fails a test. `critical`, `unrun` and
// `warning` build the expected entries; the audit uses the check name "blob_refcount" with both
// severities. `Notebook` holds the connection lock from its construction, which lets tests work on
// `db()` directly. `health::run_checks` takes the lock itself, so a test must call `unlock()`
// first.
HealthFinding critical(std::string_view check, std::string detail) {
  return {check, std::move(detail), true};
}
// A check that SQLite's failure `code` kept from running.
HealthFinding unrun(std::string_view check, std::string detail, int code) {
  // The fourth member carries SQLite's result code; `critical` and `warning` leave it at its
  // default.
  return {check, std::move(detail), true, code};
}
HealthFinding warning(std::string_view check, std::string detail) {
  return {check, std::move(detail), false};
}

// A notebook database migrated to schema 18 in a temporary folder, with the
// connection lock held until `unlock`.
class Notebook : public testing::NotebookDir {
 public:
  // The base class has set up `conn_` by the time this body runs, and `guard_`, as a member of the
  // derived class, is released before `conn_` is destroyed.
  Notebook() { guard_.emplace(testing::lock_for_test(conn_)); }

  // Valid only until `unlock()`; after that `guard_` is empty and must not be dereferenced.
  sqlite::Database& db() { return guard_->db(); }
  void unlock() { guard_.reset(); }

  // `full` chooses between the full and the quick integrity check. The expected schema version is
  // 18, the one the fixture migrates to.
  health::Findings basic_checks(bool full = true) {
    health::Findings findings;
    health::check_database(db(), full, 18, findings);
    return findings;
  }

  health::Findings audit() {
    health::Findings findings;
    health::audit_blobs(db(), blobs_root(), findings);
    return findings;
  }

  // A content file at its place in the store's layout.
  void put_file(const std::string& hash) {
    // Follows the store's own layout, so the file is where a read would look for it. Misplaced
    // files go through `put_file_at`.
    testing::place_file(testing::content_path(blobs_root(), hash));
  }
  // A file (or, with `folder`, a directory) at `relative` below blobs/sha256.
  void put_file_at(const fs::path& relative, bool folder = false) {
    const fs::path path = blobs_root() / "sha256" / relative;
    if (folder) {
      fs::create_directories(path);
    } else {
      testing::place_file(path);
    }
  }

 private:
  // Optional so that `unlock()` can drop the lock while the notebook and its files live on.
  std::optional<ConnectionGuard> guard_;
};

// ---- the four database checks -------------------------------------------

TEST(HealthChecks, MigratedNotebookWithItsContentIsHealthy) {
  // The row, its one reference and its file all agree, so neither the database checks nor the
  // audit has anything to say.
  Notebook nb;
  add_page(nb.db());
  add_blob(nb.db(), hash_of('a'));
  add_canvas(nb.db(), hash_of('a'), 1);
  nb.put_file(hash_of('a'));
  EXPECT_EQ(nb.basic_checks(/*full=*/true), health::Findings{});
  EXPECT_EQ(nb.basic_checks(/*full=*/false), health::Findings{});
  EXPECT_EQ(nb.audit(), health::Findings{});
  nb.unlock();
  EXPECT_EQ(health::run_checks(nb.conn(), nb.blobs_root(), 18), health::Findings{});
}

TEST(HealthChecks, EachCheckReportsItsFinding) {
  // Both inserted rows name a page that does not exist. Two violations must still give one
  // finding.
  const std::string kGroup =
      "INSERT INTO groups(id, page_id, schema_version, created_at, updated_at)";
  struct Case {
    const char* name;
    std::string sql;
    health::Findings expected;
  } cases[] = {
      {"foreign-key violations, one finding however many",
       "PRAGMA foreign_keys = OFF;" + kGroup +
           " VALUES ('00000000-0000-7000-8000-0000000000a1', 'no such page', 1, 1, 1), "
           "('00000000-0000-7000-8000-0000000000a2', 'no such page', 1, 1, 1);"
           "PRAGMA foreign_keys = ON;",
       {critical("foreign_key", "the database has foreign-key violations")}},
      {"a newer schema",
       "PRAGMA user_version = 19",
       {critical("schema_version", "the database is at schema version 19, expected 18")}},
      {"a version set out of range by another tool",
       "PRAGMA user_version = -1",
       {critical("schema_version", "the database is at schema version -1, expected 18")}},
  };
  // A fresh notebook for each case, so that one case's damage cannot show up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notebook nb;
    // Foreign keys are switched off within the first case's own SQL, as the rows would be rejected
    // otherwise. The setting belongs to the connection and is not stored in the file.
    exec_sql(nb.db(), c.sql);
    EXPECT_EQ(nb.basic_checks(), c.expected);
  }
}

TEST(HealthChecks, DatabaseWithoutTablesIsReported) {
  testing::TempDir dir;
  auto db = sqlite::Database::open(dir / "empty.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // SQLite leaves a new file empty until something is written. Setting the version writes the
  // header, which gives a real database without a table in it.
  exec_sql(*db, "PRAGMA user_version = 18");
  health::Findings findings;
  health::check_table_presence(*db, findings);
  EXPECT_EQ(findings,
            (health::Findings{critical("table_presence", "the database contains no tables")}));
}

TEST(HealthChecks, DamagedPageFailsBothIntegrityChecksWithTheFirstRow) {
  testing::TempDir dir;
  const testing::IndexPage index = testing::make_damaged_notebook(dir.path());

  // Opening succeeds although a page is damaged, so it is left to the checks to find it.
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  auto guard = bundle::lock_connection(*conn);
  // The quick check does not compare index contents with their tables, so the damage has to be of
  // a kind that both forms see. Both then give the same first row.
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "quick");
    health::Findings findings;
    health::check_integrity(guard->db(), full, findings);
    EXPECT_EQ(findings, (health::Findings{critical(
                            "integrity", "the database failed its integrity check (" +
                                             testing::damaged_index_first_row(index.page) + ")")}));
  }
}

TEST(HealthChecks, ChecksThatCannotRunSayWhy) {
  testing::TempDir dir;
  // A full page of text without the SQLite header. Opening a database reads nothing yet, so `open`
  // succeeds and the first query fails with `SQLITE_NOTADB`.
  testing::write_text(dir / "junk.db", std::string(4096, 'j'));
  auto db = sqlite::Database::open(dir / "junk.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value());
  health::Findings findings;
  // The five calls add to one list. Each is made although the one before it could not run, so the
  // list keeps their order.
  health::check_integrity(*db, true, findings);
  health::check_foreign_keys(*db, findings);
  health::check_schema_version(*db, 18, findings);
  health::check_table_presence(*db, findings);
  health::audit_blobs(*db, dir / "blobs", findings);
  // The last entry is built with `critical`, not `unrun`: the audit's finding has the error text
  // but no SQLite code.
  EXPECT_EQ(
      findings,
      (health::Findings{
          unrun("integrity", "the integrity check could not be run: file is not a database",
                SQLITE_NOTADB),
          unrun("foreign_key", "the foreign-key check could not be run: file is not a database",
                SQLITE_NOTADB),
          unrun("schema_version",
                "could not read the database's schema version: file is not a database",
                SQLITE_NOTADB),
          unrun("table_presence", "could not read the database's schema: file is not a database",
                SQLITE_NOTADB),
          critical("blob_refcount",
                   "the blob referrers could not be discovered: file is not a database"),
      }));
}

// ---- reference counts --------------------------------------------------

TEST(BlobAudit, StoredCountsAreComparedWithTheReferences) {
  Notebook nb;
  add_page(nb.db());
  // A second table that refers to blobs, unknown to the schema. Its rows count because the
  // referrers are found through declared foreign keys, not from a fixed list.
  exec_sql(nb.db(), "CREATE TABLE extra_refs(h TEXT REFERENCES blobs(hash))");
  // '6' is left out, since it is to be the reference without a row. The others get their files,
  // which keeps missing-file findings out of the result.
  for (const char d : {'1', '2', '3', '4', '5', '7'}) {
    add_blob(nb.db(), hash_of(d));
    nb.put_file(hash_of(d));
  }
  add_canvas(nb.db(), hash_of('1'), 1);  // referenced twice, stored 1: FEWER
  add_canvas(nb.db(), hash_of('1'), 2);
  add_canvas(nb.db(), hash_of('2'), 3);  // once here and once in extra_refs, stored 2: fine
  // The NULL refers to nothing and must not be taken for a dangling reference.
  exec_sql(nb.db(), "INSERT INTO extra_refs VALUES ('" + hash_of('2') + "'), (NULL)");
  add_canvas(nb.db(), hash_of('3'), 4);  // referenced once, stored 3: MORE
  add_canvas(nb.db(), hash_of('7'), 5);  // referenced once, stored 0: FEWER
  exec_sql(nb.db(), "PRAGMA foreign_keys = OFF; INSERT INTO extra_refs VALUES ('" + hash_of('6') +
                        "'); PRAGMA foreign_keys = ON");  // no blob row: DANGLING
  // Run after the inserts so that these counts are final. The ELSE branch gives 0 to '5', which is
  // unreferenced and agrees, and to '7', which has one reference and does not.
  exec_sql(nb.db(),
           "UPDATE blobs SET refcount = CASE substr(hash, 1, 1) WHEN '1' THEN 1 WHEN '2' THEN 2 "
           "WHEN '3' THEN 3 WHEN '4' THEN 1 ELSE 0 END");  // '4' unreferenced, stored 1: MORE

  // Too few is critical, because content still in use could be deleted. Too many is a warning,
  // because it only wastes space. The two kinds are separate findings under one check name.
  EXPECT_EQ(nb.audit(),
            (health::Findings{
                critical("blob_refcount",
                         "2 blob(s) claim FEWER references than exist, so cleanup could delete "
                         "content that is still in use (11111111, 77777777)"),
                warning("blob_refcount",
                        "2 blob(s) claim MORE references than exist, so their space is never "
                        "reclaimed (33333333, 44444444)"),
                critical("blob_dangling_ref",
                         "1 reference(s) point at content with no blob record (66666666)"),
            }));
}

TEST(BlobAudit, WithoutReferrersEveryCountedBlobIsMore) {
  testing::TempDir dir;
  auto db = sqlite::Database::open(dir / "plain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // 'a' is stored as 0 and named once in `notes`. Without a foreign key that mention does not
  // count, so 'a' agrees, while 'b' has 2 against 0.
  exec_sql(*db,
           "CREATE TABLE blobs(hash TEXT PRIMARY KEY, refcount INTEGER);"
           "CREATE TABLE notes(h TEXT);"  // names hashes, but declares no foreign key
           "INSERT INTO blobs VALUES ('" +
               hash_of('a') + "', 0), ('" + hash_of('b') + "', 2);" +
               "INSERT INTO notes VALUES ('" + hash_of('a') + "')");
  health::Findings findings;
  // The folder does not exist, so both rows lack their file whatever their count, and 'a' turns up
  // in that finding too.
  health::audit_blobs(*db, dir / "blobs", findings);
  EXPECT_EQ(findings,
            (health::Findings{
                warning("blob_refcount",
                        "1 blob(s) claim MORE references than exist, so their space is never "
                        "reclaimed (bbbbbbbb)"),
                critical("blob_missing_file",
                         "2 blob record(s) have no content file \u2014 the notebook believes this "
                         "content exists (aaaaaaaa, bbbbbbbb)"),
            }));
}

TEST(BlobAudit, ExamplesStopAtFiveAndCountTheRest) {
  Notebook nb;
  // Inserted from '7' down, while the examples come out from '1' up, so the order is by hash and
  // not by insertion. Five are shown, and 7 - 5 leaves "2 more".
  for (const char d : {'7', '6', '5', '4', '3', '2', '1'}) {
    add_blob(nb.db(), hash_of(d), 1);
    nb.put_file(hash_of(d));
  }
  EXPECT_EQ(nb.audit(), (health::Findings{warning(
                            "blob_refcount",
                            "7 blob(s) claim MORE references than exist, so their space is never "
                            "reclaimed (11111111, 22222222, 33333333, 44444444, 55555555 and 2 "
                            "more)")}));
}

// Column names come from the notebook file; they must not be able to rewrite
// the counting query. Unquoted, the first would break the query and the
// second would count every blob five times.
TEST(BlobAudit, CraftedColumnNamesDoNotChangeTheQuery) {
  for (const std::string column :
       {"x\" FROM blobs; DROP TABLE nodes; --", "hash, 5 FROM blobs --"}) {
    SCOPED_TRACE(column);
    Notebook nb;
    // The table itself can only be created with the name quoted, because the name holds spaces,
    // commas or a quotation mark.
    const std::string quoted = sqlite::quote_identifier(column);
    exec_sql(nb.db(), "CREATE TABLE crafted(" + quoted + " TEXT REFERENCES blobs(hash))");
    add_blob(nb.db(), hash_of('a'), 1);
    // Count 0 and no reference. If every blob were counted five times, this one would be reported
    // as claiming too few.
    add_blob(nb.db(), hash_of('b'), 0);
    nb.put_file(hash_of('a'));
    nb.put_file(hash_of('b'));
    exec_sql(nb.db(), "INSERT INTO crafted VALUES ('" + hash_of('a') + "')");

    auto referrers = health::discover_blob_referrers(nb.db());
    ASSERT_TRUE(referrers.has_value());
    // The column name comes back raw, exactly as declared. Quoting is therefore due wherever the
    // name is put into a query.
    EXPECT_EQ(*referrers, (std::vector<BlobReferrer>{{"canvas_instances", "source_hash"},
                                                     {"crafted", column}}));
    // One reference against a stored 1, and none against a stored 0: the crafted column was
    // counted like any other.
    EXPECT_EQ(nb.audit(), health::Findings{});
    // `nodes` is the table that the first name would drop if it were run as SQL.
    EXPECT_EQ(
        testing::query_text(nb.db(), "SELECT count(*) FROM sqlite_schema WHERE name = 'nodes'"),
        "1");
  }
}

TEST(BlobAudit, ReferrersAreFoundInAnyCaseAndSorted) {
  Notebook nb;
  // `zeta` declares b before a, and `alpha` is created after it, so the sorted result cannot come
  // from creation order. The column `other` refers to `nodes` and must not appear.
  exec_sql(nb.db(),
           "CREATE TABLE zeta(b TEXT REFERENCES BLOBS(hash), a TEXT REFERENCES blobs(hash),"
           " other TEXT REFERENCES nodes(id));"
           "CREATE TABLE alpha(x TEXT REFERENCES Blobs(hash));"
           // Names with other characters than letters, digits and "_" are not examined.
           "CREATE TABLE \"odd-name\"(h TEXT REFERENCES blobs(hash));"
           "CREATE TABLE \"odd name\"(h TEXT REFERENCES blobs(hash));");
  auto referrers = health::discover_blob_referrers(nb.db());
  ASSERT_TRUE(referrers.has_value());
  EXPECT_EQ(
      *referrers,
      (std::vector<BlobReferrer>{
          {"alpha", "x"}, {"canvas_instances", "source_hash"}, {"zeta", "a"}, {"zeta", "b"}}));

  // So a reference held only in such a table is not counted.
  add_blob(nb.db(), hash_of('a'), 0);
  nb.put_file(hash_of('a'));
  exec_sql(nb.db(), "INSERT INTO \"odd-name\" VALUES ('" + hash_of('a') + "')");
  EXPECT_EQ(nb.audit(), health::Findings{});
}

TEST(BlobAudit, UnreadableCountsEndTheAudit) {
  testing::TempDir dir;
  auto db = sqlite::Database::open(dir / "plain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // A reference to a `blobs` table that does not exist.
  exec_sql(*db, "CREATE TABLE refs(h TEXT REFERENCES blobs(hash)); INSERT INTO refs VALUES ('x')");
  health::Findings findings;
  // The referring column is found, but counting needs the missing table. The audit stops there
  // with this one finding and says nothing about files.
  health::audit_blobs(*db, dir / "blobs", findings);
  EXPECT_EQ(
      findings,
      (health::Findings{critical(
          "blob_refcount", "the blob reference counts could not be read: no such table: blobs")}));
}

// ---- content files -------------------------------------------------------

TEST(BlobAudit, ContentFilesAreMatchedByNameTwoFoldersDown) {
  Notebook nb;
  // None has a reference or a stored count above 0, so only the files can give findings.
  for (const char d : {'a', 'b', 'c', 'd', 'e', 'f'}) add_blob(nb.db(), hash_of(d));
  nb.put_file(hash_of('a'));                                        // in place
  // Files are matched to rows by name alone, so 'b' is not missing, even though a read by hash
  // would look in other folders.
  nb.put_file_at(fs::path("00") / "00" / (hash_of('b') + ".bin"));  // wrong folders: still found
  nb.put_file_at(fs::path("cc") / "cc" / (hash_of('c') + ".BIN"));  // not the extension
  nb.put_file_at(hash_of('d') + ".bin");                            // directly in sha256
  nb.put_file_at(fs::path("ee") / "ee" / (hash_of('e') + ".bin"), /*folder=*/true);  // counts
  nb.put_file_at(fs::path("ff") / "ff" / "deeper" / (hash_of('f') + ".bin"));        // too deep
  nb.put_file(hash_of('1'));                               // no row: orphan
  nb.put_file_at(fs::path("11") / "11" / ".bin");          // no extension
  nb.put_file_at(fs::path("11") / "11" / "\xff\xfe.bin");  // not UTF-8
  nb.put_file_at(fs::path("11") / "11" / (hash_of('2') + ".bin.tmp"));
  // A plain file where a folder is expected is passed over and does not end the audit with an
  // error.
  nb.put_file_at(fs::path("22") / "stray-file");  // not a folder at level two

  // Missing are 'c', 'd' and 'f'. Their files are not counted as orphans either, since a file at
  // the wrong depth or with another ending is not seen as content at all. The same goes for the
  // ".bin.tmp" file of '2'.
  EXPECT_EQ(nb.audit(),
            (health::Findings{
                critical("blob_missing_file",
                         "3 blob record(s) have no content file \u2014 the notebook believes this "
                         "content exists (cccccccc, dddddddd, ffffffff)"),
                warning("blob_orphan_file",
                        "1 content file(s) have no blob record and are taking up space (11111111)"),
            }));
}

// The blob store writes and reads through a linked `sha256` and through a
// linked folder below it, so the audit looks there too.
TEST(BlobAudit, LinkedStoreFoldersAreFollowedAsTheReadsFollowThem) {
  Notebook nb;
  testing::TempDir elsewhere;
  fs::create_directories(nb.blobs_root());
  // The link is made before any `put_file`, so the files written below land in `elsewhere` through
  // it.
  fs::create_directory_symlink(elsewhere.path(), nb.blobs_root() / "sha256");
  for (const char d : {'a', 'b', 'd'}) add_blob(nb.db(), hash_of(d));
  nb.put_file(hash_of('a'));
  nb.put_file(hash_of('c'));  // no row: orphan
  // hash b's file lies in a folder reached through a link at level two.
  testing::TempDir linked;
  testing::write_text(linked / (hash_of('b') + ".bin"), "content");
  fs::create_directories(elsewhere / "bb");
  fs::create_directory_symlink(linked.path(), elsewhere / "bb" / "bb");
  // hash d's folder at level one is a link that leads nowhere: missing.
  fs::create_directory_symlink(elsewhere / "gone", elsewhere / "dd");

  // 'a' is found through the linked `sha256` and 'b' through a second link below it. The link of
  // 'd' leads nowhere, which counts as a missing file and not as a folder that could not be read.
  EXPECT_EQ(nb.audit(),
            (health::Findings{
                critical("blob_missing_file",
                         "1 blob record(s) have no content file \u2014 the notebook believes this "
                         "content exists (dddddddd)"),
                warning("blob_orphan_file",
                        "1 content file(s) have no blob record and are taking up space (cccccccc)"),
            }));
}

// A store folder that cannot be listed ends the file audit; the finding
// gives the system's error as every file-system error is given.
TEST(BlobAudit, UnlistableStoreFolderIsReportedWithTheSystemError) {
  Notebook nb;
  add_blob(nb.db(), hash_of('a'));
  nb.put_file(hash_of('a'));
  const fs::path locked = nb.blobs_root() / "sha256" / "aa";
  fs::permissions(locked, fs::perms::none);

  health::Findings findings;
  // With root's rights the folder would be listed in spite of its mode. The findings leave through
  // the captured variable, because the helper passes on only a string.
  const std::string report = testing::run_without_permission_override([&] {
    findings = nb.audit();
    return std::string();
  });
  // Restored before the checks, so that the temporary folder can be removed even if one of them
  // fails.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(report, "");
  // A single finding: 'a' is not also listed as missing, because an incomplete listing cannot show
  // that a file is absent.
  EXPECT_EQ(findings, (health::Findings{critical(
                          "blob_missing_file",
                          "the blob store could not be read: Permission denied (os error 13)")}));
}

TEST(BlobAudit, MissingStoreFolderMeansEveryRowLacksItsFile) {
  const std::string kMissingThree =
      "3 blob record(s) have no content file \u2014 the notebook believes this content exists "
      "(aaaaaaaa, bbbbbbbb, cccccccc)";
  for (const bool sha256_is_a_file : {false, true}) {
    SCOPED_TRACE(sha256_is_a_file ? "sha256 is a file" : "no sha256");
    Notebook nb;
    // An empty table and no folder: nothing to say.
    EXPECT_EQ(nb.audit(), health::Findings{});
    // Added out of order; the message still names them from a to c.
    for (const char d : {'c', 'a', 'b'}) add_blob(nb.db(), hash_of(d));
    if (sha256_is_a_file) {
      fs::create_directories(nb.blobs_root());
      testing::write_text(nb.blobs_root() / "sha256", "not a folder");
    }
    // A file in place of `sha256` is treated like no folder at all, not as a store that could not
    // be read.
    EXPECT_EQ(nb.audit(), (health::Findings{critical("blob_missing_file", kMissingThree)}));
  }
}

// ---- examples --------------------------------------------------------------

TEST(FormatExamples, FirstFiveCutToEightBytesThenTheCountLeftOver) {
  using V = std::vector<std::string>;
  struct Case {
    V items;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"0123456789abcdef"}, "01234567"},
      {{"1111111111", "22222222", "3", "44444444444", "5555555555"},
       "11111111, 22222222, 3, 44444444, 55555555"},
      {{"1", "2", "3", "4", "5", "6"}, "1, 2, 3, 4, 5 and 1 more"},
      {{"1", "2", "3", "4", "5", "6", "7"}, "1, 2, 3, 4, 5 and 2 more"},
      // A cut that would split a character stops before it.
      {{"abcdefg\u00e9", "abcdef\u20ac", "abcdefgh\u00e9"}, "abcdefg, abcdef, abcdefgh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health::format_examples(c.items), c.expected) << c.expected;
  }
}

// ---- run_checks ------------------------------------------------------------

TEST(RunChecks, RunsTheBlobAuditAfterCriticalFindingsToo) {
  Notebook nb;
  exec_sql(nb.db(), "PRAGMA user_version = 19");
  nb.put_file(hash_of('9'));
  // `run_checks` takes the connection lock itself, so the fixture has to give it up first.
  nb.unlock();
  // Findings of the database checks come first, then those of the audit. A wrong schema version
  // does not keep the files from being examined.
  EXPECT_EQ(health::run_checks(nb.conn(), nb.blobs_root(), 18),
            (health::Findings{
                critical("schema_version", "the database is at schema version 19, expected 18"),
                warning("blob_orphan_file",
                        "1 content file(s) have no blob record and are taking up space (99999999)"),
            }));
}

TEST(RunChecks, ReportsAConnectionThatCannotBeLocked) {
  Notebook nb;
  // The next line takes the lock again in order to poison it, so the fixture's own guard must be
  // gone.
  nb.unlock();
  bundle::lock_connection(nb.conn())->poison();
  const std::string kPoisoned =
      "connection mutex poisoned: poisoned lock: another task failed inside";
  // One finding stands for the four database checks and one for the audit, so neither half is
  // silently left out. Both use `critical`, since no SQLite code belongs to a lock failure.
  EXPECT_EQ(
      health::run_checks(nb.conn(), nb.blobs_root(), 18),
      (health::Findings{
          critical("integrity", "the integrity check could not be run: " + kPoisoned),
          critical("blob_refcount", "the blob reference counts could not be read: " + kPoisoned),
      }));
}

}  // namespace
}  // namespace qm::health_test
