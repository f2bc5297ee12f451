/*
 * Runs the whole-index operations against a scratch notebook database and compares the index rows,
 * cursors and counts they leave with hand-written or independently produced ones. The fixture
 * opens the notebook, holds its connection locked for the length of the test and offers small
 * insert helpers that write the source tables by plain SQL, so the index holds only what a test
 * puts there or an operation derives. Tests then drive the batches, the rebuild or the bulk
 * dataset re-index and read the result back as text: the index rows as sorted lines, and the
 * full-text tables term by term. Temporary triggers that refuse one chosen row provoke failures in
 * the middle of a transaction, and direct writes to the index stand for rows gone stale.
 */
#include "svc-search/search_index_backfill.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "svc-search/search_index_bulk.h"
#include "testing/notebook/sql.h"

namespace qm::search_index_backfill_test {

using namespace search_index;
namespace {

// Ids as the schema wants them (36 characters), ordered by `n`.
std::string id(int n) {
  // The prefix is 24 characters and the number is padded to 12, which gives 36 and leaves room for
  // the terminator. The zero padding makes text order equal number order, which the cursor
  // expectations rely on: id(9) sorts before id(10).
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012d", n);
  return buf;
}
// An id as a quoted SQL literal. Helpers that take a source_id add the quotes themselves and want
// id(n), not q(n).
std::string q(int n) { return "'" + id(n) + "'"; }

// The quotes are part of the constant, so it goes into a statement as it is. Every canvas of the
// fixture names this one hash, and the tests insert its blobs row before their first canvas.
const std::string kHash = "'" + std::string(64, 'a') + "'";

// The helpers paste their arguments into the SQL unescaped, so a name or text with a single quote
// in it would break the statement.
class BackfillTest : public ::testing::Test {
 protected:
  void sql(const std::string& text) { testing::exec_sql(db_, text); }
  std::string value(const std::string& text) { return testing::query_text(db_, text); }

  // A parent of 0 stands for none and is written as NULL, so numbers for nodes start at 1.
  void node(int n, std::string_view kind, int parent, std::string_view name,
            std::string_view position = "80") {
    sql("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES (" +
        q(n) + ", '" + std::string(kind) + "', " + (parent == 0 ? std::string("NULL") : q(parent)) +
        ", '" + std::string(name) + "', '" + std::string(position) + "', 1, 1)");
  }
  void canvas(int n, int page, std::string_view kind, std::string_view settings = "{}") {
    sql("INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
        "settings, schema_version, created_at, updated_at) VALUES (" +
        q(n) + ", " + q(page) + ", '" + std::string(kind) + "', " + kHash + ", 0, 0, 1, 1, '" +
        std::string(settings) + "', 1, 1, 1)");
  }
  // The name is also stored as its folded form, unchanged, so callers pass it in lower case.
  void tag(int n, std::string_view name) {
    sql("INSERT INTO tags (id, name, name_folded, created_at, updated_at) VALUES (" + q(n) + ", '" +
        std::string(name) + "', '" + std::string(name) + "', 1, 1)");
  }
  void tag_item(int n, int tag_id, std::string_view kind, const std::string& source_id) {
    sql("INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) VALUES (" + q(n) +
        ", " + q(tag_id) + ", '" + std::string(kind) + "', '" + source_id + "', 1)");
  }
  void meta(int n, std::string_view kind, const std::string& source_id, std::string_view key,
            std::string_view text) {
    sql("INSERT INTO item_meta (id, source_kind, source_id, key, value_text, value_folded, "
        "created_at, updated_at) VALUES (" +
        q(n) + ", '" + std::string(kind) + "', '" + source_id + "', '" + std::string(key) + "', '" +
        std::string(text) + "', lower('" + std::string(text) + "'), 1, 1)");
  }

