// Process-level tests of the table edits: the real `quillmark --headless` on
// real notebooks, with editable tables from `create_editable_table` and
// read-only ones imported from dropped CSV files; what was stored read back
// with `list_dataset` and the sqlite3 shell (which also writes what no
// command can: odd column keys, a refusing trigger, a newer schema), and
// the search as the witness of the index upkeep.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/search_hits.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::dataset_edit_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::err_text;
using testing::Headless;
using testing::ok_text;
using testing::req;

const std::string kNull = ok_text("null");
const std::string kNotFound = err_text("edit target not found");
const std::string kInvalid = err_text("invalid edit input");
const std::string kNotEditable = err_text("instance is not editable");
const std::string kEditFailed = err_text("internal: dataset edit failed");

Json insert(const std::string& instance, const std::string& cells) {
  return req({{"instance_id", instance}, {"cells", cells}});
}
Json remove_row(const std::string& instance, const std::string& row) {
  return req({{"instance_id", instance}, {"row_id", row}});
}
Json update(const std::string& instance, const std::string& row, const std::string& key,
            const std::string& value_json) {
  return req(
      {{"instance_id", instance}, {"row_id", row}, {"col_key", key}, {"value_json", value_json}});
}
Json add_col(const std::string& instance, const std::string& name, const std::string& hint = "",
             std::int64_t position = 0) {
  return req(
      {{"instance_id", instance}, {"name", name}, {"type_hint", hint}, {"position", position}});
}
Json col(const std::string& instance, const std::string& key) {
  return req({{"instance_id", instance}, {"col_key", key}});
}
Json rename(const std::string& instance, const std::string& key, const std::string& name) {
  return req({{"instance_id", instance}, {"col_key", key}, {"new_name", name}});
}
Json reorder(const std::string& instance, const std::string& key, std::int64_t position) {
  return req({{"instance_id", instance}, {"col_key", key}, {"new_position", position}});
}

// One well-formed call of each of the seven edits on `instance`, naming
// `row` where a row is asked for.
std::vector<std::pair<std::string, Json>> every_edit(const std::string& instance,
                                                     const std::string& row) {
  return {{"insert_row", insert(instance, "{}")},
          {"delete_row", remove_row(instance, row)},
          {"update_cell", update(instance, row, "c0", "1")},
          {"add_column", add_col(instance, "N", "text", 0)},
          {"delete_column", col(instance, "c0")},
          {"rename_column", rename(instance, "c0", "X")},
          {"reorder_column", reorder(instance, "c0", 1)}};
}

std::string rejected(std::string_view reason) {
  return "dataset_edit_rejected reason=" + std::string(reason);
}

class DatasetEditCommandsTest : public testing::TripNotebookTest {
 protected:
  // Creates the notebook; answers a new page.
  std::string create_with_page(Headless& app) {
    return append_node(app, "page", open_trip(app), "Day 1");
  }

  // A blank editable table: columns c0 to c2, three empty rows.
  static std::string blank(Headless& app, const std::string& page) {
    return app.ok("create_editable_table", placed(page))["id"];
  }
  // A read-only table imported from a dropped CSV file.
  std::string imported(Headless& app, const std::string& page) {
    const fs::path csv = base_ / ("t" + std::to_string(++files_) + ".csv");
    testing::write_text(csv, "name,age\nAda,36\nAlan,41\n");
    app.event({{"event", "drop"}, {"paths", {csv.string()}}});
    Json args = placed(page);
    args["req"]["path"] = csv.string();
    return app.ok("add_dataset", args)["instance"]["id"];
  }
  static Json placed(const std::string& page) {
    return req({{"page_id", page},
                {"x", 0},
                {"y", 0},
                {"width", 300},
                {"height", 200},
                {"z_index", 0},
                {"settings", "{}"}});
  }

