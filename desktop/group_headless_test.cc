// Process-level tests of the canvas group commands: the real
// `quillmark --headless` on a real notebook (pages made with `insert_node`,
// canvases with `create_instance`), rows read back with the sqlite3 shell,
// and the audit events read from the day's audit file. A group's expected
// reply is built by the shell (json_object over the stored row), so the
// reply form is checked against the database, not against the program's own
// writer.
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

namespace qm::desktop::group_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::err_text;
using testing::Headless;
using testing::ok_text;
using testing::req;
using testing::sql_text;

constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";
constexpr std::string_view kReadOnly = "notebook is open read-only";

// The reply form of a stored group, as SQL over table `groups`.
constexpr std::string_view kGroupJson =
    "json_object('id', id, 'page_id', page_id, 'parent_group_id', parent_group_id, 'settings', "
    "settings, 'schema_version', schema_version, 'created_at', created_at, 'updated_at', "
    "updated_at)";

// A notebook "Trip.quillmark" with two pages, "Page" and "Other", made
// through the program, and one blob for canvases to stand on.
class GroupCommandsTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook with its two pages.
  void open_new(Headless& app) {
    const std::string root = open_trip(app);
    page_ = append_node(app, "page", root, "Page");
    other_ = append_node(app, "page", root, "Other");
    sql(testing::blob_row_sql(blob_));
  }
  // A canvas on `page`, made through the program; answers its id.
  std::string place(Headless& app, const std::string& page) {
    return testing::place_canvas(app, page, blob_)["id"];
  }
  static Json create(const std::string& page, const Json& parent = nullptr) {
    return req({{"page_id", page}, {"parent_group_id", parent}, {"settings", "{}"}});
  }
  static std::string make(Headless& app, const std::string& page, const Json& parent = nullptr) {
    return app.ok("create_group", create(page, parent))["id"];
  }

  std::string group_text(std::string_view id) const {
    return sql("SELECT " + std::string(kGroupJson) + " FROM groups WHERE id = " + sql_text(id));
  }
  // The group of each canvas ("-" for none), its page, and its updated_at.
  std::string canvases_state(const std::vector<std::string>& ids) const {
    std::string out;
    for (const std::string& id : ids) {
      out += sql("SELECT coalesce(group_id, '-') || ' ' || page_id || ' ' || updated_at FROM "
                 "canvas_instances WHERE id = " +
                 sql_text(id)) +
             ";";
    }
    return out;
  }
  std::string group_of(std::string_view id) const {
    return sql("SELECT coalesce(group_id, '-') FROM canvas_instances WHERE id = " + sql_text(id));
  }

  // The group events (both targets) as "op fields", in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream trail(testing::audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      if (line.find("\"quillmark.group_mutation") != std::string::npos) {
        out.push_back(testing::audit_event(line));
      }
    }
    return out;
  }

  std::string page_, other_;
  const std::string blob_ = testing::blob_hash('a');
};