  // One of every kind of source, its ids from `base` on (base + 0 to 29)
  // and its words drawn from `base`: a notebook holding a page and a group
  // with a page, a rich-text canvas, a table with two columns and rows, an
  // event, a picture with a caption, tags and metadata on several kinds of
  // item.
  void every_kind_of_source(int base) {
    // Each call gets its own words, such as "Belem100" and "Belem200", so a row that landed under
    // the wrong source shows up in the comparisons.
    const auto word = [&](std::string_view stem) {
      return std::string(stem) + std::to_string(base);
    };
    const auto at = [&](int n) { return base + n; };
    // The function runs several times in one notebook with the same hash, so only the first call
    // inserts the blob.
    if (value("SELECT COUNT(*) FROM blobs") == "0") {
      sql("INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES (" + kHash +
          ", 1, 1, 1)");
    }
    node(at(0), "notebook", 0, word("Atlas "));
    node(at(1), "group", at(0), word("Coast "));
    node(at(2), "page", at(1), word("Lisbon caf\u00e9 "));
    node(at(3), "page", at(0), word("Second "), "90");
    canvas(at(4), at(2), "rich_text");
    sql("INSERT INTO rich_text_instances (instance_id, data, schema_version, created_at, "
        "updated_at) VALUES (" +
        q(at(4)) +
        R"(, '{"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"Tram )" +
        word("line") + R"("}]},{"type":"paragraph","content":[{"type":"text","text":"yellow )" +
        word("w") + R"("}]}]}', 1, 1, 1))");
    canvas(at(5), at(2), "database");
    sql("INSERT INTO datasets (id, instance_id, source_kind, row_count, schema_version, "
        "created_at, updated_at) VALUES (" +
        q(at(6)) + ", " + q(at(5)) + ", 'csv', 2, 1, 1, 1)");
    sql("INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, created_at, "
        "updated_at) VALUES (" +
        q(at(7)) + ", " + q(at(6)) + ", 'c1', '" + word("Sight") + "', 0, 1, 1), (" + q(at(8)) +
        ", " + q(at(6)) + ", 'c2', 'Price', 1, 1, 1)");
    // The cells cover text, a number and a blank: the first row has c1 as text and c2 as 12.5, the
    // second a c1 of spaces, which gives no index row, and "free" in c2.
    sql("INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES (" +
        q(at(9)) + ", " + q(at(6)) + R"(, 0, '{"c1":")" + word("Belem") +
        R"(","c2":12.5}', 1, 1), ()" + q(at(10)) + ", " + q(at(6)) +
        R"(, 1, '{"c1":"  ","c2":"free"}', 1, 1))");
    canvas(at(11), at(2), "calendar");
    sql("INSERT INTO calendar_events (id, instance_id, summary, location, description, start_utc, "
        "end_utc, created_at, updated_at) VALUES (" +
        q(at(12)) + ", " + q(at(11)) + ", '" + word("Flight") +
        "', 'LIS', 'gate two', 1, 2, 1, 1)");
    canvas(at(13), at(2), "picture", R"({"caption":")" + word("Harbour") + R"(","alt":"boats"})");
    tag(at(14), word("summer"));
    tag_item(at(15), at(14), "node", id(at(2)));
    tag_item(at(16), at(14), "instance", id(at(4)));
    tag_item(at(17), at(14), "dataset_row", id(at(9)));
    meta(at(18), "node", id(at(2)), "city", word("Lisboa"));
    meta(at(19), "dataset", id(at(6)), "source", "survey");
    // A value of spaces only: its item exists, so it is no orphan, yet it yields no index row.
    meta(at(20), "node", id(at(3)), "blank", "   ");
  }

  // Every step until done, from a fresh cursor.
  std::vector<BackfillStep> backfill_all(std::size_t batch) {
    std::vector<BackfillStep> steps;
    BackfillCursor cursor;
    // The bound ends the loop if the cursor ever stops advancing; a test would then see steps
    // whose last one is not done.
    for (int guard = 0; guard < 1000; ++guard) {
      auto step = backfill_batch(db_, cursor, batch);
      // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
      // recorded here and the loop left below with the steps so far.
      EXPECT_TRUE(step.has_value()) << step.error().message;
      if (!step) break;
      steps.push_back(*step);
      if (step->done) break;
    }
    return steps;
  }

  // The index as "kind|source id|scope|field|text" lines, in key order.
  std::string index_rows() {
    // The row ids are left out, so two indexes with the same rows compare equal even if they were
    // written in a different order.
    auto stmt = db_.prepare(
        "SELECT source_kind, source_id, scope, field, text FROM search_index "
        "ORDER BY source_kind, source_id, field");
    std::string out;
    // A failed prepare or step ends the loop just as the last row does, so an error shows up as
    // missing lines in the comparison.
    while (stmt && stmt->step().value_or(false)) {
      for (int col = 0; col < 5; ++col) {
        out += stmt->text(col);
        out += col < 4 ? "|" : "\n";
      }
    }
    return out;
  }

  // Everything both full-text tables hold, term by term and position by
  // position, as lines.
  std::string full_text_contents() {
    // The instance form of fts5vocab gives one row per occurrence of a term, with the rowid of its
    // document. The text therefore matches only if the index rows have the same ids as well as the
    // same words. The tables live in temp and are created once, as a test may call this
    // repeatedly.
    sql("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_terms USING "
        "fts5vocab(main, search_index_fts, instance)");
    sql("CREATE VIRTUAL TABLE IF NOT EXISTS temp.trgm_terms USING "
        "fts5vocab(main, search_index_trgm, instance)");
    std::string out;
    for (const char* table : {"temp.fts_terms", "temp.trgm_terms"}) {
      auto stmt = db_.prepare(std::string("SELECT term, doc, col, offset FROM ") + table +
                              " ORDER BY term, doc, col, offset");
      while (stmt && stmt->step().value_or(false)) {
        for (int col = 0; col < 4; ++col) {
          out += stmt->text(col);
          out += col < 3 ? "|" : "\n";
        }
      }
    }
    return out;
  }

  // The order of these three members matters: the guard needs the open notebook and the reference
  // needs the guard. Destruction runs the other way, so the lock is released before the notebook
  // goes away. Holding it throughout meets the operations' demand for a locked connection.
  testing::NotebookDir notebook_;
  ConnectionGuard guard_ = testing::lock_for_test(notebook_.conn());
  sqlite::Database& db_ = guard_.db();
};