  static Json listing(Headless& app, const std::string& instance) {
    return app.ok(
        "list_dataset",
        req({{"instance_id", instance}, {"sort_col_key", nullptr}, {"descending", false}}));
  }
  static std::vector<std::string> row_ids(Headless& app, const std::string& instance) {
    std::vector<std::string> ids;
    const Json listed = listing(app, instance);
    for (const Json& row : listed["rows"]) ids.push_back(row["id"]);
    return ids;
  }
  // "seq cells" of each row in order.
  static std::vector<std::string> rows_of(Headless& app, const std::string& instance) {
    std::vector<std::string> out;
    const Json listed = listing(app, instance);
    for (const Json& row : listed["rows"]) {
      out.push_back(std::to_string(row["seq"].get<int>()) + " " + row["cells"].get<std::string>());
    }
    return out;
  }
  // "key:name:hint@position" of each column in listing order.
  static std::vector<std::string> columns_of(Headless& app, const std::string& instance) {
    std::vector<std::string> out;
    const Json listed = listing(app, instance);
    for (const Json& c : listed["columns"]) {
      out.push_back(c["col_key"].get<std::string>() + ":" + c["name"].get<std::string>() + ":" +
                    c["type_hint"].get<std::string>() + "@" +
                    std::to_string(c["position"].get<std::int64_t>()));
    }
    return out;
  }

