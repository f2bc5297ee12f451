// Repairs of real notebook databases and blob folders in temporary folders:
// the refusals and what they leave untouched, the recount with its deletion
// marks, the sweep of orphan content files, the checked copy and the vacuum.
#include "svc-file/health_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "svc-file/errors/database.h"
#include "svc-file/health.h"
#include "svc-file/sqlite.h"
#include "testing/notebook/health.h"
#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm {

// Runs `health::repair` and `health::list_dir_sorted` against real SQLite files and folders. A
// typical case builds a `Notebook`, damages it through `with_db` and `place_file`, calls the
// fixture's `repair`, then compares the returned `RepairOutcome` and the text from `state()` or
// `query()` with what it expects. `with_db` gives the connection lock back when its body returns;
// the repair takes that same lock, so set-up has to end first. `PrintTo` stands in the namespace
// of the variant's alternatives, where GoogleTest finds it by argument-dependent lookup and so
// prints a failed comparison in readable form.
void PrintTo(const RepairOutcome& o, std::ostream* os) {
  // `get_if` gives null for the alternatives not held, so one branch at most prints. An
  // alternative added to `RepairOutcome` prints nothing until it gets a branch here.
  if (const auto* c = std::get_if<RepairCompleted>(&o)) {
    *os << "completed{" << c->backup_bytes << ", " << c->refcounts_corrected << ", "
        << c->orphan_files_removed << ", " << c->vacuumed << "}";
  } else if (const auto* i = std::get_if<repair_refused::IntegrityFailure>(&o)) {
    *os << "integrity_failure{" << i->detail << "}";
  } else if (const auto* b = std::get_if<repair_refused::BackupFailed>(&o)) {
    *os << "backup_failed{" << b->detail << "}";
  } else if (const auto* s = std::get_if<repair_refused::InsufficientSpace>(&o)) {
    *os << "insufficient_space{" << s->required_bytes << ", " << s->available_bytes << "}";
  }
}

namespace health_repair_test {

namespace fs = std::filesystem;
using testing::add_blob;
using testing::add_canvas;
using testing::add_page;
using testing::content_path;
using testing::exec_sql;
using testing::hash_of;
using testing::place_file;
using testing::query_text;
using testing::run_without_permission_override;

// 2^40 bytes, 1 TiB: far more than these small databases need, so the vacuum's space rule passes.
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;
// Ignores the path, which keeps the tests independent of how full the machine's disk is. It is the
// default of the fixture's `repair`.
IoResult<std::uint64_t> plenty(const fs::path&) { return kPlenty; }

constexpr RepairPlan kEmptyPlan{};
// The designated initializers leave the other members at their default of false, so this plan and
// the two below run one step each.
constexpr RepairPlan kRecount{.recompute_refcounts = true};
constexpr RepairPlan kSweep{.remove_orphan_files = true};
constexpr RepairPlan kVacuum{.vacuum = true};
// Filled by position in the order of `RepairPlan`'s members. A member added there would keep its
// default here, and this plan would no longer ask for everything.
constexpr RepairPlan kEverything{true, true, true};

// A notebook database migrated to schema 18 in a temporary folder, with a
// page for canvases, its `blobs` folder and the repair's paths.
class Notebook : public testing::NotebookDir {
 public:
  Notebook() {
    // The page goes in first, so that later `add_canvas` calls have one to belong to.
    with_db([](sqlite::Database& db) { add_page(db); });
  }

  // The returned copy shares the lock of `conn_`: the last repair test poisons it through `conn()`
  // and sees the error through this slot. The `read_only` flag is taken as it stands now, so
  // `set_read_only` must come before the repair.
  std::optional<BundleConnection> slot() const { return conn_; }
  // Changes the flag only; the database is not opened again. A refusal that follows therefore
  // comes from the repair reading the flag, not from a handle that SQLite opened read-only.
  void set_read_only() { conn_.read_only = true; }
  RepairPaths paths() const {
    // Filled by position: database, blob folder, copy. Two of them swapped would still compile.
    return {dir_ / "notebook.db", blobs_root(), dir_ / std::string(health::kRepairBackupName)};
  }