// One small source per stage, plus sources that must yield nothing: blank or missing cells, an
// empty description, a blank metadata value and metadata of a node that does not exist.
TEST_F(BackfillTest, EveryStageMakesTheRowsOfItsSources) {
  node(1, "notebook", 0, "Travel");
  node(2, "page", 1, "Lisbon");
  node(6, "notebook", 0, "Gone");
  node(7, "group", 6, "Loose group");
  node(3, "page", 7, "Loose page");
  sql("PRAGMA foreign_keys = OFF; DELETE FROM nodes WHERE id = " + q(6) +
      "; PRAGMA foreign_keys = ON");
  sql("INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES (" + kHash +
      ", 1, 1, 1)");
  canvas(10, 2, "rich_text");
  sql("INSERT INTO rich_text_instances (instance_id, data, schema_version, created_at, "
      "updated_at) VALUES (" +
      q(10) +
      R"(, '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"tram"}]}]}', 1, 1, 1))");
  canvas(11, 2, "database");
  sql("INSERT INTO datasets (id, instance_id, source_kind, row_count, schema_version, "
      "created_at, updated_at) VALUES (" +
      q(12) + ", " + q(11) + ", 'csv', 1, 1, 1, 1)");
  sql("INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, created_at, "
      "updated_at) VALUES (" +
      q(13) + ", " + q(12) + ", 'c1', 'Sight', 0, 1, 1)");
  // Of these two rows only c1 of the first gives a cell: its c2 is blank and the second row has no
  // cells at all.
  sql("INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES (" +
      q(14) + ", " + q(12) + R"(, 0, '{"c1":"Belem","c2":"  "}', 1, 1), ()" + q(15) + ", " + q(12) +
      ", 1, '{}', 1, 1)");
  canvas(16, 2, "calendar");
  sql("INSERT INTO calendar_events (id, instance_id, summary, location, description, start_utc, "
      "end_utc, created_at, updated_at) VALUES (" +
      q(17) + ", " + q(16) + ", 'Flight', 'LIS', '', 1, 2, 1, 1)");
  canvas(18, 2, "picture", R"({"caption":"Harbour","alt":""})");
  tag(20, "summer");
  tag_item(21, 20, "node", id(2));
  meta(22, "node", id(2), "city", "Lisboa");
  meta(23, "node", id(2), "blank", "   ");
  meta(24, "node", id(99), "gone", "orphan");

  const auto steps = backfill_all(200);
  // With room for 200 rows every stage comes back short, so each takes exactly one batch.
  ASSERT_EQ(steps.size(), 8u);
  Count rows = 0;
  Count skipped = 0;
  for (const BackfillStep& step : steps) {
    rows += step.rows_written;
    skipped += step.skipped_orphans;
  }
  EXPECT_EQ(skipped, 1u);  // the metadata row of the missing node
  const std::string page = id(2);
  // The lines follow the query's text order, so body comes before title. Source ids are composed:
  // a cell is dataset#row#column key, a column dataset#column key, and a tag or metadata row
  // starts with its item as kind:id. The scope is the page for what lies on a page, and the
  // notebook for a page and for the tags and metadata on it.
  const std::string expected =
      "calendar_event|" + id(17) + "|" + page + "|body|LIS\n" + "calendar_event|" + id(17) + "|" +
      page + "|title|Flight\n" + "canvas|" + id(10) + "|" + page + "|body|tram\n" +
      "dataset_cell|" + id(12) + "#" + id(14) + "#c1|" + page + "|cell|Belem\n" +
      "dataset_column|" + id(12) + "#c1|" + page + "|name|Sight\n" + "meta|node:" + page +
      "#city|" + id(1) + "|meta|Lisboa\n" + "node|" + id(1) + "|" + id(1) + "|name|Travel\n" +
      "node|" + page + "|" + id(1) + "|name|Lisbon\n" + "node|" + id(3) + "|" + id(3) +
      "|name|Loose page\n" + "node|" + id(7) + "|" + id(7) + "|name|Loose group\n" +
      "picture_caption|" + id(18) + "|" + page + "|caption|Harbour\n" + "tag|node:" + page + "|" +
      id(1) + "|tag|summer\n";
  EXPECT_EQ(index_rows(), expected);
  // Four nodes, two fields of the event, and one row each for canvas, column, cell, caption, tag
  // and metadata make 12.
  EXPECT_EQ(rows, 12u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'belem'"),
            "1");
}

