// Process-level tests of the search index maintenance: the real
// `quillmark --headless` opens notebooks whose size and index are set with
// the sqlite3 shell (large ones written with SQL), the search area's events
// come from the day's audit file, and `search_query` is the witness that
// what was indexed is found.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::search_maintenance_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::ok_text;

// The tests compare the event's whole text, so the volume has to be exact: pages or metadata
// values plus one for the root, for example 5001 for 5,000 pages.
std::string started(int volume, std::string_view mode) {
  return "search_backfill_started volume=" + std::to_string(volume) + " mode=" + std::string(mode);
}
// skipped_orphans is fixed at 0, so a backfill that skipped a source would not match, and
// wait_for() on this text would run to its bound.
std::string completed(int rows, std::string_view mode) {
  return "search_backfill_completed rows=" + std::to_string(rows) +
         " skipped_orphans=0 mode=" + std::string(mode);
}
// Expected both when no notebook is open and when the open one is read-only; the event does not
// tell the two apart, the reply's error text does.
const std::string kRebuildFailed =
    "search_index_failed source_kind=<maintenance> source_id=<rebuild> reason=rebuild_failed";
const Json kNoRequest = {{"req", Json::object()}};

// Every index row written from here on costs a scan of twice the metadata
// rows: a batch of a notebook of 5,000 of them takes a good part of a
// second, so that the program is seen in the middle of a backfill.
constexpr std::string_view kSlowIndexTrigger =
    "CREATE TRIGGER slow_index AFTER INSERT ON search_index BEGIN "
    "SELECT max(a.rowid + b.rowid) FROM item_meta a, item_meta b WHERE b.rowid <= 2; END;";

// The audit file gathers the events of every run on the same data directory, the ones make()
// causes included. A test therefore prepares its notebooks, takes events().size(), runs the
// program and then compares since() that count.
class SearchMaintenanceTest : public testing::TripNotebookTest {
 protected:
  // The name also ends up as the root's searchable text: a notebook called "Large" is found by the
  // word "large". A name containing the word "page" would disturb the hit counts of the pages.
  fs::path notebook(std::string_view name) const {
    return base_ / (std::string(name) + ".quillmark");
  }
  // The inner double braces matter: nlohmann reads a list of string-keyed pairs as an object,
  // while a single {"path", x} would become a two-element array.
  static Json path_req(const fs::path& path) { return {{"req", {{"path", path.string()}}}}; }