  // Returns nothing because `ASSERT_TRUE` needs a void function. A failed lock ends only this
  // call, not the test that made it.
  void with_db(const std::function<void(sqlite::Database&)>& body) {
    auto guard = bundle::lock_connection(conn_);
    ASSERT_TRUE(guard.has_value());
    body(guard->db());
  }
  std::string query(std::string_view sql) const { return query_text(conn_, sql); }

  // Takes the free-space function before the clock, the reverse of `health::repair`, because more
  // tests replace the former. The schema version is fixed at 18, which is what the fixture
  // migrates to.
  SvcResult<RepairOutcome> repair(const RepairPlan& plan, const FreeSpaceFn& free = plenty,
                                  const Clock& clock = system_clock()) {
    return health::repair(slot(), paths(), 18, plan, clock, free);
  }

  // A drifted count (3 stored, 1 reference) and an orphan file, so every
  // repair step has something it would change.
  void add_damage_to_repair() {
    // The count is written last, so it is 3 whatever the two inserts before it left there. The
    // UPDATE needs no WHERE because this is called on a notebook with no other blobs.
    with_db([](sqlite::Database& db) {
      add_blob(db, hash_of('1'));
      add_canvas(db, hash_of('1'), 1);
      exec_sql(db, "UPDATE blobs SET refcount = 3");
    });
    // The file of '1' has a row and must outlive a sweep. The file of '2' has none and is the one
    // orphan.
    place_file(content_path(paths().blobs_root, hash_of('1')));
    place_file(content_path(paths().blobs_root, hash_of('2')));
  }

