// The edits of an editable table on real migrated notebooks: what each step
// changes and what it leaves, its refusals (those before any transaction
// shown by an open transaction that a BEGIN would trip over), the row
// ownership, and a failure halfway undone by the edit's own transaction.
#include "svc-localdb/dataset_store_edit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/uuid.h"
#include "svc-localdb/dataset_store.h"
#include "testing/localdb/cells_text.h"
#include "testing/notebook/nodes.h"

namespace qm::dataset_store_edit_test {
namespace {

using testing::exec_sql;
using testing::query_text;
using Json = nlohmann::ordered_json;

// Seven edits and the size rule run here against a fresh notebook per test, on one connection that
// the fixture locks for the test's whole life. A test makes a table through the store's own
// creation call, takes its ids and a text snapshot, runs edits, and compares the listed columns,
// the stored cells or the snapshot afterwards. Edits open their own transactions, so a test must
// have none open when it expects one to succeed. Tests of changed times first set the stored times
// back to 1. The id below is well formed but given to no row, so lookups with it miss.
constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

// Folds a result into one text, so that a success and a particular refusal are both checked by a
// single comparison and a mismatch prints the message. The value of a success is dropped; tests
// that need a new row's id keep the result itself.
template <class T>
std::string outcome(const LocaldbResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// The edits take the records engine's values; the cases write them as the
// JSON library's.
records::JsonNode node(const Json& value) { return *records::from_ordered_json(value); }
// Unqualified calls in this namespace take this form and the two after it, which convert the value
// first; a `dataset_store::` prefix reaches the real function. Strings, numbers and `nullptr`
// convert to `Json` implicitly, so cases can pass them bare.
bool cell_within_limit(const Json& value) { return dataset_store::cell_within_limit(node(value)); }
// Forwards the store's result unchanged, so the new row's id stays available to the caller. `node`
// dereferences its conversion without a check, so `cells` must be a value the records engine can
// represent.
LocaldbResult<std::string> append_row(sqlite::Database& db, std::string_view dataset_id,
                                      const Json& cells) {
  return dataset_store::append_row(db, dataset_id, node(cells));
}
// Converts the value alone; the ids and the key reach the store exactly as written, so malformed
// keys are judged there and not here.
LocaldbResult<void> set_cell(sqlite::Database& db, std::string_view instance_id,
                             std::string_view row_id, std::string_view col_key, const Json& value) {
  return dataset_store::set_cell(db, instance_id, row_id, col_key, node(value));
}

// Holds the notebook, its one page and the connection guard that the helpers share. GoogleTest
// builds a new fixture for each test, which is why some queries below can read a whole table
// without naming a dataset.
class DatasetEditTest : public ::testing::Test {
 protected:
  // The order matters: the page needs the notebook's id, and `db()` can be used only once `guard_`
  // is filled. The blob comes last and carries the hash of 64 letters `a` that `table` writes as
  // the `source_hash` of its canvases.
  DatasetEditTest() {
    const NodeRow notebook = notebook_.add(NodeKind::notebook, std::nullopt, "Notebook");
    page_id_ = notebook_.add(NodeKind::page, notebook.id, "Page").id;
    guard_.emplace(testing::lock_for_test(notebook_.conn()));
    exec_sql(db(),
             "INSERT INTO blobs (hash, size_bytes, refcount, created_at, updated_at) VALUES ('" +
                 std::string(64, 'a') + "', 1, 0, 1, 1)");
  }

  // Dereferences `guard_`, so it is valid only after the constructor has emplaced it.
  sqlite::Database& db() { return guard_->db(); }

  // A table of `kind` with the columns c0 ("A", position 0) and c1 ("B", 1)
  // and `rows`.
  DatasetRecord table(const std::vector<Json>& rows, std::string_view kind = "spreadsheet") {
    // A new canvas per call lets one test hold several tables side by side, all on the same page.
    const std::string instance = new_uuid_v7();
    exec_sql(db(),
             "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
             "schema_version, created_at, updated_at) VALUES ('" +
                 instance + "', '" + page_id_ + "', '" + std::string(kind) + "', '" +
                 std::string(64, 'a') + "', 0, 0, 10, 10, 1, 1, 1)");
    const std::vector<IngestedColumn> columns = {{"c0", "A", 0, ColumnTypeHint::text},
                                                 {"c1", "B", 1, ColumnTypeHint::number}};
    // Creation goes through the store, so the edits start from rows and columns in the form the
    // store itself writes.
    auto made = dataset_store::create_dataset(db(), instance, "table", "csv", columns,
                                              testing::cells_of(rows));
    // GoogleTest's fatal assertions cannot be used in a function that returns a value, so a failed
    // set-up throws, which the framework reports as a failure of the test.
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }

  // Every stored fact of the dataset, times included, as one text.
  std::string snapshot(const DatasetRecord& dataset) {
    // Three lines of text: the dataset's count and time, its columns by key, its rows by `seq`.
    // The inner ORDER BY fixes the order in which `group_concat` meets the entries, so two
    // snapshots of an unchanged table compare equal. A fresh column c0 reads "c0 A text 0"
    // followed by its time.
    const std::string id = "'" + dataset.id + "'";
    return query_text(db(),
                      "SELECT row_count || '/' || updated_at FROM datasets WHERE id = " + id) +
           "\n" +
           query_text(db(),
                      "SELECT group_concat(col_key || ' ' || name || ' ' || type_hint || ' ' || "
                      "position || ' ' || updated_at, '; ') FROM (SELECT * FROM dataset_columns "
                      "WHERE dataset_id = " +
                          id + " ORDER BY col_key)") +
           "\n" +
           query_text(db(),
                      "SELECT group_concat(seq || ' ' || cells || ' ' || updated_at, '; ') FROM "
                      "(SELECT * FROM dataset_rows WHERE dataset_id = " +
                          id + " ORDER BY seq, id)");
  }

  // Sets every time of the dataset, its columns and rows to 1, so
  // that an edit's new time shows.
  void age(const DatasetRecord& dataset) {
    // Filters by the dataset's id in all three tables, so other datasets in the notebook keep
    // their times. The value 1 is what `updated` compares with: a time written by a later edit is
    // far larger.
    const std::string id = "'" + dataset.id + "'";
    const std::string aged = " SET created_at = 1, updated_at = 1 WHERE ";
    exec_sql(db(), "UPDATE datasets" + aged + "id = " + id);
    exec_sql(db(), "UPDATE dataset_columns" + aged + "dataset_id = " + id);
    exec_sql(db(), "UPDATE dataset_rows" + aged + "dataset_id = " + id);
  }
  // Gives one flag per matching row, because SQLite yields 1 or 0 for the comparison and
  // `group_concat` joins them with commas: "1,0" means two rows of which one was touched. It tells
  // something only after `age`. A `where` of "1" takes the whole table.
  std::string updated(std::string_view table, const std::string& where) {
    return query_text(
        db(), "SELECT group_concat(updated_at > 1) FROM " + std::string(table) + " WHERE " + where);
  }

  // Without a sort key and not descending, rows come by `seq`, so index i is the i-th row handed
  // to `table` as long as nothing was deleted.
  std::vector<std::string> row_ids(const DatasetRecord& dataset) {
    auto rows = dataset_store::list_rows(db(), dataset.id, std::nullopt, false);
    if (!rows) throw std::runtime_error(rows.error().display());
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    return ids;
  }
  // Reads the stored text itself, not a parsed value, so the order of members and an explicit null
  // can be checked.
  std::string cells_of(const std::string& row_id) {
    return query_text(db(), "SELECT cells FROM dataset_rows WHERE id = '" + row_id + "'");
  }
  // Writes each column as key:name:type@position in the order the store lists them, by position
  // and then by key. The starting columns read "c0:A:text@0, c1:B:number@1".
  std::string columns_of(const DatasetRecord& dataset) {
    auto columns = dataset_store::list_columns(db(), dataset.id);
    if (!columns) throw std::runtime_error(columns.error().display());
    std::string out;
    for (const auto& c : *columns) {
      if (!out.empty()) out += ", ";
      out += c.col_key + ":" + c.name + ":" + c.type_hint + "@" + std::to_string(c.position);
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration, so `guard_` lets go of the connection
  // before the notebook it came from is gone. Keep `guard_` below `notebook_`.
  testing::NotebookDb notebook_;
  std::string page_id_;
  std::optional<ConnectionGuard> guard_;
};

// Each rule is tried on both sides of its limit, since an off-by-one would show only there.
TEST_F(DatasetEditTest, TheCellSizeRuleMeasuresAStringsOwnBytes) {
  EXPECT_TRUE(cell_within_limit(std::string(65'536, 'x')));
  EXPECT_FALSE(cell_within_limit(std::string(65'537, 'x')));
  // Written as JSON, each quote takes two bytes: 131,072 in all.
  EXPECT_TRUE(cell_within_limit(std::string(65'536, '"')));
  // Bytes, not characters: "é" is two.
  std::string accents;
  // 32,769 letters of two bytes make 65,538 bytes, over the limit, though a count of characters
  // would find only half of it.
  for (int i = 0; i < 32'769; ++i) accents += "\xc3\xa9";
  EXPECT_FALSE(cell_within_limit(accents));
  // Null and numbers are measured by their JSON text, here four bytes each: `null` and `12.5`.
  EXPECT_TRUE(cell_within_limit(nullptr));
  EXPECT_TRUE(cell_within_limit(12.5));
  // Anything else by its compact JSON text: ["…"] is the string and four.
  EXPECT_TRUE(cell_within_limit(Json::array({std::string(65'532, 'x')})));
  // 65,533 bytes plus two brackets and two quotes make 65,537, one too many; the array before it
  // comes to exactly 65,536.
  EXPECT_FALSE(cell_within_limit(Json::array({std::string(65'533, 'x')})));
}

// The new column shares position 0 with c0, which shows that a taken position is accepted and
// pushes nothing aside.
TEST_F(DatasetEditTest, AddColumnStoresOneColumnAndMovesNoOther) {
  const DatasetRecord dataset = table({Json::parse(R"({"c0":"x"})")});
  // Must come before the edit: without it the times from creation would also be greater than 1 and
  // the flags below could not tell the two apart.
  age(dataset);
  const std::string row = row_ids(dataset)[0];
  ASSERT_EQ(outcome(dataset_store::add_column(db(), dataset.id, "b", "", ColumnTypeHint::date, 0)),
            "ok");
  // Equal positions are listed by key, so b stands before c0 while both are at 0. The empty name
  // shows as nothing between the two colons.
  EXPECT_EQ(columns_of(dataset), "b::date@0, c0:A:text@0, c1:B:number@1");
  EXPECT_EQ(cells_of(row), R"({"c0":"x"})");
  EXPECT_EQ(updated("datasets", "id = '" + dataset.id + "'"), "1");
  // The two old columns keep their old time: one dataset flag changes, but no flag of a column
  // that was already there.
  EXPECT_EQ(updated("dataset_columns", "col_key <> 'b'"), "0,0");
  EXPECT_EQ(updated("dataset_rows", "1"), "0");
  // The edit opened a transaction of its own and must have closed it, or the next edit's BEGIN
  // would fail.
  EXPECT_FALSE(db().in_transaction());
}

// Each bad input meets an open transaction, in which SQLite refuses a second BEGIN. An edit that
// began before checking would answer with an SQLite error instead of the expected invalid-input
// text.
TEST_F(DatasetEditTest, RefusalsBeforeAnyTransaction) {
  const DatasetRecord dataset = table({Json::parse(R"({"c0":"x"})")});
  const std::string row = row_ids(dataset)[0];
  const std::string before = snapshot(dataset);
  const std::string pattern = " must match ^[A-Za-z0-9_]+$";
  // An open transaction makes any BEGIN fail: the refusals below never get
  // that far.
  exec_sql(db(), "BEGIN");
  // The edits run while this array is built, from top to bottom, so each outcome is already fixed
  // when the loop compares them. The oversized member of the appended row comes second, after one
  // that fits, so the check has to go past the first member. Its message names the key, while that
  // of `set_cell` speaks of the value alone.
  const struct {
    std::string got, expected;
  } cases[] = {
      {outcome(dataset_store::add_column(db(), dataset.id, "a-b", "", ColumnTypeHint::text, 0)),
       "col_key 'a-b'" + pattern},
      {outcome(dataset_store::add_column(db(), dataset.id, "", "", ColumnTypeHint::text, 0)),
       "col_key ''" + pattern},
      {outcome(dataset_store::add_column(db(), dataset.id, "c9", "", ColumnTypeHint::text, -1)),
       "col_key 'c9' position must be >= 0"},
      {outcome(dataset_store::delete_column(db(), dataset.id, "a b")), "col_key 'a b'" + pattern},
      {outcome(dataset_store::rename_column(db(), dataset.id, "\xc3\xa9", "x")),
       "col_key '\xc3\xa9'" + pattern},
      {outcome(dataset_store::move_column(db(), dataset.id, "c0", -1)),
       "col_key 'c0' position must be >= 0"},
      {outcome(dataset_store::move_column(db(), dataset.id, "c.0", 1)), "col_key 'c.0'" + pattern},
      {outcome(append_row(db(), dataset.id, Json::array())), "cells must be a JSON object"},
      {outcome(append_row(db(), dataset.id, "x")), "cells must be a JSON object"},
      {outcome(append_row(db(), dataset.id, Json{{"c0", "ok"}, {"c1", std::string(65'537, 'x')}})),
       "cell 'c1' exceeds 65536 bytes"},
      {outcome(set_cell(db(), dataset.instance_id, row, "c0\"", 1)), "col_key 'c0\"'" + pattern},
      {outcome(set_cell(db(), dataset.instance_id, row, "c0", std::string(65'537, 'x'))),
       "cell value exceeds 65536 bytes"},
  };
  // The shared prefix marks these outcomes as InvalidInput; the table holds only what differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, "invalid dataset input: " + c.expected);
  // Ends the transaction the test itself opened, so that the last snapshot reads the table as it
  // is stored, under the same conditions as the first.
  exec_sql(db(), "ROLLBACK");
  EXPECT_EQ(snapshot(dataset), before);
}

// These inputs are well formed and are refused only once the stored data is read. As no outer
// transaction is open, each edit must also end its own, or the case after it would fail at BEGIN
// with another message.
TEST_F(DatasetEditTest, RefusalsInsideTheTransactionLeaveTheTableAsItWas) {
  // The row holds `zz`, which is no column of the table. That gives the delete and the cell edit a
  // key found in the data but missing from the columns.
  const DatasetRecord dataset = table({Json::parse(R"({"c0":"x","zz":1})")});
  const std::string row = row_ids(dataset)[0];
  const std::string before = snapshot(dataset);
  // Key C0 does not match column c0, so keys are compared with regard to case. An unknown row is
  // reported by the row edits as a row, and an unknown dataset by the others as a dataset, each
  // with the id it was given.
  const struct {
    std::string got, expected;
  } cases[] = {
      {outcome(dataset_store::add_column(db(), dataset.id, "c1", "again", ColumnTypeHint::text, 5)),
       "invalid dataset input: duplicate col_key 'c1'"},
      // Rows may hold a member of that name; the column is what counts.
      {outcome(dataset_store::delete_column(db(), dataset.id, "zz")), "column not found: zz"},
      {outcome(dataset_store::rename_column(db(), dataset.id, "zz", "Z")), "column not found: zz"},
      {outcome(dataset_store::move_column(db(), dataset.id, "C0", 3)), "column not found: C0"},
      {outcome(set_cell(db(), dataset.instance_id, row, "zz", 2)),
       "invalid dataset input: col_key 'zz' is not a column of this dataset"},
      {outcome(set_cell(db(), dataset.instance_id, kUnknownId, "c0", 2)),
       std::string("row not found: ") + kUnknownId},
      {outcome(dataset_store::delete_row(db(), dataset.instance_id, kUnknownId)),
       std::string("row not found: ") + kUnknownId},
      {outcome(dataset_store::add_column(db(), kUnknownId, "c2", "", ColumnTypeHint::text, 0)),
       std::string("dataset not found: ") + kUnknownId},
      {outcome(append_row(db(), kUnknownId, Json::object())),
       std::string("dataset not found: ") + kUnknownId},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // One check after the last case is enough for the whole list, since a transaction left open
  // earlier would have upset the edits that followed.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(snapshot(dataset), before);
}

// A canvas of kind `database` may own a dataset, so creation succeeds, but none of the seven edits
// may touch it. The keys, positions and values passed are acceptable, so the kind is the one
// ground for refusal.
TEST_F(DatasetEditTest, ADatabaseTableIsNotEditable) {
  const DatasetRecord dataset = table({Json::parse(R"({"c0":"x"})")}, "database");
  const std::string row = row_ids(dataset)[0];
  const std::string before = snapshot(dataset);
  // The message names the canvas, even for edits that were addressed by dataset or by row.
  const std::string not_editable =
      "instance " + dataset.instance_id + " is kind 'database', not an editable 'spreadsheet'";
  EXPECT_EQ(outcome(dataset_store::add_column(db(), dataset.id, "c2", "", ColumnTypeHint::text, 0)),
            not_editable);
  EXPECT_EQ(outcome(dataset_store::delete_column(db(), dataset.id, "c0")), not_editable);
  EXPECT_EQ(outcome(dataset_store::rename_column(db(), dataset.id, "c0", "x")), not_editable);
  EXPECT_EQ(outcome(dataset_store::move_column(db(), dataset.id, "c0", 2)), not_editable);
  EXPECT_EQ(outcome(append_row(db(), dataset.id, Json::object())), not_editable);
  EXPECT_EQ(outcome(dataset_store::delete_row(db(), dataset.instance_id, row)), not_editable);
  EXPECT_EQ(outcome(set_cell(db(), dataset.instance_id, row, "c0", 1)), not_editable);
  EXPECT_EQ(snapshot(dataset), before);
}

// The table starts with two columns. The loop adds c2 to c254, 253 more, which makes 255; x is the
// 256th and still fits, and y would be the 257th.
TEST_F(DatasetEditTest, TheTwoHundredFiftySixthColumnIsTheLast) {
  const DatasetRecord dataset = table({});
  for (int i = 2; i < 255; ++i) {
    ASSERT_EQ(outcome(dataset_store::add_column(db(), dataset.id, "c" + std::to_string(i), "",
                                                ColumnTypeHint::text, i)),
              "ok");
  }
  EXPECT_EQ(outcome(dataset_store::add_column(db(), dataset.id, "x", "", ColumnTypeHint::text, 0)),
            "ok");
  // Taken with the table full, so the comparison after the refusal covers all 256 columns.
  const std::string before = snapshot(dataset);
  EXPECT_EQ(outcome(dataset_store::add_column(db(), dataset.id, "y", "", ColumnTypeHint::text, 0)),
            "invalid dataset input: column count would exceed 256");
  EXPECT_EQ(snapshot(dataset), before);
}

// The member to remove stands last in the first row, first in the second and not at all in the
// third, so its place must not matter and its absence must not be an error.
TEST_F(DatasetEditTest, DeleteColumnTakesTheMemberFromEveryRow) {
  const DatasetRecord dataset = table(
      {Json::parse(R"({"c0":"x","c1":1})"), Json::parse(R"({"c1":2,"c0":"y"})"), Json::object()});
  age(dataset);
  ASSERT_EQ(outcome(dataset_store::delete_column(db(), dataset.id, "c1")), "ok");
  EXPECT_EQ(columns_of(dataset), "c0:A:text@0");
  const auto rows = row_ids(dataset);
  EXPECT_EQ(cells_of(rows[0]), R"({"c0":"x"})");
  EXPECT_EQ(cells_of(rows[1]), R"({"c0":"y"})");
  EXPECT_EQ(cells_of(rows[2]), "{}");
  // The third row had nothing to lose and still gets a new time: the edit marks the dataset's rows
  // as a whole, not just those whose cells changed.
  EXPECT_EQ(updated("dataset_rows", "1"), "1,1,1");
  // Removing a column takes no row away, so the count stays at three.
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "3");
  EXPECT_EQ(updated("datasets", "1"), "1");
}

// Rows refer to columns by key, so neither a new name nor a new position needs to touch the cells.
TEST_F(DatasetEditTest, RenameAndMoveChangeThatOneColumnOnly) {
  const DatasetRecord dataset = table({Json::parse(R"({"c0":"x"})")});
  age(dataset);
  ASSERT_EQ(outcome(dataset_store::rename_column(db(), dataset.id, "c0", "")), "ok");
  EXPECT_EQ(columns_of(dataset), "c0::text@0, c1:B:number@1");
  // The flags stand for c0 and c1: only the renamed column has a new time.
  EXPECT_EQ(updated("dataset_columns", "1"), "1,0");
  // B is already the name of c1. Names need not be unique, since the key is what identifies a
  // column.
  ASSERT_EQ(outcome(dataset_store::rename_column(db(), dataset.id, "c0", "B")), "ok");
  // With c1 at 1, position 99 leaves a wide gap that nothing closes; c0 simply lists after c1.
  ASSERT_EQ(outcome(dataset_store::move_column(db(), dataset.id, "c0", 99)), "ok");
  EXPECT_EQ(columns_of(dataset), "c1:B:number@1, c0:B:text@99");
  EXPECT_EQ(cells_of(row_ids(dataset)[0]), R"({"c0":"x"})");
  EXPECT_EQ(updated("dataset_rows", "1"), "0");
  EXPECT_EQ(updated("datasets", "1"), "1");
}

// Appends to an empty table, then deletes the last row and one in the middle, to tell a number
// taken from the highest `seq` from one taken from the row count.
TEST_F(DatasetEditTest, RowsAreNumberedOnePastTheHighest) {
  const DatasetRecord dataset = table({});
  for (int i = 0; i < 5; ++i) {
    // The nested braces build an object here: the JSON library reads a list of pairs that begin
    // with a string as members.
    auto added = append_row(db(), dataset.id, Json{{"c0", i}});
    ASSERT_EQ(outcome(added), "ok");
    EXPECT_EQ(added->size(), 36u);
  }
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "5");
  const auto rows = row_ids(dataset);
  // After both deletions the numbers 0, 2 and 3 remain. The highest is 3, so the next row gets 4;
  // numbering by the count, which is 3, would collide with a row still there.
  ASSERT_EQ(outcome(dataset_store::delete_row(db(), dataset.instance_id, rows[4])), "ok");
  ASSERT_EQ(outcome(dataset_store::delete_row(db(), dataset.instance_id, rows[1])), "ok");
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "3");
  // Members need not be columns, nor every column a member.
  auto again = append_row(db(), dataset.id, Json{{"note", "n"}, {"c1", nullptr}});
  ASSERT_EQ(outcome(again), "ok");
  // Both members are stored in the order given, the null included, though `note` is no column and
  // c0 has no member.
  EXPECT_EQ(
      query_text(db(), "SELECT seq || ' ' || cells FROM dataset_rows WHERE id = '" + *again + "'"),
      R"(4 {"note":"n","c1":null})");
  // The gap at 1 stays open while 4, the number of the deleted last row, is in use again.
  EXPECT_EQ(query_text(db(),
                       "SELECT group_concat(seq) FROM (SELECT seq FROM dataset_rows "
                       "ORDER BY seq)"),
            "0,2,3,4");
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "4");
}

// A stored count that is wrong, too high or too low (written from outside,
// or by an older build), is the number of rows again after one row edit.
TEST_F(DatasetEditTest, ARowEditCountsTheRowsAfreshWhateverTheStoredCount) {
  // Three real rows, so both wrong counts below differ from the truth.
  const DatasetRecord dataset = table({Json::object(), Json::object(), Json::object()});
  const std::string id = "'" + dataset.id + "'";
  // Writes the count straight into the table, past the edits, to plant a number that the rows do
  // not bear out.
  const auto set_count = [&](int count) {
    exec_sql(db(),
             "UPDATE datasets SET row_count = " + std::to_string(count) + " WHERE id = " + id);
  };
  // Adding one to the stored 17 would give 18; counting the three old rows and the new one gives
  // 4.
  set_count(17);
  ASSERT_EQ(outcome(append_row(db(), dataset.id, Json::object())), "ok");
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "4") << "after an insertion";
  // Taking one from the stored 0 would give -1; the four rows less the deleted one make 3.
  set_count(0);
  ASSERT_EQ(outcome(dataset_store::delete_row(db(), dataset.instance_id, row_ids(dataset)[0])),
            "ok");
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "3") << "after a deletion";
}

TEST_F(DatasetEditTest, SetCellWritesOneMemberNullIncluded) {
  // The first row has c1 before c0, so that a member moved to another place by the write would
  // show in its text. The second is empty, so its cell has to be created.
  const DatasetRecord dataset = table({Json::parse(R"({"c1":1,"c0":"x"})"), Json::object()});
  age(dataset);
  const auto rows = row_ids(dataset);
  // Null is a value like any other here: c0 keeps its place after c1 and is not dropped from the
  // object.
  ASSERT_EQ(outcome(set_cell(db(), dataset.instance_id, rows[0], "c0", nullptr)), "ok");
  EXPECT_EQ(cells_of(rows[0]), R"({"c1":1,"c0":null})");
  // Each of the 65,536 quotes is escaped in the stored JSON, so the text there is about twice the
  // limit, yet the value passes by its own bytes. It is also a string put in a column hinted as
  // number, which the edit accepts.
  ASSERT_EQ(outcome(set_cell(db(), dataset.instance_id, rows[1], "c1", std::string(65'536, '"'))),
            "ok");
  // The `->>` operator returns the string unescaped, so the length counts the quotes alone,
  // without their backslashes.
  EXPECT_EQ(query_text(db(), "SELECT length(cells ->> '$.c1') FROM dataset_rows WHERE id = '" +
                                 rows[1] + "'"),
            "65536");
  EXPECT_EQ(updated("dataset_rows", "1"), "1,1");
  EXPECT_EQ(updated("datasets", "1"), "1");
  EXPECT_EQ(query_text(db(), "SELECT row_count FROM datasets"), "2");
}

// A real row id is paired with the canvas of a different table. The answer is the same as for an
// id that does not exist, so the caller learns nothing of the other table.
TEST_F(DatasetEditTest, ARowOfAnotherTableIsNotFound) {
  const DatasetRecord mine = table({Json::parse(R"({"c0":"mine"})")});
  const DatasetRecord other = table({Json::parse(R"({"c0":"theirs"})")});
  const DatasetRecord readonly = table({Json::parse(R"({"c0":"ro"})")}, "database");
  const std::string theirs = row_ids(other)[0];
  const std::string before_mine = snapshot(mine);
  const std::string before_other = snapshot(other);
  EXPECT_EQ(outcome(dataset_store::delete_row(db(), mine.instance_id, theirs)),
            "row not found: " + theirs);
  EXPECT_EQ(outcome(set_cell(db(), mine.instance_id, theirs, "c0", 1)), "row not found: " + theirs);
  // The kind is told before the ownership.
  EXPECT_EQ(
      outcome(dataset_store::delete_row(db(), mine.instance_id, row_ids(readonly)[0])),
      "instance " + readonly.instance_id + " is kind 'database', not an editable 'spreadsheet'");
  // Both tables are compared, the one that was named and the one that owns the row, since a
  // misdirected edit could have changed either.
  EXPECT_EQ(snapshot(mine), before_mine);
  EXPECT_EQ(snapshot(other), before_other);
  EXPECT_FALSE(db().in_transaction());
}

// Every edit updates the `datasets` row, so one trigger on that table makes all seven fail. The
// inputs are valid, so each edit gets past its checks and into its writes.
TEST_F(DatasetEditTest, AFailureHalfwayIsRolledBack) {
  const DatasetRecord dataset = table({Json::parse(R"({"c0":"x","c1":1})"), Json::object()});
  const auto rows = row_ids(dataset);
  const std::string before = snapshot(dataset);
  // RAISE(ABORT) undoes just the statement that fired the trigger and leaves the transaction open.
  // What an edit wrote before that can be removed only by its own rollback.
  exec_sql(db(),
           "CREATE TEMP TRIGGER refuse_dataset BEFORE UPDATE ON datasets "
           "BEGIN SELECT RAISE(ABORT, 'not today'); END");
  const std::string refused = "localdb sqlite error: not today";
  EXPECT_EQ(outcome(dataset_store::add_column(db(), dataset.id, "c2", "", ColumnTypeHint::text, 0)),
            refused);
  EXPECT_EQ(outcome(dataset_store::delete_column(db(), dataset.id, "c1")), refused);
  EXPECT_EQ(outcome(dataset_store::rename_column(db(), dataset.id, "c1", "x")), refused);
  EXPECT_EQ(outcome(dataset_store::move_column(db(), dataset.id, "c1", 7)), refused);
  EXPECT_EQ(outcome(append_row(db(), dataset.id, Json{{"c0", "y"}})), refused);
  EXPECT_EQ(outcome(dataset_store::delete_row(db(), dataset.instance_id, rows[0])), refused);
  EXPECT_EQ(outcome(set_cell(db(), dataset.instance_id, rows[1], "c0", "z")), refused);
  // A transaction left open would also have spoiled the edit after it, whose BEGIN would have
  // failed with a different message.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(snapshot(dataset), before);
}

}  // namespace
}  // namespace qm::dataset_store_edit_test
