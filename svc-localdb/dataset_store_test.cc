// The dataset store on real migrated notebooks: creation checked and
// written (and undone by its transaction), the reads and their orders, and
// the two ownership lookups of the edit operations.
//
// The canvases are rows made with SQL on the page of a notebook tree, of the
// table kinds and of kind `picture`.
#include "svc-localdb/dataset_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/uuid.h"
#include "records/record.h"
#include "testing/localdb/cells_text.h"
#include "testing/notebook/nodes.h"

namespace qm {
namespace {

using testing::exec_sql;
using testing::query_text;
using Json = nlohmann::ordered_json;

constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

// Shares one page, one blob and one guarded connection among the helpers. As the notebook is new
// for each test, `count` can expect exact totals over whole tables.
class DatasetStoreTest : public ::testing::Test {
 protected:
  // The notebook and page come first because canvases refer to the page. The guard must be in
  // place before the first `db()` call, which inserts the blob whose hash the canvases carry.
  DatasetStoreTest() {
    const NodeRow notebook = notebook_.add(NodeKind::notebook, std::nullopt, "Notebook");
    page_id_ = notebook_.add(NodeKind::page, notebook.id, "Page").id;
    guard_.emplace(testing::lock_for_test(notebook_.conn()));
    exec_sql(db(),
             "INSERT INTO blobs (hash, size_bytes, refcount, created_at, updated_at) VALUES ('" +
                 kHash + "', 1, 0, 1, 1)");
  }

  // Usable only after the constructor has filled `guard_`, which it dereferences unchecked.
  sqlite::Database& db() { return guard_->db(); }

  // A canvas of `kind` on the page.
  std::string canvas(std::string_view kind) {
    // Inserts the row directly, without the dataset store, so a test can have a canvas that owns
    // no dataset or one of a kind the store turns down.
    const std::string id = new_uuid_v7();
    exec_sql(db(),
             "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
             "schema_version, created_at, updated_at) VALUES ('" +
                 id + "', '" + page_id_ + "', '" + std::string(kind) + "', '" + kHash +
                 "', 0, 0, 10, 10, 1, 1, 1)");
    return id;
  }

  // Counts over all datasets in the notebook, not one; tests that make several restrict their own
  // queries by dataset id.
  std::string count(std::string_view table) {
    return query_text(db(), "SELECT count(*) FROM " + std::string(table));
  }

  // A dataset of `rows` under one text column c0, through the transaction.
  DatasetRecord table_with(const std::vector<Json>& rows, std::string_view kind = "spreadsheet") {
    // Makes a new canvas on each call, so repeated calls do not run into the rule of one dataset
    // per canvas.
    const std::vector<IngestedColumn> columns = {{"c0", "Value", 0, ColumnTypeHint::text}};
    auto made = dataset_store::create_dataset(db(), canvas(kind), "table", "csv", columns,
                                              testing::cells_of(rows));
    // Throws because a fatal GoogleTest assertion needs a function returning void; the framework
    // turns the exception into a test failure.
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }

  // Turns each row's cells into compact text, keeping the order of the list, so that a sort can be
  // compared as plain strings. Leaving out the key gives the order by `seq`.
  std::vector<std::string> sorted_cells(const std::string& dataset_id,
                                        std::optional<std::string_view> key, bool descending) {
    auto rows = dataset_store::list_rows(db(), dataset_id, key, descending);
    if (!rows) throw std::runtime_error(rows.error().display());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(records::to_ordered_json(row.cells).dump());
    return out;
  }