  // What a repair could change: the blob rows, the files under the store,
  // and whether the copy exists.
  std::string state() {
    // `ifnull` is needed because joining NULL with `||` gives NULL, and `group_concat` leaves
    // NULLs out: an unmarked row would vanish from the text. Including `updated_at` exposes a row
    // that was rewritten with the values it already had.
    std::string out = query(
        "SELECT group_concat(r, ' ') FROM (SELECT hash || ':' || refcount || ':' || "
        "ifnull(deleted_at, '-') || ':' || updated_at AS r FROM blobs ORDER BY hash)");
    std::vector<std::string> files;
    std::error_code ec;
    // With the `error_code` form, a missing blob folder ends the loop at once and gives no files
    // instead of throwing. Folders are listed as well as files, and linked folders are not
    // entered.
    for (fs::recursive_directory_iterator it(paths().blobs_root, ec), end; !ec && it != end;
         it.increment(ec)) {
      files.push_back(it->path().lexically_relative(paths().blobs_root).native());
    }
    // Directory order is unspecified, so two walks of the same tree could differ without this
    // sort.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) out += "\n" + f;
    // This must stay the last line of the text: the read-only and failed-copy tests cut it off at
    // the last newline to compare the rest.
    out += fs::exists(paths().backup) ? "\nbackup" : "\nno backup";
    return out;
  }
};

TEST(Repair, EmptyPlanMakesNoCopyAndChangesNothing) {
  Notebook nb;
  nb.add_damage_to_repair();
  const std::string before = nb.state();
  // A default `RepairCompleted` has `backup_bytes` 0, so the equality also says that no copy was
  // reported.
  EXPECT_EQ(nb.repair(kEmptyPlan), RepairOutcome(RepairCompleted{}));
  EXPECT_EQ(nb.state(), before);
  EXPECT_EQ(health::refusal_reason(RepairCompleted{}), "");
}

TEST(Repair, DamagedDatabaseIsRefusedWithTheFindingAndNothingTouched) {
  testing::TempDir dir;
  const testing::IndexPage index = testing::make_damaged_notebook(dir.path());
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  // An orphan that `kEverything` would remove, were the sweep reached.
  place_file(content_path(dir / "blobs", hash_of('2')));

  const RepairPaths paths{dir / "notebook.db", dir / "blobs", dir / "notebook.db.bak-repair"};
  const RepairOutcome want =
      repair_refused::IntegrityFailure{"the database failed its integrity check (" +
                                       testing::damaged_index_first_row(index.page) + ")"};
  // The empty plan is refused too: the integrity check runs even when there is nothing to repair.
  for (const RepairPlan& plan : {kEmptyPlan, kEverything}) {
    auto outcome = health::repair(*conn, paths, 18, plan, system_clock(), plenty);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(*outcome, want);
    EXPECT_EQ(health::refusal_reason(*outcome), "integrity_failure");
  }
  // The check comes before the copy, so a damaged database leaves no copy behind.
  EXPECT_FALSE(fs::exists(paths.backup));
  EXPECT_TRUE(fs::exists(content_path(dir / "blobs", hash_of('2'))));
}

TEST(Repair, RecountRewritesDriftedRowsAndKeepsDeletionMarksConsistent) {
  constexpr std::int64_t kNow = 1714521600;  // 2024-05-01T00:00:00Z
  // Stands at the same instant as `kNow`, so a mark written by the repair can be compared exactly.
  const testing::ManualClock clock(testing::utc(2024, 5, 1));
  struct Case {
    char digit;
    int references;
    std::int64_t stored;
    const char* deleted_before;  // SQL literal
    std::string want;            // refcount:deleted_at, "-" for NULL
    bool rewritten;
  };
  // A count above 0 clears the mark, and a count that falls to 0 sets one unless one is there.
  // Case '6' keeps NULL at count 0, because a row whose stored count agrees is not touched at all.
  const std::vector<Case> cases = {
      {'1', 1, 3, "NULL", "1:-", true},                        // 3 -> 1
      {'2', 1, 3, "50", "1:-", true},                          // in use: stale mark cleared
      {'3', 2, 0, "50", "2:-", true},                          // 0 -> 2 clears the mark
      {'4', 0, 2, "NULL", "0:" + std::to_string(kNow), true},  // 2 -> 0 marks it now
      {'5', 0, 2, "50", "0:50", true},                         // 2 -> 0 keeps an earlier mark
      {'6', 0, 0, "NULL", "0:-", false},                       // agrees: not written
      {'7', 2, 2, "NULL", "2:-", false},                       // agrees: not written
  };
  Notebook nb;
  // Runs on across the cases, so the canvases have different numbers: '1' gets 1, '2' gets 2, '3'
  // gets 3 and 4, and '7' gets 5 and 6.
  int canvas = 0;
  nb.with_db([&](sqlite::Database& db) {
    for (const Case& c : cases) {
      add_blob(db, hash_of(c.digit));
      // The canvases go in before the UPDATE below, which then has the last word on the stored
      // count.
      for (int i = 0; i < c.references; ++i) add_canvas(db, hash_of(c.digit), ++canvas);
      // updated_at = 2 marks the row as untouched since the set-up (a value
      // unlike the one before, so the touch trigger leaves it).
      exec_sql(db, "UPDATE blobs SET refcount = " + std::to_string(c.stored) +
                       ", deleted_at = " + c.deleted_before + ", updated_at = 2 WHERE hash = '" +
                       hash_of(c.digit) + "'");
    }
  });

  auto outcome = nb.repair(kRecount, plenty, clock);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto* done = std::get_if<RepairCompleted>(&*outcome);
  ASSERT_NE(done, nullptr);
  // Cases '1' to '5' are the ones marked as rewritten; '6' and '7' already agree and are not
  // counted.
  EXPECT_EQ(done->refcounts_corrected, 5u);
  EXPECT_EQ(done->orphan_files_removed, 0u);
  EXPECT_FALSE(done->vacuumed);
  EXPECT_GT(done->backup_bytes, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.digit));
    const std::string where = " FROM blobs WHERE hash = '" + hash_of(c.digit) + "'";
    EXPECT_EQ(nb.query("SELECT refcount || ':' || ifnull(deleted_at, '-')" + where), c.want);
    // SQL gives the comparison as 1 or 0. A rewritten row must have a new `updated_at`; an
    // untouched one still has the 2 from the set-up.
    EXPECT_EQ(nb.query("SELECT updated_at <> 2" + where), c.rewritten ? "1" : "0");
  }
  // A recount marks rows but deletes none, so '4', '5' and '6' are still there with a count of 0.
  EXPECT_EQ(nb.query("SELECT count(*) FROM blobs"), std::to_string(cases.size()));
}

