// The program killed at chosen points of a write (the test hooks' pause
// points, platform/pause_point.h), then the notebook opened again: a new
// canvas (an import's, a rich-text one) stands with its content or not at
// all, a change stands with its index rows or not at all, a copy is found by
// search, and no temporary file of the killed work is left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/process/search_hits.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"

namespace qm::desktop::kill_recovery_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kCsv = "city,note\nPorto,harbour\nLisbon,tram\n";
constexpr std::string_view kIcs =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:ferry@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240310T090000Z\r\nDTEND:20240310T100000Z\r\nSUMMARY:Ferry\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// What a notebook must never hold after a kill, each as one count.
// Canvases of a table, calendar or rich-text kind whose content is missing.
constexpr std::string_view kContentless =
    "SELECT count(*) FROM canvas_instances c WHERE "
    "(c.kind IN ('database', 'spreadsheet') AND NOT EXISTS "
    "  (SELECT 1 FROM datasets d WHERE d.instance_id = c.id)) OR "
    "(c.kind = 'calendar' AND NOT EXISTS "
    "  (SELECT 1 FROM calendar_events e WHERE e.instance_id = c.id)) OR "
    "(c.kind = 'rich_text' AND NOT EXISTS "
    "  (SELECT 1 FROM rich_text_instances r WHERE r.instance_id = c.id))";
// Content with no index row: datasets, events, nodes (by their current name).
constexpr std::string_view kUnsearchable =
    "SELECT (SELECT count(*) FROM datasets d WHERE NOT EXISTS (SELECT 1 FROM search_index s "
    "  WHERE s.source_kind = 'dataset_cell' AND s.source_id LIKE d.id || '#%')) + "
    "(SELECT count(*) FROM calendar_events e WHERE NOT EXISTS (SELECT 1 FROM search_index s "
    "  WHERE s.source_kind = 'calendar_event' AND s.source_id = e.id)) + "
    "(SELECT count(*) FROM nodes n WHERE NOT EXISTS (SELECT 1 FROM search_index s "
    "  WHERE s.source_kind = 'node' AND s.source_id = n.id AND s.text = n.name))";
// Tag rows naming a tag no item carries any longer.
constexpr std::string_view kStaleTagRows =
    "SELECT count(*) FROM search_index s WHERE s.source_kind = 'tag' AND s.text LIKE '%Loser%' "
    "AND NOT EXISTS (SELECT 1 FROM tags WHERE name = 'Loser')";

class KillRecoveryTest : public testing::TripNotebookTest {
 protected:
  // Creates the notebook with a page; answers the page's id.
  std::string create_with_page() {
    Headless app(data_.path());
    const std::string root = open_trip(app);
    page_ = testing::append_node(app, "page", root, "Day");
    EXPECT_EQ(app.finish(), 0);
    return page_;
  }

  // Runs `calls` (JSON lines, after the notebook's open) in a program whose
  // pause point `point` is armed, waits until the program stops there and
  // kills it (SIGKILL). False when it never reached the point.
  bool kill_at(std::string_view point, const std::vector<Json>& calls) {
    testing::ChildProcess child = testing::start_quillmark(
        {"--headless"}, testing::program_env(data_.path(), "pause=" + std::string(point)));
    child.write_line(
        Json{{"id", 1}, {"cmd", "open_notebook"}, {"args", req({{"path", trip_.string()}})}}
            .dump());
    // Answers come as commands finish: the calls wait for the open.
    for (;;) {
      const auto line = child.read_line();
      if (!line) return false;
      if (line->starts_with("{\"id\":1,")) break;
    }
    int id = 1;
    for (const Json& line : calls) {
      if (!line.contains("cmd")) {
        child.write_line(line.dump());  // an event
        continue;
      }
      Json call = line;
      call["id"] = ++id;
      child.write_line(call.dump());
    }
    const std::string paused = "paused at " + std::string(point);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string answers;  // told when the point is never reached
    while (child.stderr_text().find(paused) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never paused at " << point << "; answers:\n" << answers;
        return false;
      }
      if (auto line = child.read_line(100)) answers += *line + "\n";
    }
    return true;  // the child goes here: SIGKILL
  }

  // Opens the notebook again (its open sweeps and checks what it must).
  void reopen() {
    Headless app(data_.path());
    TripNotebookTest::reopen(app);
    EXPECT_EQ(app.finish(), 0);
  }

  std::string count(std::string_view sql) const { return testing::sqlite3_value(db_, sql); }

  fs::path outside(std::string_view name, std::string_view text) const {
    const fs::path path = base_ / name;
    testing::write_text(path, std::string(text));
    return path;
  }

  Json placed(Json fields) const { return testing::placed_canvas(std::move(fields), page_); }
  // The drop event and the import call of a file.
  std::vector<Json> import(std::string_view cmd, const fs::path& file) const {
    return {Json{{"event", "drop"}, {"paths", {file.string()}}},
            Json{{"cmd", cmd}, {"args", placed({{"path", file.string()}})}}};
  }

  std::string page_;
};

