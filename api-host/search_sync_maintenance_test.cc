// The search maintenance on real notebooks: the maintenance at open through
// `open_notebook` and, for the background backfill with small thresholds and
// batches, called directly; the slot's state after each; the search area's
// audit events; and `rebuild_search_index` beside a running backfill.
#include "api-host/search_sync_maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api-host/notebook_state_session.h"
#include "api-host/search_dispatch.h"
#include "api-host/search_sync.h"
#include "svc-file/bundle.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::search_sync_maintenance_test {

using namespace search_sync;
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary notebook, handle and log capture. `conn`, `sql` and `value` go
// through the handle's active connection, so a notebook must be open when they are called. The
// tests compare the whole list of events, so what the preparation logged has to be cleared from
// `capture_` first.
class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() : path_(fs::canonical(dir_.path()) / "Trip.quillmark") {}

  // A failed assertion here ends only this helper, and the calling test runs on.
  void open(bool create = false) {
    const OpenNotebookRequest req{path_.string()};
    auto opened = create ? notebook_state::open_or_create_notebook(handle_, registry_, req, {})
                         : notebook_state::open_notebook(handle_, registry_, req, {});
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  // Creates the notebook, adds `pages` pages under its root and empties the
  // index, then closes it again.
  void make_notebook(int pages) {
    // The creating open backfills the new notebook itself, so the index is emptied after the pages
    // are added. The next open then has a backfill to do, of `pages` + 1 sources, as the root node
    // counts too.
    open(true);
    sql(testing::insert_pages_under_root_sql(pages));
    sql("DELETE FROM search_index");
    close();
    capture_.clear();
  }
  void close() { handle_.record_shutdown({}); }
  // Opens the notebook (its own maintenance fills the index), then empties
  // the index and forgets the events, for a maintenance called directly.
  void open_with_empty_index() {
    open();
    sql("DELETE FROM search_index");
    capture_.clear();
  }

  // The copy outlives the lock on `active`, which is released on return, so a test may hold it
  // while it calls into the handle.
  BundleConnection conn() {
    auto active = handle_.active.lock();
    return *(*active)->connection();
  }
  void sql(const std::string& text) { testing::exec_sql(conn(), text); }
  std::string value(const std::string& text) { return testing::query_text(conn(), text); }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.lines_with(" quillmark.search_mutation")) {
      out.push_back(testing::audit_event(line));
    }
    return out;
  }
  // A snapshot of the flag and `busy`. Its thread is empty even when one is recorded, which
  // `thread_recorded` tells instead.
  SearchMaintenance slot() {
    auto state = handle_.maintenance->state.lock();
    return {state->stop_flag, std::nullopt, state->busy};
  }
  bool thread_recorded() { return handle_.maintenance->state.lock()->backfill_thread.has_value(); }

  // Declared before `path_`, which is built from it, and before the handle, so the directory is
  // destroyed after both.
  testing::TempDir dir_;
  fs::path path_;
  testing::LogCapture capture_;
  NotebookHandle handle_;
  ValidatedBundleRegistry registry_;
};

// The kind is `node` because the tests using it fail in the first stage: either the cursor still
// stands there, or the thread never started and stage 0 is reported.
const std::string kStepFailed =
    "search_index_failed source_kind=node source_id=<backfill> reason=backfill_step_failed";

TEST_F(MaintenanceTest, ANewNotebookIsBackfilledInlineAtItsFirstOpenOnly) {
  open(true);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "search_backfill_started volume=1 mode=inline",
                          "search_backfill_completed rows=1 skipped_orphans=0 mode=inline"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'trip'"),
            "1");
  close();
  capture_.clear();
  // The index now holds its row, so the probe asks for no backfill, and a full-text check that
  // passes logs nothing.
  open();
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_FALSE(slot().busy);
}

TEST_F(MaintenanceTest, NothingToIndexMeansNoBackfill) {
  open(true);
  // With the sources gone as well, an empty index is no reason to backfill.
  sql("DELETE FROM nodes");
  sql("DELETE FROM search_index");
  capture_.clear();
  open_maintenance(conn(), handle_, 5000, 200, nullptr);
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_FALSE(slot().busy);
}

