// Process-level tests of how the headless runner reads and runs calls that
// overlap: a call that takes long never keeps a later one waiting, and
// calls sent all at once are each answered exactly once, whichever thread
// reads them and wherever they run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "svc-file/sqlite.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless_lines.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::call_concurrency_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::HeadlessLines;

class CallConcurrencyTest : public ::testing::Test {
 protected:
  // Opens (creating) the notebook; answers the id of its root.
  std::string open_trip(HeadlessLines& app) {
    app.call(1, "open_or_create_notebook", Json{{"req", {{"path", trip_.string()}}}}.dump());
    const Json opened = app.answer(1);
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    return opened.value("ok", Json::object())["root_nodes"][0].value("id", "");
  }

  qm::testing::TempDir data_;
  qm::testing::TempDir dir_;
  const fs::path trip_ = fs::canonical(dir_.path()) / "Trip.quillmark";
};

// The rebuild is made long by the test holding the notebook's write lock,
// which the rebuild waits for (up to the connection's busy timeout, 5 s)
// while it holds the open notebook; the settings call needs neither. It is
// read and answered meanwhile, so its answer is the first line out.
TEST_F(CallConcurrencyTest, AShortCallSentAfterALongOneIsAnsweredFirst) {
  HeadlessLines app(qm::testing::program_env(data_.path()));
  open_trip(app);
  auto writer = sqlite::Database::open(trip_ / "notebook.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer.has_value());
  qm::testing::exec_sql(*writer, "BEGIN IMMEDIATE");

  app.call(2, "rebuild_search_index", R"({"req":{}})");
  app.call(3, "get_app_settings");
  const Json first = app.next().value_or(Json());
  EXPECT_EQ(first.value("id", 0), 3) << first.dump();
  EXPECT_TRUE(first.contains("ok")) << first.dump();

  qm::testing::exec_sql(*writer, "COMMIT");
  EXPECT_EQ(app.answer(2), Json::parse(R"({"id":2,"ok":{"rows_indexed":1}})"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.others().empty());
}

// Calls of every kind of path in one write: worker commands (one that
// writes the notebook among them), a blocking-pool command, the main-thread
// command, an argument that cannot be taken and an unknown name.
TEST_F(CallConcurrencyTest, CallsSentTogetherAreEachAnsweredOnce) {
  HeadlessLines app(qm::testing::program_env(data_.path()));
  const std::string root = open_trip(app);

  struct Kind {
    std::string cmd;
    std::string args;
    // What the answer holds: the key "ok" or "err", and its value (null:
    // not compared).
    std::string key;
    Json value;
  };
  const std::vector<Kind> kinds = {
      {"is_notebook_open", "", "ok", true},
      {"get_app_settings", "", "ok", Json()},
      {"insert_node", "", "ok", Json()},
      {"get_node", "{}", "err",
       "invalid args `req` for command `get_node`: command get_node missing required key req"},
      {"no_such_command", "", "err", "Command no_such_command not found"},
      {"quit_gate_refused", "", "ok", Json()},
      {"list_rollback_files", "", "ok", Json::parse(R"({"files":[],"notebook_open":true})")},
  };
  constexpr int kRounds = 25;
  constexpr int kFirstId = 100;
  std::string lines;
  std::map<int, const Kind*> sent;
  int inserts = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Kind& kind : kinds) {
      const int id = kFirstId + static_cast<int>(sent.size());
      std::string args = kind.args;
      if (kind.cmd == "insert_node") {
        args = Json{{"req",
                     {{"kind", "page"},
                      {"parent_id", root},
                      {"name", "Page " + std::to_string(inserts++)},
                      {"position", {{"type", "append"}}}}}}
                   .dump();
      }
      if (!lines.empty()) lines += "\n";
      lines += Json{{"id", id}, {"cmd", kind.cmd}}.dump();
      if (!args.empty()) lines.insert(lines.size() - 1, ",\"args\":" + args);
      sent[id] = &kind;
    }
  }
  app.send(lines);

  std::map<int, int> answered;
  while (answered.size() < sent.size()) {
    const auto line = app.next();
    ASSERT_TRUE(line.has_value()) << answered.size() << " of " << sent.size() << " answered";
    const int id = line->value("id", 0);
    ASSERT_TRUE(sent.contains(id)) << line->dump();
    ++answered[id];
    const Kind& kind = *sent[id];
    ASSERT_TRUE(line->contains(kind.key)) << kind.cmd << ": " << line->dump();
    if (!kind.value.is_null()) {
      EXPECT_EQ((*line)[kind.key], kind.value) << kind.cmd;
    }
  }
  EXPECT_EQ(app.finish(), 0);
  // A second answer of any call would have come after the first.
  for (const Json& line : app.others()) ADD_FAILURE() << "a line after every answer: " << line;
  for (const auto& [id, times] : answered) EXPECT_EQ(times, 1) << "call " << id;
  EXPECT_EQ(qm::testing::query_text_on_file(trip_ / "notebook.db",
                                            "SELECT COUNT(*) FROM nodes WHERE kind = 'page'"),
            std::to_string(inserts));
}

}  // namespace
}  // namespace qm::desktop::call_concurrency_headless_test