  // A notebook made by the program (its root "Trip" indexed), then given
  // `pages` more pages and, with `empty_index`, an empty index, behind its
  // back.
  fs::path make(std::string_view name, int pages, bool empty_index) {
    const fs::path path = notebook(name);
    Headless maker(data_.path());
    testing::open_root(maker, path);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(maker.finish(), 0);
    // Rows written by the shell do not reach the index: after make(name, 5000, false) it still
    // holds one row, the root's.
    shell(path, testing::insert_pages_under_root_sql(pages));
    // An empty index is what makes the next open backfill. With the root's row left in place the
    // open adds nothing for the new pages.
    if (empty_index) shell(path, "DELETE FROM search_index");
    return path;
  }
  // A notebook whose root carries `count` metadata values ("word1", ...)
  // and whose index is empty: a large volume in a tree of one node, so
  // that the open's walk of the tree for the catalog takes the connection
  // only a few times while a backfill runs.
  fs::path make_annotated(std::string_view name, int count) {
    const fs::path path = make(name, 0, true);
    // The ids are zero-padded to 12 digits, so i = 1 ends in 000000000001 and each row's id and
    // key differ. The values are lower case already, hence the same text as value_folded. The
    // first SELECT yields its row whatever the count, so a count of 0 would still insert one
    // value. The volume becomes count + 1.
    shell(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count) +
                    ") INSERT INTO item_meta (id, source_kind, source_id, key, value_text, "
                    "value_folded, created_at, updated_at) SELECT "
                    "printf('00000000-0000-7000-8000-%012d', i), 'node', "
                    "(SELECT id FROM nodes WHERE parent_id IS NULL), 'k' || i, 'word' || i, "
                    "'word' || i, unixepoch(), unixepoch() FROM n");
    return path;
  }
  std::vector<std::string> shell(const fs::path& path, std::string_view sql) const {
    return testing::sqlite3_shell(path / "notebook.db", sql);
  }
  std::string value(const fs::path& path, std::string_view sql) const {
    return testing::sqlite3_value(path / "notebook.db", sql);
  }

  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.search_mutation");
  }
  // `n` is the number of events to skip, so a count taken beforehand leaves just the later ones.
  std::vector<std::string> since(std::size_t n) const {
    return testing::audit_events_from(data_.path(), "quillmark.search_mutation", n);
  }
  // Waits until `event` is among the events from the `n`th on; the bound
  // only turns a hang into a failure.
  bool wait_for(std::size_t n, const std::string& event) const {
    // 6,000 tries with 20 ms between them give at least two minutes. Each try reads the audit file
    // again, since the events are written by another process.
    for (int tries = 0; tries < 6000; ++tries) {
      for (const std::string& seen : since(n)) {
        if (seen == event) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The number of hits of a word.
  static int hits(Headless& app, std::string_view word) {
    // With prefix false the token has to match a whole word: "word1" does not count "word10" or
    // "word1000".
    const Json query = {{"op", "leaf"},
                        {"leaf", {{"kind", "text"}, {"token", word}, {"prefix", false}}}};
    // The limit caps the result, so 4,999 matching pages count as 50.
    const Json page =
        app.ok("search_query", {{"req", {{"query", query}, {"limit", 50}, {"offset", 0}}}});
    // A reply without the field gives -1, which no expected count equals, so it cannot pass for
    // "no hits".
    return page.value("returned", -1);
  }
};

TEST_F(SearchMaintenanceTest, ANewNotebookIsBackfilledInlineAtItsFirstOpenOnly) {
  const fs::path trip = notebook("Trip");
  {
    Headless app(data_.path());
    testing::open_root(app, trip);
    EXPECT_EQ(hits(app, "trip"), 1);
    EXPECT_EQ(app.finish(), 0);
  }
  // Creating the notebook already backfills it: its volume is 1, the root, and both events come
  // from that first run.
  EXPECT_EQ(events(), (std::vector{started(1, "inline"), completed(1, "inline")}));
  const std::size_t before = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(trip));
  // The program has ended before the events are read, so one written late in the run would be seen
  // too.
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(since(before), std::vector<std::string>{});
}

TEST_F(SearchMaintenanceTest, AtMostFiveThousandSourcesTheOpenBackfillsAboveThemAThreadDoes) {
  struct Case {
    int pages;
    std::string mode;
  };
  // The two cases sit on either side of the limit, as the root counts as a source: 4999 + 1 = 5000
  // is done inline, 5000 + 1 = 5001 goes to the thread. The mode doubles as the notebook's name,
  // which lets the root be searched for by it below.
  for (const Case& c : {Case{4999, "inline"}, Case{5000, "background"}}) {
    SCOPED_TRACE(c.mode);
    const fs::path path = make(c.mode, c.pages, true);
    // Taken after make(), whose own open logs an inline backfill of one row.
    const std::size_t before = events().size();
    Headless app(data_.path());
    app.ok("open_notebook", path_req(path));
    const int volume = c.pages + 1;
    // An inline backfill has logged both events by the time the open answers, so just the
    // background one needs waiting for.
    if (c.mode == "background") {
      ASSERT_TRUE(wait_for(before, completed(volume, c.mode)));
    }
    EXPECT_EQ(since(before), (std::vector{started(volume, c.mode), completed(volume, c.mode)}));
    EXPECT_EQ(hits(app, "page"), 50);  // as many as a page of hits holds
    EXPECT_EQ(hits(app, c.mode), 1);   // the root
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(value(path, "SELECT COUNT(*) FROM search_index"), std::to_string(volume));
  }
}

TEST_F(SearchMaintenanceTest, TheOpenAnswersBeforeTheBackgroundBackfillEnds) {
  const fs::path path = make_annotated("Large", 5000);
  shell(path, kSlowIndexTrigger);
  const std::size_t before = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(path));
  // This has to be read straight after the reply: the missing completed event is the proof that
  // the open did not wait. It relies on the trigger to keep the backfill running for that long.
  EXPECT_EQ(since(before), std::vector{started(5001, "background")});
  ASSERT_TRUE(wait_for(before, completed(5001, "background")));
  EXPECT_EQ(hits(app, "word1"), 1);
  EXPECT_EQ(hits(app, "word4321"), 1);
  // The root is the one source among the 5,001 that is not a metadata value.
  EXPECT_EQ(hits(app, "large"), 1);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SearchMaintenanceTest, ALargeNotebookWithIndexRowsIsLeftAsItIs) {
  // 5,000 pages and the root are 5,001 sources, one above the limit, while the index has the
  // root's row alone.
  const fs::path path = make("Large", 5000, false);
  // Out of step, too: a small notebook would be repaired, a large one is
  // not even checked.
  shell(path,
        "INSERT INTO search_index_fts(search_index_fts, rowid, source_kind, scope, field, text) "
        "SELECT 'delete', id, source_kind, scope, field, text FROM search_index");
  const std::size_t before = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(path));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(since(before), std::vector<std::string>{});
  EXPECT_EQ(value(path, "SELECT COUNT(*) FROM search_index"), "1");
}

