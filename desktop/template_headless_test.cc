// Process-level tests of `copy_page_canvases`: the real
// `quillmark --headless` on real notebooks whose pages, groups, canvases and
// documents are made with the earlier commands (tables pasted), and whose
// calendar events, schema versions and foreign rows are written with the
// sqlite3 shell behind the program's back. What the copy wrote is read back
// with the shell, and its events from the day's audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::template_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::Headless;
using testing::sql_text;

// A well-formed id that no node here has, so it passes the syntax check and fails at the lookup.
// The malformed ids in the tests are made from it by changing its first character.
constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";

// The value is put in as raw JSON, so a count is passed as "2" without further quotes.
std::string ok_text(const std::string& value) { return "\"ok\":" + value; }
// The message goes through a JSON dump, so quotes inside it are escaped as they are in the raw
// reply. The dataset error that lists its allowed kinds depends on this.
std::string err_text(std::string_view message) { return "\"err\":" + Json(message).dump(); }
Json req(const Json& fields) { return {{"req", fields}}; }
Json copy_req(std::string_view source, std::string_view dest) {
  return req({{"source_page_id", source}, {"dest_page_id", dest}});
}

// A notebook "Trip.quillmark" holding a group node "Days" and, under the
// notebook, the pages "Page" (the source), "Other" (the destination) and
// "Third", made through the program, and one blob for canvases to stand on.
class PageCopyTest : public testing::TripNotebookTest {
 protected:
  // Has to run before the other helpers, which need the page ids and the blob row set up here. The
  // row is inserted last because the tables exist only once the program has created the notebook.
  void open_new(Headless& app) {
    root_ = open_trip(app);
    days_ = append_node(app, "group", root_, "Days");
    page_ = append_node(app, "page", root_, "Page");
    other_ = append_node(app, "page", root_, "Other");
    third_ = append_node(app, "page", root_, "Third");
    sql(testing::blob_row_sql(blob_));
  }
  // A canvas of `kind` on `page` at (x, 0), made through the program.
  std::string place(Headless& app, const std::string& page, std::string_view kind, int x,
                    std::string_view settings = "{}", int z_index = 0) {
    // The tests give canvases on one page different x values, which later serve to find each copy
    // again, as a copy has a new id.
    return testing::place_canvas(
        app, page, blob_, {.kind = kind, .x = x, .z_index = z_index, .settings = settings})["id"];
  }
  // The parent is a Json value so that nullptr can be sent as null for a group at the top level.
  static std::string make_group(Headless& app, const std::string& page, const Json& parent,
                                std::string_view settings) {
    return app.ok(
        "create_group",
        req({{"page_id", page}, {"parent_group_id", parent}, {"settings", settings}}))["id"];
  }
  static void put_in(Headless& app, const std::string& group, const std::string& canvas) {
    app.ok("group_instances", req({{"group_id", group}, {"instance_ids", {canvas}}}));
  }

  // Works for tables with a page_id column, which here means canvas_instances and groups.
  std::string count(std::string_view table, std::string_view page) const {
    return sql("SELECT count(*) FROM " + std::string(table) + " WHERE page_id = " + sql_text(page));
  }
  // The id of the canvas at `x` on `page` (the copies keep their x).
  std::string at_x(std::string_view page, int x) const {
    // Gives a usable id only while x is unique on the page. After a page is copied onto itself,
    // two canvases share each x.
    return sql("SELECT id FROM canvas_instances WHERE page_id = " + sql_text(page) +
               " AND x = " + std::to_string(x));
  }
  // The name is pasted into the SELECT as it stands, so a whole SQL expression can be passed as
  // well as a column.
  std::string column(std::string_view id, std::string_view name) const {
    return sql("SELECT " + std::string(name) + " FROM canvas_instances WHERE id = " + sql_text(id));
  }
  // "data|schema_version" of a canvas's document in `table`, or "".
  std::string document(std::string_view table, std::string_view id) const {
    return sql("SELECT data || '|' || schema_version FROM " + std::string(table) +
               " WHERE instance_id = " + sql_text(id));
  }

  // The page copy's events, both targets, as "op fields", in order.
  std::vector<std::string> copy_events() const {
    std::vector<std::string> out;
    std::istringstream trail(testing::audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      // The stream's closing quote is left out of the search text on purpose: it then matches both
      // this stream and one whose name continues after it.
      if (line.find("op=\"page_canvases_copied\" stream=\"quillmark.instance_mutation") !=
          std::string::npos) {
        out.push_back(testing::audit_event(line));
      }
    }
    return out;
  }