TEST_F(MaintenanceTest, ABusySlotIsLeftAloneSilently) {
  make_notebook(3);
  // Claimed by hand, so the open's maintenance returns before its probe. It must not release a
  // claim it does not hold, hence `busy` is still true at the end.
  handle_.maintenance->state.lock()->busy = true;
  open();
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index"), "0");
  EXPECT_TRUE(slot().busy);
}

TEST_F(MaintenanceTest, AFullTextTableOutOfStepIsRebuiltUnlessTheNotebookIsReadOnly) {
  open(true);
  // The FTS5 'delete' command takes the entries out of the full-text table but leaves the rows of
  // `search_index`. The check then fails while no backfill is due.
  sql("INSERT INTO search_index_fts(search_index_fts, rowid, source_kind, scope, field, text) "
      "SELECT 'delete', id, source_kind, scope, field, text FROM search_index");
  close();
  // This version makes the notebook open read-only. The check still runs and names the table, but
  // the rebuild is refused.
  testing::set_user_version(path_ / "notebook.db", 19);
  capture_.clear();
  open();
  EXPECT_EQ(events(), std::vector<std::string>{"search_index_failed source_kind=<maintenance> "
                                               "source_id=search_index_fts "
                                               "reason=fts_rebuild_failed"});
  close();
  // Writable again, and the refused rebuild changed nothing, so the same mismatch is found and
  // this time repaired.
  testing::set_user_version(path_ / "notebook.db", migrations::kLatestVersion);
  capture_.clear();
  open();
  EXPECT_EQ(events(), std::vector<std::string>{"search_integrity_repaired table=search_index_fts"});
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'trip'"),
            "1");
}

TEST_F(MaintenanceTest, AReadOnlyNotebookFailsItsBackfillBeforeTheFirstBatch) {
  make_notebook(3);
  testing::set_user_version(path_ / "notebook.db", 19);
  open();
  // The start is announced before the first batch is tried, so both events appear although nothing
  // is written.
  EXPECT_EQ(events(), (std::vector<std::string>{"search_backfill_started volume=4 mode=inline",
                                                kStepFailed}));
  EXPECT_FALSE(slot().busy);
}

TEST_F(MaintenanceTest, AFailedBatchEmptiesTheIndexSoTheNextOpenBackfillsAgain) {
  struct Case {
    const char* name;
    std::uint64_t threshold;
    std::string mode;
  };
  // The volume is 6 (five pages and the root): below 5000 it runs inline, above 1 on the thread.
  for (const Case& c : {Case{"inline", 5000, "inline"}, Case{"on the thread", 1, "background"}}) {
    SCOPED_TRACE(c.name);
    make_notebook(5);
    open();
    sql("DELETE FROM search_index");
    // A temporary trigger exists only on the connection that made it, which the backfill shares.
    // It refuses a single row, so other batches may already have written theirs, and the count of
    // 0 below shows that they were cleared.
    sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON search_index WHEN NEW.text = 'Page 4' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    capture_.clear();
    open_maintenance(conn(), handle_, c.threshold, 2, nullptr);
    // Returns at once in the inline case, where no thread was recorded.
    join_backfill_thread(*handle_.maintenance);
    EXPECT_EQ(events(), (std::vector<std::string>{"search_backfill_started volume=6 mode=" + c.mode,
                                                  kStepFailed}));
    EXPECT_EQ(value("SELECT COUNT(*) FROM search_index"), "0");
    EXPECT_FALSE(slot().busy);
    sql("DROP TRIGGER refuse");
    close();
    // The next case creates its notebook at the same path and expects a volume of 6 again.
    std::filesystem::remove_all(path_);
  }
}