  std::vector<std::string> table_events() const {
    return testing::audit_events(data_.path(), "stream=\"quillmark.dataset_mutation");
  }
  std::vector<std::string> edit_events() const {
    std::vector<std::string> out;
    for (std::string& e : table_events()) {
      if (!e.starts_with("dataset_imported") && !e.starts_with("dataset_created_blank")) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  // Every stored fact of every table, times included.
  std::string tables() const {
    return sql(
        "SELECT id, row_count, updated_at FROM datasets ORDER BY id;"
        "SELECT dataset_id, col_key, name, type_hint, position, updated_at FROM dataset_columns "
        "ORDER BY dataset_id, col_key;"
        "SELECT id, dataset_id, seq, cells, updated_at FROM dataset_rows ORDER BY id;");
  }
  // The dataset of a canvas, for SQL.
  static std::string dataset_of(const std::string& instance) {
    return "(SELECT id FROM datasets WHERE instance_id = '" + instance + "')";
  }

  int files_ = 0;
};

TEST_F(DatasetEditCommandsTest, TheFrameRefusesInItsOrderAndAuditsOnlyItsOwnRefusals) {
  std::string page, sheet, table, row;
  {
    Headless app(data_.path());
    // With no notebook open, a request check answers first, audited; a
    // request that passes meets the guard, unaudited.
    EXPECT_EQ(app.text("insert_row", insert("x", "[]")),
              err_text("row cells must be a JSON object"));
    EXPECT_EQ(app.text("update_cell", update("x", "r", "c0", "nope")),
              err_text("invalid cell value"));
    for (const auto& [name, args] : every_edit("x", "r")) {
      EXPECT_EQ(app.text(name, args), err_text("no active notebook")) << name;
    }
    page = create_with_page(app);
    sheet = blank(app, page);
    table = imported(app, page);
    row = row_ids(app, sheet)[0];
    // A blob folder that cannot be opened: refused before the target, unaudited.
    fs::rename(trip_ / "blobs", base_ / "blobs-away");
    testing::write_text(trip_ / "blobs", "");
    EXPECT_EQ(app.text("delete_row", remove_row(sheet, row)),
              err_text("internal: blob store unavailable"));
    fs::remove(trip_ / "blobs");
    fs::rename(base_ / "blobs-away", trip_ / "blobs");
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(edit_events(),
            (std::vector<std::string>{rejected("invalid_input"), rejected("invalid_input")}));

  testing::set_user_version(db_, 19);
  const std::string before = tables();
  {
    Headless app(data_.path());
    reopen(app);
    for (const auto& [name, args] : every_edit("01890000-0000-7000-8000-000000000000", row)) {
      EXPECT_EQ(app.text(name, args), err_text("instance not found")) << name;
    }
    for (const auto& [name, args] : every_edit(table, row)) {
      EXPECT_EQ(app.text(name, args), kNotEditable) << name;
    }
    for (const auto& [name, args] : every_edit(sheet, row)) {
      EXPECT_EQ(app.text(name, args), kEditFailed) << name;
    }
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(tables(), before);
  std::vector<std::string> expected(2, rejected("invalid_input"));
  for (const char* reason : {"not_found", "not_editable", "internal"}) {
    for (int i = 0; i < 7; ++i) expected.push_back(rejected(reason));
  }
  EXPECT_EQ(edit_events(), expected);
}

// A key written twice counts once, in its first place with its last value,
// before the cells are checked: an array given first and then replaced is
// no array.
TEST_F(DatasetEditCommandsTest, InsertRowMergesARepeatedKeyBeforeItChecks) {
  Headless app(data_.path());
  const std::string sheet = blank(app, create_with_page(app));
  const std::string reply = app.text("insert_row", insert(sheet, R"({"c0":[1],"c1":0,"c0":2})"));
  EXPECT_EQ(reply, kNull);
  EXPECT_EQ(rows_of(app, sheet),
            (std::vector<std::string>{"0 {}", "1 {}", "2 {}", R"(3 {"c0":2,"c1":0})"}));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(DatasetEditCommandsTest, InsertRowReadsOneObjectOfScalars) {
  Headless app(data_.path());
  const std::string sheet = blank(app, create_with_page(app));
  EXPECT_EQ(app.text("insert_row", insert(sheet, " \n{}\t ")), kNull);
  EXPECT_EQ(app.text("insert_row", insert(sheet, "[]")),
            err_text("row cells must be a JSON object"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, "\"x\"")),
            err_text("row cells must be a JSON object"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, "{} x")), err_text("invalid row cells"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, "{} {}")), err_text("invalid row cells"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, "")), err_text("invalid row cells"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"c0":1,"c1":[2]})")),
            err_text("cell value must be a scalar"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"c0":{"a":1}})")),
            err_text("cell value must be a scalar"));
  EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"c0":null,"c1":true,"c2":2.5,"zz":"t"})")),
            kNull);
  EXPECT_EQ(rows_of(app, sheet),
            (std::vector<std::string>{"0 {}", "1 {}", "2 {}", "3 {}",
                                      R"(4 {"c0":null,"c1":true,"c2":2.5,"zz":"t"})"}));

  // The number of a deleted last row is given again.
  const std::vector<std::string> ids = row_ids(app, sheet);
  EXPECT_EQ(app.text("delete_row", remove_row(sheet, ids[4])), kNull);
  EXPECT_EQ(app.text("delete_row", remove_row(sheet, ids[1])), kNull);
  EXPECT_EQ(app.text("delete_row", remove_row(sheet, ids[1])), kNotFound);
  EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"c1":"back"})")), kNull);
  EXPECT_EQ(rows_of(app, sheet),
            (std::vector<std::string>{"0 {}", "2 {}", "3 {}", R"(4 {"c1":"back"})"}));
  EXPECT_EQ(listing(app, sheet)["dataset"]["row_count"], 4);
  EXPECT_EQ(app.finish(), 0);

  const std::string inserted = "dataset_row_inserted instance_id=" + sheet;
  const std::string deleted = "dataset_row_deleted instance_id=" + sheet;
  EXPECT_EQ(
      edit_events(),
      (std::vector<std::string>{
          inserted, rejected("invalid_input"), rejected("invalid_input"), rejected("invalid_input"),
          rejected("invalid_input"), rejected("invalid_input"), rejected("invalid_input"),
          rejected("invalid_input"), inserted, deleted, deleted, rejected("not_found"), inserted}));
}

