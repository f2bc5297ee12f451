// Process-level tests of the table copies: `convert_to_editable`,
// `create_form_target` and `create_blank_form_target`, and the tables of
// templates, through the real `quillmark --headless` on real notebooks, with
// tables made by `add_dataset`, `paste_dataset` and `create_editable_table`,
// pages by `insert_node`, `make_template` and `new_from_template`, other
// canvases by `create_instance`, edits by the edit commands, and rows,
// triggers and schema versions written with the sqlite3 shell behind the
// program's back.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::dataset_copy_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::req;

constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";

// The request of a creator: its own fields, then the placement.
Json placed(Json fields, const std::string& page, std::int64_t width = 300) {
  fields["page_id"] = page;
  fields["x"] = 5;
  fields["y"] = -6;
  fields["width"] = width;
  fields["height"] = 120;
  fields["z_index"] = 2;
  fields["settings"] = R"({"answers":true})";
  return req(fields);
}
Json from(const std::string& source, const std::string& page, std::int64_t width = 300) {
  return placed({{"source_instance_id", source}}, page, width);
}
Json list_req(const std::string& id) {
  return req({{"instance_id", id}, {"sort_col_key", nullptr}, {"descending", false}});
}

std::string converted(const std::string& page, const std::string& id) {
  return "dataset_converted page_id=" + page + " instance_id=" + id;
}
std::string rejected(std::string_view reason) {
  return "dataset_edit_rejected reason=" + std::string(reason);
}

// A notebook "Trip.quillmark" with the pages "Day 1" and "Day 2" and one
// blob row for canvases made with `create_instance`.
class TableCopyTest : public testing::TripNotebookTest {
 protected:
  void open_new(Headless& app) {
    root_ = open_trip(app);
    day1_ = testing::append_node(app, "page", root_, "Day 1");
    day2_ = testing::append_node(app, "page", root_, "Day 2");
    sql(testing::blob_row_sql(blob_));
  }
  // A table imported from `csv`, dropped on the window first.
  Json import_csv(Headless& app, const std::string& text) {
    const fs::path path = base_ / ("t" + std::to_string(++files_) + ".csv");
    testing::write_text(path, text);
    app.event({{"event", "drop"}, {"paths", {path.string()}}});
    return app.ok("add_dataset", placed({{"path", path.string()}}, day1_))["instance"];
  }
  // A canvas of `kind` without content, made with `create_instance`.
  std::string bare(Headless& app, std::string_view kind) {
    return testing::place_canvas(app, day1_, blob_, {.kind = kind})["id"];
  }

  std::vector<std::string> table_events() const {
    return testing::audit_events(data_.path(), "stream=\"quillmark.dataset_mutation");
  }
  std::string sql(const std::string& statement) const {
    return testing::sqlite3_value(db_, statement);
  }
  std::string canvases() const { return sql("SELECT count(*) FROM canvas_instances"); }
  // Whether the search upkeep indexed the cells of `dataset` exactly once.
  bool indexed_once(const std::string& dataset) const {
    const std::string head = "search_indexed source_kind=dataset_cell source_id=" + dataset + " ";
    int seen = 0;
    for (const std::string& event :
         testing::audit_events(data_.path(), "quillmark.search_mutation")) {
      if (event.starts_with(head)) ++seen;
    }
    return seen == 1;
  }

  int files_ = 0;
  const std::string blob_ = testing::blob_hash('a');
  std::string root_, day1_, day2_;
};