TEST_F(BackfillTest, BatchesMoveTheCursorAsTheirRowsCome) {
  struct Case {
    const char* name;
    int nodes;
    std::size_t batch;
    std::vector<BackfillCursor> cursors;  // after each of the first steps
  };
  // In the first case two nodes fill a batch of 2, so the cursor stays in stage 0 at id(2); the
  // next batch finds none and moves to stage 1 with an empty key. With a batch of 0, taken as 1,
  // the same two nodes need three batches.
  const std::vector<Case> cases = {
      {"a stage of exactly the batch size takes one more, empty batch",
       2,
       2,
       {{0, id(2), ""}, {1, "", ""}}},
      {"a batch size of 0 is taken as 1", 2, 0, {{0, id(1), ""}, {0, id(2), ""}, {1, "", ""}}},
      {"an empty notebook moves a stage per batch", 0, 200, {{1, "", ""}, {2, "", ""}}},
      {"a short stage ends with its batch", 1, 200, {{1, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with its own nodes and a fresh cursor. Index rows of the case before may
    // remain, which does not matter: the cursor follows the source rows alone.
    sql("DELETE FROM nodes");
    for (int n = 1; n <= c.nodes; ++n) node(n, "notebook", 0, "N" + std::to_string(n));
    BackfillCursor cursor;
    for (const BackfillCursor& expected : c.cursors) {
      auto step = backfill_batch(db_, cursor, c.batch);
      ASSERT_TRUE(step.has_value());
      EXPECT_FALSE(step->done);
      EXPECT_EQ(cursor, expected);
    }
  }
}

TEST_F(BackfillTest, AnEmptyNotebookTakesEightBatchesThenAnswersDoneWithoutATransaction) {
  const auto steps = backfill_all(200);
  ASSERT_EQ(steps.size(), 8u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The eighth batch itself reports done, since an empty stage 7 moves the cursor past the end;
    // no further call is needed to learn it.
    EXPECT_EQ(steps[i], (BackfillStep{0, 0, i == 7})) << "batch " << i;
  }
  BackfillCursor finished{8, "", ""};
  sql("BEGIN");  // a transaction of the batch would fail inside this one
  auto again = backfill_batch(db_, finished, 200);
  sql("ROLLBACK");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (BackfillStep{0, 0, true}));
}

TEST_F(BackfillTest, OrphanedTagsAndMetadataAreSkippedAndCountedApart) {
  node(1, "notebook", 0, "Notebook");
  tag(20, "alpha");
  tag(21, "beta");
  tag_item(30, 20, "canvas", id(1));  // a kind that never resolves
  tag_item(31, 20, "node", id(98));   // two tags on one missing node
  tag_item(32, 21, "node", id(98));
  tag_item(33, 21, "node", id(1));
  meta(40, "node", id(97), "k", "v");

  EXPECT_EQ(count_sources(db_).value_or(0), 2u);  // the node and its tagged self
  // Counted per item_tags row: 30, 31 and 32 make three, and the metadata row 40 makes four. The
  // backfill below counts distinct items instead, so the two tags on node 98 are one skip there
  // and the total is 3.
  EXPECT_EQ(count_orphan_tag_meta(db_).value_or(0), 4u);
  Count skipped = 0;
  for (const BackfillStep& step : backfill_all(200)) skipped += step.skipped_orphans;
  EXPECT_EQ(skipped, 3u);  // the canvas item, the missing node once, the metadata row
  EXPECT_EQ(value("SELECT text FROM search_index WHERE source_kind = 'tag'"), "beta");
}

TEST_F(BackfillTest, AFailedBatchLeavesTheCursorAndItsRowsAsTheyWere) {
  node(1, "notebook", 0, "Notebook");
  node(2, "page", 1, "Page");
  sql("INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES (" + kHash +
      ", 1, 1, 1)");
  canvas(10, 2, "database");
  sql("INSERT INTO datasets (id, instance_id, source_kind, row_count, schema_version, "
      "created_at, updated_at) VALUES (" +
      q(11) + ", " + q(10) + ", 'csv', 2, 1, 1, 1)");
  sql("INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES (" +
      q(12) + ", " + q(11) + R"(, 0, '{"a":"first"}', 1, 1), ()" + q(13) + ", " + q(11) +
      R"(, 1, '{"a":"second"}', 1, 1))");
  // Batches of one row walk through the first three stages, however many batches each takes, and
  // stop at the start of the cells.
  BackfillCursor cursor;
  while (cursor.stage < 3) ASSERT_TRUE(backfill_batch(db_, cursor, 1).has_value());
  ASSERT_TRUE(backfill_batch(db_, cursor, 1).has_value());
  ASSERT_EQ(cursor, (BackfillCursor{3, id(12), ""}));
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the check
  // below that none is open shows that the batch rolled back by itself. The trigger's message
  // comes back as the error's message.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON search_index WHEN NEW.text = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Count before = std::stoull(value("SELECT COUNT(*) FROM search_index"));

  auto failed = backfill_batch(db_, cursor, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "refused");
  EXPECT_EQ(cursor, (BackfillCursor{3, id(12), ""}));
  EXPECT_EQ(std::stoull(value("SELECT COUNT(*) FROM search_index")), before);
  EXPECT_FALSE(db_.in_transaction());

  sql("DROP TRIGGER refuse");
  auto repeated = backfill_batch(db_, cursor, 1);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->rows_written, 1u);
  // One row came back for a batch of one, so the stage is not yet known to be finished and the
  // cursor stays in stage 3.
  EXPECT_EQ(cursor, (BackfillCursor{3, id(13), ""}));
}

TEST_F(BackfillTest, AFullRebuildDropsStaleRowsOrKeepsTheOldIndexWhole) {
  node(1, "notebook", 0, "Fresh");
  // Written straight into the index with no node behind it. A backfill would leave such a row;
  // only emptying the index removes it.
  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('node', 'deleted-behind-the-hooks', 'x', 'name', 'stale')");
  // Refuses the one row the rebuild has to write, so the failure comes after the index has been
  // emptied inside the transaction. Finding the stale row again below proves that the emptying was
  // rolled back too.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON search_index WHEN NEW.text = 'Fresh' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(full_rebuild(db_, 200).has_value());
  EXPECT_EQ(index_rows(), "node|deleted-behind-the-hooks|x|name|stale\n");
  EXPECT_FALSE(db_.in_transaction());

  sql("DROP TRIGGER refuse");
  auto rows = full_rebuild(db_, 200);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 1u);
  EXPECT_EQ(index_rows(), "node|" + id(1) + "|" + id(1) + "|name|Fresh\n");
  // An error becomes the text "failed" here, so it cannot pass for the empty answer that means
  // both tables are in step.
  EXPECT_EQ(run_integrity_check(db_).value_or("failed"), std::nullopt);
}