TEST(Repair, FailedRecountIsRolledBackWhole) {
  Notebook nb;
  nb.with_db([](sqlite::Database& db) {
    // Stored as 4 with no canvas, so the recount wants to bring both rows to 0.
    add_blob(db, hash_of('1'), 4);  // rewritten first, then undone
    add_blob(db, hash_of('2'), 4);
    // `RAISE(ABORT)` undoes only the statement that met it and leaves an open transaction open.
    // Changes made by earlier statements go away only if the recount itself rolls back.
    exec_sql(db,
             "CREATE TRIGGER refuse_second BEFORE UPDATE OF refcount ON blobs WHEN "
             "NEW.hash = '" +
                 hash_of('2') + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  auto outcome = nb.repair(kRecount);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "sqlite error: refused");
  // Both rows are back at 4, the first one included. Had it kept its new count, the text would
  // hold a 0.
  EXPECT_EQ(nb.query("SELECT group_concat(refcount) FROM blobs"), "4,4");
  // The connection lives on after the error, so a transaction left open would take in whatever is
  // run on it next.
  nb.with_db([](sqlite::Database& db) { EXPECT_FALSE(db.in_transaction()); });
  EXPECT_TRUE(fs::exists(nb.paths().backup));  // the copy stays
}

TEST(Repair, SweepRemovesOnlyContentFilesWithoutARow) {
  Notebook nb;
  // Count 0 on purpose: the existence of the row keeps a file, not the number in it.
  nb.with_db([](sqlite::Database& db) { add_blob(db, hash_of('a'), 0); });
  const fs::path root = nb.paths().blobs_root;
  // Two folders below `sha256`, the depth at which files are examined. The folder names need not
  // match the hash: the file of 'd' is removed from here too.
  const fs::path leaf = root / "sha256" / "cc" / "cc";
  const std::vector<fs::path> removed = {
      content_path(root, hash_of('b')),
      leaf / hash_of('d').append(".bin"),  // examined after the folder that will not go
      leaf / "junk.bin",                   // the blob audit counts it as a content file too
  };
  const std::vector<fs::path> kept = {
      content_path(root, hash_of('a')),  // has a row, even with refcount 0
      leaf / "notes.txt",
      leaf / hash_of('e').append(".BIN"),
      leaf / "\xff\xfe.bin",                                 // not UTF-8
      leaf / ".bin",                                         // no extension
      root / "sha256" / ".tmpAb12Cd",                        // a store in progress
      root / "sha256" / hash_of('f').append(".bin"),         // misplaced: first level
      root / "sha256" / "ff" / hash_of('f').append(".bin"),  // misplaced: second level
      root / hash_of('f').append(".bin"),                    // outside the content folder
  };
  for (const fs::path& p : removed) place_file(p);
  for (const fs::path& p : kept) place_file(p);
  // In byte order this "cccc..." name comes before "dddd..." and "junk.bin", so the removal of
  // those two shows that a failed unlink does not end the sweep.
  const fs::path folder_named_bin = leaf / hash_of('c').append(".bin");  // unlink refuses it
  fs::create_directories(folder_named_bin);

  auto outcome = nb.repair(kSweep);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<RepairCompleted>(*outcome));
  // Three files. The folder that could not be unlinked is not counted.
  EXPECT_EQ(std::get<RepairCompleted>(*outcome).orphan_files_removed, removed.size());
  for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(folder_named_bin));

  // What the audit still calls an orphan is only the folder that would not go.
  health::Findings findings;
  // The audit goes by name and does not ask whether an entry is a folder, so the one that stayed
  // is reported under the first eight characters of its hash.
  nb.with_db([&](sqlite::Database& db) { health::audit_blobs(db, root, findings); });
  EXPECT_EQ(findings, (health::Findings{{health::kCheckBlobOrphanFile,
                                         "1 content file(s) have no blob record and are taking "
                                         "up space (cccccccc)",
                                         false}}));
}