// The FTS5 'delete' command takes a row's entry out of the full-text index and leaves the row in
// search_index, so the two disagree. Both full-text tables are damaged this way, yet one event is
// expected.
TEST_F(SearchMaintenanceTest, AFullTextTableOutOfStepInASmallNotebookIsRebuiltAtOpen) {
  const fs::path path = make("Trip", 0, false);
  shell(path,
        "INSERT INTO search_index_fts(search_index_fts, rowid, source_kind, scope, field, text) "
        "SELECT 'delete', id, source_kind, scope, field, text FROM search_index;"
        "INSERT INTO search_index_trgm(search_index_trgm, rowid, text) "
        "SELECT 'delete', id, text FROM search_index;");
  const std::size_t before = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(path));
  EXPECT_EQ(since(before),
            std::vector<std::string>{"search_integrity_repaired table=search_index_fts"})
      << "the trigram table is not examined once the first has failed";
  EXPECT_EQ(hits(app, "trip"), 1);
  EXPECT_EQ(app.finish(), 0);
  // With rank 1, FTS5 compares the trigram index with its content table and raises an error on a
  // mismatch. The command returns no row itself, so the SELECT supplies a value to compare. It
  // shows that the repair covered this table too, though the event names the other.
  EXPECT_EQ(value(path,
                  "INSERT INTO search_index_trgm(search_index_trgm, rank) "
                  "VALUES('integrity-check', 1); SELECT 'whole'"),
            "whole");
}

TEST_F(SearchMaintenanceTest, AnotherOpenStopsTheBackfillWhichStartsAfreshAtTheNextOpen) {
  const fs::path large = make_annotated("Large", 5000);
  const fs::path small = make("Small", 0, false);
  shell(large, kSlowIndexTrigger);
  const std::size_t before = events().size();
  {
    Headless app(data_.path());
    app.ok("open_notebook", path_req(large));
    // Sent while the first notebook's backfill is still running. The small notebook has its root
    // indexed already and adds no event of its own.
    app.ok("open_notebook", path_req(small));
    EXPECT_EQ(hits(app, "small"), 1);
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(since(before), std::vector{started(5001, "background")});
  // The index has to be empty and not half filled: a large notebook with any index rows is left as
  // it is at open, so a partial index would stay partial.
  EXPECT_EQ(value(large, "SELECT COUNT(*) FROM search_index"), "0")
      << "a stopped backfill leaves an empty index for the next open";

  shell(large, "DROP TRIGGER slow_index");
  const std::size_t again = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(large));
  ASSERT_TRUE(wait_for(again, completed(5001, "background")));
  // The full volume and 5,001 completed rows show a new start and not a continuation.
  EXPECT_EQ(since(again),
            (std::vector{started(5001, "background"), completed(5001, "background")}));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SearchMaintenanceTest, TheEndOfInputDuringABackfillExitsCleanly) {
  const fs::path large = make_annotated("Large", 5000);
  shell(large, kSlowIndexTrigger);
  // Making the notebook has already logged a shutdown, so the test counts those first and expects
  // exactly one more.
  const std::size_t shutdowns = [&] {
    std::size_t n = 0;
    for (const auto& e : testing::audit_events(data_.path(), "quillmark.bundle_lifecycle")) {
      n += e.starts_with("app_shutdown") ? 1 : 0;
    }
    return n;
  }();
  const std::size_t before = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(large));
  // Called right after the open's reply, with the backfill still under way; the exit code must be
  // 0 all the same.
  EXPECT_EQ(app.finish(), 0);
  std::size_t after = 0;
  for (const auto& e : testing::audit_events(data_.path(), "quillmark.bundle_lifecycle")) {
    after += e.starts_with("app_shutdown") ? 1 : 0;
  }
  EXPECT_EQ(after, shutdowns + 1);
  // Stopping at exit logs neither a completion nor a failure.
  EXPECT_EQ(since(before), std::vector{started(5001, "background")});
  EXPECT_EQ(value(large, "SELECT COUNT(*) FROM search_index"), "0");
}

