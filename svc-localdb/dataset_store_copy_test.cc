// The dataset copies on a real migrated notebook: what each of the three
// writes (columns, rows and their order, the source's shape and kind), what
// a source without a dataset gives, the refusals creation makes on the
// copy's behalf, and the source left as it was in every case.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "svc-localdb/dataset_store.h"
#include "testing/localdb/cells_text.h"
#include "testing/notebook/instances.h"

namespace qm::dataset_store_copy_test {
namespace {

using testing::exec_sql;
using testing::query_text;
using Json = nlohmann::ordered_json;
using Copy = LocaldbResult<std::optional<DatasetRecord>> (*)(sqlite::Database&, std::string_view,
                                                             std::string_view);

// For the tests where all three copies must give the same outcome; where they differ, the test
// lists them itself with their expected rows.
constexpr Copy kCopies[] = {&dataset_store::copy_dataset, &dataset_store::copy_dataset_blank_rows,
                            &dataset_store::copy_dataset_columns};

// GoogleTest builds a new fixture for each test, so each starts with its own notebook. The counts
// over whole tables rely on that: they see only what the test itself made.
class DatasetCopyTest : public ::testing::Test {
 protected:
  // A canvas of `kind` on the page, through the canvas store.
  std::string canvas(std::string_view kind) {
    instances::NewInstance made = db_.picture(db_.page.id);
    made.kind = std::string(kind);
    return db_.place(made).id;
  }

  // A `database` canvas whose "list"-shaped JSON dataset has the columns
  // name (text), n (number) and a column whose stored type word is none of
  // the five, and the rows `cells`.
  std::string source_with(const std::vector<Json>& cells) {
    const std::string id = canvas("database");
    // The columns are given out of order on purpose: c1 first, and c1 and c2 both at position 1. A
    // listing of c0, c1, c2 therefore shows both the order by position and the tie broken by key.
    const std::vector<IngestedColumn> columns = {{"c1", "n", 1, ColumnTypeHint::number},
                                                 {"c0", "name", 0, ColumnTypeHint::text},
                                                 {"c2", "", 1, ColumnTypeHint::date}};
    auto guard = testing::lock_for_test(db_.conn());
    auto made = dataset_store::create_dataset(guard.db(), id, "list", "json", columns,
                                              testing::cells_of(cells));
    if (!made) throw std::runtime_error(made.error().display());
    // The table's CHECK would refuse 'moment', so checks are off for this one update and back on
    // for whatever the connection runs next. The update picks c2 by key across all datasets, so
    // the source has to be made before any copy exists, or the copy's column would change too.
    exec_sql(guard.db(),
             "PRAGMA ignore_check_constraints = ON;"
             "UPDATE dataset_columns SET type_hint = 'moment' WHERE col_key = 'c2';"
             "PRAGMA ignore_check_constraints = OFF;");
    return id;
  }

  // Everything stored about a canvas's dataset, one text to compare.
  std::string dump(const std::string& instance_id) {
    // Each of the three parts falls back to "-", because a missing dataset, or `group_concat` over
    // no rows, gives NULL and would turn the whole text into NULL. A canvas without a dataset
    // reads "- - -"; one with columns but no rows ends in "-". Ids and `updated_at` are included,
    // so a rewrite with equal content can show as well.
    return query_text(
        db_.conn(),
        "SELECT coalesce((SELECT d.id || '|' || d.shape || '|' || d.source_kind || '|' || "
        "d.row_count || '|' || d.updated_at FROM datasets d WHERE d.instance_id = '" +
            instance_id +
            "'), '-') || ' ' || coalesce((SELECT group_concat(c.id || ':' || c.col_key || ':' || "
            "c.name || ':' || c.type_hint || ':' || c.position, ',') FROM dataset_columns c "
            "JOIN datasets d ON d.id = c.dataset_id WHERE d.instance_id = '" +
            instance_id +
            "'), '-') || ' ' || coalesce((SELECT group_concat(r.id || ':' || r.seq || ':' || "
            "r.cells, ',') FROM dataset_rows r JOIN datasets d ON d.id = r.dataset_id "
            "WHERE d.instance_id = '" +
            instance_id + "'), '-')");
  }

  // "key:name:hint:position" of each column, in listing order.
  std::vector<std::string> columns_of(const std::string& dataset_id) {
    auto guard = testing::lock_for_test(db_.conn());
    auto columns = dataset_store::list_columns(guard.db(), dataset_id);
    if (!columns) throw std::runtime_error(columns.error().display());
    std::vector<std::string> out;
    for (const auto& c : *columns) {
      out.push_back(c.col_key + ":" + c.name + ":" + c.type_hint + ":" +
                    std::to_string(c.position));
    }
    return out;
  }

