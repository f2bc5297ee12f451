// Process-level tests of the table commands: the real `quillmark --headless`
// on real notebooks with pages made by `insert_node`, files dropped and
// picked as the runner's window events, tables written by Python's csv
// module, and what was stored read back with the sqlite3 shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::dataset_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// Dumping the message through Json quotes and escapes it, so "no active notebook" gives "err":"no
// active notebook". There are no outer braces because tests compare this with what Headless::text
// answers, which has the same shape as the literal "ok":null used below.
std::string err_text(std::string_view message) { return "\"err\":" + Json(message).dump(); }

Json drop(const std::string& path) { return {{"event", "drop"}, {"paths", {path}}}; }
// Queued before the pick_dataset call that consumes it. A null answer stands for a cancelled
// dialog, and a string for the picked path or URI.
Json dialog_answer(const Json& answer) { return {{"event", "dialog"}, {"answer", answer}}; }

// The placement fields of every creator, after the command's own.
Json placed(Json req, const std::string& page, std::int64_t width = 300) {
  // `req` is a copy, so callers can pass a temporary. The fields are added to it, then the whole
  // is wrapped under "req". Passing 0 as `width` is how tests reach the geometry refusal, while
  // the negative x and z_index are accepted.
  req["page_id"] = page;
  req["x"] = -10;
  req["y"] = 20;
  req["width"] = width;
  req["height"] = 200;
  req["z_index"] = -1;
  req["settings"] = "{}";
  return {{"req", req}};
}
Json add_req(const std::string& path, const std::string& page) {
  return placed({{"path", path}}, page);
}
Json paste_req(const std::string& text, const std::string& page) {
  return placed({{"text", text}}, page);
}
// A null `sort` lists rows by their seq, and `descending` still applies then. A string must be a
// column key such as "c0".
Json list_req(const std::string& id, const Json& sort, bool descending) {
  return {{"req", {{"instance_id", id}, {"sort_col_key", sort}, {"descending", descending}}}};
}

// Fixture that adds a folder of source tables, kept apart from the notebook, to the trip notebook
// of its base. Tests talk to the app first and read the audit log and the database only after
// finish(), so each check sees what the ended process left behind.
class DatasetCommandsTest : public testing::TripNotebookTest {
 protected:
  DatasetCommandsTest() : tables_(base_ / "tables") { fs::create_directory(tables_); }

  // Opens (creating it the first time) the notebook; answers a new page.
  std::string open_with_page(Headless& app) {
    // The new page hangs under the root that open_trip answers. Every call adds another page, so
    // tests that start a second process use reopen() and keep the page id they already have.
    const std::string root = open_trip(app);
    const Json page = app.ok("insert_node", {{"req",
                                              {{"kind", "page"},
                                               {"parent_id", root},
                                               {"name", "Day 1"},
                                               {"position", {{"type", "append"}}}}}});
    return page["id"];
  }

  // Answers the full path, ready to be dropped. The name is used byte for byte, which lets one
  // test write a name that is not UTF-8.
  fs::path table(const std::string& name, const std::string& text) {
    const fs::path path = tables_ / name;
    testing::write_text(path, text);
    return path;
  }

  // Drops `path` (as its text) on the window, then imports it.
  Json drop_and_add(Headless& app, const std::string& path, const std::string& page) {
    // The event has to come before the call: add_dataset refuses a path with no unspent drop. The
    // reply is returned whole, with its "ok" or "err", so that callers can check either outcome.
    app.event(drop(path));
    return app.call("add_dataset", add_req(path, page));
  }

  // Tests compare these lines by position, so their order is the order in which the commands ran.
  // Lines from successive processes on the same data folder add up in one list.
  std::vector<std::string> table_events() const {
    return testing::audit_events(data_.path(), "stream=\"quillmark.dataset_mutation");
  }
  fs::path tables_;
};