  // Inline, so the string is defined inside the class and is ready before any fixture is
  // constructed.
  static inline const std::string kHash = std::string(64, 'a');
  testing::NotebookDb notebook_;
  std::string page_id_;
  // Declared last and so destroyed first: the guard is gone before the notebook whose connection
  // it holds.
  std::optional<ConnectionGuard> guard_;
};

// In the form 8-4-4-4-12 the third group begins at index 14, and its first digit is the version.
// The length is tested first, which keeps that index in range; the other characters are not
// examined.
bool is_uuid_v7(const std::string& id) { return id.size() == 36 && id[14] == '7'; }

// Neither columns nor rows are required: both lists may be empty and the dataset still exists,
// with a count of 0.
TEST_F(DatasetStoreTest, CreatesAnEmptyDatasetOfVersionOne) {
  const std::string instance = canvas("database");
  auto made = dataset_store::create_for_instance(db(), instance, "list", "json", {}, {});
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_TRUE(is_uuid_v7(made->id)) << made->id;
  EXPECT_EQ(made->instance_id, instance);
  EXPECT_EQ(made->shape, "list");
  EXPECT_EQ(made->source_kind, "json");
  EXPECT_EQ(made->row_count, 0);
  EXPECT_EQ(made->schema_version, 1);
  // A floor and not an exact time: Unix seconds passed 1,600,000,000 in 2020, so a zero or a small
  // placeholder would fail here while a real clock passes.
  EXPECT_GT(made->created_at, 1'600'000'000);
  EXPECT_EQ(made->updated_at, made->created_at);

  // The answer has two layers: the outer one tells whether the read worked, the inner one whether
  // the canvas has a dataset. Both are checked before the double dereference below.
  auto found = dataset_store::dataset_for_instance(db(), instance);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  // Compares whole records, so what creation returned must equal what was stored, field for field.
  EXPECT_EQ(**found, *made);
  // Seven characters reach just past the opening quote of the value, which shows that `id` is the
  // first member of the record's text.
  EXPECT_EQ(records::to_text(*made).substr(0, 7), "{\"id\":\"");
}

// Rows go in by batches: every count around a batch's size keeps each row
// once, in order, with its own cells and id, stored as compact text.
TEST_F(DatasetStoreTest, WritesEveryRowOnceInOrderAroundTheBatchSize) {
  // The sizes sit at 32 and at its double, one below or above, with 0 and 1 for the smallest cases
  // and 100 for a last batch that is only partly filled.
  for (const int n : {0, 1, 31, 32, 33, 64, 65, 100}) {
    // Adds the row count to a failure's message, which would otherwise not say which round of the
    // loop it came from.
    SCOPED_TRACE(n);
    std::vector<Json> rows;
    for (int i = 0; i < n; ++i) rows.push_back({{"c0", "row " + std::to_string(i)}});
    // All rounds write into the same notebook, which is why the queries below filter by this
    // dataset's id.
    const DatasetRecord made = table_with(rows);
    EXPECT_EQ(made.row_count, n);
    const std::string in_dataset = " FROM dataset_rows WHERE dataset_id = '" + made.id + "'";
    // For 33 rows the text is "33|33|33|0|32". That many distinct numbers between 0 and 32 leave
    // no room for a gap or a repeat. With no rows `min` and `max` are NULL, and `coalesce` makes
    // them -1, which for the highest equals n - 1.
    EXPECT_EQ(query_text(db(),
                         "SELECT count(*) || '|' || count(DISTINCT id) || '|' || "
                         "count(DISTINCT seq) || '|' || coalesce(min(seq), -1) || '|' || "
                         "coalesce(max(seq), -1)" +
                             in_dataset),
              std::to_string(n) + "|" + std::to_string(n) + "|" + std::to_string(n) + "|" +
                  (n ? "0" : "-1") + "|" + std::to_string(n - 1));
    // Counts rows that deviate, so 0 is the good answer. SQLite rebuilds the expected cells from
    // `seq`, which ties each row's content to its number; `json(cells)` drops needless white
    // space, so a difference there means the text was not stored compact.
    EXPECT_EQ(query_text(db(), "SELECT count(*)" + in_dataset +
                                   " AND (cells <> json_object('c0', 'row ' || seq)"
                                   " OR cells <> json(cells) OR created_at <> updated_at)"),
              "0");
  }
}

TEST_F(DatasetStoreTest, WritesColumnsAndRowsInTheGivenOrder) {
  const std::string instance = canvas("spreadsheet");
  // The list is out of position order on purpose and has a tie at 3. The keys also show what the
  // pattern admits: a leading digit, capitals and an underscore; an empty name is fine as well.
  const std::vector<IngestedColumn> columns = {
      {"c1", "Second", 3, ColumnTypeHint::number},
      {"A_1", "", 3, ColumnTypeHint::boolean},
      {"007", "First", 0, ColumnTypeHint::unknown},
  };
  // Members a, b and x belong to no column, and x nests an array and an object: cells are kept as
  // given, not fitted to the columns.
  const std::vector<Json> rows = {Json::parse(R"({"b":1,"a":2})"), Json::object(),
                                  Json::parse(R"({"c1":2.5,"A_1":true,"x":[1,{"y":null}]})")};
  auto made = dataset_store::create_dataset(db(), instance, "table", "paste", columns,
                                            testing::cells_of(rows));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(made->row_count, 3);

  // Columns come back by position, not in the order they were passed, so 007 at position 0 moves
  // from last to first.
  auto listed = dataset_store::list_columns(db(), made->id);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> order;
  for (const auto& c : *listed) {
    order.push_back(c.col_key + "/" + c.name + "/" + c.type_hint + "/" +
                    std::to_string(c.position));
    EXPECT_TRUE(is_uuid_v7(c.id));
    EXPECT_EQ(c.dataset_id, made->id);
  }
  // Equal positions in key order (byte order: upper case before lower).
  EXPECT_EQ(order, (std::vector<std::string>{"007/First/unknown/0", "A_1//boolean/3",
                                             "c1/Second/number/3"}));

  // Members keep their order from the value to the stored text and back.
  EXPECT_EQ(query_text(db(),
                       "SELECT group_concat(seq || ' ' || cells, ' | ') FROM "
                       "(SELECT seq, cells FROM dataset_rows ORDER BY seq)"),
            R"(0 {"b":1,"a":2} | 1 {} | 2 {"c1":2.5,"A_1":true,"x":[1,{"y":null}]})");
  // Reads the same rows through the store, after the query above has looked at the raw text, so
  // writing and parsing are checked separately.
  auto read = dataset_store::list_rows(db(), made->id, std::nullopt, false);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(records::to_ordered_json((*read)[0].cells).dump(), R"({"b":1,"a":2})");
  EXPECT_EQ((*read)[2].seq, 2);
  EXPECT_TRUE(is_uuid_v7((*read)[0].id));
  // Ids of one insertion rise with the row order. The orders that break ties by id rest on this to
  // keep rows as they were given.
  EXPECT_LT((*read)[0].id, (*read)[1].id);
}

// The canvas is a spreadsheet without a dataset, so nothing but the input can be the reason for a
// refusal.
TEST_F(DatasetStoreTest, RefusesBadInputBeforeWritingAnything) {
  const std::string instance = canvas("spreadsheet");
  // Goes before the column with the negative position, to show that the check does not stop at the
  // first column.
  const IngestedColumn good{"c0", "A", 0, ColumnTypeHint::text};
  struct Case {
    std::string shape, source_kind;
    std::vector<IngestedColumn> columns;
    std::vector<Json> rows;
    std::string display;
  };
  // Each case has a single fault, so its message is determined. The fixed words are compared
  // exactly, which is why `Table` and `CSV` fail on their capitals alone.
  const std::vector<Case> cases = {
      {"Table", "csv", {}, {}, R"(invalid dataset input: shape 'Table' not in ["table", "list"])"},
      {"table",
       "CSV",
       {},
       {},
       R"(invalid dataset input: source_kind 'CSV' not in ["csv", "json", "paste"])"},
      {"table",
       "csv",
       {{"", "", 0, ColumnTypeHint::text}},
       {},
       "invalid dataset input: col_key '' must match ^[A-Za-z0-9_]+$"},
      {"table",
       "csv",
       {{"a-b", "", 0, ColumnTypeHint::text}},
       {},
       "invalid dataset input: col_key 'a-b' must match ^[A-Za-z0-9_]+$"},
      {"table",
       "csv",
       {{"a b", "", 0, ColumnTypeHint::text}},
       {},
       "invalid dataset input: col_key 'a b' must match ^[A-Za-z0-9_]+$"},
      {"table",
       "csv",
       {{"\xC3\xA9", "", 0, ColumnTypeHint::text}},
       {},
       "invalid dataset input: col_key '\xC3\xA9' must match ^[A-Za-z0-9_]+$"},
      {"table",
       "csv",
       {good, {"c1", "", -1, ColumnTypeHint::text}},
       {},
       "invalid dataset input: col_key 'c1' position must be >= 0"},
      {"table",
       "csv",
       {{"c1", "", 0, ColumnTypeHint::text}, {"c1", "", 1, ColumnTypeHint::text}},
       {},
       "invalid dataset input: duplicate col_key 'c1'"},
  };
  for (const auto& c : cases) {
    // The same cases go through both creation calls: the one without a transaction must check as
    // strictly, since it could not undo a partial write itself.
    for (const auto create :
         {&dataset_store::create_for_instance, &dataset_store::create_dataset}) {
      auto made =
          create(db(), instance, c.shape, c.source_kind, c.columns, testing::cells_of(c.rows));
      ASSERT_FALSE(made.has_value()) << c.display;
      // Tests the kind of error as well as its text, because callers can branch on the type
      // without reading the message.
      EXPECT_TRUE(made.error().is<localdb_error::InvalidInput>());
      EXPECT_EQ(made.error().display(), c.display);
    }
  }
  // One count after the loop covers all the attempts, since a dataset written by any of them would
  // still be there.
  EXPECT_EQ(count("datasets"), "0");
}

TEST_F(DatasetStoreTest, CreatesOnlyForATableCanvasThatExists) {
  // Valid in all respects but its kind, so this is not the same refusal as for a canvas that is
  // missing.
  const std::string picture = canvas("picture");
  auto made = dataset_store::create_dataset(db(), picture, "table", "csv", {}, {});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(
      made.error().display(),
      "instance " + picture + " is kind 'picture', not a tabular (database/spreadsheet) kind");
  // `get_if` gives a null pointer when the error is of another type, so the assertion has to come
  // before the `kind` it carries is read.
  const auto* refusal = made.error().get_if<localdb_error::NotTabular>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->kind, "picture");

  // An unknown canvas is reported as not found, and not as being of the wrong kind.
  made = dataset_store::create_dataset(db(), kUnknownId, "table", "csv", {}, {});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), std::string("instance not found: ") + kUnknownId);
  EXPECT_EQ(count("datasets"), "0");
}