  // One hash serves all canvases of a test, so the blob row is planted once in open_new().
  const std::string blob_ = testing::blob_hash('a');
  std::string root_, days_, page_, other_, third_;
};

// Covers the three outcomes by what the audit file says: a count of 0 for an empty source,
// invalid_id for malformed ids and copy_failed for well-formed ids that are not usable pages.
TEST_F(PageCopyTest, AnEmptyPageCopiesNothingAndBadTargetsAreRefused) {
  Headless app(data_.path());
  open_new(app);
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, other_)), ok_text("0"));

  // One id is a character short, the other has the right length but a first character that is not
  // a hex digit, so both length and alphabet are tested.
  const std::string short_id(kUnknownId.substr(1));
  const std::string with_g = "g" + std::string(kUnknownId.substr(1));
  // The fault is in the source once and in the destination once, and the same message answers
  // both.
  for (const auto& [source, dest] : {std::pair{short_id, other_}, std::pair{page_, with_g}}) {
    EXPECT_EQ(app.text("copy_page_canvases", copy_req(source, dest)),
              err_text("invalid page reference"));
  }
  // A group and the notebook's root exist but are not pages, so they get another message than an
  // id that is not found. Both kinds of fault are tried at either end of the copy.
  const struct {
    std::string source, dest, message;
  } refused[] = {
      {page_, days_, "target is not a page"},
      {page_, root_, "target is not a page"},
      {page_, std::string(kUnknownId), "page not found"},
      {std::string(kUnknownId), other_, "page not found"},
      {days_, other_, "target is not a page"},
  };
  // Gives the source something to copy, so the zero count at the end proves that the refusals
  // wrote nothing and not that there was nothing to write.
  place(app, page_, "picture", 1);
  for (const auto& r : refused) {
    EXPECT_EQ(app.text("copy_page_canvases", copy_req(r.source, r.dest)), err_text(r.message))
        << r.source << " -> " << r.dest;
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(count("canvas_instances", other_), "0");
  // One empty copy, two malformed ids and five refused targets make eight events. The audit reason
  // is coarser than the reply: both messages of the table end as copy_failed.
  EXPECT_EQ(copy_events(), (std::vector<std::string>{
                               "page_canvases_copied count=0",
                               "page_canvases_copied reason=invalid_id",
                               "page_canvases_copied reason=invalid_id",
                               "page_canvases_copied reason=copy_failed",
                               "page_canvases_copied reason=copy_failed",
                               "page_canvases_copied reason=copy_failed",
                               "page_canvases_copied reason=copy_failed",
                               "page_canvases_copied reason=copy_failed",
                           }));
}

// When source and destination are the same page, the new canvases must not be taken up as further
// sources. Two canvases become four, and the answer counts the two copies.
TEST_F(PageCopyTest, APageCopiedOntoItselfDoublesEachCanvasAndGroupOnce) {
  Headless app(data_.path());
  open_new(app);
  const std::string group = make_group(app, page_, nullptr, R"({"n":1})");
  put_in(app, group, place(app, page_, "picture", 1));
  place(app, page_, "picture", 2);
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, page_)), ok_text("2"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(count("canvas_instances", page_), "4");
  EXPECT_EQ(count("groups", page_), "2");
  // Each group holds one canvas at x 1: the source and its copy.
  EXPECT_EQ(sql("SELECT group_concat(n, ',') FROM (SELECT count(*) AS n FROM canvas_instances "
                "WHERE page_id = " +
                sql_text(page_) + " AND x = 1 GROUP BY group_id)"),
            "1,1");
  // The ungrouped canvas and its copy: a canvas without a group must not be given one.
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances WHERE group_id IS NULL"), "2");
  EXPECT_EQ(copy_events(), (std::vector<std::string>{"page_canvases_copied count=2"}));
}