// The rebuild sets the full-text triggers aside and fills the full-text
// tables once at the end: the index rows and everything both full-text
// tables hold are those of the batches that keep the tables in step row by
// row, over a stale index, and the triggers are back afterwards.
TEST_F(BackfillTest, AFullRebuildWritesWhatTheBatchesWriteRowByRow) {
  // The bases are 100 apart and each set uses fewer than 30 ids, so the sets do not collide. Four
  // sets hold 16 nodes, which in batches of 3 takes six batches, so stages are resumed in the
  // middle.
  for (int base = 100; base <= 400; base += 100) every_kind_of_source(base);
  const auto steps = backfill_all(3);
  ASSERT_FALSE(steps.empty());
  const std::string rows_by_batches = index_rows();
  const std::string text_by_batches = full_text_contents();
  ASSERT_NE(text_by_batches, "");
  // The CREATE statements themselves are compared, in name order, so a trigger that came back
  // changed or not at all is noticed.
  const std::string triggers = value(
      "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master "
      "WHERE type = 'trigger' AND tbl_name = 'search_index' ORDER BY name)");

  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('node', 'deleted-behind-the-hooks', 'x', 'name', 'stale')");
  // With the stale row above, the index is now wrong in both directions: it has a row too many and
  // lacks others. The rowid subquery is there because SQLite accepts LIMIT directly on a DELETE
  // only when built with that option.
  sql("DELETE FROM search_index WHERE rowid IN (SELECT rowid FROM search_index LIMIT 5)");
  auto rows = full_rebuild(db_, 3);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(index_rows(), rows_by_batches);
  // Into an emptied table each row is written once, so the count of writes equals the count of
  // rows.
  EXPECT_EQ(*rows, std::stoull(value("SELECT COUNT(*) FROM search_index")));
  EXPECT_EQ(value("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master "
                  "WHERE type = 'trigger' AND tbl_name = 'search_index' ORDER BY name)"),
            triggers);
  EXPECT_EQ(run_integrity_check(db_).value_or("failed"), std::nullopt);
  // The batches wrote the rows with ids 1 up; so did the rebuild, into an
  // emptied table: the full-text tables hold the same entries.
  ASSERT_TRUE(clear_index(db_).has_value());
  EXPECT_EQ(full_text_contents(), "");
  backfill_all(3);
  EXPECT_EQ(full_text_contents(), text_by_batches);
  ASSERT_TRUE(full_rebuild(db_, 200).has_value());
  // The batch size went from 3 to 200 and the entries are still the same: stages and keys come in
  // the same order whatever the size, so the rows get the same ids.
  EXPECT_EQ(full_text_contents(), text_by_batches);

  // The triggers follow a write after the rebuild again.
  ASSERT_TRUE(upsert_rows(db_, std::vector<IndexRow>{{SourceKind::node, "later", "later",
                                                      Field::name, "zeppelin"}})
                  .has_value());
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'zeppelin'"),
            "1");
  // A piece from the middle of the word, which only the trigram table can match; the query above
  // needs the whole word.
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_trgm WHERE search_index_trgm MATCH 'eppel'"),
            "1");
}