TEST_F(DatasetCommandsTest, ADroppedCsvImportsAndListsAndTwoImportsShareOneBlob) {
  // Three columns and two data rows. Alan's city is left empty to show how a blank cell is stored,
  // and the ages are all digits, which gives that column its number hint.
  const fs::path csv = table("people.csv", "name,age,city\nAda,36,London\nAlan,41,\n");
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const Json first = drop_and_add(app, csv.string(), page);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const Json& reply = first["ok"];
  EXPECT_EQ(reply["instance"]["kind"], "database");
  EXPECT_EQ(reply["instance"]["page_id"], page);
  EXPECT_EQ(reply["instance"]["x"], -10);
  EXPECT_EQ(reply["instance"]["z_index"], -1);
  EXPECT_EQ(reply["row_count"], 2);
  EXPECT_EQ(reply["column_count"], 3);
  EXPECT_EQ(reply["rows_truncated"], 0);
  EXPECT_EQ(reply["columns_truncated"], 0);
  EXPECT_EQ(reply["cells_truncated"], 0);
  const std::string id = reply["instance"]["id"];
  const std::string hash = reply["instance"]["source_hash"];

  // One drop admits one import.
  EXPECT_EQ(app.text("add_dataset", add_req(csv.string(), page)),
            err_text("dataset not from a drop event"));
  // A fresh drop of the same file makes a new canvas with its own id, but the same bytes give the
  // same hash, so only the blob's reference count grows.
  const Json second = drop_and_add(app, csv.string(), page);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_NE(second["ok"]["instance"]["id"], id);
  EXPECT_EQ(second["ok"]["instance"]["source_hash"], hash);

  const Json listed = app.ok("list_dataset", list_req(id, nullptr, false));
  EXPECT_EQ(listed["dataset"]["instance_id"], id);
  EXPECT_EQ(listed["dataset"]["source_kind"], "csv");
  EXPECT_EQ(listed["dataset"]["row_count"], 2);
  EXPECT_EQ(listed["columns"].dump(),
            R"([{"col_key":"c0","name":"name","type_hint":"text","position":0},)"
            R"({"col_key":"c1","name":"age","type_hint":"number","position":1},)"
            R"({"col_key":"c2","name":"city","type_hint":"text","position":2}])");
  ASSERT_EQ(listed["rows"].size(), 2u);
  // Seq counts data rows from 0 and leaves out the header, so Alan is row 1.
  EXPECT_EQ(listed["rows"][1]["seq"], 1);
  // The empty city has no "c2" key at all, rather than an empty string, and 41 is stored as a JSON
  // number.
  EXPECT_EQ(listed["rows"][1]["cells"], R"({"c0":"Alan","c1":41})");
  EXPECT_EQ(app.finish(), 0);

  const std::string imported = "dataset_imported page_id=" + page +
                               " sha256_prefix=" + hash.substr(0, 8) +
                               " source_kind=csv row_count=2 column_count=3";
  EXPECT_EQ(table_events(),
            (std::vector<std::string>{imported, "dataset_rejected reason=not_from_drop_event",
                                      imported}));
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT source_hash) FROM canvas_instances"), "2|1");
  // One blob referenced by both canvases, holding exactly as many bytes as the source file.
  EXPECT_EQ(sql("SELECT refcount, size_bytes FROM blobs"),
            "2|" + std::to_string(fs::file_size(csv)));
}