TEST_F(DatasetStoreTest, ASecondDatasetForACanvasIsRefusedAndLeavesNothing) {
  // Has a kind that may own a dataset, so the first creation succeeds and the second fails only
  // because the place is taken.
  const std::string instance = canvas("database");
  const std::vector<IngestedColumn> first = {{"c0", "A", 0, ColumnTypeHint::text}};
  ASSERT_TRUE(dataset_store::create_dataset(db(), instance, "table", "csv", first, {}).has_value());

  // Differs from the first in the number and names of its columns and brings a row, so a partial
  // write would show in the counts below.
  const std::vector<IngestedColumn> second = {{"c0", "B", 0, ColumnTypeHint::text},
                                              {"c1", "C", 1, ColumnTypeHint::text}};
  const std::vector<Json> rows = {Json::object()};
  auto again = dataset_store::create_dataset(db(), instance, "table", "json", second,
                                             testing::cells_of(rows));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<localdb_error::DatasetExists>());
  EXPECT_EQ(again.error().display(), "a dataset already exists for instance " + instance);
  // The totals are those of the first creation alone: one dataset, its one column and no row.
  EXPECT_EQ(count("datasets"), "1");
  EXPECT_EQ(count("dataset_columns"), "1");
  EXPECT_EQ(count("dataset_rows"), "0");
  // The refusal must not leave the transaction of `create_dataset` open on the connection, which
  // the test goes on holding.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(DatasetStoreTest, AFailureMidwayIsUndoneByTheTransactionButNotWithoutIt) {
  // Strikes at the first row, when the dataset and its column are already written. RAISE(ABORT)
  // takes back that one insertion only, so the earlier writes stand until somebody rolls them
  // back.
  exec_sql(db(),
           "CREATE TEMP TRIGGER refuse_rows BEFORE INSERT ON dataset_rows "
           "BEGIN SELECT RAISE(ABORT, 'no rows today'); END");
  const std::vector<IngestedColumn> columns = {{"c0", "A", 0, ColumnTypeHint::text}};
  // One row is needed, as the trigger would not fire for an empty list and creation would succeed.
  const std::vector<Json> rows = {Json::object()};

  auto made = dataset_store::create_dataset(db(), canvas("spreadsheet"), "table", "csv", columns,
                                            testing::cells_of(rows));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), "localdb sqlite error: no rows today");
  EXPECT_FALSE(db().in_transaction());
  // Both totals are back at 0 because `create_dataset` rolled back its own transaction after the
  // error.
  EXPECT_EQ(count("datasets"), "0");
  EXPECT_EQ(count("dataset_columns"), "0");

  // Without a transaction of its own, what was written stays for the caller.
  made = dataset_store::create_for_instance(db(), canvas("spreadsheet"), "table", "csv", columns,
                                            testing::cells_of(rows));
  ASSERT_FALSE(made.has_value());
  // The 1 comes from the second attempt, since the first left nothing. A caller of
  // `create_for_instance` who wants all or nothing must therefore open a transaction around the
  // call and roll it back on failure.
  EXPECT_EQ(count("datasets"), "1");
  EXPECT_EQ(count("dataset_columns"), "1");
}