TEST_F(MaintenanceTest, ABackgroundBackfillFillsTheIndexAndGivesTheSlotBack) {
  make_notebook(30);
  open_with_empty_index();
  // 31 sources are above the threshold of 10, so the thread does the work, in batches of at most
  // 7. The announced volume is 31 and not 11 (threshold + 1), because a needed backfill is counted
  // whole.
  open_maintenance(conn(), handle_, 10, 7, nullptr);
  // True even if the backfill has already finished, since only a join takes the thread out of the
  // slot.
  EXPECT_TRUE(thread_recorded());
  join_backfill_thread(*handle_.maintenance);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "search_backfill_started volume=31 mode=background",
                          "search_backfill_completed rows=31 skipped_orphans=0 mode=background"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index"), "31");
  EXPECT_FALSE(slot().busy);
  EXPECT_EQ(slot().stop_flag, nullptr);
  EXPECT_FALSE(thread_recorded());
}

TEST_F(MaintenanceTest, AStoppedBackfillEndsSilentlyWithAnEmptyIndex) {
  make_notebook(300);
  open_with_empty_index();
  open_maintenance(conn(), handle_, 10, 1, nullptr);
  {
    // Held while the stop is asked for: the thread cannot get past its
    // current batch (of 301).
    ConnectionGuard held = testing::lock_for_test(conn());
    request_backfill_stop(*handle_.maintenance);
  }
  // Joined only after the guard is gone: the thread needs the connection to empty the index, and
  // waiting for it with the lock held would never end.
  join_backfill_thread(*handle_.maintenance);
  EXPECT_EQ(events(),
            std::vector<std::string>{"search_backfill_started volume=301 mode=background"});
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index"), "0");
  EXPECT_FALSE(slot().busy);
}

TEST_F(MaintenanceTest, AThreadThatCannotStartLeavesTheSlotFree) {
  make_notebook(3);
  open_with_empty_index();
  refuse_thread_starts(true);
  // The volume of 4 is above 1, so a thread is wanted. When it is refused, `open_maintenance`
  // still owns the slot and releases it itself.
  open_maintenance(conn(), handle_, 1, 200, nullptr);
  refuse_thread_starts(false);
  EXPECT_EQ(events(), (std::vector<std::string>{"search_backfill_started volume=4 mode=background",
                                                kStepFailed}));
  EXPECT_FALSE(slot().busy);
  EXPECT_FALSE(thread_recorded());
  EXPECT_TRUE(try_begin_maintenance(*handle_.maintenance));
  end_maintenance(*handle_.maintenance);
}

TEST_F(MaintenanceTest, ARebuildStopsARunningBackfillAndReportsItsOwnRows) {
  make_notebook(300);
  open_with_empty_index();
  open_maintenance(conn(), handle_, 10, 1, nullptr);
  // The stopped backfill empties the index before the rebuild claims the slot, so all 301 rows are
  // the rebuild's own. The stop logs nothing, which leaves two events.
  auto rebuilt = search_dispatch::rebuild_search_index(handle_, {});
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(rebuilt->rows_indexed, 301u);
  const std::vector<std::string> seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "search_backfill_started volume=301 mode=background");
  EXPECT_EQ(seen[1], "search_rebuilt rows=301 skipped_orphans=0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index"), "301");
  EXPECT_FALSE(slot().busy);
}

TEST_F(MaintenanceTest, TheIntegrityCheckReportsTheFirstFailingTableAndLockFailures) {
  open(true);
  // The fallback differs from the expected value, so a check that itself failed cannot pass for a
  // clean result. The call expecting a table name falls back to nullopt for the same reason.
  EXPECT_EQ(check_fts_integrity(conn()).value_or("failed"), std::nullopt);
  sql("INSERT INTO search_index_trgm(search_index_trgm, rowid, text) "
      "SELECT 'delete', id, text FROM search_index");
  EXPECT_EQ(check_fts_integrity(conn()).value_or(std::nullopt),
            std::string(search_index::kTrigramTable));
  ASSERT_TRUE(rebuild_fts_tables(conn()).has_value());
  EXPECT_EQ(check_fts_integrity(conn()).value_or("failed"), std::nullopt);
  // Only this copy is marked read-only; the open notebook's connection keeps its own flag.
  BundleConnection read_only = conn();
  read_only.read_only = true;
  EXPECT_EQ(rebuild_fts_tables(read_only).error().display(),
            "notebook bundle is open in read-only mode (forward-compat drift)");
}

}  // namespace
}  // namespace qm::search_sync_maintenance_test
