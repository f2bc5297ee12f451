// Process-level tests of the headless runner: each test starts the real
// program with pipes and drives it with JSON lines, the application data
// folder pointed at a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/command_table.h"
#include "testing/process/headless_lines.h"
#include "testing/process/program.h"
#include "testing/test_support.h"
#include "toolkit/audit_sink.h"

namespace qm::desktop::headless_test {
namespace {

using Json = nlohmann::ordered_json;

using Headless = testing::HeadlessLines;

class HeadlessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() { return testing::program_env(data_.path()); }
  qm::testing::TempDir data_;
};

TEST_F(HeadlessTest, ACommandAnswersAndTheEndOfInputEndsTheProgram) {
  Headless app(env());
  app.call(1, "health_check", R"({"req":{"message":"ping"}})");
  EXPECT_EQ(app.answer(1), Json::parse(R"({"id":1,"ok":{"status":"ok","echo":"echo: ping"}})"));
  app.call(2, "is_notebook_open");
  EXPECT_EQ(app.answer(2)["ok"], false);
  EXPECT_EQ(app.finish(), 0);
  const std::string logs = (data_.path() / "com.kestrelia.quillmark" / "logs").string();
  EXPECT_NE(app.stderr_text().find("[quillmark] audit trail: " + logs + " (kept 30 days)\n"),
            std::string::npos)
      << app.stderr_text();
}

// An answer of megabytes (well past what a pipe holds) arrives as one whole
// line, and the answer after it as the next.
TEST_F(HeadlessTest, AnAnswerOfMegabytesArrivesWhole) {
  std::string message(3 << 20, 'm');
  message[12345] = '"';
  Headless app(env());
  app.call(1, "health_check", Json{{"req", {{"message", message}}}}.dump());
  app.call(2, "is_notebook_open");
  EXPECT_EQ(app.answer(1)["ok"]["echo"], "echo: " + message);
  EXPECT_EQ(app.answer(2)["ok"], false);
  EXPECT_EQ(app.finish(), 0);
}

// Queues a cancelled answer for as many file dialogs as there are commands,
// so that a command that asks the user for a file (`pick_photo`) answers
// instead of waiting.
void cancel_every_dialog(Headless& app) {
  for (std::size_t i = 0; i < command_table().size(); ++i) {
    app.send(R"({"event":"dialog","answer":null})");
  }
}

TEST_F(HeadlessTest, EveryCommandNameIsRoutedAndNearMissesAreNotFound) {
  Headless app(env());
  cancel_every_dialog(app);
  int id = 0;
  std::map<int, std::string> routed, missed;
  for (const CommandSpec& entry : command_table()) {
    if (entry.name == "record_shutdown") continue;  // answers as well, but records a shutdown
    const std::string name(entry.name);
    app.call(++id, name, R"({"req":{}})");
    routed[id] = name;
    std::string hyphen = name;
    std::replace(hyphen.begin(), hyphen.end(), '_', '-');
    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& miss : {upper, name + " ", hyphen, name.substr(0, name.size() - 1)}) {
      app.call(++id, miss, "{}");
      missed[id] = miss;
    }
  }
  for (const auto& [n, name] : routed) {
    const Json answer = app.answer(n);
    const std::string text = answer.dump();
    EXPECT_EQ(text.find("not found"), std::string::npos) << name << ": " << text;
    // Each call starts its own command and no other: its argument errors
    // name it. (A notebook command that reads `{}` runs and finds no notebook.)
    if (answer.contains("err") && answer["err"].is_string() &&
        answer["err"] != "no active notebook") {
      EXPECT_NE(answer["err"].get<std::string>().find(name), std::string::npos) << text;
    }
  }
  for (const auto& [n, name] : missed) {
    EXPECT_EQ(app.answer(n)["err"], "Command " + name + " not found");
  }
  EXPECT_EQ(app.finish(), 0);
}

// Every call key a command can take, each with a value of its type, so that
// no placeholder stops at its arguments.
std::string all_call_keys(const std::filesystem::path& root) {
  return R"({"req":{},"root":)" + Json(root.string()).dump() +
         R"(,"name":"n","entryId":"e","href":"h","passphrase":"p","destinationPath":null})";
}

