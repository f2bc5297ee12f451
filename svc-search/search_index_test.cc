/*
 * Runs the index's writes against a real notebook database: upserts, replacements, removals by
 * key, prefix or scope, and changes of scope. A test typically seeds rows through `add`, writes
 * over the held connection, checks the count answered, and then reads the tables through the
 * shell, which sees only what was committed. Where the statements themselves matter, a
 * `StatementTrace` opened after the seeding records them, to pin down transactions, chunk sizes
 * and reuse. Failures are provoked with temporary triggers or a second writer, and the old rows
 * must then still stand.
 */
#include "svc-search/search_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/notebook/statement_trace.h"

namespace qm::search_index {
namespace {

using testing::StatementTrace;

IndexRow row(SourceKind kind, std::string id, Field field, std::string text,
             std::string scope = "scope") {
  // The scope is third in `IndexRow` but last among the parameters here, so that most tests can
  // leave it at its default.
  return {kind, std::move(id), std::move(scope), field, std::move(text)};
}

IndexRow meta(std::string id) { return row(SourceKind::meta, std::move(id), Field::meta, "v"); }
IndexRow cell(std::string id) {
  return row(SourceKind::dataset_cell, std::move(id), Field::cell, "v");
}

// A migrated notebook, its connection held as a caller of the index holds
// it, and the sqlite3 shell to look at what the writes committed.
class SearchIndexTest : public ::testing::Test {
 protected:
  // Answers one line per row, each ended by a newline, with columns parted by "|"; no rows give an
  // empty string. The expected texts below rely on this.
  std::string shell(std::string_view sql) const {
    return testing::shell_query(notebook_.dir() / "notebook.db", sql);
  }
  // "source_id" lines of the rows of `kind`, in id order.
  std::string ids_of(SourceKind kind) const {
    return shell("SELECT source_id FROM search_index WHERE source_kind = '" +
                 std::string(word_of(kind)) + "' ORDER BY source_id");
  }
  // The count must equal the list's length, which holds even if a key is repeated, as upserts are
  // counted per row given. A failed ASSERT leaves only this function, not the test that called it.
  void add(const std::vector<IndexRow>& rows) {
    auto written = upsert_rows(db_, rows);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    ASSERT_EQ(*written, rows.size());
  }
  // Asserts success and answers the count.
  static Count ok(const sqlite::Result<Count>& result) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
    // An error becomes a number with every bit set, so it cannot pass for an expected 0.
    return result.value_or(~Count{0});
  }