TEST_F(SearchMaintenanceTest, ARebuildRefusesWithoutAWritableNotebook) {
  const fs::path trip = make("Trip", 0, false);
  const std::size_t before = events().size();
  {
    Headless app(data_.path());
    // Asked before any notebook is open; the refusal is answered as an error and also logged as
    // the first of the two events expected below.
    EXPECT_EQ(app.text("rebuild_search_index", kNoRequest), err_text("no active notebook"));
    app.ok("open_notebook", path_req(trip));
    EXPECT_EQ(app.text("rebuild_search_index", kNoRequest), ok_text(R"({"rows_indexed":1})"));
    EXPECT_EQ(app.finish(), 0);
  }
  // The second element is spelled as std::string because the vector's element type is deduced and
  // both have to agree.
  EXPECT_EQ(since(before),
            (std::vector{kRebuildFailed, std::string("search_rebuilt rows=1 skipped_orphans=0")}));
  // Set between the two runs; the program still opens a notebook with this version, but read-only.
  shell(trip, "PRAGMA user_version = 19");
  const std::size_t read_only = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(trip));
  EXPECT_EQ(app.text("rebuild_search_index", kNoRequest),
            err_text("notebook bundle is open in read-only mode (forward-compat drift)"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(since(read_only), std::vector{kRebuildFailed});
}

TEST_F(SearchMaintenanceTest, ARebuildReplacesTheIndexWholeOrNotAtAll) {
  const fs::path trip = make("Trip", 3, false);
  // The extra row belongs to no node, so a successful rebuild must drop it. The trigger makes the
  // rebuild fail at "Page 3". RAISE(ABORT) undoes just the failing statement, so getting the old
  // rows back depends on the rebuild undoing its earlier work itself.
  shell(trip,
        "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
        "('node', 'deleted-behind-the-hooks', 'x', 'name', 'stale');"
        "CREATE TRIGGER refuse BEFORE INSERT ON search_index WHEN NEW.text = 'Page 3' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Two rows, the root's and the stale one, as the pages were added behind the program's back.
  const std::vector<std::string> old_index =
      shell(trip, "SELECT source_id, text FROM search_index ORDER BY id");
  Headless app(data_.path());
  app.ok("open_notebook", path_req(trip));
  EXPECT_EQ(app.text("rebuild_search_index", kNoRequest), err_text("sqlite error: refused"));
  // Read through a second connection while the program still runs, so it shows what is committed.
  // The stale row has to be there as well.
  EXPECT_EQ(shell(trip, "SELECT source_id, text FROM search_index ORDER BY id"), old_index);

  shell(trip, "DROP TRIGGER refuse");
  // The root and three pages; the stale row is gone and not counted.
  EXPECT_EQ(app.text("rebuild_search_index", kNoRequest), ok_text(R"({"rows_indexed":4})"));
  EXPECT_EQ(hits(app, "stale"), 0);
  EXPECT_EQ(hits(app, "page"), 3);

  // Even the root goes, under a program that has the notebook open. A rebuild with no sources
  // succeeds with 0 rows and leaves an empty index.
  shell(trip, "DELETE FROM nodes");
  EXPECT_EQ(app.text("rebuild_search_index", kNoRequest), ok_text(R"({"rows_indexed":0})"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(value(trip, "SELECT COUNT(*) FROM search_index"), "0");
}

TEST_F(SearchMaintenanceTest, OfTwoRebuildsAtOnceTheSecondIsRefusedWithoutAnEvent) {
  const fs::path trip = make("Trip", 2000, false);
  shell(trip, kSlowIndexTrigger);
  const std::size_t before = events().size();
  Headless app(data_.path());
  app.ok("open_notebook", path_req(trip));
  // send() does not wait for the answer, so both requests are outstanding together; app.ok() or
  // app.text() here would run them one after the other.
  const int first = app.send("rebuild_search_index", kNoRequest);
  const int second = app.send("rebuild_search_index", kNoRequest);
  std::vector<std::string> replies{app.reply_text(first), app.reply_text(second)};
  // Sorted so that the comparison does not depend on which request got to run; the expected texts
  // must be listed in sorted order too.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{err_text("search maintenance in progress"),
                                               ok_text(R"({"rows_indexed":2001})")}));
  EXPECT_EQ(app.finish(), 0);
  // Unlike a refusal for want of a writable notebook, this one logs no failure event.
  EXPECT_EQ(since(before), std::vector<std::string>{"search_rebuilt rows=2001 skipped_orphans=0"});
}

}  // namespace
}  // namespace qm::desktop::search_maintenance_headless_test