TEST_F(DatasetCommandsTest, RequestRefusalsAreAuditedWithNoNotebookOpen) {
  // The first four names have no usable extension: by the rules of std::filesystem, ".csv" is a
  // bare file name without one, and the extension of "table.csv." is just a dot.
  const struct {
    std::string name;
    std::string message, reason;
  } cases[] = {
      {"table.csv.txt", "dataset must be .csv or .json", "unsupported_extension"},
      {"table", "dataset must be .csv or .json", "unsupported_extension"},
      {".csv", "dataset must be .csv or .json", "unsupported_extension"},
      {"table.csv.", "dataset must be .csv or .json", "unsupported_extension"},
      {"missing.csv", "dataset source unavailable", "not_found"},
  };
  Headless app(data_.path());
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const fs::path path = tables_ / c.name;
    // The badly named files do exist, so their refusal can only come from the name. "missing.csv"
    // is dropped but never written, so it gets past the name and drop checks and fails on the file
    // itself.
    if (c.name != "missing.csv") testing::write_text(path, "a\n1\n");
    app.event(drop(path.string()));
    EXPECT_EQ(app.text("add_dataset", add_req(path.string(), "p")), err_text(c.message)) << c.name;
    expected.push_back("dataset_rejected reason=" + c.reason);
  }
  const fs::path csv = table("ok.csv", "a\n1\n");
  EXPECT_EQ(app.text("add_dataset", add_req(csv.string(), "p")),
            err_text("dataset not from a drop event"));
  expected.push_back("dataset_rejected reason=not_from_drop_event");
  // This path has not been dropped either, yet the answer is about geometry, so the size is
  // checked before the drop.
  EXPECT_EQ(app.text("add_dataset", placed({{"path", csv.string()}}, "p", 0)),
            err_text("dataset width/height must be > 0"));
  expected.push_back("dataset_rejected reason=invalid_geometry");
  app.event(drop(csv.string()));
  // With name, drop and size all in order, the absent notebook is finally what stops the import.
  // Neither this refusal nor the paste below adds a line to `expected`: they are not audited in
  // this stream.
  EXPECT_EQ(app.text("add_dataset", add_req(csv.string(), "p")), err_text("no active notebook"));
  EXPECT_EQ(app.text("paste_dataset", paste_req("a,b", "p")), err_text("no active notebook"));
  // Geometry is checked before the notebook here too, but the refusal is audited under
  // dataset_edit_rejected rather than dataset_rejected.
  EXPECT_EQ(app.text("create_editable_table", placed(Json::object(), "p", 0)),
            err_text("dataset width/height must be > 0"));
  expected.push_back("dataset_edit_rejected reason=invalid_geometry");
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(table_events(), expected);
}

TEST_F(DatasetCommandsTest, ExtensionsInAnyCaseAreAccepted) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  // The fields are split by semicolons, so a count of 2 also shows that the separator is not fixed
  // to a comma; otherwise "a;b" would be one column.
  const Json csv = drop_and_add(app, table("Report.CSV", "a;b\n1;2\n").string(), page);
  EXPECT_EQ(csv["ok"]["column_count"], 2) << csv.dump();
  const Json json =
      drop_and_add(app, table("data.Json", R"([{"a":1,"b":"x"},{"a":2}])").string(), page);
  EXPECT_EQ(json["ok"]["row_count"], 2) << json.dump();
  EXPECT_EQ(app.finish(), 0);
  // Two imports may share a created_at value. Sorting by source_kind next keeps "csv" ahead of
  // "json" even then.
  EXPECT_EQ(sql("SELECT group_concat(source_kind) FROM (SELECT source_kind FROM datasets "
                "ORDER BY created_at, source_kind)"),
            "csv,json");
}