TEST_F(TableCopyTest, AConversionIsAnIndependentCopyOfADatabaseOrASpreadsheet) {
  Headless app(data_.path());
  open_new(app);
  const Json database = import_csv(app, "name,age\nAda,36\nAlan,41\nGrace,\n");
  const Json spreadsheet = app.ok("create_editable_table", placed(Json::object(), day1_));
  // Rows left at seq 0 and 2 in the database; cells written into the
  // spreadsheet's rows.
  sql("DELETE FROM dataset_rows WHERE seq = 1 AND cells LIKE '%Alan%';"
      "UPDATE dataset_rows SET cells = json_object('c1', 'b' || seq, 'c0', seq * 10) "
      "WHERE dataset_id = (SELECT id FROM datasets WHERE instance_id = '" +
      spreadsheet["id"].get<std::string>() + "');");

  std::vector<std::string> expected;
  std::vector<std::string> copies;
  for (const Json& source : {database, spreadsheet}) {
    const std::string source_id = source["id"];
    SCOPED_TRACE(source["kind"].get<std::string>());
    const Json before = app.ok("list_dataset", list_req(source_id));
    const Json copy = app.ok("convert_to_editable", from(source_id, day2_));
    EXPECT_EQ(copy["kind"], "spreadsheet");
    EXPECT_EQ(copy["page_id"], day2_);
    EXPECT_EQ(copy["source_hash"], source["source_hash"]);
    EXPECT_EQ(copy["x"], 5);
    EXPECT_EQ(copy["y"], -6);
    EXPECT_EQ(copy["width"], 300);
    EXPECT_EQ(copy["height"], 120);
    EXPECT_EQ(copy["z_index"], 2);
    EXPECT_EQ(copy["settings"], R"({"answers":true})");
    EXPECT_NE(copy["id"], source_id);

    const Json listed = app.ok("list_dataset", list_req(copy["id"]));
    EXPECT_EQ(listed["dataset"]["instance_id"], copy["id"]);
    EXPECT_EQ(listed["dataset"]["shape"], before["dataset"]["shape"]);
    EXPECT_EQ(listed["dataset"]["source_kind"], before["dataset"]["source_kind"]);
    EXPECT_EQ(listed["dataset"]["row_count"], before["rows"].size());
    EXPECT_EQ(listed["columns"], before["columns"]);
    ASSERT_EQ(listed["rows"].size(), before["rows"].size());
    std::set<std::string> source_rows;
    for (const Json& row : before["rows"]) source_rows.insert(row["id"]);
    for (std::size_t i = 0; i < listed["rows"].size(); ++i) {
      EXPECT_EQ(listed["rows"][i]["seq"], i);
      EXPECT_EQ(listed["rows"][i]["cells"], before["rows"][i]["cells"]);
      EXPECT_FALSE(source_rows.contains(listed["rows"][i]["id"]));
    }
    // The source as it was, down to its time stamps.
    EXPECT_EQ(app.ok("list_dataset", list_req(source_id)), before);
    expected.push_back(converted(day2_, copy["id"]));
    copies.push_back(listed["dataset"]["id"]);
  }
  EXPECT_EQ(app.finish(), 0);
  // Each copy is indexed, its column names and cells under its own dataset.
  for (const std::string& dataset : copies) {
    EXPECT_TRUE(indexed_once(dataset)) << dataset;
    EXPECT_NE(sql("SELECT count(*) FROM search_index WHERE source_id LIKE '" + dataset + "#%'"),
              "0");
  }
  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()), expected);
  // The two copies hold their own rows: five, beside the sources' five.
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT dataset_id) FROM dataset_rows"), "10|4");
  EXPECT_EQ(sql("SELECT group_concat(cells, ' ') FROM (SELECT cells FROM dataset_rows r JOIN "
                "datasets d ON d.id = r.dataset_id JOIN canvas_instances c ON c.id = "
                "d.instance_id WHERE c.page_id = '" +
                day2_ + "' ORDER BY c.id, r.seq)"),
            R"({"c0":"Ada","c1":36} {"c0":"Grace"} {"c1":"b0","c0":0} {"c1":"b1","c0":10} )"
            R"({"c1":"b2","c0":20})");
}