TEST_F(HeadlessTest, CommandsOfFamiliesNotBuiltAnswerThatTheyAreNotAvailableYet) {
  Headless app(env());
  cancel_every_dialog(app);
  int id = 0;
  std::map<int, const CommandSpec*> calls;
  for (const CommandSpec& entry : command_table()) {
    if (entry.name == "record_shutdown") continue;  // a served command that closes the notebook
    app.call(++id, std::string(entry.name), all_call_keys(data_.path()));
    calls[id] = &entry;
  }
  for (const auto& [n, entry] : calls) {
    const Json answer = app.answer(n);
    const std::string placeholder = "command " + std::string(entry->name) + " is not available yet";
    if (entry->available) {
      EXPECT_NE(answer.value("err", Json()), placeholder) << entry->name;
    } else {
      EXPECT_EQ(answer, (Json{{"id", n}, {"err", placeholder}})) << entry->name;
    }
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(HeadlessTest, UnknownNamesRunNothingAndWriteNoAuditEvent) {
  Headless app(env());
  const std::vector<std::string> names = {"Quit_gate_refused", "quit_gate_refused ", "quit_gate",
                                          "quit-gate-refused", "back_up_nowx",       "x"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    app.call(static_cast<int>(i), names[i], R"({"req":{}})");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(app.answer(static_cast<int>(i))["err"], "Command " + names[i] + " not found");
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::audit_trail(data_.path()), "");
}

TEST_F(HeadlessTest, ArgumentsAreTakenInKeyOrderWithTheirExactTexts) {
  const struct {
    const char* cmd;
    const char* args;  // "": no "args" key; nullptr: a raw-bytes payload instead
    const char* err;
  } cases[] = {
      {"confirm_backup_encryption",
       R"({"req":{"destination":{"kind":"path","path":"/b"},"transcribed":"x"}})",
       "invalid args `passphrase` for command `confirm_backup_encryption`: command "
       "confirm_backup_encryption missing required key passphrase"},
      {"back_up_now", "",
       "invalid args `req` for command `back_up_now`: command back_up_now missing required key "
       "req"},
      {"open_external_link", R"({"href":["x"]})",
       "invalid args `href` for command `open_external_link`: invalid type: sequence, expected a "
       "string"},
      {"health_check", nullptr,
       "invalid args `req` for command `health_check`: command health_check expected a value for "
       "key req but the IPC call used a bytes payload"},
      // With several keys missing, the first key of the command names the error.
      {"confirm_backup_encryption", "{}",
       "invalid args `req` for command `confirm_backup_encryption`: command "
       "confirm_backup_encryption missing required key req"},
      {"resolve_new_notebook_path", "{}",
       "invalid args `root` for command `resolve_new_notebook_path`: command "
       "resolve_new_notebook_path missing required key root"},
      {"resolve_new_notebook_path", R"({"root":"/tmp"})",
       "invalid args `name` for command `resolve_new_notebook_path`: command "
       "resolve_new_notebook_path missing required key name"},
  };
  Headless app(env());
  int id = 0;
  for (const auto& c : cases) {
    if (c.args) {
      app.call(++id, c.cmd, c.args);
    } else {
      app.send("{\"id\":" + std::to_string(++id) + ",\"cmd\":" + Json(c.cmd).dump() +
               ",\"bytes\":\"raw\"}");
    }
  }
  // Keys named like shell arguments are never read from the call.
  app.call(
      ++id, "record_shutdown",
      R"({"handle":5,"watchdog":"w","req":{"flush_ok":true,"failed_stores":0,"timed_out":false}})");
  EXPECT_EQ(app.answer(id), (Json{{"id", id}, {"ok", false}}));
  for (int n = 1; n <= static_cast<int>(std::size(cases)); ++n) {
    EXPECT_EQ(app.answer(n)["err"], cases[n - 1].err) << cases[n - 1].cmd;
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(HeadlessTest, MalformedLinesAreReportedAndLoseNothing) {
  Headless app(env());
  app.send("not json");
  app.send(R"({"id":1,"cmd":"is_notebook_open"})");
  app.send(R"({"cmd":"is_notebook_open"})");
  app.send(R"([1,2])");
  app.send(R"({"event":"explode"})");
  app.send("");
  app.call(2, "is_notebook_open");
  std::vector<Json> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(app.next().value_or(Json()));
  auto error_of = [&](int line) {
    for (const Json& l : lines) {
      if (l.contains("line") && l["line"] == line) return l["error"].get<std::string>();
    }
    return std::string("(none)");
  };
  EXPECT_EQ(error_of(1).rfind("not a JSON value: ", 0), 0u) << error_of(1);
  EXPECT_EQ(error_of(3), "a call needs an \"id\"");
  EXPECT_EQ(error_of(4), "expected a JSON object");
  EXPECT_EQ(error_of(5), "unknown event \"explode\"");
  int answers = 0;
  for (const Json& l : lines) answers += l.contains("ok");
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(app.finish(), 0);
}

// A line over 64 MiB is answered by its number and not read; a line of
// exactly 64 MiB is read (blank lines are passed over), and the lines after
// both are read as ever.
TEST_F(HeadlessTest, ALineOver64MiBIsReportedAndTheNextLinesAreRead) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  Headless app(env());
  app.send(std::string(kCap, ' '));
  app.send(std::string(kCap + 1, ' '));
  app.call(3, "is_notebook_open");
  EXPECT_EQ(app.answer(3), Json::parse(R"({"id":3,"ok":false})"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(
      app.others(),
      std::vector<Json>{Json::parse(
          R"({"line":2,"error":"the line is longer than 67108864 bytes and was not read"})")});
}

TEST_F(HeadlessTest, WindowEventsReachTheHandlerAndThePageSide) {
  Headless app(env());
  const std::string missing = (data_ / "gone.png").string();
  app.send(R"({"event":"drop","paths":[)" + Json(missing).dump() + "]}");
  app.send(R"({"event":"close"})");
  EXPECT_EQ(app.next(),
            Json::parse(R"({"event":"quillmark:drop","paths":[)" + Json(missing).dump() + "]}"));
  EXPECT_EQ(app.next(), Json::parse(R"({"event":"quillmark:close-requested"})"));
  EXPECT_EQ(app.finish(), 0);
  // The drop handler tried to admit the path and said why it could not.
  const std::string trail = testing::audit_trail(data_.path());
  EXPECT_NE(trail.find("drop_allow_list_canonicalize_failed"), std::string::npos) << trail;
}

TEST_F(HeadlessTest, DialogsAreAnsweredFromTheInputAndCancelledAtItsEnd) {
  Headless app(env());
  app.send(R"({"event":"dialog","answer":"/tmp/picked.csv"})");
  app.call(1, "__shell.open_dialog", R"({"filters":[{"name":"Data table","extensions":["csv"]}]})");
  EXPECT_EQ(app.answer(1), Json::parse(R"({"id":1,"ok":"/tmp/picked.csv"})"));
  EXPECT_EQ(app.others().at(0), Json::parse(R"({"event":"dialog_shown","mode":"open_file",
                            "filters":[{"name":"Data table","extensions":["csv"]}]})"));
  app.call(2, "__shell.save_dialog");
  EXPECT_EQ(app.next()->at("event"), "dialog_shown");
  EXPECT_EQ(app.finish(), 0);  // the end of input cancels the open dialog
  EXPECT_EQ(app.others().back(), Json::parse(R"({"id":2,"ok":null})"));
}

TEST_F(HeadlessTest, ThePageClosesTheWindowItself) {
  Headless app(env());
  app.call(1, "__shell.close_window");
  EXPECT_EQ(app.answer(1), Json::parse(R"({"id":1,"ok":null})"));
  EXPECT_EQ(app.next(), std::nullopt);  // the program ended without the end of input
  EXPECT_EQ(app.finish(), 0);
}

// The application data names the user's notebooks, pages and destinations:
// its folders are the owner's alone (0700) and so are its files (0600), on
// a fresh start and where an older build left them open to others.
TEST_F(HeadlessTest, TheApplicationDataIsTheOwnersAlone) {
  namespace fs = std::filesystem;
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "left open by an older build" : "a fresh start");
    qm::testing::TempDir data;
    const fs::path app_data = data.path() / "com.kestrelia.quillmark";
    const fs::path day_file =
        app_data / "logs" /
        ("audit-" + audit_sink::date_text(std::chrono::system_clock::now()) + ".log");
    if (older) {
      fs::create_directories(app_data / "logs");
      fs::create_directories(app_data / "quillmark");
      for (const fs::path& folder : {app_data, app_data / "logs", app_data / "quillmark"}) {
        fs::permissions(folder, fs::perms(0755));
      }
      testing::write_text(day_file, "");
      fs::permissions(day_file, fs::perms(0644));
    }
    Headless app(testing::program_env(data.path()));
    // Writes the key witness, and an event to the day's audit file.
    app.call(1, "forget_all_backup_keys");
    EXPECT_TRUE(app.answer(1).contains("ok"));
    EXPECT_EQ(app.finish(), 0);
    ASSERT_TRUE(fs::exists(app_data / "quillmark" / "backup-key-witness.json"));
    ASSERT_TRUE(fs::exists(day_file));
    std::map<std::string, std::string> modes, expected;
    const auto octal = [](fs::perms p) {
      return std::to_string((static_cast<unsigned>(p) >> 6) & 7) +
             std::to_string((static_cast<unsigned>(p) >> 3) & 7) +
             std::to_string(static_cast<unsigned>(p) & 7);
    };
    modes["."] = octal(fs::status(app_data).permissions());
    expected["."] = "700";
    for (const auto& entry : fs::recursive_directory_iterator(app_data)) {
      const std::string name = fs::relative(entry.path(), app_data).string();
      modes[name] = octal(entry.status().permissions());
      expected[name] = entry.is_directory() ? "700" : "600";
    }
    EXPECT_EQ(modes, expected);
  }
}

}  // namespace
}  // namespace qm::desktop::headless_test

namespace qm::desktop::headless_test {
namespace {

TEST(WindowWithoutDisplayTest, SaysSoAndPointsToTheHeadlessRunner) {
  qm::testing::TempDir data;
  testing::ChildProcess app = testing::start_quillmark({}, testing::program_env(data.path()),
                                                       {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(app.wait(), 1);
  EXPECT_NE(app.stderr_text().find("[quillmark] fatal: building the application failed: "),
            std::string::npos)
      << app.stderr_text();
  EXPECT_NE(app.stderr_text().find("quillmark --headless"), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop::headless_test