TEST_F(DatasetCommandsTest, TheNotebooksOwnFilesAMissingPageAndAReadOnlyNotebook) {
  std::string page;
  std::string hash;
  {
    Headless app(data_.path());
    page = open_with_page(app);
    const Json first = drop_and_add(app, table("t.csv", "a\n1\n").string(), page);
    hash = first["ok"]["instance"]["source_hash"];
    // Blobs are spread over two folder levels taken from the hash: one starting "abcd" lies in
    // ab/cd/ under its full hash plus ".bin".
    const fs::path blob =
        trip_ / "blobs/sha256" / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".bin");
    // The blob file, reached through a link named like a table.
    const fs::path link = tables_ / "blob.csv";
    fs::create_symlink(blob, link);
    // The link's own name and folder are acceptable, so this refusal shows that the link is
    // followed before the location is judged. The whole reply is compared, including its id, so
    // adding a call earlier in this block would change the expected 4.
    EXPECT_EQ(drop_and_add(app, link.string(), page),
              Json::parse(R"({"id":4,"err":"dataset source inside bundle"})"));
    const Json missing = drop_and_add(app, table("u.csv", "b\n2\n").string(), "no-such-page");
    EXPECT_EQ(missing["err"], "node not found: no-such-page");
    EXPECT_EQ(app.finish(), 0);
  }
  // The import onto the missing page had already stored its blob before it failed. That leaves two
  // blobs but a sum of 1: one reference for t.csv and none for u.csv.
  EXPECT_EQ(sql("SELECT count(*), sum(refcount) FROM blobs"), "2|1");
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "1");

  // Done between the two processes, so the second one meets the changed version when it opens the
  // notebook. It still opens, but both writes below fail, and the counts of blobs and datasets
  // stay as they were.
  testing::set_user_version(db_, 19);
  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(drop_and_add(app, table("v.csv", "c\n3\n").string(), page)["err"],
            "internal: blob store failed");
  EXPECT_EQ(app.text("create_editable_table", placed(Json::object(), page)),
            err_text("internal: blob store failed"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM blobs"), "2");
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "1");
  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 5u);
  // The first line is the successful import of t.csv and is skipped; the other four are the
  // refusals from both processes in order.
  EXPECT_EQ(
      std::vector<std::string>(events.begin() + 1, events.end()),
      (std::vector<std::string>{
          "dataset_rejected reason=source_inside_bundle", "dataset_rejected reason=page_missing",
          "dataset_rejected reason=internal", "dataset_edit_rejected reason=internal"}));
}