// The bulk re-index of one dataset writes what the full re-index writes for
// it, over stale rows of its own (edited, deleted and added cells behind the
// hooks' back), and leaves every other source's rows and both full-text
// tables in step.
TEST_F(BackfillTest, ADatasetReindexedInBulkHoldsTheRowsOfAFullReindex) {
  for (int base = 100; base <= 300; base += 100) every_kind_of_source(base);
  backfill_all(200);
  // The dataset and the page of the second set, base 200; the sets 100 and 300 are the neighbours
  // that must stay untouched.
  const std::string dataset = id(206);
  const std::string page = id(202);
  // Changes a text cell, turns a number into false and adds a c3 that has no row in
  // dataset_columns.
  sql(R"(UPDATE dataset_rows SET cells = '{"c1":"Sintra","c2":false,"c3":"new column cell"}' )"
      "WHERE id = " +
      q(209));
  sql("DELETE FROM dataset_rows WHERE id = " + q(210));
  sql("PRAGMA ignore_check_constraints = ON");  // a row no command could write
  // Row 290 lists c2 before c1 and holds a very small number; row 291 is not JSON at all. Both
  // must be treated by the bulk path as the full rebuild treats them.
  sql("INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES (" +
      q(290) + ", " + q(206) + R"(, 5, '{"c2":"added later","c1":1e-7}', 1, 1), ()" + q(291) +
      ", " + q(206) + R"(, 6, 'not json', 1, 1))");
  sql("PRAGMA ignore_check_constraints = OFF");
  sql("UPDATE dataset_columns SET name = 'Cost' WHERE id = " + q(208));

  auto written = reindex_dataset(db_, dataset, page);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  // Kept before the full rebuild below overwrites the index, which then serves as the yardstick.
  const std::string bulk = index_rows();
  EXPECT_EQ(run_integrity_check(db_).value_or("failed"), std::nullopt);
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'sintra'"),
            "1");
  // Unquoted, this is two terms that must both occur. Each has three characters, the least a
  // trigram term can match with, and "added later" contains both.
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_trgm WHERE search_index_trgm MATCH 'ded lat'"),
            "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'free'"),
            "2");  // the two other tables' cells; this one's row went
  // The prefix with # takes in the dataset's columns and its cells, but not metadata on the
  // dataset, whose source id starts with its kind.
  EXPECT_EQ(*written, std::stoull(value("SELECT COUNT(*) FROM search_index WHERE source_id "
                                        "LIKE '" +
                                        dataset + "#%'")));

  ASSERT_TRUE(full_rebuild(db_, 200).has_value());
  EXPECT_EQ(bulk, index_rows());
  // The triggers are back: a later write reaches both full-text tables.
  ASSERT_TRUE(reindex_dataset(db_, dataset, page).has_value());
  // Repeating the bulk re-index over an index already in step changes no row.
  EXPECT_EQ(bulk, index_rows());
  ASSERT_TRUE(upsert_rows(db_, std::vector<IndexRow>{{SourceKind::node, "later", "later",
                                                      Field::name, "zeppelin"}})
                  .has_value());
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_trgm WHERE search_index_trgm MATCH 'eppel'"),
            "1");
  EXPECT_EQ(run_integrity_check(db_).value_or("failed"), std::nullopt);
}