  // "seq cells" of each row, in row order.
  std::vector<std::string> rows_of(const std::string& dataset_id) {
    auto guard = testing::lock_for_test(db_.conn());
    auto rows = dataset_store::list_rows(guard.db(), dataset_id, std::nullopt, false);
    if (!rows) throw std::runtime_error(rows.error().display());
    std::vector<std::string> out;
    for (const auto& r : *rows) {
      // Written out again from the parsed value in its member order, so the expected texts are
      // compact JSON with the keys in the order they were stored.
      out.push_back(std::to_string(r.seq) + " " + records::to_ordered_json(r.cells).dump());
    }
    return out;
  }

  // Takes the lock for one copy and opens no transaction around it, so anything a refused copy had
  // written would still be there for `dump` to show.
  LocaldbResult<std::optional<DatasetRecord>> run(Copy copy, const std::string& source,
                                                  const std::string& target) {
    auto guard = testing::lock_for_test(db_.conn());
    return copy(guard.db(), source, target);
  }

  std::string row_ids(const std::string& instance_id) {
    return query_text(db_.conn(),
                      "SELECT group_concat(r.id) FROM dataset_rows r JOIN datasets d ON "
                      "d.id = r.dataset_id WHERE d.instance_id = '" +
                          instance_id + "'");
  }

