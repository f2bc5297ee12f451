// Process-level tests of `set_node_settings` and `set_template_flag`: the
// real `quillmark --headless` on a real notebook made with the tree
// commands, each reply compared with the stored row as SQLite writes it, and
// the events read from the day's audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::template_settings_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::err_text;
using testing::Headless;
using testing::ok_text;
using testing::req;
using testing::sql_text;

constexpr std::string_view kReadOnly =
    "notebook bundle is open in read-only mode (forward-compat drift)";
// The limit is 65536 characters of settings: that many are stored, 65537 are refused.
constexpr std::string_view kTooLarge = "invalid position: node_settings_too_large";

// Settings are passed as JSON rather than text so that a test can send null; leaving the key out
// altogether needs a request built by hand.
Json settings_req(std::string_view id, const Json& settings) {
  return req({{"node_id", id}, {"settings", settings}});
}
Json flag_req(std::string_view id, bool flag) {
  return req({{"node_id", id}, {"is_template", flag}});
}

// A notebook "Trip.quillmark" holding the group "Days" with the page
// "Monday", made through the program.
class PagePropertyCommandsTest : public testing::TripNotebookTest {
 protected:
  void open_new(Headless& app) {
    root_ = open_trip(app);
    days_ = append_node(app, "group", root_, "Days");
    monday_ = append_node(app, "page", days_, "Monday");
  }

  std::string node(std::string_view id, std::string_view column) const {
    return sql("SELECT " + std::string(column) + " FROM nodes WHERE id = " + sql_text(id));
  }
  // The stored row in its reply form.
  std::string row_reply(std::string_view id) const {
    // Lets SQLite build the row's JSON, so the reply is checked against the database and not
    // against a second reading by the test.
    return ok_text(node(id, testing::kNodeRowJson));
  }
  // Sets the page's `updated_at` far in the past, so that a write shows.
  void age(std::string_view id) const {
    // Without this a write in the same instant as the previous one could leave the time looking
    // untouched. `created_at` is lowered as well, so it stays below `updated_at`.
    sql("UPDATE nodes SET created_at = 1, updated_at = 5 WHERE id = " + sql_text(id));
  }
  // Returns every hierarchy event of the day's file, including those from setting up the notebook;
  // tests therefore compare only the tail.
  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.hierarchy_mutation");
  }

  std::string root_, days_, monday_;
};

// Settings are kept as plain text: spacing, the number 1.50 and even words that are not JSON come
// back unchanged.
TEST_F(PagePropertyCommandsTest, SettingsAreStoredAsSentAndClearedByNullOrAbsence) {
  Headless app(data_.path());
  open_new(app);
  const std::string largest(65536, 's');
  const struct {
    Json args;
    std::string stored;  // as the shell prints the column; "NULL" for none
  } cases[] = {
      {settings_req(monday_, R"({"zoom": 1.50, "b":[ ]})"), R"({"zoom": 1.50, "b":[ ]})"},
      {settings_req(monday_, "plain words, not JSON"), "plain words, not JSON"},
      {settings_req(monday_, nullptr), "NULL"},
      {settings_req(monday_, largest), largest},
      {req({{"node_id", monday_}}), "NULL"},
  };
  // The cases share one page and their order counts: each null or absent value follows a stored
  // one, so clearing is seen to remove something.
  for (const auto& c : cases) {
    age(monday_);
    const std::string reply = app.text("set_node_settings", c.args);
    // The shell prints NULL as nothing, which would look like an empty string; the coalesce gives
    // it a visible name.
    EXPECT_EQ(node(monday_, "coalesce(settings, 'NULL')"), c.stored) << c.args.dump();
    EXPECT_EQ(reply, row_reply(monday_));
    EXPECT_NE(node(monday_, "updated_at"), "5");
  }
  EXPECT_EQ(app.text("set_node_settings", settings_req(monday_, largest + "s")),
            err_text(kTooLarge));
  EXPECT_EQ(app.finish(), 0);
  // The last accepted case cleared the column, so NULL here shows that the oversized request
  // stored nothing.
  EXPECT_EQ(node(monday_, "settings IS NULL"), "1");
  const std::string set = "node_settings_set node_id=" + monday_ + " kind=page parent_id=" + days_;
  const std::vector<std::string> all = events();
  // Five accepted writes and one refusal. The refusal's kind is empty, unlike that of a refusal
  // for a group, which names the kind of the node.
  EXPECT_EQ(std::vector<std::string>(all.end() - 6, all.end()),
            (std::vector<std::string>{
                set, set, set, set, set,
                "node_settings_set node_id=" + monday_ + " kind= reason=payload_too_large"}));
}

