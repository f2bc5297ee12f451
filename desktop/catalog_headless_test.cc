// Process-level tests of the notebook catalog: the real `quillmark
// --headless` opening real notebooks (trees and canvases made through its
// commands or with the sqlite3 shell behind its back), the catalog file in a
// temporary application data folder, replies compared as the exact text the
// program wrote and the catalog's events read from the audit day file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop::catalog_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::ok_text;

Json path_req(const fs::path& path) { return {{"req", {{"path", path.string()}}}}; }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A node id for rows made with the shell: `prefix` then the number, 36
// characters in all.
std::string sql_id(std::string_view prefix, std::string_view number_sql) {
  return "printf('" + std::string(prefix) + "%0" + std::to_string(36 - prefix.size()) + "d', " +
         std::string(number_sql) + ")";
}

class CatalogCommandsTest : public ::testing::Test {
 protected:
  CatalogCommandsTest() : notebooks_(fs::canonical(dir_.path())) {}

  // The catalog file of the program run with `data_home` (by default the
  // test's own).
  fs::path catalog_file(const fs::path& data_home) const {
    return data_home / "com.kestrelia.quillmark" / "quillmark" / "notebook-catalog.json";
  }
  fs::path catalog_file() const { return catalog_file(data_.path()); }
  std::string catalog_bytes(const fs::path& data_home) const {
    return testing::read_text(catalog_file(data_home));
  }
  std::string catalog_bytes() const { return catalog_bytes(data_.path()); }
  void write_catalog(const std::string& text, const fs::path& data_home) const {
    fs::create_directories(catalog_file(data_home).parent_path());
    std::ofstream(catalog_file(data_home), std::ios::binary) << text;
  }
  void write_catalog(const std::string& text) const { write_catalog(text, data_.path()); }
  Json stored_payload() const { return Json::parse(catalog_bytes())["payload"]; }

