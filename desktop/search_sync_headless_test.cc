// Process-level tests of the search index upkeep: the real
// `quillmark --headless` on real notebooks changes the tree and the
// canvases, and the index is read back with the sqlite3 shell (its
// full-text table's MATCH and snippet, as a search would), the search
// area's events from the day's audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/uuid.h"
#include "testing/notebook/instances.h"
#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// Spells the audit event of a re-index as audit_events returns it, so a test can compare whole
// lists of events. `count` is the number of rows the source has after the write: 0 for an empty
// canvas, 2 for a document with a heading and a body.
std::string indexed(std::string_view kind, std::string_view id, int count) {
  return "search_indexed source_kind=" + std::string(kind) + " source_id=" + std::string(id) +
         " count=" + std::to_string(count);
}
// Counts the rows a deletion took out, which may be 0, as for a calendar whose event had no row in
// the index.
std::string removed(std::string_view kind, std::string_view id, int count) {
  return "search_removed source_kind=" + std::string(kind) + " source_id=" + std::string(id) +
         " count=" + std::to_string(count);
}

// The tests change a notebook through the program's commands and then read its database file with
// the sqlite3 shell, so an expectation rests on what was stored and not on the program's own
// search.
class SearchSyncCommandsTest : public testing::TripNotebookTest {
 protected:
  // Puts in the blob row by SQL before a test makes a canvas, because canvas() names kBlob as the
  // source of what it creates and no command here stores a blob.
  std::string open(Headless& app) {
    const std::string root = open_trip(app);
    shell(testing::blob_row_sql(kBlob));
    return root;
  }
  // Appends a node as the last child of `parent` and returns its id. It sends a parent_id in each
  // request, so the tests that need a second notebook, which has no parent, write that request out
  // themselves.
  std::string add(Headless& app, std::string_view kind, const std::string& parent,
                  std::string_view name) {
    return app
        .ok("insert_node", {{"req",
                             {{"kind", kind},
                              {"parent_id", parent},
                              {"name", name},
                              {"position", {{"type", "append"}}}}}})["id"]
        .get<std::string>();
  }
  // Returns the whole reply and not just the id, since settle() takes it. `settings` is JSON in
  // text form, as the command expects a string there and not an object.
  Json canvas(Headless& app, const std::string& page, std::string_view kind,
              std::string_view settings = "{}") {
    return app.ok("create_instance", {{"req",
                                       {{"page_id", page},
                                        {"kind", kind},
                                        {"source_hash", kBlob},
                                        {"x", 0},
                                        {"y", 0},
                                        {"width", 10},
                                        {"height", 10},
                                        {"z_index", 0},
                                        {"settings", settings}}}});
  }
  // Replaces the settings text as a whole: sending "{}" takes an earlier caption away. The
  // geometry repeats what canvas() sent, so the settings are the one thing that changes.
  void settle(Headless& app, const Json& made, std::string_view settings) {
    app.ok("update_instance", {{"req",
                                {{"id", made["id"]},
                                 {"x", 0},
                                 {"y", 0},
                                 {"width", 10},
                                 {"height", 10},
                                 {"z_index", 0},
                                 {"settings", settings}}}});
  }

  fs::path db() const { return trip_ / "notebook.db"; }
  std::vector<std::string> shell(const std::string& sql) const {
    return testing::sqlite3_shell(db(), sql);
  }
  // "kind|id|scope|field" of every row the full-text index finds for `query`.
  std::vector<std::string> found(std::string_view query) const {
    // The MATCH runs on the full-text table, whose rowids are the ids of search_index, and the
    // outer query reads the source columns from there. The order is fixed so that lists compare
    // reliably. `query` is pasted between single quotes, so it must hold no apostrophe; full-text
    // operators such as OR work.
    return shell(
        "SELECT source_kind, source_id, scope, field FROM search_index WHERE id IN "
        "(SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH '" +
        std::string(query) + "') ORDER BY source_kind, source_id, field");
  }
  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.search_mutation");
  }
  // The events from the `n`th on.
  std::vector<std::string> since(std::size_t n) const {
    // `n` is usually events().size() taken after the set-up, which leaves the events of the set-up
    // out of the comparison.
    return testing::audit_events_from(data_.path(), "quillmark.search_mutation", n);
  }

  // open() stores this hash and canvas() refers to it, so both must use the same value.
  static inline const std::string kBlob = testing::blob_hash('b');
};