TEST_F(GroupCommandsTest, GroupsAreMadeAndNestedUpToTheBound) {
  Headless app(data_.path());
  open_new(app);
  // The settings are refused by size before the page is looked at.
  EXPECT_EQ(app.text("create_group",
                     req({{"page_id", kUnknownId}, {"settings", std::string(65537, 's')}})),
            err_text("group settings exceed the byte cap"));
  EXPECT_EQ(app.text("create_group", req({{"page_id", page_}, {"settings", {{"a", 1}}}})),
            err_text("invalid args `req` for command `create_group`: invalid type: map, expected "
                     "a string"));

  // Absent and null parents alike make a top-level group.
  const Json absent = app.ok("create_group", req({{"page_id", page_}, {"settings", "{\"a\":1}"}}));
  const std::string null_reply = app.text("create_group", create(page_));
  const Json null_parent = Json::parse(null_reply.substr(5));  // after "ok":
  for (const Json& top : {absent, null_parent}) {
    EXPECT_EQ(top["parent_group_id"], nullptr);
    EXPECT_EQ(top["schema_version"], 1);
    EXPECT_EQ(top["created_at"], top["updated_at"]);
  }
  EXPECT_EQ(null_reply, ok_text(group_text(null_parent["id"].get<std::string>())));

  // A chain: depths 0 to 63, then one more is refused.
  std::vector<std::string> chain = {make(app, page_)};
  while (chain.size() < 64) chain.push_back(make(app, page_, chain.back()));
  EXPECT_EQ(app.text("create_group", create(page_, chain.back())),
            err_text("group nesting exceeds max depth at 64"));
  EXPECT_EQ(app.text("create_group", create(other_, chain.front())),
            err_text("group integrity violation: parent_group_on_other_page"));
  EXPECT_EQ(app.text("create_group", create(page_, kUnknownId)),
            err_text("group not found: " + std::string(kUnknownId)));
  EXPECT_EQ(app.text("create_group", create(std::string(kUnknownId))),
            err_text("node not found: " + std::string(kUnknownId)));

  EXPECT_EQ(app.text("list_groups_by_page", req({{"page_id", other_}})), ok_text("[]"));
  const std::string listed =
      sql("SELECT '[' || group_concat(row, ',') || ']' FROM (SELECT " + std::string(kGroupJson) +
          " AS row FROM groups WHERE page_id = " + sql_text(page_) + " ORDER BY created_at, id)");
  EXPECT_EQ(app.text("list_groups_by_page", req({{"page_id", page_}})), ok_text(listed));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM groups"), "66");
  std::vector<std::string> expected = {"group_rejected reason=settings_too_large"};
  expected.push_back("group_created group_id=" + absent["id"].get<std::string>() +
                     " page_id=" + page_);
  expected.push_back("group_created group_id=" + null_parent["id"].get<std::string>() +
                     " page_id=" + page_);
  for (const std::string& id : chain) {
    expected.push_back("group_created group_id=" + id + " page_id=" + page_);
  }
  for (const char* reason : {"depth_exceeded", "cross_page", "group_not_found", "page_missing"}) {
    expected.push_back(std::string("group_rejected reason=") + reason);
  }
  EXPECT_EQ(events(), expected);
}

TEST_F(GroupCommandsTest, DeletingAGroupFreesTheCanvasesOfEveryNestedGroup) {
  Headless app(data_.path());
  open_new(app);
  // top ── a ── c; top ── b; five canvases spread over the four.
  const std::string top = make(app, page_);
  const std::string a = make(app, page_, top);
  const std::string b = make(app, page_, top);
  const std::string c = make(app, page_, a);
  std::vector<std::string> canvases;
  for (int i = 0; i < 5; ++i) canvases.push_back(place(app, page_));
  const std::vector<std::string> homes = {top, a, b, c, c};
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    EXPECT_EQ(
        app.text("group_instances", req({{"group_id", homes[i]}, {"instance_ids", {canvases[i]}}})),
        ok_text("null"));
  }
  EXPECT_EQ(app.text("delete_group", req({{"id", top}})),
            ok_text(R"({"cascaded_child_groups":3,"ungrouped_instances":5})"));
  EXPECT_EQ(app.text("delete_group", req({{"id", top}})), err_text("group not found: " + top));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM groups"), "0");
  EXPECT_EQ(sql("SELECT count(*) || ' ' || count(group_id) FROM canvas_instances WHERE page_id = " +
                sql_text(page_)),
            "5 0");
  const std::vector<std::string> all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{
                "group_deleted group_id=" + top + " cascaded_child_groups=3 ungrouped_instances=5",
                "group_rejected reason=group_not_found"}));
}