// Linked folders inside the store are never swept: a notebook from
// elsewhere could point one at files outside the notebook. The audit counts
// what they hold, as the reads see it, so such a file stays reported.
TEST(Repair, SweepNeverFollowsALinkedFolderOutOfTheStore) {
  Notebook nb;
  testing::TempDir outside;
  // Can be reached in two ways once the links below exist: as `sha256/aa/ab/<b>.bin` and as
  // `sha256/bb/bb/<b>.bin`. Both have the right depth and no row, so only the refusal to follow
  // links saves it.
  const fs::path victim = outside / "ab" / hash_of('b').append(".bin");
  place_file(victim);
  const fs::path root = nb.paths().blobs_root;
  fs::create_directories(root / "sha256" / "bb");
  fs::create_directory_symlink(outside.path(), root / "sha256" / "aa");         // first level
  fs::create_directory_symlink(outside / "ab", root / "sha256" / "bb" / "bb");  // second level

  auto outcome = nb.repair(kSweep);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // `std::get` throws if the outcome is a refusal, so the test cannot pass by accident on a repair
  // that declined to start.
  EXPECT_EQ(std::get<RepairCompleted>(*outcome).orphan_files_removed, 0u);
  EXPECT_TRUE(fs::exists(victim));

  health::Findings findings;
  // The audit follows both links and meets the same name twice, yet reports one file.
  nb.with_db([&](sqlite::Database& db) { health::audit_blobs(db, root, findings); });
  EXPECT_EQ(findings, (health::Findings{{health::kCheckBlobOrphanFile,
                                         "1 content file(s) have no blob record and are taking "
                                         "up space (bbbbbbbb)",
                                         false}}));

  // The whole content folder as a link: nothing below it is touched either.
  fs::remove_all(root / "sha256");
  // `remove_all` above deletes links without touching their targets, so the files in `outside` are
  // still there for this second half.
  fs::create_directory_symlink(outside.path(), root / "sha256");
  fs::create_directories(outside / "ab" / "cd");
  // Seen through the link this is `sha256/ab/cd/<c>.bin`, which has the depth of a content file.
  // The earlier victim would now lie one level too high and prove nothing.
  place_file(outside / "ab" / "cd" / hash_of('c').append(".bin"));
  outcome = nb.repair(kSweep);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(std::get<RepairCompleted>(*outcome).orphan_files_removed, 0u);
  EXPECT_TRUE(fs::exists(outside / "ab" / "cd" / hash_of('c').append(".bin")));
}

TEST(Repair, SweepWithoutContentFolderRemovesNothing) {
  Notebook nb;
  // The order matters, because both rounds share one notebook and the file placed in the second
  // round stays.
  for (const bool file_in_its_place : {false, true}) {
    if (file_in_its_place) place_file(nb.paths().blobs_root / "sha256");  // a file, not a folder
    auto outcome = nb.repair(kSweep);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_TRUE(std::holds_alternative<RepairCompleted>(*outcome));
    EXPECT_EQ(std::get<RepairCompleted>(*outcome).orphan_files_removed, 0u);
  }
}