TEST_F(PageCopyTest, NestedGroupsAreRecreatedAndAStrayParentCopiesNothing) {
  Headless app(data_.path());
  open_new(app);
  // Three levels, so the parent links have to be carried over more than once, each to the new id
  // of the parent's copy.
  const std::string outer = make_group(app, page_, nullptr, R"({"n":"outer"})");
  const std::string middle = make_group(app, page_, outer, R"({"n":"middle"})");
  const std::string inner = make_group(app, page_, middle, R"({"n":"inner"})");
  put_in(app, outer, place(app, page_, "picture", 1));
  put_in(app, middle, place(app, page_, "picture", 2));
  put_in(app, inner, place(app, page_, "picture", 3));
  place(app, page_, "picture", 4);
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, other_)), ok_text("4"));
  // Each copy in the copy of its group, with that group's ancestry.
  const std::string chain =
      "SELECT group_concat(line, ' ') FROM (SELECT c.x || ':' || coalesce(g.settings, '-') || "
      "'<' || coalesce(p.settings, '-') || '<' || coalesce(q.settings, '-') AS line "
      "FROM canvas_instances c LEFT JOIN groups g ON g.id = c.group_id "
      "LEFT JOIN groups p ON p.id = g.parent_group_id "
      "LEFT JOIN groups q ON q.id = p.parent_group_id WHERE c.page_id = ";
  // Each entry reads x:group<parent<grandparent, shown by their settings, with "-" where there is
  // none. The canvas at x 3 thus lists inner, middle and outer, and the ungrouped one at x 4 has
  // three dashes.
  const std::string expected = R"(1:{"n":"outer"}<-<- 2:{"n":"middle"}<{"n":"outer"}<- )"
                               R"(3:{"n":"inner"}<{"n":"middle"}<{"n":"outer"} 4:-<-<-)";
  // Run on the source first, which proves that the query and the expected text fit, and then on
  // the copy. The query is left open, so each use adds the page id, the order and the closing
  // bracket.
  EXPECT_EQ(sql(chain + sql_text(page_) + " ORDER BY c.x)"), expected);
  EXPECT_EQ(sql(chain + sql_text(other_) + " ORDER BY c.x)"), expected);
  // Equal settings could also come from links back to the source's groups. This counts the links
  // that stay within the destination: middle to outer and inner to middle, so 2.
  EXPECT_EQ(sql("SELECT count(*) FROM groups g JOIN groups p ON p.id = g.parent_group_id "
                "WHERE g.page_id = " +
                sql_text(other_) + " AND p.page_id = " + sql_text(other_)),
            "2");

  // A group whose parent lies on another page never finds its parent.
  const std::string elsewhere = make_group(app, third_, nullptr, "{}");
  // Done with the shell to get a parent from another page. Middle can no longer be matched with a
  // copied parent, and inner, which hangs on middle, is stuck with it.
  sql("UPDATE groups SET parent_group_id = " + sql_text(elsewhere) +
      " WHERE id = " + sql_text(middle));
  const std::string before =
      sql("SELECT count(*) FROM groups") + " " + sql("SELECT count(*) FROM canvas_instances");
  // The destination is the very page the stray parent lies on, and the copy still fails: a parent
  // has to be among the source page's own groups.
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, third_)),
            err_text("internal: group remap did not converge"));
  EXPECT_EQ(app.finish(), 0);
  // The group outer has no parent and could have been copied, so equal counts show that a failure
  // leaves no partial copy behind.
  EXPECT_EQ(sql("SELECT count(*) FROM groups") + " " + sql("SELECT count(*) FROM canvas_instances"),
            before);
  EXPECT_EQ(copy_events(), (std::vector<std::string>{"page_canvases_copied count=4",
                                                     "page_canvases_copied reason=copy_failed"}));
}