TEST_F(TableCopyTest, SourcesThatAreNoTableOrHaveNoDatasetAreRefused) {
  Headless app(data_.path());
  // The placement is checked first, with no notebook open.
  for (const char* cmd : {"convert_to_editable", "create_form_target"}) {
    EXPECT_EQ(app.text(cmd, from(std::string(kUnknownId), "p", 0)),
              err_text("dataset width/height must be > 0"));
    EXPECT_EQ(app.text(cmd, from(std::string(kUnknownId), "p")), err_text("no active notebook"));
  }
  EXPECT_EQ(app.text("create_blank_form_target", placed(Json::object(), "p", 0)),
            err_text("dataset width/height must be > 0"));
  open_new(app);
  const std::string calendar = bare(app, "calendar");
  const std::string picture = bare(app, "picture");
  const std::string empty_table = bare(app, "spreadsheet");
  const struct {
    std::string cmd, source, message;
  } cases[] = {
      {"convert_to_editable", calendar, "source is not a tabular canvas"},
      {"convert_to_editable", picture, "source is not a tabular canvas"},
      {"convert_to_editable", empty_table, "source has no dataset"},
      {"convert_to_editable", std::string(kUnknownId), "source instance not found"},
      {"create_form_target", calendar, "source is not a tabular canvas"},
      {"create_form_target", picture, "source is not a tabular canvas"},
      {"create_form_target", empty_table, "dataset store failed"},
      {"create_form_target", std::string(kUnknownId), "source instance not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.text(c.cmd, from(c.source, day2_)), err_text(c.message)) << c.cmd;
  }
  // The request in its array form, fields in their order; a request short
  // of a field never reaches the handler.
  EXPECT_EQ(
      app.text("convert_to_editable", req(Json::array({calendar, day2_, 0, 0, 10, 10, 0, "{}"}))),
      err_text("source is not a tabular canvas"));
  EXPECT_EQ(app.text("create_blank_form_target", req(Json::array({day2_, 0, 0, 10, 0, 0, "{}"}))),
            err_text("dataset width/height must be > 0"));
  Json no_settings = from(calendar, day2_);
  no_settings["req"].erase("settings");
  const Json refused = app.call("create_form_target", no_settings);
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("missing field `settings`"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(canvases(), "3");
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "0");
  EXPECT_EQ(table_events(),
            (std::vector<std::string>{
                rejected("invalid_geometry"), rejected("invalid_geometry"),
                rejected("invalid_geometry"), rejected("not_editable"), rejected("not_editable"),
                rejected("not_found"), rejected("not_found"), rejected("not_editable"),
                rejected("not_editable"), rejected("dataset_store_failed"), rejected("not_found"),
                rejected("not_editable"), rejected("invalid_geometry")}));
}

TEST_F(TableCopyTest, AReadOnlyNotebookGetsNoCopies) {
  std::string source;
  {
    Headless app(data_.path());
    open_new(app);
    source = import_csv(app, "a,b\n1,2\n")["id"];
    EXPECT_EQ(app.finish(), 0);
  }
  testing::set_user_version(db_, 19);
  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(app.text("convert_to_editable", from(std::string(kUnknownId), day2_)),
            err_text("source instance not found"));
  EXPECT_EQ(app.text("convert_to_editable", from(source, day2_)),
            err_text("notebook is open read-only"));
  EXPECT_EQ(app.text("create_form_target", from(source, day2_)),
            err_text("notebook is open read-only"));
  EXPECT_EQ(app.text("create_blank_form_target", placed(Json::object(), day2_)),
            err_text("internal: blob store failed"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(canvases(), "1");
  EXPECT_EQ(sql("SELECT count(*), sum(refcount) FROM blobs"), "2|1");
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "1");
  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{rejected("not_found"), rejected("internal"),
                                      rejected("internal"), rejected("internal")}));
}

TEST_F(TableCopyTest, ASourceThatCannotBeReadIsRefusedBeforeAnythingIsMade) {
  std::string source;
  {
    Headless app(data_.path());
    open_new(app);
    source = import_csv(app, "a,b\n1,2\n")["id"];
    EXPECT_EQ(app.finish(), 0);
  }
  // The rows are beyond reading.
  sql("DROP TABLE dataset_rows");
  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(app.text("convert_to_editable", from(source, day2_)),
            err_text("internal: dataset read failed"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(canvases(), "1");
  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], rejected("internal"));
}