// A capped count answers the whole volume up to the cap and cap + 1 past
// it, whichever source tables the volume is spread over.
TEST_F(BackfillTest, ACappedSourceCountStopsOnePastItsCap) {
  every_kind_of_source(100);
  every_kind_of_source(200);
  const Count volume = count_sources(db_).value_or(0);
  ASSERT_GT(volume, 20u);
  // The caps cover far below, just below, at and above the volume. With a volume of 30, caps of
  // 29, 30 and 31 all answer 30: the first as cap + 1, the others as the full count.
  for (const Count cap : {Count{0}, Count{1}, Count{5}, volume - 1, volume, volume + 1}) {
    EXPECT_EQ(count_sources(db_, cap).value_or(0), std::min(volume, cap + 1)) << cap;
  }
}

TEST_F(BackfillTest, NeedsABackfillOnlyWithAnEmptyIndexAndSomethingToIndex) {
  // The fallback is the opposite of the expected answer here and below, so an error fails the
  // check instead of passing for it.
  EXPECT_EQ(needs_backfill(db_).value_or(true), false);  // volume 0
  tag(20, "alpha");
  tag_item(30, 20, "node", id(98));  // only tags of a gone item: still volume 0
  EXPECT_EQ(needs_backfill(db_).value_or(true), false);
  node(1, "notebook", 0, "Notebook");
  EXPECT_EQ(needs_backfill(db_).value_or(false), true);
  // One row is enough to count as filled, even one that belongs to no source.
  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('node', 'x', 'x', 'name', 'one row')");
  EXPECT_EQ(needs_backfill(db_).value_or(true), false);
  ASSERT_TRUE(clear_index(db_).has_value());
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts"), "0");
}