TEST_F(DatasetEditCommandsTest, UpdateCellSetsOneScalarOfAColumn) {
  Headless app(data_.path());
  const std::string sheet = blank(app, create_with_page(app));
  EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"zz":1,"c1":"x"})")), kNull);
  const std::vector<std::string> ids = row_ids(app, sheet);
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[3], "c1", " null ")), kNull);
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[0], "c2", "-0.5e1")), kNull);
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[0], "c0", "nope")),
            err_text("invalid cell value"));
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[0], "c0", "1 2")),
            err_text("invalid cell value"));
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[0], "c0", R"({"a":1})")),
            err_text("cell value must be a scalar"));
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[0], "c0", "[]")),
            err_text("cell value must be a scalar"));
  // The row holds a member "zz"; the table has no such column.
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[3], "zz", "2")), kInvalid);
  EXPECT_EQ(app.text("update_cell", update(sheet, ids[3], "c-1", "2")), kInvalid);
  EXPECT_EQ(app.text("update_cell", update(sheet, "no-such-row", "c0", "2")), kNotFound);
  // Sizes in bytes of the text itself.
  EXPECT_EQ(
      app.text("update_cell", update(sheet, ids[1], "c0", Json(std::string(65'536, 'x')).dump())),
      kNull);
  EXPECT_EQ(
      app.text("update_cell", update(sheet, ids[1], "c1", Json(std::string(65'537, 'x')).dump())),
      kInvalid);
  EXPECT_EQ(
      app.text("update_cell", update(sheet, ids[2], "c0", Json(std::string(65'536, '"')).dump())),
      kNull);
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT seq || ' ' || coalesce(json_type(cells, '$.c0'), '-') || ' ' || "
                "coalesce(length(cells ->> '$.c0'), '-') || ' ' || "
                "coalesce(json_extract(cells, '$.c1'), '-') || ' ' || "
                "coalesce(json_extract(cells, '$.c2'), '-') FROM dataset_rows ORDER BY seq"),
            "0 - - - -5.0\n1 text 65536 - -\n2 text 65536 - -\n3 - - - -");
  EXPECT_EQ(sql("SELECT cells FROM dataset_rows WHERE seq = 3"), R"({"zz":1,"c1":null})");
  const std::string updated = "dataset_cell_updated instance_id=" + sheet + " col_key=";
  EXPECT_EQ(edit_events(),
            (std::vector<std::string>{
                "dataset_row_inserted instance_id=" + sheet, updated + "c1", updated + "c2",
                rejected("invalid_input"), rejected("invalid_input"), rejected("invalid_input"),
                rejected("invalid_input"), rejected("invalid_input"), rejected("invalid_input"),
                rejected("not_found"), updated + "c0", rejected("invalid_input"), updated + "c0"}));
}

TEST_F(DatasetEditCommandsTest, ARowIsEditedOnlyThroughItsOwnTable) {
  std::string mine, theirs, readonly;
  {
    Headless app(data_.path());
    const std::string page = create_with_page(app);
    mine = blank(app, page);
    theirs = blank(app, page);
    readonly = imported(app, page);
    EXPECT_EQ(app.finish(), 0);
  }
  const std::string before = tables();
  {
    Headless app(data_.path());
    reopen(app);
    const std::string their_row = row_ids(app, theirs)[0];
    const std::string readonly_row = row_ids(app, readonly)[0];
    EXPECT_EQ(app.text("delete_row", remove_row(mine, their_row)), kNotFound);
    EXPECT_EQ(app.text("update_cell", update(mine, their_row, "c0", "\"hijack\"")), kNotFound);
    EXPECT_EQ(app.text("delete_row", remove_row(mine, readonly_row)), kNotEditable);
    EXPECT_EQ(app.text("update_cell", update(mine, readonly_row, "c0", "1")), kNotEditable);
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(edit_events(),
            (std::vector<std::string>{rejected("not_found"), rejected("not_found"),
                                      rejected("not_editable"), rejected("not_editable")}));
}

TEST_F(DatasetEditCommandsTest, ANewColumnTakesTheNextFreeNumber) {
  std::vector<std::string> sheets;
  {
    Headless app(data_.path());
    const std::string page = create_with_page(app);
    for (int i = 0; i < 8; ++i) sheets.push_back(blank(app, page));
    EXPECT_EQ(app.finish(), 0);
  }
  auto rekey = [&](const std::string& sheet, const std::string& from, const std::string& to) {
    sql("UPDATE dataset_columns SET col_key = '" + to + "' WHERE col_key = '" + from +
        "' AND dataset_id = " + dataset_of(sheet));
  };
  auto drop = [&](const std::string& sheet, const std::string& key) {
    sql("DELETE FROM dataset_columns WHERE col_key = '" + key +
        "' AND dataset_id = " + dataset_of(sheet));
  };
  sql("DELETE FROM dataset_columns WHERE dataset_id = " + dataset_of(sheets[0]));
  rekey(sheets[1], "c2", "c5");
  rekey(sheets[2], "c1", "c007");
  drop(sheets[2], "c2");
  rekey(sheets[3], "c0", "name");
  rekey(sheets[3], "c1", "c");
  rekey(sheets[3], "c2", "c1a");
  rekey(sheets[4], "c2", "c9223372036854775807");
  rekey(sheets[5], "c1", "c9223372036854775808");  // more than fits: not counted
  // 255 columns in all.
  for (int i = 3; i < 255; ++i) {
    sql("INSERT INTO dataset_columns (id, dataset_id, col_key, name, type_hint, position, "
        "created_at, updated_at) VALUES (printf('%036d', " +
        std::to_string(i) + "), " + dataset_of(sheets[6]) + ", 'c" + std::to_string(i) +
        "', '', 'text', " + std::to_string(i) + ", 1, 1)");
  }

  Headless app(data_.path());
  reopen(app);
  const struct {
    std::size_t sheet;
    std::string hint, reply, key;
  } cases[] = {
      {0, "Number", kNull, "c0"}, {1, "TEXT", kNull, "c6"},  {2, "string", kNull, "c8"},
      {3, "", kNull, "c0"},       {4, "text", kInvalid, ""}, {5, "boolean", kNull, "c3"},
      {6, "date", kNull, "c255"}, {6, "date", kInvalid, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.text("add_column", add_col(sheets[c.sheet], "New", c.hint, 7)), c.reply)
        << c.sheet << " " << c.hint;
  }
  EXPECT_EQ(columns_of(app, sheets[0]), (std::vector<std::string>{"c0:New:unknown@7"}));
  EXPECT_EQ(columns_of(app, sheets[1]).back(), "c6:New:unknown@7");
  EXPECT_EQ(columns_of(app, sheets[2]).back(), "c8:New:unknown@7");
  EXPECT_EQ(columns_of(app, sheets[3]).back(), "c0:New:unknown@7");
  EXPECT_EQ(columns_of(app, sheets[4]).size(), 3u);
  EXPECT_EQ(columns_of(app, sheets[5]).back(), "c3:New:boolean@7");
  EXPECT_EQ(columns_of(app, sheets[6]).size(), 256u);

  // A freed highest number is given again, its new column empty.
  const std::string sheet = sheets[7];
  const std::string row = row_ids(app, sheet)[0];
  EXPECT_EQ(app.text("update_cell", update(sheet, row, "c2", "\"old\"")), kNull);
  EXPECT_EQ(app.text("delete_column", col(sheet, "c2")), kNull);
  EXPECT_EQ(app.text("add_column", add_col(sheet, "Again", "number", 1)), kNull);
  EXPECT_EQ(columns_of(app, sheet),
            (std::vector<std::string>{"c0:Column 1:unknown@0", "c1:Column 2:unknown@1",
                                      "c2:Again:number@1"}));
  EXPECT_EQ(rows_of(app, sheet), (std::vector<std::string>{"0 {}", "1 {}", "2 {}"}));
  EXPECT_EQ(app.text("add_column", add_col(sheet, "Neg", "text", -1)), kInvalid);
  EXPECT_EQ(app.finish(), 0);

  const std::string added = "dataset_column_added instance_id=";
  EXPECT_EQ(edit_events(), (std::vector<std::string>{
                               added + sheets[0] + " col_key=c0", added + sheets[1] + " col_key=c6",
                               added + sheets[2] + " col_key=c8", added + sheets[3] + " col_key=c0",
                               rejected("invalid_input"), added + sheets[5] + " col_key=c3",
                               added + sheets[6] + " col_key=c255", rejected("invalid_input"),
                               "dataset_cell_updated instance_id=" + sheet + " col_key=c2",
                               "dataset_column_removed instance_id=" + sheet + " col_key=c2",
                               added + sheet + " col_key=c2", rejected("invalid_input")}));
  EXPECT_EQ(sql("SELECT count(*) FROM dataset_columns WHERE dataset_id = " + dataset_of(sheets[4])),
            "3");
}

TEST_F(DatasetEditCommandsTest, DeleteRenameAndReorderAColumn) {
  std::string sheet;
  {
    Headless app(data_.path());
    sheet = blank(app, create_with_page(app));
    const std::vector<std::string> ids = row_ids(app, sheet);
    EXPECT_EQ(app.text("update_cell", update(sheet, ids[0], "c1", "1")), kNull);
    EXPECT_EQ(app.text("update_cell", update(sheet, ids[2], "c1", "\"x\"")), kNull);
    EXPECT_EQ(app.text("update_cell", update(sheet, ids[2], "c0", "true")), kNull);
    EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"zz":"held"})")), kNull);
    EXPECT_EQ(app.finish(), 0);
  }
  sql("UPDATE dataset_rows SET created_at = 1, updated_at = 1");
  {
    Headless app(data_.path());
    reopen(app);
    EXPECT_EQ(app.text("delete_column", col(sheet, "c1")), kNull);
    EXPECT_EQ(rows_of(app, sheet),
              (std::vector<std::string>{"0 {}", "1 {}", R"(2 {"c0":true})", R"(3 {"zz":"held"})"}));
    EXPECT_EQ(listing(app, sheet)["dataset"]["row_count"], 4);
    // Rows hold "zz"; the table has no such column.
    EXPECT_EQ(app.text("delete_column", col(sheet, "zz")), kNotFound);
    EXPECT_EQ(app.text("rename_column", rename(sheet, "c1", "Gone")), kNotFound);
    EXPECT_EQ(app.text("reorder_column", reorder(sheet, "c1", 0)), kNotFound);
    for (const std::string key : {"a-b", "a b", ""}) {
      EXPECT_EQ(app.text("delete_column", col(sheet, key)), kInvalid);
      EXPECT_EQ(app.text("rename_column", rename(sheet, key, "x")), kInvalid);
      EXPECT_EQ(app.text("reorder_column", reorder(sheet, key, 0)), kInvalid);
    }
    EXPECT_EQ(app.text("rename_column", rename(sheet, "c0", "")), kNull);
    EXPECT_EQ(app.text("rename_column", rename(sheet, "c2", "")), kNull);
    EXPECT_EQ(app.text("reorder_column", reorder(sheet, "c0", -1)), kInvalid);
    EXPECT_EQ(app.text("reorder_column", reorder(sheet, "c0", 40)), kNull);
    EXPECT_EQ(columns_of(app, sheet),
              (std::vector<std::string>{"c2::unknown@2", "c0::unknown@40"}));
    EXPECT_EQ(rows_of(app, sheet)[2], R"(2 {"c0":true})");
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(sql("SELECT group_concat(updated_at > 1) FROM dataset_rows"), "1,1,1,1");
  std::vector<std::string> expected = {
      "dataset_cell_updated instance_id=" + sheet + " col_key=c1",
      "dataset_cell_updated instance_id=" + sheet + " col_key=c1",
      "dataset_cell_updated instance_id=" + sheet + " col_key=c0",
      "dataset_row_inserted instance_id=" + sheet,
      "dataset_column_removed instance_id=" + sheet + " col_key=c1",
      rejected("not_found"),
      rejected("not_found"),
      rejected("not_found")};
  for (int i = 0; i < 9; ++i) expected.push_back(rejected("invalid_input"));
  expected.push_back("dataset_column_renamed instance_id=" + sheet + " col_key=c0");
  expected.push_back("dataset_column_renamed instance_id=" + sheet + " col_key=c2");
  expected.push_back(rejected("invalid_input"));
  expected.push_back("dataset_column_reordered instance_id=" + sheet + " col_key=c0");
  EXPECT_EQ(edit_events(), expected);
}

TEST_F(DatasetEditCommandsTest, AnEditFailingHalfwayLeavesTheTableAsItWas) {
  std::string sheet, bare, row;
  {
    Headless app(data_.path());
    const std::string page = create_with_page(app);
    sheet = blank(app, page);
    bare = blank(app, page);
    row = row_ids(app, sheet)[0];
    EXPECT_EQ(app.finish(), 0);
  }
  sql("CREATE TRIGGER refuse_datasets BEFORE UPDATE ON datasets "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // A spreadsheet whose dataset is gone.
  sql("PRAGMA foreign_keys = ON; DELETE FROM datasets WHERE instance_id = '" + bare + "'");
  const std::string before = tables();
  {
    Headless app(data_.path());
    reopen(app);
    for (const auto& [name, args] : every_edit(sheet, row)) {
      EXPECT_EQ(app.text(name, args), kEditFailed) << name;
    }
    for (const auto& [name, args] : every_edit(bare, row)) {
      EXPECT_EQ(app.text(name, args), kNotFound) << name;
    }
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(tables(), before);
  std::vector<std::string> expected(7, rejected("internal"));
  for (int i = 0; i < 7; ++i) expected.push_back(rejected("not_found"));
  EXPECT_EQ(edit_events(), expected);
}

TEST_F(DatasetEditCommandsTest, TheSearchFollowsEveryEdit) {
  Headless app(data_.path());
  const std::string page = create_with_page(app);
  const std::string sheet = blank(app, page);
  const std::string dataset = listing(app, sheet)["dataset"]["id"];
  const std::vector<std::string> none;

  EXPECT_EQ(app.text("insert_row", insert(sheet, R"({"c0":"marmalade","c1":7})")), kNull);
  const std::string row = row_ids(app, sheet)[3];
  const std::vector<std::string> the_row = {"dataset_row:" + row};
  EXPECT_EQ(testing::search_word(app, "marmalade"), the_row);

  EXPECT_EQ(app.text("update_cell", update(sheet, row, "c0", "\"quince\"")), kNull);
  EXPECT_EQ(testing::search_word(app, "marmalade"), none);
  EXPECT_EQ(testing::search_word(app, "quince"), the_row);
  EXPECT_EQ(app.text("update_cell", update(sheet, row, "c0", "null")), kNull);
  EXPECT_EQ(testing::search_word(app, "quince"), none);

  const std::vector<std::string> the_table = {"dataset:" + dataset};
  EXPECT_EQ(app.text("add_column", add_col(sheet, "Lighthouse", "text", 3)), kNull);
  EXPECT_EQ(testing::search_word(app, "Lighthouse"), the_table);
  EXPECT_EQ(app.text("rename_column", rename(sheet, "c3", "Harbour")), kNull);
  EXPECT_EQ(testing::search_word(app, "Lighthouse"), none);
  EXPECT_EQ(testing::search_word(app, "Harbour"), the_table);
  EXPECT_EQ(app.text("reorder_column", reorder(sheet, "c3", 0)), kNull);
  EXPECT_EQ(testing::search_word(app, "Harbour"), the_table);
  EXPECT_EQ(app.text("update_cell", update(sheet, row, "c3", "\"pier\"")), kNull);
  EXPECT_EQ(testing::search_word(app, "pier"), the_row);
  EXPECT_EQ(app.text("delete_column", col(sheet, "c3")), kNull);
  EXPECT_EQ(testing::search_word(app, "Harbour"), none);
  EXPECT_EQ(testing::search_word(app, "pier"), none);

  // A deleted row takes its cells, its tags and its metadata along.
  EXPECT_EQ(app.text("update_cell", update(sheet, row, "c0", "\"quince\"")), kNull);
  app.ok("set_item_meta", req({{"source_kind", "dataset_row"},
                               {"source_id", row},
                               {"key", "note"},
                               {"value", {{"type", "text"}, {"value", "driftwood"}}}}));
  EXPECT_EQ(testing::search_word(app, "driftwood"), the_row);
  EXPECT_EQ(app.text("delete_row", remove_row(sheet, row)), kNull);
  EXPECT_EQ(testing::search_word(app, "quince"), none);
  EXPECT_EQ(testing::search_word(app, "driftwood"), none);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM item_meta"), "0");

  // Each edit's own hook, in order; reordering writes nothing.
  const std::string cell = dataset + "#" + row + "#";
  const std::vector<std::string> search =
      testing::audit_events(data_.path(), "quillmark.search_mutation");
  // First the open's backfill of the new notebook (two events), the page's
  // and the new table's own indexing.
  ASSERT_EQ(search.size(), 13u) << ::testing::PrintToString(search);
  EXPECT_EQ(search[0], "search_backfill_started volume=1 mode=inline");
  EXPECT_EQ(std::vector<std::string>(search.begin() + 4, search.end()),
            (std::vector<std::string>{
                "search_indexed source_kind=dataset_cell source_id=" + row + " count=2",
                "search_indexed source_kind=dataset_cell source_id=" + cell + "c0 count=1",
                "search_removed source_kind=dataset_cell source_id=" + cell + "c0 count=1",
                "search_indexed source_kind=dataset_column source_id=" + dataset + "#c3 count=1",
                "search_indexed source_kind=dataset_column source_id=" + dataset + "#c3 count=1",
                "search_indexed source_kind=dataset_cell source_id=" + cell + "c3 count=1",
                "search_removed source_kind=dataset_column source_id=c3 count=2",
                "search_indexed source_kind=dataset_cell source_id=" + cell + "c0 count=1",
                "search_removed source_kind=dataset_cell source_id=" + row + " count=2",
            }));
}

// Each edit re-indexes only what it changed; after every edit of a table
// of them the index holds exactly the rows a full re-index writes (the
// rebuild's, from the same extractors), row ids aside.
TEST_F(DatasetEditCommandsTest, AfterEveryEditTheIndexIsWhatAFullReindexWrites) {
  Headless app(data_.path());
  const std::string page = create_with_page(app);
  const std::string sheet = blank(app, page);
  const std::string other = blank(app, page);
  app.ok("insert_row", insert(other, R"({"c0":"neighbour"})"));
  const auto first_row = [&] { return row_ids(app, sheet).at(0); };
  const auto last_row = [&] { return row_ids(app, sheet).back(); };
  const struct {
    std::string cmd;
    std::function<Json()> args;
  } edits[] = {
      {"insert_row", [&] { return insert(sheet, R"({"c0":"marmalade","c1":7,"c2":true})"); }},
      {"insert_row", [&] { return insert(sheet, R"({"c0":"  ","c1":null,"c2":2.5e20})"); }},
      {"insert_row",
       [&] { return insert(sheet, R"({"c1":"caf\u00e9 cr\u00e8me","zz":"loose"})"); }},
      {"insert_row", [&] { return insert(sheet, "{}"); }},
      {"update_cell", [&] { return update(sheet, first_row(), "c0", "\"quince\""); }},
      {"update_cell", [&] { return update(sheet, last_row(), "c2", "\"pier\""); }},
      {"update_cell", [&] { return update(sheet, last_row(), "c2", "null"); }},
      {"add_column", [&] { return add_col(sheet, "Lighthouse", "text", 1); }},
      {"rename_column", [&] { return rename(sheet, "c1", "Renamed"); }},
      {"delete_row", [&] { return remove_row(sheet, first_row()); }},
      {"delete_column", [&] { return col(sheet, "c0"); }},
      {"insert_row",
       [&] { return insert(sheet, R"({"c1":"after the column went","c0":"gone"})"); }},
  };
  const std::string index =
      "SELECT source_kind, source_id, scope, field, text FROM search_index "
      "ORDER BY source_kind, source_id, field";
  for (const auto& edit : edits) {
    app.ok(edit.cmd, edit.args());
    const std::string after_edit = sql(index);
    app.ok("rebuild_search_index", req(Json::object()));
    EXPECT_EQ(after_edit, sql(index)) << edit.cmd;
  }
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::dataset_edit_headless_test