TEST_F(TableCopyTest, AFailedDatasetTakesTheNewCanvasBackWithIt) {
  std::string source;
  {
    Headless app(data_.path());
    open_new(app);
    source = import_csv(app, "a,b\n1,2\n3,4\n")["id"];
    EXPECT_EQ(app.finish(), 0);
  }
  sql("CREATE TRIGGER refuse_rows BEFORE INSERT ON dataset_rows "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  {
    Headless app(data_.path());
    reopen(app);
    EXPECT_EQ(app.text("convert_to_editable", from(source, day2_)),
              err_text("dataset store failed"));
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(canvases(), "1");
  // The seed writes the dataset row, then a refused column: the canvas and
  // what the seed wrote go back together, with no deletion to refuse.
  sql("DROP TRIGGER refuse_rows;"
      "CREATE TRIGGER refuse_columns BEFORE INSERT ON dataset_columns "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER keep_canvas BEFORE DELETE ON canvas_instances "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  {
    Headless app(data_.path());
    reopen(app);
    EXPECT_EQ(app.text("create_form_target", from(source, day2_)),
              err_text("dataset store failed"));
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(canvases(), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM dataset_columns"), "2");
  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], rejected("dataset_store_failed"));
  EXPECT_EQ(events[2], rejected("dataset_store_failed"));
}

TEST_F(TableCopyTest, AnswerTablesTakeTheSourcesColumnsOrNone) {
  Headless app(data_.path());
  open_new(app);
  const Json imported = import_csv(app, "name,age,born\nAda,36,1815-12-10\nAlan,41,1912-06-23\n");
  const Json blank = app.ok("create_editable_table", placed(Json::object(), day1_));
  const Json pasted = app.ok("paste_dataset", placed({{"text", "x;y\n1;2\n"}}, day1_))["instance"];

  const struct {
    Json source;
    std::string source_kind;
  } cases[] = {{imported, "csv"}, {blank, "paste"}, {pasted, "paste"}};
  std::vector<std::string> expected;
  std::vector<std::string> answer_tables;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_kind);
    const Json source_listing = app.ok("list_dataset", list_req(c.source["id"]));
    const Json target = app.ok("create_form_target", from(c.source["id"], day2_));
    EXPECT_EQ(target["kind"], "spreadsheet");
    EXPECT_EQ(target["page_id"], day2_);
    EXPECT_EQ(target["source_hash"], c.source["source_hash"]);
    const Json listed = app.ok("list_dataset", list_req(target["id"]));
    EXPECT_EQ(listed["columns"], source_listing["columns"]);
    EXPECT_EQ(listed["rows"], Json::array());
    EXPECT_EQ(listed["dataset"]["row_count"], 0);
    EXPECT_EQ(listed["dataset"]["shape"], "table");
    EXPECT_EQ(listed["dataset"]["source_kind"], c.source_kind);
    EXPECT_EQ(app.ok("list_dataset", list_req(c.source["id"])), source_listing);
    expected.push_back(converted(day2_, target["id"]));
    answer_tables.push_back(listed["dataset"]["id"]);
  }
  EXPECT_EQ(app.ok("list_dataset", list_req(imported["id"]))["columns"].dump(),
            R"([{"col_key":"c0","name":"name","type_hint":"text","position":0},)"
            R"({"col_key":"c1","name":"age","type_hint":"number","position":1},)"
            R"({"col_key":"c2","name":"born","type_hint":"date","position":2}])");

  const Json empty = app.ok("create_blank_form_target", placed(Json::object(), day2_));
  EXPECT_EQ(empty["kind"], "spreadsheet");
  EXPECT_EQ(empty["source_hash"], blank["source_hash"]);
  const Json listed = app.ok("list_dataset", list_req(empty["id"]));
  EXPECT_EQ(listed["columns"], Json::array());
  EXPECT_EQ(listed["rows"], Json::array());
  EXPECT_EQ(listed["dataset"]["shape"], "table");
  EXPECT_EQ(listed["dataset"]["source_kind"], "csv");
  expected.push_back(converted(day2_, empty["id"]));
  answer_tables.push_back(listed["dataset"]["id"]);
  EXPECT_EQ(app.finish(), 0);
  for (const std::string& dataset : answer_tables) EXPECT_TRUE(indexed_once(dataset)) << dataset;

  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()), expected);
  // The marker names the blank table, the answer table seeded from it and
  // the blank answer table.
  EXPECT_EQ(sql("SELECT refcount FROM blobs WHERE hash = '" +
                blank["source_hash"].get<std::string>() + "'"),
            "3");
}