TEST_F(BackfillTest, TheIntegrityCheckNamesTheFirstTableOutOfStepAndRebuildMendsIt) {
  node(1, "notebook", 0, "Notebook");
  ASSERT_TRUE(full_rebuild(db_, 200).has_value());
  // FTS5's 'delete' command takes entries out of the full-text table alone. It must be given the
  // same values that were indexed, hence the SELECT from the index rows, which stay in place. Both
  // tables are put out of step, so the check has to name the first.
  sql("INSERT INTO search_index_fts(search_index_fts, rowid, source_kind, scope, field, text) "
      "SELECT 'delete', id, source_kind, scope, field, text FROM search_index");
  sql("INSERT INTO search_index_trgm(search_index_trgm, rowid, text) "
      "SELECT 'delete', id, text FROM search_index");
  EXPECT_EQ(run_integrity_check(db_).value_or(std::nullopt), std::string(kFtsTable));
  // The index rows were never touched, so rebuilding from them is enough to bring both tables
  // back.
  ASSERT_TRUE(rebuild_fts(db_).has_value());
  EXPECT_EQ(run_integrity_check(db_).value_or("failed"), std::nullopt);
  EXPECT_EQ(value("SELECT COUNT(*) FROM search_index_fts WHERE search_index_fts MATCH 'notebook'"),
            "1");
}

}  // namespace
}  // namespace qm::search_index_backfill_test