// Follows one page through insertion and renaming, with a second notebook in between, and checks
// the index after each step while the program is still running.
TEST_F(SearchSyncCommandsTest, APageIsFoundByItsNameAndAfterARenameOnlyByTheNewOne) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::size_t before = events().size();
  const std::string page = add(app, "page", root, "Quarterly plans");
  EXPECT_EQ(found("quarterly"), std::vector{"node|" + page + "|" + root + "|name"});
  // The request leaves parent_id out, because a notebook stands at the top of the tree.
  const std::string second = app.ok(
      "insert_node",
      {{"req",
        {{"kind", "notebook"}, {"name", "Garden"}, {"position", {{"type", "append"}}}}}})["id"];
  // The second and third parts are both the notebook's id, where the page above had the id of its
  // root as its scope.
  EXPECT_EQ(found("garden"), std::vector{"node|" + second + "|" + second + "|name"})
      << "a notebook is scoped to itself";

  app.ok("rename_node", {{"req", {{"node_id", page}, {"new_name", "Yearly goals"}}}});
  // The rename must replace the row, not add one beside it: a leftover row would still match the
  // old name.
  EXPECT_TRUE(found("quarterly").empty());
  EXPECT_EQ(found("yearly"), std::vector{"node|" + page + "|" + root + "|name"});
  EXPECT_EQ(app.finish(), 0);

  // One event for each of the two insertions and one for the rename. Each has count 1, since a
  // node's name is its one row here.
  EXPECT_EQ(since(before), (std::vector{indexed("node", page, 1), indexed("node", second, 1),
                                        indexed("node", page, 1)}));
}

// Checks that the text of a document is split by role: the heading goes to the field `title`, the
// paragraph to `body`, both under the canvas's id and scoped to its page.
TEST_F(SearchSyncCommandsTest, ARichTextDocumentIsFoundByItsHeadingAndItsBody) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string page = add(app, "page", root, "Notes");
  // Taken after the page is added, so the page's own node event is not among those compared at the
  // end.
  const std::size_t before = events().size();
  const Json made = app.ok("create_rich_text_instance", {{"req",
                                                          {{"page_id", page},
                                                           {"x", 0},
                                                           {"y", 0},
                                                           {"width", 10},
                                                           {"height", 10},
                                                           {"z_index", 0},
                                                           {"settings", "{}"}}}});
  const std::string id = made["id"];
  // The creation still writes an event, with count 0, as the list at the end of the test shows.
  EXPECT_EQ(shell("SELECT count(*) FROM search_index WHERE source_kind = 'canvas'"),
            std::vector<std::string>{"0"})
      << "the seed's empty paragraph gives no row";

  const Json doc = {
      {"type", "doc"},
      {"content",
       {{{"type", "heading"},
         {"attrs", {{"level", 1}}},
         {"content", {{{"type", "text"}, {"text", "Harvest festival"}}}}},
        {{"type", "paragraph"},
         {"content", {{{"type", "text"}, {"text", "Bring apples and the long ladder"}}}}}}}};
  // The document travels as JSON text inside the request, hence the dump().
  app.ok("set_rich_text_instance_doc", {{"req", {{"instance_id", id}, {"data", doc.dump()}}}});
  EXPECT_EQ(found("harvest"), std::vector{"canvas|" + id + "|" + page + "|title"});
  EXPECT_EQ(found("ladder"), std::vector{"canvas|" + id + "|" + page + "|body"});
  // The -1 lets SQLite choose the column, and 4 is the most tokens a snippet may hold: "Bring",
  // "apples", "and" and "the" fill it, so an ellipsis stands for the rest of the sentence. The
  // brackets mark the matched word.
  EXPECT_EQ(shell("SELECT snippet(search_index_fts, -1, '[', ']', '…', 4) FROM search_index_fts "
                  "WHERE search_index_fts MATCH 'apples'"),
            std::vector<std::string>{"Bring [apples] and the…"});
  EXPECT_EQ(app.finish(), 0);

  // The first event is the creation with its empty paragraph, the second the saved document with
  // one title row and one body row.
  EXPECT_EQ(since(before), (std::vector{indexed("canvas", id, 0), indexed("canvas", id, 2)}));
}