TEST(Repair, UnlistableBlobFolderStopsTheSweepWithFilesSoFarGone) {
  Notebook nb;
  const fs::path root = nb.paths().blobs_root;
  // The sweep lists folders in byte order, so "aa" is finished before "bb" is opened. That is what
  // makes the result below predictable.
  const fs::path early = content_path(root, hash_of('a'));
  place_file(early);
  place_file(content_path(root, hash_of('b')));
  const fs::path locked = root / "sha256" / "bb";
  fs::permissions(locked, fs::perms::none);

  // A process with root's rights would list the folder in spite of its mode, and the expected
  // error would not come.
  const std::string report = run_without_permission_override([&]() -> std::string {
    auto outcome = nb.repair(kSweep);
    if (outcome) return "the repair did not fail";
    return outcome.error().display();
  });
  // Restored before the checks, since looking for the file of 'b' has to pass through this folder,
  // and the temporary folder has to be removable afterwards.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(report, "backup failed during repair: Permission denied (os error 13)");
  // Removed files are not brought back when a later folder fails. The steps done before an error
  // stay done.
  EXPECT_FALSE(fs::exists(early));
  EXPECT_TRUE(fs::exists(content_path(root, hash_of('b'))));
}

TEST(Repair, ReadOnlyNotebookRefusesEveryStepThatWouldChangeIt) {
  for (const RepairPlan& plan : {kRecount, kSweep, kVacuum}) {
    Notebook nb;
    nb.add_damage_to_repair();
    nb.set_read_only();
    const std::string before = nb.state();
    auto outcome = nb.repair(plan);
    ASSERT_FALSE(outcome.has_value());
    // A read-only notebook is an error, not one of the refusals in `RepairOutcome`.
    EXPECT_TRUE(outcome.error().is<svc_error::ReadOnlyBundle>()) << outcome.error().display();
    // `before` ends in "no backup"; that line is cut off and "backup" put in its place. So the
    // copy is made before the read-only flag stops the step, and nothing else differs.
    EXPECT_EQ(nb.state(), before.substr(0, before.rfind('\n')) + "\nbackup");  // only the copy
  }
}

TEST(Repair, FailedCopyIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Notebook&)> setup;
    std::string detail_has;
  };
  const std::vector<Case> cases = {
      // The copy is written beside its path and then published there, so
      // the folder in its place stops the publish.
      {"copy path held by a folder", [](Notebook& nb) { place_file(nb.paths().backup / "inside"); },
       "pre-migration rollback copy failed (publish): could not publish the rollback copy: "},
      {"newer schema (opened read-only)",
       [](Notebook& nb) {
         // The copy carries this version along, and it does not match the 18 that the fixture
         // passes as expected.
         nb.with_db([](sqlite::Database& db) { exec_sql(db, "PRAGMA user_version = 19"); });
         nb.set_read_only();
       },
       "the database is at schema version 19, expected 18"},
      {"reference without a blob row",
       [](Notebook& nb) {
         // Enforcement has to be off for a canvas that names a missing blob to go in. Turning it
         // on again does not examine rows already there.
         nb.with_db([](sqlite::Database& db) {
           exec_sql(db, "PRAGMA foreign_keys = OFF");
           add_canvas(db, hash_of('9'), 9);
           exec_sql(db, "PRAGMA foreign_keys = ON");
         });
       },
       "the database has foreign-key violations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the read-only case this also shows the order: the failed copy is answered before the
    // flag could turn the repair into an error.
    for (const RepairPlan& plan : {kRecount, kSweep, kEverything}) {
      Notebook nb;
      nb.add_damage_to_repair();
      c.setup(nb);
      const std::string before = nb.state();
      auto outcome = nb.repair(plan);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      const auto* refused = std::get_if<repair_refused::BackupFailed>(&*outcome);
      ASSERT_NE(refused, nullptr);
      // Searched, not compared whole, because the publish message goes on with the system's own
      // text.
      EXPECT_NE(refused->detail.find(c.detail_has), std::string::npos) << refused->detail;
      EXPECT_EQ(health::refusal_reason(*outcome), "backup_failed");
      // The copy's path may hold what the failed copy left; the rest is as it was.
      EXPECT_EQ(nb.state().substr(0, nb.state().rfind('\n')), before.substr(0, before.rfind('\n')));
    }
  }
}