// Each canvas on the source page stands for one thing that is or is not carried over, and its x
// from 1 to 8 tells which copy to check.
TEST_F(PageCopyTest, DocumentsMarkupLayersAndCaptionsAreCopied) {
  Headless app(data_.path());
  open_new(app);
  const Json sketch_req = req({{"page_id", page_},
                               {"x", 1},
                               {"y", 0},
                               {"width", 10},
                               {"height", 10},
                               {"z_index", 0},
                               {"settings", "{}"}});
  const std::string sketch = app.ok("create_sketch_instance", sketch_req)["id"];
  // Copies the sketch's request and moves it to x 2, so the two canvases differ in their kind,
  // position and the page_opening flag.
  Json rich_req = sketch_req;
  rich_req["req"]["x"] = 2;
  rich_req["req"]["page_opening"] = true;
  const std::string rich = app.ok("create_rich_text_instance", rich_req)["id"];
  // A picture that is given a sketch document below: markup is stored in the same table as a
  // sketch's own document and has to be copied for other kinds too.
  const std::string marked = place(app, page_, "picture", 3);
  const std::string bare = place(app, page_, "picture", 4);
  const std::string calendar = place(app, page_, "calendar", 5);
  const std::string archived = place(app, page_, "picture", 6);
  // Lies on the third page and is not part of the copy. It serves as the target of an anchor that
  // has no counterpart among the copies.
  const std::string foreign = place(app, third_, "picture", 99);
  // Its caption is anchored to the sketch, which is copied along with it, so the copy's anchor
  // must name the sketch's copy.
  const std::string anchored = place(
      app, page_, "picture", 7, R"({"caption":{"text":"t","anchor":")" + sketch + R"("},"z":1})");
  // The odd spacing inside the settings is deliberate: it would be lost if the copy parsed the
  // text and wrote it out again.
  const std::string kept_anchor =
      place(app, page_, "picture", 8, R"({ "caption" : { "anchor" : ")" + foreign + R"(" } })");
  app.ok("set_sketch_instance_doc", req({{"instance_id", sketch}, {"data", R"({"s":[1]})"}}));
  app.ok("set_rich_text_instance_doc", req({{"instance_id", rich}, {"data", R"({"r":2})"}}));
  app.ok("set_sketch_instance_doc", req({{"instance_id", marked}, {"data", R"({"m":3})"}}));
  app.ok("archive_instance", req({{"id", archived}, {"reason", "superseded"}}));
  // The versions 3, 4, 5 and 6 all differ, so a copy that took a default or another canvas's
  // version would be noticed. The calendar event is planted here as well, to show later that it
  // stays behind.
  sql("UPDATE sketch_instances SET schema_version = 3 WHERE instance_id = " + sql_text(sketch) +
      "; UPDATE rich_text_instances SET schema_version = 4 WHERE instance_id = " + sql_text(rich) +
      "; UPDATE sketch_instances SET schema_version = 5 WHERE instance_id = " + sql_text(marked) +
      "; UPDATE canvas_instances SET schema_version = 6 WHERE id = " + sql_text(bare) + ";" +
      "INSERT INTO calendar_events(id, instance_id, start_utc, end_utc, created_at, "
      "updated_at) VALUES ('e0000000-0000-7000-8000-000000000001', " +
      sql_text(calendar) + ", 10, 20, 1, 1);");
  // The destination already holds a canvas on layer 0: the copies go above it.
  place(app, other_, "picture", 100);

  // Eight copies for x 1 to 8: the archived canvas counts too.
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, other_)), ok_text("8"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(document("sketch_instances", at_x(other_, 1)), R"({"s":[1]}|3)");
  EXPECT_EQ(document("rich_text_instances", at_x(other_, 2)), R"({"r":2}|4)");
  EXPECT_EQ(document("sketch_instances", at_x(other_, 3)), R"({"m":3}|5)");
  // A source without markup gives a copy without a row, and not one with an empty document. Its
  // own schema version is still carried over, as the next check shows.
  EXPECT_EQ(document("sketch_instances", at_x(other_, 4)), "");
  EXPECT_EQ(column(at_x(other_, 4), "schema_version"), "6");
  // The calendar canvas is copied but its events are not, so the copy starts out empty.
  EXPECT_EQ(
      sql("SELECT count(*) FROM calendar_events WHERE instance_id = " + sql_text(at_x(other_, 5))),
      "0");
  // The source stays archived while its copy is active and has no reason, so the lifecycle starts
  // afresh and is not copied.
  EXPECT_EQ(column(archived, "lifecycle"), "archived");
  EXPECT_EQ(column(at_x(other_, 6), "lifecycle || coalesce(lifecycle_reason, '-')"), "active-");
  // Copies in the source's layer order, above what was there.
  EXPECT_EQ(
      sql("SELECT group_concat(x, ',') FROM (SELECT x FROM canvas_instances WHERE page_id = " +
          sql_text(other_) + " ORDER BY z_index, z_minor)"),
      "100,1,2,3,4,5,6,7,8");
  // Just the id inside the anchor is replaced. The text around it, including the later "z" field,
  // is the same as in the source.
  EXPECT_EQ(column(at_x(other_, 7), "settings"),
            R"({"caption":{"text":"t","anchor":")" + at_x(other_, 1) + R"("},"z":1})");
  // The anchor points to a canvas that was not copied, so it keeps its target and the settings
  // stay the same down to the blanks.
  EXPECT_EQ(column(at_x(other_, 8), "settings"),
            R"({ "caption" : { "anchor" : ")" + foreign + R"(" } })");
  // No tags or metadata travel, and the sources are as they were.
  EXPECT_EQ(count("canvas_instances", page_), "8");
  EXPECT_EQ(copy_events(), (std::vector<std::string>{"page_canvases_copied count=8"}));
}