TEST_F(GroupCommandsTest, MembershipChangesForEveryListedCanvasOrForNone) {
  Headless app(data_.path());
  open_new(app);
  const std::string group_a = make(app, page_);
  const std::string group_b = make(app, page_);
  const std::string first = place(app, page_);
  const std::string second = place(app, page_);
  const std::string away = place(app, other_);
  EXPECT_EQ(app.text("group_instances", req({{"group_id", group_a}, {"instance_ids", {first}}})),
            ok_text("null"));

  const std::string before = canvases_state({first, second, away});
  EXPECT_EQ(app.text("group_instances",
                     req({{"group_id", group_b}, {"instance_ids", {first, second, kUnknownId}}})),
            err_text("canvas instance not found: " + std::string(kUnknownId)));
  EXPECT_EQ(app.text("group_instances",
                     req({{"group_id", group_b}, {"instance_ids", {first, away, second}}})),
            err_text("group integrity violation: instance_on_other_page"));
  EXPECT_EQ(
      app.text("group_instances", req({{"group_id", kUnknownId}, {"instance_ids", Json::array()}})),
      err_text("group not found: " + std::string(kUnknownId)));
  EXPECT_EQ(canvases_state({first, second, away}), before);

  // Moved from A to B, it is only in B.
  EXPECT_EQ(app.text("group_instances", req({{"group_id", group_b}, {"instance_ids", {first}}})),
            ok_text("null"));
  EXPECT_EQ(group_of(first), group_b);
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances WHERE group_id = " + sql_text(group_a)),
            "0");

  EXPECT_EQ(
      app.text("group_instances", req({{"group_id", group_b}, {"instance_ids", Json::array()}})),
      ok_text("null"));
  EXPECT_EQ(app.text("ungroup_instances", req({{"instance_ids", Json::array()}})), ok_text("null"));
  EXPECT_EQ(app.text("ungroup_instances", req({{"instance_ids", {first, kUnknownId, first}}})),
            ok_text("null"));
  EXPECT_EQ(group_of(first), "-");
  EXPECT_EQ(app.text("ungroup_instances", req({{"instance_ids", 7}})),
            err_text("invalid args `req` for command `ungroup_instances`: invalid type: integer "
                     "`7`, expected a sequence"));
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> all = events();
  ASSERT_GE(all.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 8, all.end()),
            (std::vector<std::string>{
                "group_member_set group_id=" + group_a + " member_count=1",
                "group_rejected reason=instance_not_found",
                "group_rejected reason=cross_page",
                "group_rejected reason=group_not_found",
                "group_member_set group_id=" + group_b + " member_count=1",
                "group_member_set group_id=" + group_b + " member_count=0",
                "group_member_cleared member_count=0",
                "group_member_cleared member_count=3",
            }));
}

TEST_F(GroupCommandsTest, ANotebookOfANewerSchemaListsGroupsButChangesNone) {
  std::string group, canvas;
  {
    Headless app(data_.path());
    EXPECT_EQ(app.text("list_groups_by_page", req({{"page_id", kUnknownId}})),
              err_text("no active notebook"));
    EXPECT_EQ(app.text("delete_group", req({{"id", kUnknownId}})), err_text("no active notebook"));
    open_new(app);
    group = make(app, page_);
    canvas = place(app, page_);
    EXPECT_EQ(app.finish(), 0);
  }
  sql("PRAGMA user_version = 19");
  const std::string stored = sql("SELECT count(*) FROM groups") + canvases_state({canvas});
  const std::size_t events_before = events().size();

  Headless app(data_.path());
  reopen(app);
  const std::string groups = app.text("list_groups_by_page", req({{"page_id", page_}}));
  EXPECT_EQ(groups, ok_text("[" + group_text(group) + "]"));
  EXPECT_EQ(app.text("create_group", create(page_)), err_text(kReadOnly));
  EXPECT_EQ(app.text("delete_group", req({{"id", group}})), err_text(kReadOnly));
  EXPECT_EQ(app.text("group_instances", req({{"group_id", group}, {"instance_ids", {canvas}}})),
            err_text(kReadOnly));
  EXPECT_EQ(app.text("ungroup_instances", req({{"instance_ids", {canvas}}})), err_text(kReadOnly));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM groups") + canvases_state({canvas}), stored);
  const std::vector<std::string> all = events();
  EXPECT_EQ(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end()),
      std::vector<std::string>(4, "group_rejected reason=internal"));
}

}  // namespace
}  // namespace qm::desktop::group_headless_test