TEST(Repair, VacuumNeedsTheDatabaseFileSizeFree) {
  Notebook nb;
  nb.add_damage_to_repair();
  // Moves the write-ahead log into the main file and empties it. Otherwise a later checkpoint
  // could change the file size between this measurement and the repair's.
  nb.with_db([](sqlite::Database& db) { exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
  const std::uint64_t size = fs::file_size(nb.paths().database);
  ASSERT_GT(size, 0u);
  fs::path asked;
  const FreeSpaceFn short_by_one = [&](const fs::path& p) -> IoResult<std::uint64_t> {
    asked = p;
    // One byte under the limit, so the test sits right at the edge; `exactly` below is the other
    // side of it, where equal is enough.
    return size - 1;
  };
  const std::string before = nb.state();
  const RepairOutcome want = repair_refused::InsufficientSpace{size, size - 1};
  EXPECT_EQ(nb.repair(kEverything, short_by_one), want);
  EXPECT_EQ(health::refusal_reason(want), "insufficient_space");
  // Free space is asked for the folder that holds the database, not for the file.
  EXPECT_EQ(asked, nb.paths().database.parent_path());
  // Still "no backup": the space rule is applied before the copy is written.
  EXPECT_EQ(nb.state(), before);
  // Without a vacuum the rule does not apply.
  auto recount = nb.repair(kRecount, short_by_one);
  ASSERT_TRUE(recount.has_value()) << recount.error().display();
  EXPECT_TRUE(std::holds_alternative<RepairCompleted>(*recount));

  const FreeSpaceFn exactly = [&](const fs::path&) -> IoResult<std::uint64_t> {
    // Read anew at each call, since the recount in between may have changed the file's size.
    return fs::file_size(nb.paths().database);
  };
  // Free space that cannot be read does not refuse the vacuum; only a known shortage does.
  const FreeSpaceFn unreadable = [](const fs::path&) -> IoResult<std::uint64_t> {
    return std::unexpected(IoError::from_errno(EIO));
  };
  for (const FreeSpaceFn& free : {exactly, unreadable}) {
    auto outcome = nb.repair(kVacuum, free);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_TRUE(std::holds_alternative<RepairCompleted>(*outcome))
        << ::testing::PrintToString(*outcome);
    EXPECT_TRUE(std::get<RepairCompleted>(*outcome).vacuumed);
  }
}

TEST(Repair, CopyIsCheckedSizedAndReplacedByTheNextRepair) {
  Notebook nb;
  nb.add_damage_to_repair();
  const testing::LogCapture capture;
  std::uint64_t sizes[2] = {};
  // The second run finds a copy already in place and must replace it.
  for (int run = 0; run < 2; ++run) {
    std::uint64_t& size = sizes[run];
    auto outcome = nb.repair(kRecount);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_TRUE(std::holds_alternative<RepairCompleted>(*outcome));
    size = std::get<RepairCompleted>(*outcome).backup_bytes;
    EXPECT_EQ(size, fs::file_size(nb.paths().backup));

    // The copy is a sound database of the expected version, as it was
    // before this repair's changes.
    auto copy = sqlite::Database::open(nb.paths().backup, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy.has_value());
    health::Findings findings;
    health::check_integrity(*copy, true, findings);
    health::check_schema_version(*copy, 18, findings);
    EXPECT_EQ(findings, health::Findings{});
    // The first copy holds the drifted 3 although the notebook is at 1 by then. The second was
    // taken after that correction and holds 1.
    EXPECT_EQ(query_text(*copy, "SELECT refcount FROM blobs"), run == 0 ? "3" : "1");
  }
  EXPECT_GT(sizes[1], 0u);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});  // the command records the repair
}