TEST_F(DatasetCommandsTest, ARefusedDatasetWriteRemovesItsCanvasOrSaysItCouldNot) {
  std::string page;
  {
    // This first run only creates the notebook, so that the tables exist by the time the trigger
    // is put on dataset_rows.
    Headless app(data_.path());
    page = open_with_page(app);
    EXPECT_EQ(app.finish(), 0);
  }
  sql("CREATE TRIGGER refuse_rows BEFORE INSERT ON dataset_rows "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  {
    Headless app(data_.path());
    reopen(app);
    // The file has one data row, which is enough to fire the trigger. The import then fails as a
    // whole and leaves no canvas on the page.
    EXPECT_EQ(drop_and_add(app, table("t.csv", "a\n1\n").string(), page)["err"],
              "dataset store failed");
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "0");
  // The canvas and its dataset commit together: a canvas that could not be
  // deleted still never stays, as nothing needs deleting.
  sql("CREATE TRIGGER keep_canvas BEFORE DELETE ON canvas_instances "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  {
    Headless app(data_.path());
    reopen(app);
    EXPECT_EQ(app.text("paste_dataset", paste_req("a\n1\n", page)),
              err_text("dataset store failed"));
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "0");
  EXPECT_EQ(table_events(), (std::vector<std::string>{
                                "dataset_rejected reason=dataset_store_failed",
                                "dataset_rejected reason=dataset_store_failed",
                            }));
}

TEST_F(DatasetCommandsTest, NamesThatAreNotUtf8ImportDroppedAndPicked) {
  const fs::path latin1 = table("caf\xe9.csv", "a,b\n1,2\n");
  // The byte E9 alone is not valid UTF-8, and a JSON string cannot carry it. The path therefore
  // travels as a file URI with that byte percent-encoded, and the app has to decode it to find the
  // file.
  const std::string uri = "file://" + tables_.string() + "/caf%E9.csv";
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const Json dropped = drop_and_add(app, uri, page);
  ASSERT_TRUE(dropped.contains("ok")) << dropped.dump();
  EXPECT_EQ(dropped["ok"]["row_count"], 1);

  app.event(dialog_answer(nullptr));
  EXPECT_EQ(app.text("pick_dataset", placed(Json::object(), page)), "\"ok\":null");
  // Only a local file can be picked. This refusal leaves no line in the audit stream, which is why
  // four events are expected below and not five.
  app.event(dialog_answer("https://example.com/t.csv"));
  EXPECT_EQ(app.text("pick_dataset", placed(Json::object(), page)),
            err_text("invalid picked path"));
  app.event(dialog_answer(uri));
  const Json picked = app.call("pick_dataset", placed(Json::object(), page));
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string id = picked["ok"]["instance"]["id"];
  // Dropped and picked, the URI leads to the same bytes and so to the same hash. Picking needs no
  // drop event beforehand.
  EXPECT_EQ(picked["ok"]["instance"]["source_hash"], dropped["ok"]["instance"]["source_hash"]);
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with("dataset_imported ")) << events[0];
  EXPECT_EQ(events[1], "file_dialog_cancelled kind=table source=file_dialog");
  EXPECT_TRUE(events[2].starts_with("dataset_imported ")) << events[2];
  // The import is audited first and the pick after it, since the pick's line carries the id of the
  // canvas that the import made.
  EXPECT_EQ(events[3], "file_dialog_picked kind=table source=file_dialog correlator=" + id);
}

TEST_F(DatasetCommandsTest, PastedTextIsReadAsCsvUpToFiveMebibytes) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  // Text made only of spaces, tabs and line ends counts as empty.
  EXPECT_EQ(app.text("paste_dataset", paste_req(" \n\t\r\n ", page)),
            err_text("pasted data is empty"));
  // The header "a,b\n" takes 4 bytes, so the filler brings the total to exactly 5,242,880, which
  // is 5 * 1024 * 1024. That size is still accepted, and the single byte added below is refused.
  const std::string cap = "a,b\n" + std::string(5'242'880 - 4, 'x');
  const Json big = app.call("paste_dataset", paste_req(cap, page));
  ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 200);
  EXPECT_EQ(app.text("paste_dataset", paste_req(cap + "x", page)),
            err_text("pasted data exceeds 5242880 byte cap"));
  // Pasted text is not probed for JSON. Its one comma splits it into two columns, and as its only
  // line is the header there are no rows.
  const Json json = app.call("paste_dataset", paste_req(R"({"a": 1, "b": 2})", page));
  ASSERT_TRUE(json.contains("ok")) << json.dump();
  EXPECT_EQ(json["ok"]["column_count"], 2);  // `{"a": 1` and ` "b": 2}`
  EXPECT_EQ(json["ok"]["row_count"], 0);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(sql("SELECT group_concat(DISTINCT source_kind) FROM datasets"), "paste");
  const std::vector<std::string> events = table_events();
  ASSERT_EQ(events.size(), 4u);
  // Events 1 and 3 are the two accepted pastes, so the refusals sit at 0 and 2.
  EXPECT_EQ(events[0], "dataset_rejected reason=empty_paste");
  EXPECT_EQ(events[2], "dataset_rejected reason=payload_too_large");
}