// The table is copied through the dataset store, whose failure has to undo the canvases and groups
// of the same page copy.
TEST_F(PageCopyTest, ATableCopiesWithItsCellsAndAFailedTableCopyEndsThePageCopy) {
  Headless app(data_.path());
  open_new(app);
  const std::string group = make_group(app, page_, nullptr, "{}");
  put_in(app, group, place(app, page_, "picture", 1));
  place(app, page_, "spreadsheet", 2);  // no dataset: copied without one
  // The first line gives the column names and the last one has an empty second cell, which the
  // checks on the copied rows come back to.
  const std::string table = app.ok("paste_dataset", req({{"text", "name,n\nAda,1\nAlan,\n"},
                                                         {"page_id", page_},
                                                         {"x", 3},
                                                         {"y", 0},
                                                         {"width", 10},
                                                         {"height", 10},
                                                         {"z_index", 0},
                                                         {"settings", "{}"}}))["instance"]["id"];
  const Json list = req({{"instance_id", table}, {"sort_col_key", nullptr}, {"descending", false}});
  // Taken before the copy, so that it serves both to compare the copy's columns and to show at the
  // end that the source's rows are unchanged.
  const Json source = app.ok("list_dataset", list);
  // A source the dataset store cannot copy: the whole page copy fails with
  // the store's own text.
  sql("UPDATE datasets SET source_kind = 'xml'");
  EXPECT_EQ(
      app.text("copy_page_canvases", copy_req(page_, other_)),
      err_text(R"(invalid dataset input: source_kind 'xml' not in ["csv", "json", "paste"])"));
  // The page also holds a grouped picture and a spreadsheet that could have been copied, so "0 0"
  // shows that the failure takes the whole page copy back.
  EXPECT_EQ(count("canvas_instances", other_) + " " + count("groups", other_), "0 0");
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "1");

  // With the kind restored the same request succeeds, so the failed attempt left nothing in the
  // way of a second one.
  sql("UPDATE datasets SET source_kind = 'paste'");
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, other_)), ok_text("3"));
  const std::string copy = at_x(other_, 3);
  const Json copied =
      app.ok("list_dataset",
             req({{"instance_id", copy}, {"sort_col_key", nullptr}, {"descending", false}}));
  EXPECT_EQ(copied["dataset"]["instance_id"], copy);
  EXPECT_EQ(copied["dataset"]["source_kind"], "paste");
  EXPECT_EQ(copied["columns"], source["columns"]);
  ASSERT_EQ(copied["rows"].size(), 2u);
  // Cells are keyed by column position, c0 and c1, and the pasted "1" is held as a number. The
  // empty cell of the second row has no key at all.
  EXPECT_EQ(copied["rows"][0]["cells"], R"({"c0":"Ada","c1":1})");
  EXPECT_EQ(copied["rows"][1]["cells"], R"({"c0":"Alan"})");
  // The copied rows get ids of their own, which is why cells are compared one by one and not as
  // whole rows.
  EXPECT_NE(copied["rows"][0]["id"], source["rows"][0]["id"]);
  EXPECT_EQ(app.ok("list_dataset", list)["rows"], source["rows"]);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(count("canvas_instances", other_) + " " + count("groups", other_), "3 1");
  // One dataset for the table and one for its copy. The spreadsheet without a dataset adds none.
  EXPECT_EQ(sql("SELECT count(*) FROM datasets"), "2");
  EXPECT_EQ(copy_events(), (std::vector<std::string>{"page_canvases_copied reason=copy_failed",
                                                     "page_canvases_copied count=3"}));
}

TEST_F(PageCopyTest, AReadOnlyNotebookIsRefused) {
  {
    // The first program runs in a block of its own, so it has ended before the shell changes the
    // version.
    Headless app(data_.path());
    // The unknown ids are not reported, so the missing notebook is noticed before the pages are
    // looked up.
    EXPECT_EQ(app.text("copy_page_canvases", copy_req(kUnknownId, kUnknownId)),
              err_text("no active notebook"));
    open_new(app);
    place(app, page_, "picture", 1);
    EXPECT_EQ(app.finish(), 0);
  }
  sql("PRAGMA user_version = 19");
  Headless app(data_.path());
  // Opens the existing notebook and leaves it as it is. Here open_new() would not do, since it
  // appends nodes, which is a change to a read-only notebook.
  reopen(app);
  EXPECT_EQ(app.text("copy_page_canvases", copy_req(page_, other_)),
            err_text("notebook bundle is open in read-only mode (forward-compat drift)"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(count("canvas_instances", other_), "0");
  // The single event comes from the second run. The refusal in read-only mode is audited as
  // copy_failed, while the call without a notebook left no event.
  EXPECT_EQ(copy_events(), (std::vector<std::string>{"page_canvases_copied reason=copy_failed"}));
}

}  // namespace
}  // namespace qm::desktop::template_headless_test