  // The order of these three members matters: the guard locks the notebook's connection and `db_`
  // refers into the guard. Destruction runs the other way, so the guard goes before the notebook
  // does.
  testing::NotebookDir notebook_;
  ConnectionGuard guard_ = testing::lock_for_test(notebook_.conn());
  sqlite::Database& db_ = guard_.db();
};

TEST_F(SearchIndexTest, UpsertOfAnExistingKeyKeepsTheRowAndBothFullTextTablesFindOnlyTheNewText) {
  add({row(SourceKind::node, "n1", Field::name, "Alpha Bravo", "old scope"),
       row(SourceKind::node, "n2", Field::name, "Unrelated")});
  // Holds the id with the shell's newline, so it compares directly with the one-row answers below,
  // and loses its last character where more columns follow.
  const std::string id = shell("SELECT id FROM search_index WHERE source_id = 'n1'");

  EXPECT_EQ(ok(upsert_rows(db_, std::vector{row(SourceKind::node, "n1", Field::name,
                                                "Charlie Delta", "new scope")})),
            1u);

  EXPECT_EQ(shell("SELECT id, scope, text FROM search_index WHERE source_id = 'n1'"),
            id.substr(0, id.size() - 1) + "|new scope|Charlie Delta\n");
  EXPECT_EQ(shell("SELECT count(*) FROM search_index"), "2\n");
  EXPECT_EQ(shell("SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'charlie'"), id);
  EXPECT_EQ(shell("SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'alpha'"), "");
  EXPECT_EQ(shell("SELECT scope FROM search_index_fts WHERE search_index_fts MATCH 'delta'"),
            "new scope\n");
  // The trigram table matches inside words: "arl" is in "Charlie", and "lph" was in "Alpha".
  EXPECT_EQ(shell("SELECT rowid FROM search_index_trgm WHERE search_index_trgm MATCH 'arl'"), id);
  EXPECT_EQ(shell("SELECT rowid FROM search_index_trgm WHERE search_index_trgm MATCH 'lph'"), "");
  // FTS5 takes this command as an insert into the column named after the table, and the statement
  // fails if the full-text index is inconsistent.
  EXPECT_TRUE(
      db_.exec("INSERT INTO search_index_fts(search_index_fts) VALUES ('integrity-check');"
               "INSERT INTO search_index_trgm(search_index_trgm) VALUES ('integrity-check')"));
}

// Rows go 64 a statement, each size of statement from the cache; a later row
// of the same key updates the earlier one as separate statements would.
TEST_F(SearchIndexTest, UpsertWritesUpTo64RowsAStatementInListOrder) {
  std::vector<IndexRow> rows;
  for (int i = 0; i < 129; ++i) {
    rows.push_back(row(SourceKind::node, "n" + std::to_string(i), Field::name, "first"));
  }
  // The 130 rows split into 64, 64 and 2. The first "n3" is in the first statement and this one in
  // the last, so the update has to work across statements.
  rows.push_back(row(SourceKind::node, "n3", Field::name, "second"));
  StatementTrace trace(db_);
  EXPECT_EQ(ok(upsert_rows(db_, rows)), 130u);
  const auto upserts = trace.starting_with("INSERT INTO search_index");
  ASSERT_EQ(upserts.size(), 3u);
  // Equal sizes share one cached statement; the last, of two rows, needs another.
  EXPECT_EQ(upserts[0].handle, upserts[1].handle);
  EXPECT_EQ(trace.texts().front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(trace.texts().back(), "COMMIT");
  EXPECT_EQ(shell("SELECT count(*) FROM search_index"), "129\n");
  const std::string id = shell("SELECT id FROM search_index WHERE source_id = 'n3'");
  EXPECT_EQ(shell("SELECT text FROM search_index WHERE source_id = 'n3'"), "second\n");
  EXPECT_EQ(shell("SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'second'"), id);
  // All 130 rows were counted as written, but there are 129 keys, and "n3" no longer says "first".
  EXPECT_EQ(shell("SELECT count(*) FROM search_index_fts WHERE search_index_fts MATCH 'first'"),
            "128\n");
}

// Writes with nothing to do answer 0 and run no statement, not even BEGIN.
TEST_F(SearchIndexTest, WritesWithNothingToDoRunNoStatement) {
  // This row would show a write that took "nothing given" for "everything": every id starts with
  // the empty prefix, yet the empty prefix must remove nothing.
  add({meta("node:x#k")});
  const std::vector<std::string> none;
  const struct {
    const char* what;
    std::function<sqlite::Result<Count>()> write;
  } cases[] = {
      {"upsert_rows", [&] { return upsert_rows(db_, {}); }},
      {"remove_id_range", [&] { return remove_id_range(db_, SourceKind::meta, ""); }},
      {"remove_sources_and_scopes", [&] { return remove_sources_and_scopes(db_, none, none); }},
      {"rescope_nodes", [&] { return rescope_nodes(db_, none, "s"); }},
      {"rescope_annotations", [&] { return rescope_annotations(db_, none, "s"); }},
      {"delete_where_in", [&] { return delete_where_in(db_, ListColumn::scope, none); }},
  };
  for (const auto& c : cases) {
    StatementTrace trace(db_);
    EXPECT_EQ(ok(c.write()), 0u) << c.what;
    EXPECT_EQ(trace.texts(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(ids_of(SourceKind::meta), "node:x#k\n");
}

TEST_F(SearchIndexTest, ReplaceItemLeavesOnlyTheNewRowsAndTheLaterOfTwoForOneField) {
  add({row(SourceKind::canvas, "c1", Field::title, "Old title"),
       row(SourceKind::canvas, "c1", Field::body, "Old body"),
       row(SourceKind::canvas, "c2", Field::body, "Other canvas")});

  // Both rows have the key of c1's body, so the second overwrites the first, scope included, while
  // the count is still 2. The old title is not in the new list and goes.
  EXPECT_EQ(
      ok(replace_item(db_, SourceKind::canvas, "c1",
                      std::vector{row(SourceKind::canvas, "c1", Field::body, "First", "s1"),
                                  row(SourceKind::canvas, "c1", Field::body, "Second", "s2")})),
      2u);
  EXPECT_EQ(shell("SELECT source_id, field, scope, text FROM search_index ORDER BY source_id"),
            "c1|body|s2|Second\nc2|body|scope|Other canvas\n");

  // The count is of rows written, not removed: an empty replacement clears the item and answers 0,
  // whereas `remove_item` answers the rows it took.
  EXPECT_EQ(ok(replace_item(db_, SourceKind::canvas, "c1", {})), 0u);
  EXPECT_EQ(ids_of(SourceKind::canvas), "c2\n");
  EXPECT_EQ(ok(remove_item(db_, SourceKind::canvas, "c2")), 1u);
  EXPECT_EQ(ids_of(SourceKind::canvas), "");
}

TEST_F(SearchIndexTest, AFailedWriteChangesNothing) {
  add({row(SourceKind::canvas, "c1", Field::title, "Kept title")});
  // The new title passes this trigger and the body does not, so the replacement fails on part of
  // its list. Being temporary, the trigger exists only on this connection.
  testing::exec_sql(db_,
                    "CREATE TEMP TRIGGER refuse_bodies BEFORE INSERT ON search_index "
                    "WHEN NEW.field = 'body' BEGIN SELECT RAISE(ABORT, 'no bodies'); END");

  const auto failed = replace_item(db_, SourceKind::canvas, "c1",
                                   std::vector{row(SourceKind::canvas, "c1", Field::title, "New"),
                                               row(SourceKind::canvas, "c1", Field::body, "Body")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no bodies");
  // A transaction left open here would make the next write's BEGIN fail.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(shell("SELECT text FROM search_index"), "Kept title\n");
  EXPECT_EQ(shell("SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'kept'"),
            shell("SELECT id FROM search_index"));

  // A database another connection is writing refuses BEGIN IMMEDIATE itself.
  sqlite3_busy_timeout(db_.get(), 0);
  // With the busy timeout at 0, the second connection's write lock makes BEGIN IMMEDIATE fail at
  // once instead of waiting.
  auto other = sqlite::Database::open(notebook_.dir() / "notebook.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  StatementTrace trace(db_);
  const auto busy = remove_item(db_, SourceKind::canvas, "c1");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, SQLITE_BUSY);
  // No transaction was opened, so neither a delete nor a ROLLBACK may follow.
  EXPECT_EQ(trace.texts(), std::vector<std::string>{"BEGIN IMMEDIATE"});
  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_EQ(shell("SELECT text FROM search_index"), "Kept title\n");
}

TEST_F(SearchIndexTest, RemoveIdRangeTakesExactlyTheIdsStartingWithThePrefix) {
  add({meta("node:X#k"), meta("node:X#other"), meta("node:XY#k"), meta("node:X"), meta("node:W#k"),
       row(SourceKind::tag, "node:X#k", Field::tag, "same id, other kind")});
  // The range runs from "node:X#" up to but not including "node:X$", as "$" follows "#". "node:X"
  // sorts below it and "node:XY#k" above it.
  EXPECT_EQ(ok(remove_id_range(db_, SourceKind::meta, "node:X#")), 2u);
  EXPECT_EQ(ids_of(SourceKind::meta), "node:W#k\nnode:X\nnode:XY#k\n");
  EXPECT_EQ(ids_of(SourceKind::tag), "node:X#k\n");
}

TEST_F(SearchIndexTest, RemoveIdRangeHoldsAtTheLastCharacters) {
  // U+D7FF, whose next code point is a surrogate, and U+10FFFF, the last.
  add({meta("k\u00E9"), meta("k\uD7FF"), meta("k\uD7FFz"), meta("k\uE000"), meta("k\U0010FFFF"),
       meta("k\U0010FFFF\U0010FFFF"), meta("l"), meta("\U0010FFFFa"), meta("\uFFFF")});
  EXPECT_EQ(ok(remove_id_range(db_, SourceKind::meta, "k\uD7FF")), 2u);
  // Nothing follows U+10FFFF, so the step moves to the character before it and the bound is "l",
  // which is itself kept.
  EXPECT_EQ(ok(remove_id_range(db_, SourceKind::meta, "k\U0010FFFF")), 2u);
  // Here no character is left to step, so there is no upper bound, and the row must go all the
  // same.
  EXPECT_EQ(ok(remove_id_range(db_, SourceKind::meta, "\U0010FFFF")), 1u);
  EXPECT_EQ(ids_of(SourceKind::meta), "k\u00E9\nk\uE000\nl\n\uFFFF\n");
}

// Several cases cross a change in encoded length, such as U+07FF to U+0800 from two bytes to
// three, where adding one to the last byte would not give valid UTF-8. There is no bound for an
// empty prefix, one of U+10FFFF alone, or one that is not UTF-8.
TEST(PrefixUpperBound, StepsTheLastCharacterToTheNextOne) {
  const struct {
    std::string prefix;
    std::optional<std::string> bound;
  } cases[] = {
      {"node:x#", "node:x$"},         {"a", "b"},
      {"\u00E9", "\u00EA"},           {"\x7F", "\u0080"},
      {"\u07FF", "\u0800"},           {"\uFFFF", "\U00010000"},
      {"x\uD7FF", "x\uE000"},         {"x\U0010FFFF", "y"},
      {"x\U0010FFFF\U0010FFFF", "y"}, {"", std::nullopt},
      {"\U0010FFFF", std::nullopt},   {"a\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_upper_bound(c.prefix), c.bound) << c.prefix;
}

// "_" matches any character under LIKE and letters match in either case;
// the dataset removals compare exactly.
TEST_F(SearchIndexTest, DatasetRemovalsTakeOnlyTheirOwnRows) {
  const std::string d = "ds1";
  add({row(SourceKind::dataset_column, d + "#a_b", Field::name, "v"),
       row(SourceKind::dataset_column, d + "#aXb", Field::name, "v"),
       row(SourceKind::dataset_column, d + "#ABC", Field::name, "v"),
       row(SourceKind::dataset_column, d + "#abc", Field::name, "v"),
       row(SourceKind::dataset_column, d + "#y", Field::name, "v"),
       row(SourceKind::dataset_column, "ds2#a_b", Field::name, "v"), cell(d + "#r1#a_b"),
       cell(d + "#r1#aXb"), cell(d + "#r2#a_b"), cell(d + "#r1#ABC"), cell(d + "#r1#abc"),
       cell(d + "#r1#x#y"), cell(d + "#r1#y"), cell(d + "#r_1#y"), cell(d + "#rX1#y"),
       cell("ds2#r1#a_b"), cell("ds1x#r1#a_b"),
       row(SourceKind::meta, "dataset:" + d + "#k", Field::meta, "v")});

  // The column row and its cells in r1 and r2 make 3; the "aXb" rows stay.
  EXPECT_EQ(ok(remove_dataset_column(db_, d, "a_b")), 3u);
  EXPECT_EQ(ok(remove_dataset_column(db_, d, "ABC")), 2u);
  // A cell's id is dataset, row and column key parted by "#", and the key is all that follows the
  // second "#". So "ds1#r1#x#y" is a cell of column "x#y", and the 4 are the column row and the
  // "y" cells of r1, r_1 and rX1.
  EXPECT_EQ(ok(remove_dataset_column(db_, d, "y")), 4u) << "not the cell of column x#y";
  EXPECT_EQ(ids_of(SourceKind::dataset_column), "ds1#aXb\nds1#abc\nds2#a_b\n");
  EXPECT_EQ(ids_of(SourceKind::dataset_cell),
            "ds1#r1#aXb\nds1#r1#abc\nds1#r1#x#y\nds1x#r1#a_b\nds2#r1#a_b\n");

  add({cell(d + "#r_1#k"), cell(d + "#rX1#k")});
  // The earlier "y" cell of r_1 went with its column, leaving only the "k" cell just added; rX1
  // keeps its own.
  EXPECT_EQ(ok(remove_dataset_row(db_, d, "r_1")), 1u);
  EXPECT_EQ(ok(remove_dataset_row(db_, d, "r1")), 3u);
  EXPECT_EQ(ids_of(SourceKind::dataset_cell), "ds1#rX1#k\nds1x#r1#a_b\nds2#r1#a_b\n");

  // What is left of ds1 is two columns and one cell. "ds1x" is spared because the prefix includes
  // the "#", and the metadata row because it is of another kind.
  EXPECT_EQ(ok(remove_dataset(db_, d)), 3u);
  EXPECT_EQ(ids_of(SourceKind::dataset_column), "ds2#a_b\n");
  EXPECT_EQ(ids_of(SourceKind::dataset_cell), "ds1x#r1#a_b\nds2#r1#a_b\n");
  EXPECT_EQ(ids_of(SourceKind::meta), "dataset:ds1#k\n");
}

TEST_F(SearchIndexTest, ReplaceDatasetLeavesOnlyTheNewRowsOfThatDataset) {
  add({row(SourceKind::dataset_column, "ds1#gone", Field::name, "v"), cell("ds1#r1#gone"),
       cell("ds1#r9#a"), row(SourceKind::dataset_column, "ds2#a", Field::name, "v"),
       cell("ds2#r1#a"), cell("ds1x#r1#a"),
       row(SourceKind::meta, "dataset:ds1#k", Field::meta, "v")});

  EXPECT_EQ(
      ok(replace_dataset(db_, "ds1",
                         std::vector{row(SourceKind::dataset_column, "ds1#a", Field::name, "A"),
                                     cell("ds1#r1#a")})),
      2u);
  EXPECT_EQ(ids_of(SourceKind::dataset_column), "ds1#a\nds2#a\n");
  EXPECT_EQ(ids_of(SourceKind::dataset_cell), "ds1#r1#a\nds1x#r1#a\nds2#r1#a\n");
  EXPECT_EQ(ids_of(SourceKind::meta), "dataset:ds1#k\n");

  // Two rows are removed here, but the count is of rows written.
  EXPECT_EQ(ok(replace_dataset(db_, "ds1", {})), 0u) << "an empty dataset loses its rows";
  EXPECT_EQ(ids_of(SourceKind::dataset_column), "ds2#a\n");
  EXPECT_EQ(ids_of(SourceKind::dataset_cell), "ds1x#r1#a\nds2#r1#a\n");
}

TEST_F(SearchIndexTest, AFailedCellDeleteLeavesTheColumnRow) {
  add({row(SourceKind::dataset_column, "ds1#c", Field::name, "Amount"), cell("ds1#r1#c")});
  // Only cells are refused, so deleting the column row would succeed by itself; it has to survive
  // because both deletes share one transaction.
  testing::exec_sql(
      db_,
      "CREATE TEMP TRIGGER keep_cells BEFORE DELETE ON search_index "
      "WHEN OLD.source_kind = 'dataset_cell' BEGIN SELECT RAISE(ABORT, 'cells are kept'); END");
  const auto failed = remove_dataset_column(db_, "ds1", "c");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "cells are kept");
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(ids_of(SourceKind::dataset_column), "ds1#c\n");
  EXPECT_EQ(shell("SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'amount'"),
            shell("SELECT id FROM search_index WHERE source_kind = 'dataset_column'"));
}

// 1,801 values go in three statements of 900, 900 and 1.
std::vector<std::string> numbered(std::string_view stem, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(stem) + std::to_string(i));
  return out;
}

std::vector<int> parameter_counts(const std::vector<testing::TracedStatement>& statements) {
  std::vector<int> out;
  for (const auto& s : statements) out.push_back(s.parameters);
  return out;
}

TEST_F(SearchIndexTest, LongListsGoInChunksOf900) {
  const auto ids = numbered("n", 1801);
  std::vector<IndexRow> rows;
  for (const auto& id : ids) rows.push_back(row(SourceKind::node, id, Field::name, "x"));
  // Shares its source id with node "n0", to tell the writes that go by kind from those that do
  // not.
  rows.push_back(row(SourceKind::tag, "n0", Field::tag, "same id, other kind"));
  add(rows);

  {
    StatementTrace trace(db_);
    EXPECT_EQ(ok(rescope_nodes(db_, ids, "moved")), 1801u);
    // Each statement has two parameters besides its ids: 900 + 2, 900 + 2 and 1 + 2.
    EXPECT_EQ(parameter_counts(trace.starting_with("UPDATE search_index")),
              (std::vector<int>{902, 902, 3}));
    EXPECT_EQ(trace.texts().front(), "BEGIN IMMEDIATE");
  }
  EXPECT_EQ(shell("SELECT scope, count(*) FROM search_index GROUP BY scope ORDER BY scope"),
            "moved|1801\nscope|1\n");

  {
    StatementTrace trace(db_);
    // One more than the rescope counted, as removal by source id takes the tag row too.
    EXPECT_EQ(ok(remove_sources_and_scopes(db_, ids, {})), 1802u);
    EXPECT_EQ(parameter_counts(trace.starting_with("DELETE FROM search_index WHERE source_id IN")),
              (std::vector<int>{900, 900, 1}));
    // The empty scope list must run no statement of its own.
    EXPECT_TRUE(trace.starting_with("DELETE FROM search_index WHERE scope").empty());
    EXPECT_EQ(trace.texts().front(), "BEGIN IMMEDIATE");
    EXPECT_EQ(trace.texts().back(), "COMMIT");
  }
  EXPECT_EQ(shell("SELECT count(*) FROM search_index"), "0\n");
}

TEST_F(SearchIndexTest, RemoveSourcesAndScopesTakesRowsOfAnyKindByEither) {
  add({row(SourceKind::node, "p1", Field::name, "Page", "nb"),
       row(SourceKind::canvas, "c1", Field::body, "On the page", "p1"),
       row(SourceKind::calendar_event, "e1", Field::title, "Event", "p2"),
       row(SourceKind::node, "p3", Field::name, "Kept", "nb")});
  const std::vector<std::string> sources = {"p1", "e1"}, scopes = {"p1"};
  // "p1" and "e1" go by their source ids and "c1" by its scope. "p3" matches neither list.
  EXPECT_EQ(ok(remove_sources_and_scopes(db_, sources, scopes)), 3u);
  EXPECT_EQ(shell("SELECT source_id FROM search_index"), "p3\n");
  const std::vector<std::string> only_scopes = {"nb"};
  EXPECT_EQ(ok(remove_sources_and_scopes(db_, {}, only_scopes)), 1u);
}

TEST_F(SearchIndexTest, RescopeAnnotationsMovesTagAndMetaRowsOfTheItemsOnly) {
  add({row(SourceKind::tag, "node:A", Field::tag, "t"),
       row(SourceKind::tag, "node:B", Field::tag, "t"),
       row(SourceKind::tag, "node:AB", Field::tag, "t"), meta("node:A#k1"), meta("node:A#k2"),
       meta("node:AB#k"), meta("node:B#k"), row(SourceKind::node, "node:A", Field::name, "n")});
  StatementTrace trace(db_);
  const std::vector<std::string> keys = {"node:A", "node:B"};
  // Tag rows match a key exactly and metadata rows by the key and "#": two tags and three metadata
  // rows. "node:AB" only looks alike, and the node row has the right id but the wrong kind.
  EXPECT_EQ(ok(rescope_annotations(db_, keys, "moved")), 5u);
  EXPECT_EQ(shell("SELECT source_kind, source_id FROM search_index WHERE scope = 'moved' "
                  "ORDER BY source_kind, source_id"),
            "meta|node:A#k1\nmeta|node:A#k2\nmeta|node:B#k\ntag|node:A\ntag|node:B\n");
  const auto ranges = trace.starting_with("UPDATE search_index SET scope = ?1");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].handle, ranges[1].handle) << "the range update comes from the cache";
}

}  // namespace
}  // namespace qm::search_index