TEST_F(DatasetStoreTest, DeletingTheCanvasTakesItsDataset) {
  // Has one column and two rows, so that the zeros below mean something was removed.
  const DatasetRecord dataset = table_with({Json::object(), Json::object()});
  // Only the canvas row is deleted, by plain SQL; the dataset, its columns and its rows go with it
  // through the database schema, with no call to the store.
  exec_sql(db(), "DELETE FROM canvas_instances WHERE id = '" + dataset.instance_id + "'");
  EXPECT_EQ(count("datasets"), "0");
  EXPECT_EQ(count("dataset_columns"), "0");
  EXPECT_EQ(count("dataset_rows"), "0");
}

TEST_F(DatasetStoreTest, ReadsOfWhatIsNotThereAreEmpty) {
  // A canvas without a dataset and a canvas that does not exist get the same answer, a successful
  // read of nothing. Callers who must tell them apart have to look up the canvas themselves.
  auto none = dataset_store::dataset_for_instance(db(), canvas("spreadsheet"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  none = dataset_store::dataset_for_instance(db(), kUnknownId);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(dataset_store::list_columns(db(), kUnknownId)->empty());
  // A sort key is passed as well: with no rows to sort it is still accepted, and the result is an
  // empty list, not an error.
  EXPECT_TRUE(dataset_store::list_rows(db(), kUnknownId, "c0", true)->empty());
}

TEST_F(DatasetStoreTest, SortsByACellAsSqliteOrdersMixedValues) {
  // Inserted in this order, so ids ascend down the list.
  const DatasetRecord dataset = table_with({
      Json::parse(R"({"c0":"10"})"),
      Json::parse(R"({"c0":9})"),
      Json::parse(R"({"other":1})"),
      Json::parse(R"({"c0":"abc"})"),
      Json::parse(R"({"c0":2.5})"),
      Json::parse(R"({"c0":null})"),
      Json::parse(R"({"c0":9})"),
  });
  // SQLite puts NULL before numbers and numbers before text. A missing member and a JSON null both
  // count as NULL and tie, so the older row comes first. The string "10" follows the number 9
  // because it is text, and precedes "abc" by its first byte.
  EXPECT_EQ(
      sorted_cells(dataset.id, "c0", false),
      (std::vector<std::string>{R"({"other":1})", R"({"c0":null})", R"({"c0":2.5})", R"({"c0":9})",
                                R"({"c0":9})", R"({"c0":"10"})", R"({"c0":"abc"})"}));
  // Descending: the values turn round, ties stay in ascending id order.
  auto rows = dataset_store::list_rows(db(), dataset.id, "c0", true);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::int64_t> seqs;
  for (const auto& row : *rows) seqs.push_back(row.seq);
  // By row: "abc" is 3, "10" is 0, the two nines are 1 and 6, 2.5 is 4, and the two NULLs are 2
  // and 5. Simply reversing the ascending list would give 6 before 1 and 5 before 2.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{3, 0, 1, 6, 4, 2, 5}));
}

TEST_F(DatasetStoreTest, WithoutASortKeyRowsGoBySeqThenAscendingId) {
  // The store numbers these rows 0 and 1, so a shared number has to be made by hand with the SQL
  // below.
  const DatasetRecord dataset = table_with({Json::object(), Json::object()});
  // A third row sharing seq 1, with a larger id.
  exec_sql(db(),
           "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) "
           "VALUES ('ffffffff-ffff-7fff-bfff-ffffffffffff', '" +
               dataset.id + "', 1, '{\"late\":true}', 1, 1)");
  for (const bool descending : {false, true}) {
    auto rows = dataset_store::list_rows(db(), dataset.id, std::nullopt, descending);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> order;
    for (const auto& row : *rows)
      order.push_back(std::to_string(row.seq) + (row.id[0] == 'f' ? "'" : ""));
    // The mark ' stands for the row inserted by hand, known by its id beginning with f. Descending
    // turns the numbers round but not the ids, so 1 still comes before 1'; a plain reversal would
    // put 1' first.
    EXPECT_EQ(order, descending ? (std::vector<std::string>{"1", "1'", "0"})
                                : (std::vector<std::string>{"0", "1", "1'"}));
  }
}

TEST_F(DatasetStoreTest, RefusesASortKeyOutsideThePatternBeforeAnyStatement) {
  // Created before the authorizer is set, so its own statements are not counted.
  const DatasetRecord dataset = table_with({Json::object()});
  // SQLite asks the authorizer about every statement it prepares.
  int prepared = 0;
  // The callback gets the counter through the pointer passed at the end, since a lambda used as a
  // C function pointer cannot capture. Returning SQLITE_OK lets the statement go ahead, so
  // counting changes nothing else.
  sqlite3_set_authorizer(
      db().get(),
      [](void* n, int, const char*, const char*, const char*, const char*) {
        ++*static_cast<int*>(n);
        return SQLITE_OK;
      },
      &prepared);
  // Covers an empty key and keys with a dot, quote marks or a space, characters that would mean
  // something in a JSON path or in SQL text.
  for (const std::string key : {"", "a.b", "x\"')--", "c 0"}) {
    auto rows = dataset_store::list_rows(db(), dataset.id, key, false);
    ASSERT_FALSE(rows.has_value()) << key;
    EXPECT_EQ(rows.error().display(),
              "invalid dataset input: sort_col_key '" + key + "' must match ^[A-Za-z0-9_]+$");
  }
  // Still zero, so the key was checked before SQLite was given any text to compile.
  EXPECT_EQ(prepared, 0);
  // The counter-test: a good key does raise the number, which shows that the zero above was not
  // due to a callback that never runs.
  EXPECT_EQ(dataset_store::list_rows(db(), dataset.id, "c0", false)->size(), 1u);
  EXPECT_GT(prepared, 0);
  // The counter is a local variable, while the connection outlives this function in the fixture.
  // Leaving the callback set would let a later statement write through a dangling pointer.
  sqlite3_set_authorizer(db().get(), nullptr, nullptr);
}

TEST_F(DatasetStoreTest, StoredCellsThatAreNotJsonReadAsNull) {
  const DatasetRecord dataset = table_with({Json::object()});
  exec_sql(db(),
           "PRAGMA ignore_check_constraints = ON; UPDATE dataset_rows SET cells = 'not json'; "
           "PRAGMA ignore_check_constraints = OFF");
  // One damaged row does not make the read fail: it is still listed, with null in place of its
  // cells, and the rest of the table would stay readable.
  auto rows = dataset_store::list_rows(db(), dataset.id, std::nullopt, false);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].cells.is_null());
}