TEST_F(TableCopyTest, ConvertedTablesAndAnswerTablesTakeEdits) {
  Headless app(data_.path());
  open_new(app);
  const Json database = import_csv(app, "name,age\nAda,36\n");
  const std::string copy = app.ok("convert_to_editable", from(database["id"], day2_))["id"];
  const std::string answers = app.ok("create_form_target", from(database["id"], day2_))["id"];
  for (const std::string& table : {copy, answers}) {
    EXPECT_EQ(app.text("insert_row", req({{"instance_id", table}, {"cells", R"({"c0":"Alan"})"}})),
              testing::ok_text("null"))
        << table;
  }
  const Json copied = app.ok("list_dataset", list_req(copy));
  ASSERT_EQ(copied["rows"].size(), 2u);
  EXPECT_EQ(copied["rows"][0]["cells"], R"({"c0":"Ada","c1":36})");
  EXPECT_EQ(copied["rows"][1]["cells"], R"({"c0":"Alan"})");
  EXPECT_EQ(copied["dataset"]["row_count"], 2);
  const Json answered = app.ok("list_dataset", list_req(answers));
  ASSERT_EQ(answered["rows"].size(), 1u);
  EXPECT_EQ(answered["rows"][0]["seq"], 0);
  EXPECT_EQ(answered["rows"][0]["cells"], R"({"c0":"Alan"})");
  EXPECT_EQ(answered["dataset"]["row_count"], 1);
  // A blank answer table gets its columns from the user.
  const std::string blank = app.ok("create_blank_form_target", placed(Json::object(), day2_))["id"];
  EXPECT_EQ(app.text("add_column", req({{"instance_id", blank},
                                        {"name", "Answer"},
                                        {"type_hint", "text"},
                                        {"position", 0}})),
            testing::ok_text("null"));
  EXPECT_EQ(app.text("insert_row", req({{"instance_id", blank}, {"cells", R"({"c0":"yes"})"}})),
            testing::ok_text("null"));
  const Json filled = app.ok("list_dataset", list_req(blank));
  EXPECT_EQ(filled["columns"].dump(),
            R"([{"col_key":"c0","name":"Answer","type_hint":"text","position":0}])");
  ASSERT_EQ(filled["rows"].size(), 1u);
  EXPECT_EQ(filled["rows"][0]["cells"], R"({"c0":"yes"})");
  // The read-only source takes no edit and kept its one row.
  EXPECT_EQ(app.text("insert_row", req({{"instance_id", database["id"]}, {"cells", "{}"}})),
            err_text("instance is not editable"));
  EXPECT_EQ(app.ok("list_dataset", list_req(database["id"]))["rows"].size(), 1u);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(TableCopyTest, ATemplateEmptiesItsTablesUnlessTheyAskToKeepTheirContent) {
  Headless app(data_.path());
  open_new(app);
  const struct {
    std::string settings;
    bool kept;
  } cases[] = {
      {"{}", false},
      {R"({"templateKeepContent":true})", true},
      {R"({"templateKeepContent":"true"})", false},
      {"not json", false},
  };
  std::vector<Json> sources;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json paste = placed({{"text", "name,n\nAda,1\nAlan,2\n"}}, day1_);
    paste["req"]["x"] = i;
    paste["req"]["settings"] = cases[i].settings;
    const std::string id = app.ok("paste_dataset", paste)["instance"]["id"];
    sources.push_back(app.ok("list_dataset", list_req(id)));
  }
  const std::string tmpl = app.ok("make_template", req({{"source_page_id", day1_}}))["id"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].settings);
    const std::string copy = sql("SELECT id FROM canvas_instances WHERE page_id = '" + tmpl +
                                 "' AND x = " + std::to_string(i));
    const Json listed = app.ok("list_dataset", list_req(copy));
    EXPECT_EQ(listed["columns"], sources[i]["columns"]);
    ASSERT_EQ(listed["rows"].size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(listed["rows"][r]["cells"],
                cases[i].kept ? sources[i]["rows"][r]["cells"] : Json("{}"));
      EXPECT_EQ(listed["rows"][r]["seq"], r);
    }
    EXPECT_EQ(app.ok("list_dataset", list_req(sources[i]["dataset"]["instance_id"])), sources[i]);
  }
  // A page made from the template copies what the template holds.
  const std::string made =
      app.ok("new_from_template", req({{"template_page_id", tmpl}, {"parent_id", root_}}))["id"];
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string copy = sql("SELECT id FROM canvas_instances WHERE page_id = '" + made +
                                 "' AND x = " + std::to_string(i));
    EXPECT_EQ(app.ok("list_dataset", list_req(copy))["rows"][1]["cells"],
              cases[i].kept ? sources[i]["rows"][1]["cells"] : Json("{}"));
  }
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::dataset_copy_headless_test