TEST(Repair, VacuumCompactsTheDatabase) {
  Notebook nb;
  // 500 rows of 2000 bytes are about 1 MB. Dropping the table puts its pages on the free list and
  // does not shorten the file, which gives the vacuum something to reclaim.
  nb.with_db([](sqlite::Database& db) {
    exec_sql(db,
             "CREATE TABLE filler(b BLOB);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
             " INSERT INTO filler SELECT randomblob(2000) FROM n;"
             "DROP TABLE filler;");
  });
  const auto pages_before = std::stoll(nb.query("PRAGMA page_count"));
  ASSERT_GT(std::stoll(nb.query("PRAGMA freelist_count")), 100);

  auto outcome = nb.repair(kVacuum);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto* done = std::get_if<RepairCompleted>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->vacuumed);
  EXPECT_GT(done->backup_bytes, 0u);
  EXPECT_EQ(nb.query("PRAGMA freelist_count"), "0");
  EXPECT_LT(std::stoll(nb.query("PRAGMA page_count")), pages_before);
}

TEST(Repair, EverythingTogether) {
  Notebook nb;
  nb.add_damage_to_repair();
  auto outcome = nb.repair(kEverything);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // Built after the repair, because the first member is the size of the copy that the repair
  // wrote. Then follow one corrected count, one removed file and the vacuum.
  const RepairOutcome want = RepairCompleted{fs::file_size(nb.paths().backup), 1, 1, true};
  EXPECT_EQ(*outcome, want);
  EXPECT_EQ(nb.query("SELECT refcount FROM blobs"), "1");
  EXPECT_FALSE(fs::exists(content_path(nb.paths().blobs_root, hash_of('2'))));
}

TEST(Repair, ConnectionThatCannotBeUsedIsAnError) {
  Notebook nb;
  // The guard is a temporary and is released at the end of this statement, so the repair meets a
  // poisoned lock, not a held one.
  bundle::lock_connection(nb.conn())->poison();
  auto poisoned = nb.repair(kEmptyPlan);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().display(),
            "sqlite error: connection mutex poisoned: poisoned lock: another task failed inside");

  // No fixture wrapper here, because `slot()` is never empty. The clock and free-space function
  // are the real defaults.
  auto unavailable = health::repair(std::nullopt, nb.paths(), 18, kEverything);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_TRUE(unavailable.error().is<svc_error::Sqlite>());
  EXPECT_FALSE(fs::exists(nb.paths().backup));
}

TEST(ListDirSorted, ListsInByteOrderAndPassesOverWhatIsNoFolder) {
  testing::TempDir dir;
  for (const char* name : {"b", "B", "a.bin", "_", "a"}) testing::write_text(dir / name, "");
  fs::create_directory(dir / "c");
  auto listed = health::list_dir_sorted(dir.path());
  ASSERT_TRUE(listed.has_value());
  // Byte values decide: "B" is 0x42, "_" 0x5F and "a" 0x61, so capitals come before lower case.
  // "a" precedes "a.bin" as its prefix.
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "B", dir / "_", dir / "a", dir / "a.bin",
                                            dir / "b", dir / "c"}));

  // A missing path, a plain file and a path below a missing folder. Each gives an empty list, not
  // an error.
  for (const fs::path& not_a_folder : {dir / "missing", dir / "a", dir / "missing" / "x"}) {
    auto empty = health::list_dir_sorted(not_a_folder);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
}

TEST(ListDirSorted, FolderThatCannotBeListedIsABackupIoError) {
  testing::TempDir dir;
  fs::create_directory(dir / "closed");
  // The folder can still be examined through its parent, so it counts as a folder, and the failure
  // comes only when its listing is started.
  fs::permissions(dir / "closed", fs::perms::none);
  const std::string report = run_without_permission_override([&]() -> std::string {
    auto listed = health::list_dir_sorted(dir / "closed");
    if (listed) return "listed";
    if (!listed.error().is<svc_error::BackupIo>()) return "not BackupIo";
    return listed.error().display();
  });
  fs::permissions(dir / "closed", fs::perms::owner_all);
  EXPECT_EQ(report, "backup failed during repair: Permission denied (os error 13)");
}

}  // namespace health_repair_test
}  // namespace qm