// The two lookups start from different ids, one from a row and one from a dataset, and must agree
// on which canvases are editable and which are not.
TEST_F(DatasetStoreTest, OnlyASpreadsheetIsEditable) {
  const DatasetRecord sheet = table_with({Json::object()}, "spreadsheet");
  const DatasetRecord table = table_with({Json::object()}, "database");
  // Expects a dataset with a single row, as both tables here have; the query sets no order.
  const auto first_row = [this](const DatasetRecord& d) {
    return query_text(db(), "SELECT id FROM dataset_rows WHERE dataset_id = '" + d.id + "'");
  };

  // Success hands back the id of the dataset that owns the row, so an edit given only a row id
  // learns which table it is about to change.
  auto owner = dataset_store::editable_row_dataset(db(), first_row(sheet));
  ASSERT_TRUE(owner.has_value()) << owner.error().display();
  EXPECT_EQ(*owner, sheet.id);
  EXPECT_TRUE(dataset_store::require_editable_dataset(db(), sheet.id).has_value());

  // Both lookups must give this same text, which names the canvas although neither was called with
  // its id.
  const std::string read_only =
      "instance " + table.instance_id + " is kind 'database', not an editable 'spreadsheet'";
  owner = dataset_store::editable_row_dataset(db(), first_row(table));
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(owner.error().is<localdb_error::NotEditable>());
  EXPECT_EQ(owner.error().display(), read_only);
  auto required = dataset_store::require_editable_dataset(db(), table.id);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().display(), read_only);

  // The same unknown id is reported as a row here and as a dataset below, according to what the
  // caller asked for.
  owner = dataset_store::editable_row_dataset(db(), kUnknownId);
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().display(), std::string("row not found: ") + kUnknownId);
  required = dataset_store::require_editable_dataset(db(), kUnknownId);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().display(), std::string("dataset not found: ") + kUnknownId);
}

}  // namespace
}  // namespace qm