TEST_F(PagePropertyCommandsTest, TheSameFlagTwiceIsWrittenTwice) {
  Headless app(data_.path());
  open_new(app);
  // The second and fourth calls ask for the value already stored, yet must still move `updated_at`
  // off 5 and log an event; repeats are not skipped.
  for (const bool flag : {true, true, false, false}) {
    age(monday_);
    const std::string reply = app.text("set_template_flag", flag_req(monday_, flag));
    EXPECT_EQ(reply, row_reply(monday_));
    EXPECT_EQ(node(monday_, "is_template"), flag ? "1" : "0");
    EXPECT_NE(node(monday_, "updated_at"), "5");
  }
  EXPECT_EQ(app.finish(), 0);
  const std::string set = "node_template_set node_id=" + monday_ + " kind=page parent_id=" + days_;
  const std::vector<std::string> all = events();
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()), (std::vector<std::string>(4, set)));
}

// Both commands give the same answer for each wrong target. "missing" is not in UUID form but is
// still reported as not found, so these commands look the id up without refusing its form first.
TEST_F(PagePropertyCommandsTest, OnlyPagesTakeSettingsOrTheFlag) {
  Headless app(data_.path());
  open_new(app);
  const std::string not_templatable = " is not templatable (only pages can be templates)";
  const struct {
    std::string id, message;
  } refused[] = {
      {days_, "node kind group" + not_templatable},
      {root_, "node kind notebook" + not_templatable},
      {"missing", "node not found: missing"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(app.text("set_node_settings", settings_req(r.id, "{}")), err_text(r.message));
    EXPECT_EQ(app.text("set_template_flag", flag_req(r.id, true)), err_text(r.message));
  }
  EXPECT_EQ(app.finish(), 0);
  // Looks at the whole notebook, so a write that landed on the wrong node would show as well.
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE settings IS NOT NULL OR is_template = 1"), "0");
  const std::vector<std::string> all = events();
  std::vector<std::string> expected;
  // Must list the nodes in the order of the calls above, settings before flag for each: three
  // nodes by two commands make the six events compared. An id without a node has no kind to
  // report.
  for (const auto& [id, kind, reason] :
       {std::tuple{days_, std::string("group"), "not_a_page"},
        std::tuple{root_, std::string("notebook"), "not_a_page"},
        std::tuple{std::string("missing"), std::string(), "not_found"}}) {
    for (const std::string op : {"node_settings_set", "node_template_set"}) {
      expected.push_back(op + " node_id=" + id + " kind=" + kind + " reason=" + reason);
    }
  }
  EXPECT_EQ(std::vector<std::string>(all.end() - 6, all.end()), expected);
}

TEST_F(PagePropertyCommandsTest, APageInAnArchivedGroupStillTakesBoth) {
  Headless app(data_.path());
  open_new(app);
  app.ok("archive_node", req({{"node_id", days_}, {"reason", "superseded"}}));
  const std::string settings_set = app.text("set_node_settings", settings_req(monday_, "{}"));
  EXPECT_EQ(settings_set, row_reply(monday_));
  const std::string flag_set = app.text("set_template_flag", flag_req(monday_, true));
  EXPECT_EQ(flag_set, row_reply(monday_));
  EXPECT_EQ(app.finish(), 0);
  // The three values are joined into one string: settings "{}", flag 1, archived 0. The last shows
  // that archiving the group leaves the page's own column at 0, so the archived state comes from
  // its parent.
  EXPECT_EQ(node(monday_, "settings || is_template || is_archived"), "{}10");
}

// The size rule needs only the request, and it answers even when the notebook can't be written.
TEST_F(PagePropertyCommandsTest, AReadOnlyNotebookRefusesAllButTheSizeRuleFirst) {
  {
    Headless app(data_.path());
    open_new(app);
    EXPECT_EQ(app.finish(), 0);
  }
  // The first process has to be finished by now; the next one finds the new version on opening and
  // goes read-only.
  sql("PRAGMA user_version = 19");
  const std::string before = node(monday_, testing::kNodeRowJson);
  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(app.text("set_node_settings", settings_req(monday_, std::string(65537, 's'))),
            err_text(kTooLarge));
  EXPECT_EQ(app.text("set_node_settings", settings_req(monday_, "{}")), err_text(kReadOnly));
  EXPECT_EQ(app.text("set_template_flag", flag_req(monday_, true)), err_text(kReadOnly));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(node(monday_, testing::kNodeRowJson), before);
  // The size refusal came first, yet it is still the last event: the two read-only refusals after
  // it log nothing.
  EXPECT_EQ(events().back(),
            "node_settings_set node_id=" + monday_ + " kind= reason=payload_too_large");
}

}  // namespace
}  // namespace qm::desktop::template_settings_headless_test