  testing::CanvasDb db_;
  // The rows differ in what a copy could lose: a row with every cell, one with a single negative
  // fraction, and one with non-ASCII text, escaped quotes and an explicit null, which must stay a
  // null member and not vanish like the missing c2.
  const std::vector<Json> cells_ = {Json::parse(R"({"c0":"Ada","c1":36,"c2":"1815-12-10"})"),
                                    Json::parse(R"({"c1":-4.5})"),
                                    Json::parse(R"({"c0":"é \"q\"","c1":null})")};
};

TEST_F(DatasetCopyTest, EachCopyTakesTheColumnsAndItsShareOfTheRows) {
  const std::string source = source_with(cells_);
  const std::string before = dump(source);
  // The empty name of c2 leaves two colons together, and its stored word 'moment' arrives as
  // "unknown".
  const std::vector<std::string> columns = {"c0:name:text:0", "c1:n:number:1", "c2::unknown:1"};
  const struct {
    Copy copy;
    std::vector<std::string> rows;
  } cases[] = {
      {&dataset_store::copy_dataset,
       {R"(0 {"c0":"Ada","c1":36,"c2":"1815-12-10"})", R"(1 {"c1":-4.5})",
        R"(2 {"c0":"é \"q\"","c1":null})"}},
      {&dataset_store::copy_dataset_blank_rows, {"0 {}", "1 {}", "2 {}"}},
      {&dataset_store::copy_dataset_columns, {}},
  };
  for (const auto& c : cases) {
    // A database source copies onto a spreadsheet as readily as onto a database.
    for (std::string_view kind : {"spreadsheet", "database"}) {
      // A new target for every round, since a canvas owns at most one dataset and a second copy
      // onto it would be refused.
      const std::string target = canvas(kind);
      auto copied = run(c.copy, source, target);
      // The outer value says the copy did not fail, the inner one that the source had a dataset;
      // both are asserted before the record is used.
      ASSERT_TRUE(copied.has_value()) << copied.error().display();
      ASSERT_TRUE(copied->has_value());
      const DatasetRecord& made = **copied;
      EXPECT_EQ(made.instance_id, target);
      EXPECT_EQ(made.shape + " " + made.source_kind, "list json");
      EXPECT_EQ(made.row_count, static_cast<std::int64_t>(c.rows.size()));
      EXPECT_EQ(made.schema_version, 1);
      EXPECT_EQ(columns_of(made.id), columns);
      EXPECT_EQ(rows_of(made.id), c.rows);
    }
  }
  EXPECT_EQ(dump(source), before);
  // Three columns of the source plus three in each of the six copies: 3 + 6 * 3 = 21, so no column
  // id is shared.
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(DISTINCT id) FROM dataset_columns"), "21");
  // Three source rows, two full copies and two blank copies of three rows each, and two copies
  // without rows: 3 + 6 + 6 + 0 = 15.
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(DISTINCT id) FROM dataset_rows"), "15");
}

TEST_F(DatasetCopyTest, RowsAreRenumberedInTheSourcesOrder) {
  std::vector<Json> eight;
  // The inner braces are a key and value pair, so each element is an object such as {"c0":"r0"},
  // not an array.
  for (int i = 0; i < 8; ++i) eight.push_back({{"c0", "r" + std::to_string(i)}});
  const std::string source = source_with(eight);
  // Leaves the rows r3 and r7 with their old `seq`, a gap before and between them, which the copy
  // must close to 0 and 1.
  exec_sql(db_.conn(), "DELETE FROM dataset_rows WHERE seq NOT IN (3, 7)");
  const std::string target = canvas("spreadsheet");
  auto copied = run(&dataset_store::copy_dataset, source, target);
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  ASSERT_TRUE(copied->has_value());
  EXPECT_EQ(rows_of((*copied)->id),
            (std::vector<std::string>{R"(0 {"c0":"r3"})", R"(1 {"c0":"r7"})"}));
  // The count is of the rows the copy wrote, not the eight the source was created with.
  EXPECT_EQ((*copied)->row_count, 2);

  const std::string blank = canvas("spreadsheet");
  // A blank copy takes its number of rows from the rows still stored, so it has two. With the two
  // of the source and the two of the full copy, that makes the six distinct ids below.
  auto emptied = run(&dataset_store::copy_dataset_blank_rows, source, blank);
  ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
  EXPECT_EQ(rows_of((*emptied)->id), (std::vector<std::string>{"0 {}", "1 {}"}));
  // New row ids, none shared with the source.
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(DISTINCT id) FROM dataset_rows"), "6");
}

// A dataset with columns but no rows is still a dataset: each copy answers a record with the three
// columns, not none.
TEST_F(DatasetCopyTest, AnEmptySourceCopiesAsAnEmptyTable) {
  const std::string source = source_with({});
  for (Copy copy : kCopies) {
    const std::string target = canvas("spreadsheet");
    auto copied = run(copy, source, target);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    ASSERT_TRUE(copied->has_value());
    EXPECT_EQ((*copied)->row_count, 0);
    EXPECT_EQ(columns_of((*copied)->id).size(), 3u);
  }
}

TEST_F(DatasetCopyTest, ASourceWithoutADatasetCopiesAsNoneAndWritesNothing) {
  const std::string source = canvas("spreadsheet");
  // One target serves all three rounds, which works only because a copy that answers none leaves
  // it without a dataset.
  const std::string target = canvas("spreadsheet");
  for (Copy copy : kCopies) {
    auto copied = run(copy, source, target);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    EXPECT_EQ(*copied, std::nullopt);
  }
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM datasets"), "0");
}

TEST_F(DatasetCopyTest, CreationRefusesTheTargetAndTheSourceStaysAsItWas) {
  const std::string source = source_with(cells_);
  const std::string taken = canvas("spreadsheet");
  // Gives `taken` its dataset through a copy that must succeed, so the later refusal for it comes
  // from the dataset it now has.
  ASSERT_TRUE(run(&dataset_store::copy_dataset_columns, source, taken).has_value());
  const std::string sketch = canvas("sketch");
  // Both dumps are taken after `taken` is filled and before the first refused copy, so they cover
  // exactly the nine refusals and the one below.
  const std::string before = dump(source);
  const std::string taken_before = dump(taken);
  const struct {
    std::string target, message;
  } cases[] = {
      {taken, "a dataset already exists for instance " + taken},
      {sketch,
       "instance " + sketch + " is kind 'sketch', not a tabular (database/spreadsheet) kind"},
      {"01890000-0000-7000-8000-000000000000",
       "instance not found: 01890000-0000-7000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    for (Copy copy : kCopies) {
      auto copied = run(copy, source, c.target);
      ASSERT_FALSE(copied.has_value()) << c.target;
      EXPECT_EQ(copied.error().display(), c.message);
    }
  }
  // Checks the error's type as well as its text, since callers can tell errors apart by type.
  EXPECT_TRUE(run(kCopies[0], source, sketch).error().is<localdb_error::NotTabular>());
  EXPECT_EQ(dump(source), before);
  EXPECT_EQ(dump(taken), taken_before);
  EXPECT_EQ(dump(sketch), "- - -");
}

TEST_F(DatasetCopyTest, WhatCreationRefusesInTheSourceEndsTheCopy) {
  const std::string source = source_with(cells_);
  // At this point the source is the only dataset, so the update needs no condition. Reading for a
  // copy passes the source kind on as it is stored; the refusal of 'xml' comes from the check in
  // creation, before anything is written for the target.
  exec_sql(db_.conn(), "UPDATE datasets SET source_kind = 'xml'");
  const std::string before = dump(source);
  const std::string target = canvas("spreadsheet");
  auto copied = run(&dataset_store::copy_dataset, source, target);
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().is<localdb_error::InvalidInput>()) << copied.error().display();
  EXPECT_EQ(dump(source), before);
  EXPECT_EQ(dump(target), "- - -");
}

}  // namespace
}  // namespace qm::dataset_store_copy_test