TEST_F(KillRecoveryTest, ACanvasKilledBetweenItsRowAndItsContentLeavesNeither) {
  create_with_page();
  const fs::path csv = outside("t.csv", kCsv);
  const fs::path ics = outside("t.ics", kIcs);
  const struct {
    std::string_view what;
    std::vector<Json> calls;
  } cases[] = {
      {"add_dataset", import("add_dataset", csv)},
      {"add_ics", import("add_ics", ics)},
      // A rich-text canvas and its seed document.
      {"create_rich_text_instance",
       {Json{{"cmd", "create_rich_text_instance"}, {"args", placed(Json::object())}}}},
  };
  for (const auto& c : cases) {
    for (std::string_view point : {"search_index.write", "canvas_content.canvas_written"}) {
      ASSERT_TRUE(kill_at(point, c.calls)) << c.what << " " << point;
      reopen();
      EXPECT_EQ(count(kContentless), "0") << c.what << " " << point;
      EXPECT_EQ(count(kUnsearchable), "0") << c.what << " " << point;
      EXPECT_EQ(count("SELECT count(*) FROM canvas_instances"), "0") << c.what << " " << point;
    }
  }
}

TEST_F(KillRecoveryTest, AChangeKilledAtItsIndexWriteLeavesBothOrNeither) {
  const std::string page = create_with_page();
  std::string loser;
  std::string winner;
  {
    Headless app(data_.path());
    app.ok("open_notebook", req({{"path", trip_.string()}}));
    loser = app.ok("create_or_get_tag", req({{"name", "Loser"}}))["id"];
    winner = app.ok("create_or_get_tag", req({{"name", "Winner"}}))["id"];
    app.ok("apply_tag", req({{"tag_id", loser}, {"source_kind", "node"}, {"source_id", page}}));
    EXPECT_EQ(app.finish(), 0);
  }
  const struct {
    std::string_view what;
    Json call;
  } cases[] = {
      {"rename",
       {{"cmd", "rename_node"}, {"args", req({{"node_id", page}, {"new_name", "Ferry"}})}}},
      {"merge",
       {{"cmd", "merge_tags"}, {"args", req({{"loser_id", loser}, {"winner_id", winner}})}}},
      {"clone", {{"cmd", "clone_node"}, {"args", req({{"node_id", page}})}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kill_at("search_index.write", {c.call})) << c.what;
    reopen();
    EXPECT_EQ(count(kUnsearchable), "0") << c.what;
    EXPECT_EQ(count(kStaleTagRows), "0") << c.what;
  }
  // None of them happened: the kill came before their commit.
  EXPECT_EQ(count("SELECT group_concat(name) FROM nodes WHERE kind = 'page'"), "Day");
  EXPECT_EQ(count("SELECT count(*) FROM tags"), "2");
}

TEST_F(KillRecoveryTest, AClonedSubtreeIsFoundByItsNames) {
  create_with_page();
  Headless app(data_.path());
  const std::string root = testing::open_root(app, trip_);
  const std::string shelf = testing::append_node(app, "group", root, "Shelf");
  const std::string harbour = testing::append_node(app, "page", shelf, "Harbour");
  const Json copy = app.ok("clone_node", req({{"node_id", shelf}}));
  const std::string copied = app.ok("get_children", req({{"parent_id", copy["id"]}}))[0]["id"];
  EXPECT_EQ(testing::search_word(app, "harbour"),
            (std::vector<std::string>{"node:" + std::min(harbour, copied),
                                      "node:" + std::max(harbour, copied)}));
  EXPECT_EQ(testing::search_word(app, "shelf").size(), 2u);  // the copy's own name holds it
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(count(kUnsearchable), "0");
}

TEST_F(KillRecoveryTest, TemporaryFilesOfKilledWorkAreSweptAtTheNextOpen) {
  const std::string page = create_with_page();
  const fs::path csv = outside("t.csv", kCsv);
  const struct {
    std::string_view point;
    std::vector<Json> calls;
    fs::path folder;
    std::string_view prefix;
  } cases[] = {
      {"blob_store.temp_written", import("add_dataset", csv), trip_ / "blobs" / "sha256", ".tmp"},
      {"node_archive.temp_written",
       {Json{{"cmd", "archive_node"},
             {"args", req({{"node_id", page}, {"reason", "superseded"}})}}},
       trip_ / ".archive",
       ".tmp"},
      {"database_copy.temp_written",
       {Json{{"cmd", "repair_notebook"},
             {"args", req({{"plan",
                            {{"recompute_refcounts", true},
                             {"remove_orphan_files", false},
                             {"vacuum", false},
                             {"rebuild_search_index", false}}}})}}},
       trip_,
       "notebook.db.bak-repair.tmp-"},
  };
  const auto leftovers = [](const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kill_at(c.point, c.calls)) << c.point;
    EXPECT_EQ(leftovers(c.folder, c.prefix).size(), 1u) << c.point;  // the killed work's own
    reopen();
    EXPECT_EQ(leftovers(c.folder, c.prefix), std::vector<std::string>{}) << c.point;
  }
}

}  // namespace qm::desktop::kill_recovery_hooks_test