TEST_F(DatasetCommandsTest, AListingSendsAThousandRowsInEitherOrder) {
  const fs::path csv = tables_ / "big.csv";
  // Writes rows 0 to 1499, more than one listing sends. The note is empty on odd rows, and
  // newline='' leaves line ends to the csv module.
  const testing::ProgramRun made =
      testing::run_program({"python3", "-c",
                            "import csv,sys\n"
                            "w=csv.writer(open(sys.argv[1],'w',newline=''))\n"
                            "w.writerow(['n','note'])\n"
                            "for i in range(1500): w.writerow([i, '' if i % 2 else 'r%d' % i])\n",
                            csv.string()});
  ASSERT_EQ(made.status, 0);
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const std::string id = drop_and_add(app, csv.string(), page)["ok"]["instance"]["id"];

  const Json up = app.ok("list_dataset", list_req(id, nullptr, false));
  // The dataset reports its full row count even though the rows sent stop at 1000.
  EXPECT_EQ(up["dataset"]["row_count"], 1500);
  ASSERT_EQ(up["rows"].size(), 1000u);
  EXPECT_EQ(up["rows"][999]["seq"], 999);
  // Row 1 is odd, so its note is empty and "c1" is left out.
  EXPECT_EQ(up["rows"][1]["cells"], R"({"c0":1})");
  const Json down = app.ok("list_dataset", list_req(id, "c0", true));
  ASSERT_EQ(down["rows"].size(), 1000u);
  // Column c0 holds the same number as seq. The order is numeric, as text order would put 999
  // first, and the last of the thousand rows is 1499 - 999 = 500.
  EXPECT_EQ(down["rows"][0]["seq"], 1499);
  EXPECT_EQ(down["rows"][999]["seq"], 500);
  const Json unsorted_down = app.ok("list_dataset", list_req(id, nullptr, true));
  EXPECT_EQ(unsorted_down["rows"][0]["seq"], 1499);

  // The sort key must be exactly a column key; anything more is answered with an error instead of
  // being used as an ordering.
  EXPECT_EQ(app.text("list_dataset", list_req(id, "c0 DESC", false)),
            err_text("internal: dataset read failed"));
  // An unknown canvas is not an error: the answer is null.
  EXPECT_EQ(app.text("list_dataset", list_req("no-such-canvas", nullptr, false)), "\"ok\":null");
  // Both ordering fields are left out, and the error names `descending`, so a request cannot rely
  // on a default direction. Only part of the message is matched, leaving the rest of its wording
  // free.
  const Json no_order = app.call("list_dataset", {{"req", {{"instance_id", id}}}});
  ASSERT_TRUE(no_order.contains("err"));
  EXPECT_NE(no_order["err"].get<std::string>().find("missing field `descending`"),
            std::string::npos)
      << no_order.dump();
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(table_events().size(), 1u) << "reads audit nothing";
}

TEST_F(DatasetCommandsTest, BlankTablesHaveThreeEmptyColumnsAndShareTheirMarker) {
  Headless app(data_.path());
  const std::string page = open_with_page(app);
  const Json first = app.ok("create_editable_table", placed(Json::object(), page));
  const Json second = app.ok("create_editable_table", placed(Json::object(), page));
  EXPECT_EQ(first["kind"], "spreadsheet");
  // Every blank table is backed by the same fixed bytes, so the two share one blob while staying
  // separate canvases.
  EXPECT_EQ(first["source_hash"], second["source_hash"]);
  EXPECT_NE(first["id"], second["id"]);
  const Json listed = app.ok("list_dataset", list_req(first["id"], nullptr, false));
  EXPECT_EQ(listed["dataset"]["source_kind"], "paste");
  EXPECT_EQ(listed["columns"].dump(),
            R"([{"col_key":"c0","name":"Column 1","type_hint":"unknown","position":0},)"
            R"({"col_key":"c1","name":"Column 2","type_hint":"unknown","position":1},)"
            R"({"col_key":"c2","name":"Column 3","type_hint":"unknown","position":2}])");
  ASSERT_EQ(listed["rows"].size(), 3u);
  // Empty cells are not stored, so a blank row is an empty object rather than three empty values.
  for (const Json& row : listed["rows"]) EXPECT_EQ(row["cells"], "{}");
  EXPECT_EQ(app.finish(), 0);
  const std::string hash = first["source_hash"];
  EXPECT_EQ(sql("SELECT refcount, size_bytes FROM blobs"), "2|28");
  // Reads the stored file itself through the sqlite3 shell's readfile(). The 56 hex digits are 28
  // bytes, matching size_bytes above. Changing these bytes would change the hash that blank tables
  // share.
  EXPECT_EQ(sql("SELECT hex(CAST(readfile('" + (trip_ / "blobs/sha256").string() + "/" +
                hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash + ".bin') AS BLOB))"),
            "70656C6C61726B3A73707265616473686565743A626C616E6B3A7631");
  const std::string blank =
      "dataset_created_blank page_id=" + page + " sha256_prefix=" + hash.substr(0, 8);
  EXPECT_EQ(table_events(), (std::vector<std::string>{blank, blank}));
}

}  // namespace
}  // namespace qm::desktop::dataset_headless_test