  // The catalog's events, as "op fields", in order.
  static std::vector<std::string> catalog_events(const fs::path& data_home) {
    std::vector<std::string> out;
    for (std::string& e : testing::audit_events(data_home, "quillmark.bundle_lifecycle")) {
      if (e.starts_with("notebook_catalog.")) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<std::string> catalog_events() const { return catalog_events(data_.path()); }

  // Creates the notebook `name` through the program and answers its root id.
  std::string create(Headless& app, const std::string& name) {
    const Json opened = app.ok("open_or_create_notebook", path_req(notebooks_ / name));
    return opened["root_nodes"].at(0)["id"].get<std::string>();
  }
  static std::string insert(Headless& app, std::string_view kind, const std::string& parent,
                            std::string_view name) {
    const Json req = {{"req",
                       {{"kind", kind},
                        {"parent_id", parent},
                        {"name", name},
                        {"position", {{"type", "append"}}}}}};
    return app.ok("insert_node", req)["id"].get<std::string>();
  }
  std::vector<std::string> shell(const std::string& name, const std::string& sql) const {
    return testing::sqlite3_shell(notebooks_ / name / "notebook.db", sql);
  }

  // Whether the reply parses, with Python's json, to the file's payload.
  bool python_equal(const std::string& reply) const {
    testing::ChildProcess python(
        {"python3", "-c",
         "import json, sys\n"
         "stored = json.load(open(sys.argv[1], encoding='utf-8'))['payload']\n"
         "sys.exit(0 if json.loads(sys.argv[2]) == stored else 1)\n",
         catalog_file().string(), reply},
        {});
    return python.wait() == 0;
  }

  testing::TempDir data_;
  testing::TempDir dir_;
  fs::path notebooks_;
};

TEST_F(CatalogCommandsTest, WithoutAFileTheCatalogIsEmptyWithOrWithoutANotebookOpen) {
  Headless app(data_.path());
  EXPECT_EQ(app.text("get_notebook_catalog"), ok_text(R"({"entries":[]})"));
  create(app, "Trip.quillmark");
  fs::remove(catalog_file());
  EXPECT_EQ(app.text("get_notebook_catalog"), ok_text(R"({"entries":[]})"));
  EXPECT_EQ(app.finish(), 0);
}

// The refresh is part of the open: by the time the open's reply is read, the
// catalog file holds the opened notebook's entry and the audit trail its
// refresh, after the open's own events and before anything a later command
// writes. Nothing is read through `get_notebook_catalog` here, so nothing
// waits for a refresh still running. The notebook is large enough that a
// refresh left to run after the reply would still be walking or saving.
TEST_F(CatalogCommandsTest, AnOpenRefreshesTheCatalogBeforeItReplies) {
  constexpr std::size_t kPages = 300;
  std::string root;
  {
    Headless maker(data_.path());
    create(maker, "Small.quillmark");
    root = create(maker, "Big.quillmark");
    for (int g = 0; g < 3; ++g) {
      const std::string group = insert(maker, "group", root, "Group " + std::to_string(g));
      for (std::size_t p = 0; p < kPages / 3; ++p) {
        insert(maker, "page", group, "Page " + std::to_string(p));
      }
    }
    EXPECT_EQ(maker.finish(), 0);
  }
  const std::string lifecycle = "quillmark.bundle_lifecycle";
  std::size_t seen = testing::audit_events(data_.path(), lifecycle).size();
  // The lifecycle events written since the last call.
  const auto new_events = [&] {
    std::vector<std::string> events = testing::audit_events_from(data_.path(), lifecycle, seen);
    seen += events.size();
    return events;
  };
  const auto page_count = [](const Json& entry) { return entry["pages"].size(); };

  Headless app(data_.path());
  const auto open = [&](const std::string& name, const std::string& title, std::size_t pages) {
    app.ok("open_notebook", path_req(notebooks_ / name));
    const Json entries = stored_payload()["entries"];
    const std::vector<std::string> events = new_events();
    ASSERT_EQ(events.size(), 3u) << name << ": " << ::testing::PrintToString(events);
    EXPECT_TRUE(events[0].starts_with("notebook_open_intent ")) << events[0];
    EXPECT_TRUE(events[1].starts_with("notebook_opened ")) << events[1];
    EXPECT_EQ(events[2], "notebook_catalog.refreshed entries=2") << name;
    ASSERT_EQ(entries.size(), 2u) << name;
    EXPECT_EQ(entries[1]["title"], title);
    EXPECT_EQ(page_count(entries[1]), pages) << name;
  };

  open("Big.quillmark", "Big", kPages);
  // A page added after the open is not in the entry until the next open.
  insert(app, "page", root, "After the open");
  EXPECT_EQ(page_count(stored_payload()["entries"][1]), kPages);
  open("Small.quillmark", "Small", 0);
  open("Big.quillmark", "Big", kPages + 1);
  EXPECT_EQ(stored_payload()["entries"][1]["pages"].back()["name"], "After the open");

  const Json shutdown = {{"req", {{"flush_ok", true}, {"failed_stores", 0}, {"timed_out", false}}}};
  EXPECT_EQ(app.ok("record_shutdown", shutdown), true);
  EXPECT_EQ(new_events(), std::vector<std::string>{"app_shutdown flush_ok=true failed_stores=0 "
                                                   "timed_out=false had_active=true"});
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(CatalogCommandsTest, WithoutAnApplicationDataFolderOpensSucceedWithoutCatalogEvents) {
  // A relative XDG_DATA_HOME does not count, and there is no HOME to fall
  // back on: the audit trail goes to standard error.
  testing::ChildProcess app(
      testing::start_quillmark({"--headless"}, {{"XDG_DATA_HOME", "relative/data"}}, {"HOME"}));
  const auto call = [&](int id, const std::string& cmd, const Json& args) {
    app.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    auto line = app.read_line();
    return line ? Json::parse(*line) : Json();
  };
  EXPECT_EQ(call(1, "get_notebook_catalog", Json::object()).value("err", ""), "unknown path");
  EXPECT_TRUE(
      call(2, "open_or_create_notebook", path_req(notebooks_ / "Trip.quillmark")).contains("ok"));
  EXPECT_TRUE(call(3, "open_notebook", path_req(notebooks_ / "Trip.quillmark")).contains("ok"));
  EXPECT_EQ(app.wait(), 0);
  EXPECT_NE(app.stderr_text().find("notebook_opened"), std::string::npos) << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find("notebook_catalog"), std::string::npos) << app.stderr_text();
}

TEST_F(CatalogCommandsTest, OpensMoveTheirEntryToTheEndAndACopyKeepsOneEntry) {
  write_catalog(R"({"schema_version":1,"payload":{"entries":[{"notebook_id":"elsewhere",)"
                R"("path":"/x","title":"X","last_seen":7,"pages":[]}]}})");
  Headless app(data_.path());
  const std::int64_t before = unix_now();
  create(app, "Trip.quillmark");
  create(app, "Work.quillmark");
  const std::int64_t after = unix_now();

  Json entries = stored_payload()["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["notebook_id"], "elsewhere");
  EXPECT_EQ(entries[1]["title"], "Trip");
  EXPECT_EQ(entries[1]["path"], (notebooks_ / "Trip.quillmark").string());
  EXPECT_EQ(entries[2]["title"], "Work");
  for (const Json& e : {entries[1], entries[2]}) {
    EXPECT_GE(e["last_seen"].get<std::int64_t>(), before);
    EXPECT_LE(e["last_seen"].get<std::int64_t>(), after);
    EXPECT_EQ(e["pages"], Json::array());
    EXPECT_EQ(e["truncated"], false);
    EXPECT_FALSE(e.contains("is_archived"));
  }
  const Json trip_id = entries[1]["notebook_id"];

  app.ok("open_notebook", path_req(notebooks_ / "Trip.quillmark"));
  entries = stored_payload()["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["title"], "Work");
  EXPECT_EQ(entries[2]["notebook_id"], trip_id);

  // A copy of the folder (same notebook id) opened from elsewhere: one
  // entry, with the copy's path. Work is open meanwhile, so Trip is closed.
  app.ok("open_notebook", path_req(notebooks_ / "Work.quillmark"));
  fs::create_directory(notebooks_ / "copies");
  fs::copy(notebooks_ / "Trip.quillmark", notebooks_ / "copies" / "Trip.quillmark",
           fs::copy_options::recursive);
  app.ok("open_notebook", path_req(notebooks_ / "copies" / "Trip.quillmark"));
  entries = stored_payload()["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["notebook_id"], trip_id);
  EXPECT_EQ(entries[2]["path"], (notebooks_ / "copies" / "Trip.quillmark").string());

  const std::string reply = app.text("get_notebook_catalog");
  EXPECT_EQ(reply, ok_text(stored_payload().dump())) << "compact, in file order";
  EXPECT_TRUE(python_equal(reply.substr(5)));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(catalog_events(), (std::vector<std::string>{
                                  "notebook_catalog.refreshed entries=2",
                                  "notebook_catalog.refreshed entries=3",
                                  "notebook_catalog.refreshed entries=3",
                                  "notebook_catalog.refreshed entries=3",
                                  "notebook_catalog.refreshed entries=3",
                              }));
}

TEST_F(CatalogCommandsTest, ArchivedNodesAndEveryCanvasAreListedAsTheTreeHoldsThem) {
  //   Trip (notebook)
  //   ├── Plans (group, archived)
  //   │   └── Flights (page)
  //   ├── Day one (page, archived)
  //   └── Day two (page): canvases on three layers, one archived, one a sketch
  Headless app(data_.path());
  const std::string root = create(app, "Trip.quillmark");
  const std::string plans = insert(app, "group", root, "Plans");
  const std::string flights = insert(app, "page", plans, "Flights");
  const std::string day_one = insert(app, "page", root, "Day one");
  const std::string day_two = insert(app, "page", root, "Day two");
  const std::string blob = testing::blob_hash('a');
  shell("Trip.quillmark", testing::blob_row_sql(blob) +
                              "UPDATE nodes SET is_archived = 1 WHERE id IN ('" + plans + "', '" +
                              day_one + "');");
  const auto picture = [&](int z_index) {
    const Json req = {{"page_id", day_two},
                      {"kind", "picture"},
                      {"source_hash", blob},
                      {"x", 0},
                      {"y", 0},
                      {"width", 10},
                      {"height", 10},
                      {"z_index", z_index},
                      {"settings", "{}"}};
    return app.ok("create_instance", {{"req", req}})["id"].get<std::string>();
  };
  const std::string top = picture(5);
  const std::string bottom = picture(-1);
  const std::string middle = picture(0);
  const std::string sketch = "01890000-0000-7000-8000-00000000000s";
  shell("Trip.quillmark",
        testing::lifecycle_sql(middle, "archived", "superseded", std::nullopt) +
            "INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
            "z_index, settings, schema_version, created_at, updated_at) VALUES ('" +
            sketch + "', '" + day_two + "', 'sketch', '" + blob +
            "', 0, 0, 1, 1, 9, '{}', 1, 1, 1);");
  app.ok("open_notebook", path_req(notebooks_ / "Trip.quillmark"));

  const Json stored = stored_payload()["entries"].at(0);
  const auto canvas = [](const std::string& id, std::string_view kind) {
    return Json{{"id", id}, {"kind", kind}};
  };
  Json expected = {{"notebook_id", stored["notebook_id"]},
                   {"path", (notebooks_ / "Trip.quillmark").string()},
                   {"title", "Trip"},
                   {"last_seen", stored["last_seen"]},
                   {"truncated", false},
                   {"pages",
                    {{{"id", flights},
                      {"name", "Flights"},
                      {"archived_ancestor", true},
                      {"canvases", Json::array()}},
                     {{"id", day_one},
                      {"name", "Day one"},
                      {"archived_ancestor", true},
                      {"canvases", Json::array()}},
                     {{"id", day_two},
                      {"name", "Day two"},
                      {"canvases",
                       {canvas(bottom, "picture"), canvas(middle, "picture"),
                        canvas(top, "picture"), canvas(sketch, "sketch")}}}}}};
  const std::string reply = app.text("get_notebook_catalog");
  EXPECT_EQ(reply, ok_text(Json{{"entries", {expected}}}.dump()));
  EXPECT_TRUE(python_equal(reply.substr(5)));
  EXPECT_EQ(catalog_bytes().find("false,\n            \"canvases\""), std::string::npos);
  EXPECT_EQ(catalog_bytes().find("\"archived_ancestor\": false"), std::string::npos);
  EXPECT_EQ(catalog_bytes().find("\"is_archived\""), std::string::npos);

  // The root archived: the entry says so, and every page has an archived
  // ancestor.
  shell("Trip.quillmark", "UPDATE nodes SET is_archived = 1 WHERE id = '" + root + "';");
  app.ok("open_notebook", path_req(notebooks_ / "Trip.quillmark"));
  const Json archived = stored_payload()["entries"].at(0);
  EXPECT_EQ(archived["is_archived"], true);
  for (const Json& page : archived["pages"])
    EXPECT_EQ(page.value("archived_ancestor", false), true);
  const std::string catalog = app.text("get_notebook_catalog");
  EXPECT_EQ(catalog, ok_text(stored_payload().dump()));
  EXPECT_EQ(app.finish(), 0);
}

// The time of rows made with the shell: now, as the tree's triggers stamp
// a parent's `updated_at` (never before its `created_at`).
const std::string kNow = "unixepoch()";

// SQL that adds `count` pages below `parent`, ids `prefix` and the number,
// in that order.
std::string pages_sql(const std::string& parent, std::string_view prefix, int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) "
         "SELECT " +
         sql_id(prefix, "i") + ", 'page', '" + parent + "', 'page ' || i, printf('p%06d', i), " +
         kNow + ", " + kNow + " FROM n;";
}

// SQL that puts `count` pictures of blob "aaa…" on `page`, in that stacking
// order, ids `prefix` and the number.
std::string canvases_sql(const std::string& page, std::string_view prefix, int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
         "z_index, settings, schema_version, created_at, updated_at, z_minor) SELECT " +
         sql_id(prefix, "i") + ", " + page + ", 'picture', '" + testing::blob_hash('a') +
         "', 0, 0, 1, 1, 0, '{}', 1, 1, 1, i FROM n;";
}

// SQL that hangs a chain of 64 groups below `root`, a page below the 63rd
// (64 levels below the root) and one below the 64th (65 levels below).
std::string deep_chain_sql(const std::string& root) {
  const std::string node_columns =
      "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) ";
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) " +
         node_columns + "SELECT " + sql_id("group-", "i") + ", 'group', iif(i = 1, '" + root +
         "', " + sql_id("group-", "i - 1") + "), 'group ' || i, 'p', " + kNow + ", " + kNow +
         " FROM n;" + node_columns + "VALUES (" + sql_id("page-at-", "64") + ", 'page', " +
         sql_id("group-", "63") + ", 'at 64', 'q', " + kNow + ", " + kNow + "), (" +
         sql_id("page-at-", "65") + ", 'page', " + sql_id("group-", "64") + ", 'at 65', 'q', " +
         kNow + ", " + kNow + ");";
}

TEST_F(CatalogCommandsTest, PagesCanvasesTheBudgetAndTheDepthAreLimited) {
  Headless app(data_.path());
  const std::string blob_row = testing::blob_row_sql(testing::blob_hash('a'));

  // 5001 pages, the first with 1001 canvases.
  const std::string many_root = create(app, "Many.quillmark");
  shell("Many.quillmark", blob_row + pages_sql(many_root, "page-", 5001) +
                              canvases_sql(sql_id("page-", "1"), "canvas-", 1001));
  app.ok("open_notebook", path_req(notebooks_ / "Many.quillmark"));
  Json entry = stored_payload()["entries"].back();
  ASSERT_EQ(entry["pages"].size(), 5000u);
  EXPECT_EQ(entry["pages"].back()["name"], "page 5000");
  ASSERT_EQ(entry["pages"][0]["canvases"].size(), 1000u);
  EXPECT_EQ(entry["pages"][0]["canvases"].back()["id"], "canvas-00000000000000000000000001000");
  EXPECT_EQ(entry["truncated"], true);

  // Thirteen pages of 1000 canvases (about 63,000 bytes each: twelve fit
  // the 786,432-byte budget, the thirteenth does not), then a small page,
  // dropped with it.
  const std::string budget_root = create(app, "Budget.quillmark");
  std::string sql = blob_row + pages_sql(budget_root, "page-", 14);
  for (int page = 1; page <= 13; ++page) {
    sql += canvases_sql(sql_id("page-", std::to_string(page)),
                        "c" + std::to_string(100 + page) + "-", 1000);
  }
  shell("Budget.quillmark", sql);
  app.ok("open_notebook", path_req(notebooks_ / "Budget.quillmark"));
  entry = stored_payload()["entries"].back();
  ASSERT_EQ(entry["pages"].size(), 12u);
  EXPECT_EQ(entry["pages"].back()["name"], "page 12");
  EXPECT_EQ(entry["pages"].back()["canvases"].size(), 1000u);
  EXPECT_EQ(entry["truncated"], true);

  // A chain of groups 64 deep: a page below the 63rd is at level 64 and
  // listed; one below the 64th is at level 65 and left out.
  const std::string deep_root = create(app, "Deep.quillmark");
  shell("Deep.quillmark", deep_chain_sql(deep_root));
  app.ok("open_notebook", path_req(notebooks_ / "Deep.quillmark"));
  entry = stored_payload()["entries"].back();
  ASSERT_EQ(entry["pages"].size(), 1u);
  EXPECT_EQ(entry["pages"][0]["name"], "at 64");
  EXPECT_EQ(entry["truncated"], true);
  EXPECT_EQ(app.finish(), 0);

  // For each notebook the create's refresh, then the reopen's. Many (about
  // 370 KB) and Budget (about 760 KB) do not fit in one catalog together:
  // Budget's reopen evicts Many.
  EXPECT_EQ(catalog_events(), (std::vector<std::string>{
                                  "notebook_catalog.refreshed entries=1",
                                  "notebook_catalog.truncated",
                                  "notebook_catalog.refreshed entries=1",
                                  "notebook_catalog.refreshed entries=2",
                                  "notebook_catalog.evicted evicted=1",
                                  "notebook_catalog.truncated",
                                  "notebook_catalog.refreshed entries=1",
                                  "notebook_catalog.refreshed entries=2",
                                  "notebook_catalog.truncated",
                                  "notebook_catalog.refreshed entries=2",
                              }));
  std::vector<std::string> titles;
  const Json stored = stored_payload();
  for (const Json& e : stored["entries"]) titles.push_back(e["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Budget", "Deep"}));
}

TEST_F(CatalogCommandsTest, OtherNotebooksAreEvictedOldestFirstToKeepTheCatalogUnderOneMebibyte) {
  // 300 entries of about 4 KiB; the oldest sit in the middle, two of them
  // share the oldest time.
  Json entries = Json::array();
  for (int i = 0; i < 300; ++i) {
    entries.push_back({{"notebook_id", "n" + std::to_string(i)},
                       {"path", "/" + std::string(4000, 'p')},
                       {"title", "T"},
                       {"last_seen", i == 150 || i == 20 ? 5 : 1000 + (i * 37) % 300},
                       {"truncated", false},
                       {"pages", Json::array()}});
  }
  write_catalog(Json{{"schema_version", 1}, {"payload", {{"entries", entries}}}}.dump());

  // The opened notebook is truncated too: a page 65 levels deep. It is made
  // by a run with an application data folder of its own.
  {
    testing::TempDir elsewhere;
    Headless maker(elsewhere.path());
    const std::string root = create(maker, "Deep.quillmark");
    EXPECT_EQ(maker.finish(), 0);
    shell("Deep.quillmark", deep_chain_sql(root));
  }
  Headless app(data_.path());
  app.ok("open_notebook", path_req(notebooks_ / "Deep.quillmark"));
  const Json stored = stored_payload()["entries"];
  const std::vector<std::string> events = catalog_events();
  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(events[0].starts_with("notebook_catalog.evicted evicted="));
  const std::size_t evicted = std::stoul(events[0].substr(events[0].find('=') + 1));
  EXPECT_EQ(events[1], "notebook_catalog.truncated");
  EXPECT_EQ(events[2], "notebook_catalog.refreshed entries=" + std::to_string(stored.size()));
  EXPECT_EQ(stored.size(), 301 - evicted);

  // The evicted ones are the `evicted` oldest, the earlier on a tie, and
  // one fewer would have left the catalog too large.
  std::vector<int> order(300);
  for (int i = 0; i < 300; ++i) order[i] = i;
  std::ranges::sort(order, [&](int a, int b) {
    const int seen_a = entries[a]["last_seen"].get<int>();
    const int seen_b = entries[b]["last_seen"].get<int>();
    return seen_a != seen_b ? seen_a < seen_b : a < b;
  });
  ASSERT_EQ(order[0], 20);
  ASSERT_EQ(order[1], 150);
  Json kept = Json::array();
  std::vector<bool> gone(300, false);
  for (std::size_t k = 0; k < evicted; ++k) gone[order[k]] = true;
  for (int i = 0; i < 300; ++i) {
    if (!gone[i]) kept.push_back(entries[i]);
  }
  kept.push_back(stored.back());
  EXPECT_EQ(stored, kept);
  EXPECT_EQ(stored.back()["title"], "Deep");
  EXPECT_LE((Json{{"entries", stored}}.dump().size()), 1048576u);
  Json one_fewer = kept;
  one_fewer.insert(one_fewer.begin(), entries[order[evicted - 1]]);
  EXPECT_GT((Json{{"entries", one_fewer}}.dump().size()), 1048576u);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(CatalogCommandsTest, AnUnreadableCatalogFailsTheRefreshNotTheOpenAndStaysAsItWas) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schema_version":1,"payload":{"entries":[{"notebook_id":"n"}]}})",
       "notebook catalog malformed: payload parse: missing field `path` at line 1 column 61"},
      {R"({"schema_version":2,"payload":{"entries":"later"}})",
       "notebook catalog schema_version 2 is newer than max known 1"},
  };
  for (const auto& c : cases) {
    testing::TempDir data;  // a trail of its own
    write_catalog(c.text, data.path());
    Headless app(data.path());
    app.ok("open_or_create_notebook", path_req(notebooks_ / "Trip.quillmark"));
    app.ok("open_notebook", path_req(notebooks_ / "Trip.quillmark"));
    EXPECT_EQ(app.text("get_notebook_catalog"), err_text(c.error));
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(catalog_bytes(data.path()), c.text) << "byte for byte";
    EXPECT_EQ(catalog_events(data.path()),
              std::vector<std::string>(2, "notebook_catalog.refresh_failed"));
  }
}