// Makes four kinds of canvas on one page, changes the picture's text three times, then deletes the
// canvases one by one and compares the whole run of events in order.
TEST_F(SearchSyncCommandsTest, CaptionsFollowTheCanvasAndEachDeletionTellsItsOneEvent) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string page = add(app, "page", root, "Album");
  const std::size_t before = events().size();
  const std::string calendar = canvas(app, page, "calendar")["id"];
  const std::string table = canvas(app, page, "spreadsheet")["id"];
  const Json picture = canvas(app, page, "picture");
  const std::string pid = picture["id"];
  settle(app, picture, R"({"caption":"Lighthouse at dusk"})");
  EXPECT_EQ(found("lighthouse"), std::vector{"picture_caption|" + pid + "|" + page + "|caption"});
  // Settings without a caption leave the picture with no row. This is logged as a re-index with
  // count 0 and not as a removal; a removal event comes only with the deletion.
  settle(app, picture, "{}");
  EXPECT_TRUE(found("lighthouse").empty());
  // The alternative text is indexed too when there is no caption: the event for this step has
  // count 1, so the later deletion has one row to take out.
  settle(app, picture, R"({"alt":"Stone pier"})");

  const std::string rich = app.ok("create_rich_text_instance", {{"req",
                                                                 {{"page_id", page},
                                                                  {"x", 0},
                                                                  {"y", 0},
                                                                  {"width", 10},
                                                                  {"height", 10},
                                                                  {"z_index", 0},
                                                                  {"settings", "{}"}}}})["id"];
  // A lone paragraph without a heading gives a single row, so the event for this save has count 1
  // and not 2.
  app.ok(
      "set_rich_text_instance_doc",
      {{"req",
        {{"instance_id", rich},
         {"data",
          R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Tide table"}]}]})"}}}});
  // An event and a dataset the table and calendar commands would have
  // written, neither of them indexed.
  const std::string event = new_uuid_v7();
  const std::string dataset = new_uuid_v7();
  // The calendar event gets no index row and the dataset gets one, whose source_id is the
  // dataset's id followed by "#r#c". Deleting the table must therefore find cell rows by the
  // dataset id they begin with; an exact comparison of ids would leave this row behind.
  shell(
      "INSERT INTO calendar_events (id, instance_id, summary, start_utc, end_utc, created_at, "
      "updated_at) VALUES ('" +
      event + "', '" + calendar +
      "', 'Low tide', 1, 2, 1, 1);"
      "INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
      "updated_at) VALUES ('" +
      dataset + "', '" + table +
      "', 'csv', 1, 1, 1);"
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('dataset_cell', '" +
      dataset + "#r#c', '" + page + "', 'cell', 'Buoy');");

  // The order of this list is the order of the last four events expected below.
  for (const std::string& id : {pid, rich, calendar, table}) {
    app.ok("delete_instance", {{"req", {{"id", id}}}});
  }
  // The page's own name row is scoped to the notebook root, so it does not count here although the
  // page still exists.
  EXPECT_EQ(shell("SELECT count(*) FROM search_index WHERE scope = '" + page + "'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(app.finish(), 0);

  // The calendar and the table are logged as picture_caption with count 0 when created. On
  // deletion the calendar's event carries the canvas's id, while the table's carries the id of its
  // dataset and counts the one cell row.
  EXPECT_EQ(
      since(before),
      (std::vector{indexed("picture_caption", calendar, 0), indexed("picture_caption", table, 0),
                   indexed("picture_caption", pid, 0), indexed("picture_caption", pid, 1),
                   indexed("picture_caption", pid, 0), indexed("picture_caption", pid, 1),
                   indexed("canvas", rich, 0), indexed("canvas", rich, 1),
                   removed("picture_caption", pid, 1), removed("canvas", rich, 1),
                   removed("calendar_event", calendar, 0), removed("dataset_cell", dataset, 1)}));
}

TEST_F(SearchSyncCommandsTest, DeletingAGroupTakesItsPagesAndAllOnThemOutInOneEvent) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string group = add(app, "group", root, "Voyages");
  const std::string first = add(app, "page", group, "Crete");
  const std::string second = add(app, "page", group, "Rhodes");
  // Shares the word "voyages" with the deleted group and the caption but lies outside the group,
  // so it shows that the deletion goes by place in the tree and not by text.
  const std::string kept = add(app, "page", root, "Voyages ahead");
  settle(app, canvas(app, first, "picture"), R"({"caption":"Knossos voyages"})");

  app.ok("delete_node", {{"req", {{"node_id", group}}}});
  EXPECT_EQ(found("voyages"), std::vector{"node|" + kept + "|" + root + "|name"});
  // One query covers both page names and the caption.
  EXPECT_TRUE(found("crete OR rhodes OR knossos").empty());
  EXPECT_EQ(app.finish(), 0);
  // The rows are the names Voyages, Crete and Rhodes and the caption on Crete. The event carries
  // the fixed word "<subtree>" in place of a node id.
  EXPECT_EQ(events().back(), removed("node", "<subtree>", 4)) << "three names and a caption";
  (void)second;
}

// A move within its notebook re-indexes the subtree's node rows in place;
// into a second notebook root, the notebook-scoped rows of its nodes (their
// names, tags and metadata) follow it and the page-scoped rows stay.
TEST_F(SearchSyncCommandsTest, AMovedSubtreeTakesItsNotebookScopedRowsAlong) {
  Headless app(data_.path());
  const std::string root = open(app);
  // Days and Week start as siblings. Week, with its page Rome, goes first under Days and then
  // under the second notebook.
  const std::string days = add(app, "group", root, "Days");
  const std::string week = add(app, "group", root, "Week");
  const std::string page = add(app, "page", week, "Rome");
  const Json picture = canvas(app, page, "picture");
  settle(app, picture, R"({"caption":"Colosseum"})");
  const std::string other = app.ok(
      "insert_node",
      {{"req",
        {{"kind", "notebook"}, {"name", "Garden"}, {"position", {{"type", "append"}}}}}})["id"];
  // The tag and metadata rows have ids of another form than the name rows, "node:" before the
  // node's id and for metadata "#season" after it. A move that matched bare node ids would miss
  // them.
  shell(
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('tag', 'node:" +
      page + "', '" + root +
      "', 'tag', 'italy'), "
      "('meta', 'node:" +
      week + "#season', '" + root + "', 'meta', 'spring')");
  const std::size_t before = events().size();
  // Gives the reply as raw text, of which the checks below compare only the beginning.
  const auto move = [&](const std::string& parent) {
    return app.text(
        "move_node",
        {{"req",
          {{"node_id", week}, {"new_parent_id", parent}, {"position", {{"type", "append"}}}}}});
  };

  EXPECT_TRUE(move(days).starts_with("\"ok\":")) << "within its notebook";
  EXPECT_EQ(found("rome"), std::vector{"node|" + page + "|" + root + "|name"});
  EXPECT_TRUE(move(other).starts_with("\"ok\":")) << "into the second notebook";
  EXPECT_EQ(app.finish(), 0);

  // The count is 2 for both moves, the names of Week and Rome. The tag, metadata and caption rows
  // are not counted, even where they change scope.
  EXPECT_EQ(since(before), (std::vector{indexed("node", week, 2), indexed("node", week, 2)}));
  EXPECT_EQ(found("rome"), std::vector{"node|" + page + "|" + other + "|name"});
  EXPECT_EQ(found("week"), std::vector{"node|" + week + "|" + other + "|name"});
  EXPECT_EQ(found("italy"), std::vector{"tag|node:" + page + "|" + other + "|tag"});
  EXPECT_EQ(found("spring"), std::vector{"meta|node:" + week + "#season|" + other + "|meta"});
  // A caption is scoped to its page, and the page keeps its id wherever it moves.
  EXPECT_EQ(found("colosseum"), std::vector{"picture_caption|" + picture["id"].get<std::string>() +
                                            "|" + page + "|caption"})
      << "page-scoped rows stay";
}

}  // namespace
}  // namespace qm::desktop