TEST_F(CatalogCommandsTest, StoredCatalogsReadByTheRecordRules) {
  const std::string head =
      R"({"schema_version":1,"payload":{"entries":[{"notebook_id":"n","path":"/p","title":"T",)";
  const struct {
    std::string payload_rest;
    std::string reply;
  } cases[] = {
      {R"("last_seen":5,"pages":[]}]}})",
       ok_text(R"({"entries":[{"notebook_id":"n","path":"/p","title":"T","last_seen":5,)"
               R"("truncated":false,"pages":[]}]})")},
      {R"("last_seen":1.5,"pages":[]}]}})",
       err_text("notebook catalog malformed: payload parse: invalid type: floating point `1.5`, "
                "expected i64 at line 1 column 100")},
      {R"("last_seen":1,"truncated":null,"pages":[]}]}})",
       err_text("notebook catalog malformed: payload parse: invalid type: unit value, expected "
                "a boolean at line 1 column 115")},
      {R"("last_seen":1,"pages":[{"id":"p","name":"P","canvases":[{"id":"c"}]}]}]}})",
       err_text("notebook catalog malformed: payload parse: missing field `kind` at line 1 "
                "column 151")},
      {R"("last_seen":1,"is_archived":true,"pages":[{"id":"p","name":"P","canvases":[["c","sketch"]]}]}]}})",
       ok_text(R"({"entries":[{"notebook_id":"n","path":"/p","title":"T","last_seen":1,)"
               R"("truncated":false,"is_archived":true,"pages":[{"id":"p","name":"P",)"
               R"("canvases":[{"id":"c","kind":"sketch"}]}]}]})")},
  };
  Headless app(data_.path());
  for (const auto& c : cases) {
    write_catalog(head + c.payload_rest);
    EXPECT_EQ(app.text("get_notebook_catalog"), c.reply) << c.payload_rest;
    EXPECT_EQ(catalog_bytes(), head + c.payload_rest) << "reading never writes";
  }
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::catalog_headless_test
