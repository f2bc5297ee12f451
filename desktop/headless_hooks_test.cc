// Process-level tests of the headless runner that need the test hooks: the
// backup session as the program starts it (reported by a hook), and tasks the
// hooks hold or abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/reader_turns.h"
#include "testing/process/headless_lines.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::headless_hooks_test {
namespace {

using Json = nlohmann::ordered_json;
using Headless = testing::HeadlessLines;

// The backup session as the setup hook reports it under the test hook.
Json backup_session_report(const std::string& stderr_text) {
  const std::string prefix = "[quillmark] test hook: backup session ";
  const auto at = stderr_text.find(prefix);
  if (at == std::string::npos) return Json::object();
  const auto start = at + prefix.size();
  return Json::parse(stderr_text.substr(start, stderr_text.find('\n', start) - start));
}

// The "job_failed" lines of the audit trail under `home`.
std::vector<std::string> failure_reports(const std::filesystem::path& home) {
  const std::string trail = testing::audit_trail(home);
  std::vector<std::string> lines;
  for (std::size_t at = 0; (at = trail.find("job_failed", at)) != std::string::npos; ++at) {
    lines.push_back(trail.substr(at, trail.find('\n', at) - at));
  }
  return lines;
}

class HeadlessHooksTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::string hooks) {
    return testing::program_env(data_.path(), std::move(hooks));
  }
  qm::testing::TempDir data_;
};

TEST_F(HeadlessHooksTest, AnAppDataFolderThatCannotBeUsedLeavesTheTrailOnStandardError) {
  qm::testing::write_text(data_ / "not-a-folder", "x");
  auto vars = env("report=backup_session");
  vars["XDG_DATA_HOME"] = (data_ / "not-a-folder").string();
  Headless app(vars);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_NE(app.stderr_text().find(
                "[quillmark] audit trail: stderr only \u2014 no writable app data directory\n"),
            std::string::npos)
      << app.stderr_text();
  // The session keeps the folder all the same.
  EXPECT_EQ(backup_session_report(app.stderr_text()).value("app_data_dir", ""),
            (data_ / "not-a-folder" / "com.kestrelia.quillmark").string());
}

TEST_F(HeadlessHooksTest, TheSetupHookReadsThePassphraseStorePolicy) {
  const struct {
    std::optional<std::string> value;  // nothing: the variable is unset
    const char* policy;
    bool told = false;  // the value is said to be not recognised
  } cases[] = {
      {std::nullopt, "auto"},
      {"", "auto"},
      {"auto", "auto"},
      {"none", "disabled"},
      {"disabled", "disabled"},
      {"pinned:x", "pinned:x"},
      {" \tpinned:x\u00a0", "pinned:x"},  // trimmed of Unicode white space
      {"  none\n", "disabled"},
      {"pinned:", "disabled", true},  // unrecognised: told, and the store stays off
      {"Auto", "disabled", true},
      {"disabled\xff", "auto"},  // not valid UTF-8: as if unset
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? "'" + *c.value + "'" : "unset";
    auto vars = env("report=backup_session");
    std::vector<std::string> unset;
    if (c.value) {
      vars["QUILLMARK_PASSPHRASE_STORE"] = *c.value;
    } else {
      unset.push_back("QUILLMARK_PASSPHRASE_STORE");
    }
    Headless app(vars, unset);
    app.call(1, "is_notebook_open");
    EXPECT_EQ(app.answer(1)["ok"], false) << shown;
    EXPECT_EQ(app.finish(), 0) << shown;
    const Json report = backup_session_report(app.stderr_text());
    EXPECT_EQ(report.value("policy", ""), c.policy) << shown << "\n" << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("not recognised") != std::string::npos, c.told) << shown;
  }
}

TEST_F(HeadlessHooksTest, TheBackupSessionStartsWithTheFolderBothAdaptersAndNothingPending) {
  Headless app(env("report=backup_session"));
  EXPECT_EQ(app.finish(), 0);
  const std::string service = "com.kestrelia.quillmark.backup-passphrase";
  const Json adapter = {
      {"backend", "windows-native-credential"}, {"service", service}, {"cache_empty", true}};
  EXPECT_EQ(backup_session_report(app.stderr_text()),
            (Json{{"app_data_dir", (data_.path() / "com.kestrelia.quillmark").string()},
                  {"policy", "auto"},
                  {"key_store", adapter},
                  {"credential_store", adapter},
                  {"pending_encryption", false}}))
      << app.stderr_text();
  // The notice and the report: nothing else is said at start-up.
  EXPECT_EQ(std::count(app.stderr_text().begin(), app.stderr_text().end(), '\n'), 2)
      << app.stderr_text();
}

TEST_F(HeadlessHooksTest, WithoutAnAppDataFolderTheTrailIsOnStandardErrorAndTheSessionHasNoFolder) {
  // A relative XDG_DATA_HOME does not count, and there is no HOME to fall back on.
  Headless app(
      {{"XDG_DATA_HOME", "relative/data"}, {"QUILLMARK_TEST_HOOKS", "report=backup_session"}},
      {"HOME"});
  app.call(1, "is_notebook_open");
  EXPECT_EQ(app.answer(1)["ok"], false);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(app.stderr_text().rfind(
                "[quillmark] audit trail: stderr only \u2014 no writable app data directory\n", 0),
            0u)
      << app.stderr_text();
  EXPECT_EQ(backup_session_report(app.stderr_text()).value("app_data_dir", "?"), "")
      << app.stderr_text();
}

TEST_F(HeadlessHooksTest, AnswersComeInTheOrderTasksFinishAndTheQuitGateIsNeverHeldUp) {
  Headless app(env("hold=health_check"));
  app.call(1, "health_check", R"({"req":{"message":"slow"}})");
  app.call(2, "is_notebook_open");
  app.call(3, "quit_gate_refused");
  // The held health_check is still running while the later calls answer.
  std::map<int, Json> early;
  for (int i = 0; i < 2; ++i) {
    const Json line = app.next().value_or(Json());
    early[line.value("id", 0)] = line;
  }
  EXPECT_EQ(early[2], Json::parse(R"({"id":2,"ok":false})"));
  EXPECT_EQ(early[3], Json::parse(R"({"id":3,"ok":null})"));
  app.send(R"({"event":"test_release"})");
  EXPECT_EQ(app.next()->at("id"), 1);
  EXPECT_EQ(app.finish(), 0);
}

// More held calls than the machine may have workers: each runs on the
// reader that read it, which hands the reading on once the call has run a
// millisecond, so the call after them is still read and answered while they
// wait.
TEST_F(HeadlessHooksTest, CallsHeldOnTheirReadersLeaveTheNextCallAnswered) {
  Headless app(env("hold=health_check"));
  constexpr int kHeld = 6;
  for (int id = 1; id <= kHeld; ++id) app.call(id, "health_check", R"({"req":{"message":"x"}})");
  app.call(kHeld + 1, "is_notebook_open");
  EXPECT_EQ(app.next().value_or(Json()), Json::parse(R"({"id":7,"ok":false})"));
  app.send(R"({"event":"test_release"})");
  for (int id = 1; id <= kHeld; ++id) EXPECT_TRUE(app.answer(id).contains("ok")) << id;
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.others().empty());
}

// A task that throws, as one that runs out of memory does, on the reader
// that read its call: the call is answered as on a worker, the failure is
// reported as a worker's is, naming the readers, and the reading goes on.
// Thrown at once, the reader still leads; held past the hand-off first, it
// has handed the lead on, and the next call is answered meanwhile.
TEST_F(HeadlessHooksTest, ACallWhoseTaskThrowsOnItsReaderIsAnsweredAndTheReadingGoesOn) {
  const struct {
    const char* hooks;
    bool held;
  } cases[] = {
      {"throw=health_check", false},
      {"throw=health_check;hold=health_check", true},
  };
  const Json unfinished = Json::parse(R"({"id":1,"err":"the task did not run to completion"})");
  for (const auto& c : cases) {
    qm::testing::TempDir home;  // its own audit trail
    Headless app(testing::program_env(home.path(), c.hooks));
    app.call(1, "health_check", R"({"req":{"message":"x"}})");
    app.call(2, "is_notebook_open");
    if (c.held) {
      // Answered while the call before it waits in its task.
      EXPECT_EQ(app.answer(2), Json::parse(R"({"id":2,"ok":false})")) << c.hooks;
      app.send(R"({"event":"test_release"})");
    }
    EXPECT_EQ(app.answer(1), unfinished) << c.hooks;
    EXPECT_EQ(app.answer(2), Json::parse(R"({"id":2,"ok":false})")) << c.hooks;
    // The same once more, each call after the one before has answered.
    app.call(3, "health_check", R"({"req":{"message":"x"}})");
    EXPECT_EQ(app.answer(3)["err"], unfinished["err"]) << c.hooks;
    app.call(4, "is_notebook_open");
    EXPECT_EQ(app.answer(4), Json::parse(R"({"id":4,"ok":false})")) << c.hooks;
    // The input ends right after the answers: each failure was reported
    // before its call was answered.
    EXPECT_EQ(app.finish(), 0) << c.hooks << "\n" << app.stderr_text();
    EXPECT_TRUE(app.others().empty()) << c.hooks;
    const auto reports = failure_reports(home.path());
    EXPECT_EQ(reports.size(), 2u) << c.hooks << "\n" << testing::audit_trail(home.path());
    for (const auto& line : reports) {
      EXPECT_NE(line.find("pool=\"qm-reader\""), std::string::npos) << line;
    }
  }
}

// Its twin on a worker: every reader but the leader is busy in a held call,
// so the next call is started on the workers and held there. Released, each
// task throws: every call is answered, each failure reported before its
// answer, naming the pool it ran on, and the input ends right after the
// answers.
TEST_F(HeadlessHooksTest, ACallWhoseTaskThrowsOnAWorkerIsAnsweredAndTheReadingGoesOn) {
  qm::testing::TempDir home;  // its own audit trail
  Headless app(testing::program_env(home.path(), "hold=health_check;throw=health_check"));
  constexpr int kOnReaders = static_cast<int>(ReaderTurns::kMaxReaders) - 1;
  constexpr int kCalls = kOnReaders + 1;
  for (int id = 1; id <= kCalls; ++id) {
    app.call(id, "health_check", R"({"req":{"message":"x"}})");
  }
  app.send(R"({"event":"test_release"})");
  for (int id = 1; id <= kCalls; ++id) {
    EXPECT_EQ(app.answer(id), Json::parse(R"({"id":)" + std::to_string(id) +
                                          R"(,"err":"the task did not run to completion"})"))
        << id;
  }
  EXPECT_EQ(app.finish(), 0) << app.stderr_text();
  EXPECT_TRUE(app.others().empty());
  const auto reports = failure_reports(home.path());
  const auto on = [&](std::string_view pool) {
    return std::ranges::count_if(reports, [&](const std::string& line) {
      return line.find("pool=\"" + std::string(pool) + "\"") != std::string::npos;
    });
  };
  EXPECT_EQ(on("qm-reader"), kOnReaders) << testing::audit_trail(home.path());
  EXPECT_EQ(on("qm-worker"), 1) << testing::audit_trail(home.path());
}

TEST_F(HeadlessHooksTest, BlockingTasksThatDoNotCompleteAnswerTheirFallbacks) {
  Headless app(
      env("abort=back_up_now,check_notebook_health,cancel_backup_encryption,forget_all_backup_keys,"
          "repair_notebook"));
  app.call(1, "back_up_now", R"({"req":{"destination":{"kind":"path","path":"/nowhere"}}})");
  app.call(2, "check_notebook_health", R"({"req":{}})");
  app.call(3, "cancel_backup_encryption");
  app.call(4, "forget_all_backup_keys");
  app.call(5, "repair_notebook",
           R"({"req":{"plan":{"recompute_refcounts":true,"remove_orphan_files":false,)"
           R"("vacuum":false,"rebuild_search_index":false}}})");
  EXPECT_EQ(app.answer(1)["err"],
            Json::parse(R"({"step":"write","message":"the backup task did not run to completion",
                            "locked_reason":null})"));
  EXPECT_EQ(app.answer(2)["err"], "the task did not run to completion");
  EXPECT_EQ(app.answer(3), Json::parse(R"({"id":3,"ok":null})"));
  EXPECT_EQ(app.answer(4)["ok"],
            Json::parse(R"({"cleared":0,"failed":0,"credentials_cleared":0,"credentials_failed":0,
                            "set_intact":false,"unqualified":false})"));
  EXPECT_EQ(app.answer(5), Json::parse(R"({"id":5,"err":"the task did not run to completion"})"));
  EXPECT_EQ(app.finish(), 0);
}

// With no Secret Service to reach, the program starts as ever: the setup
// hook hands both adapters the desktop's Secret Service without connecting.
TEST_F(HeadlessHooksTest, AStartWithoutASessionBusAnswersAndKeepsTheBackendId) {
  const struct {
    const char* name;
    std::vector<std::string> unset;
  } cases[] = {
      {"an address nobody listens on", {}},
      // No address: GDBus would try to start a bus itself (dbus-launch) the
      // first time it is asked for one; nothing asks at start-up.
      {"no address", {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}},
  };
  for (const auto& c : cases) {
    auto vars = env("report=backup_session");
    for (const auto& name : c.unset) vars.erase(name);
    Headless app(vars, c.unset);
    app.call(1, "health_check", R"({"req":{"message":"ping"}})");
    EXPECT_EQ(app.answer(1), Json::parse(R"({"id":1,"ok":{"status":"ok","echo":"echo: ping"}})"))
        << c.name;
    EXPECT_EQ(app.finish(), 0) << c.name;
    const Json report = backup_session_report(app.stderr_text());
    EXPECT_EQ(report["key_store"]["backend"], "windows-native-credential") << c.name;
    EXPECT_EQ(report["credential_store"]["backend"], "windows-native-credential") << c.name;
  }
}

// The program never gets the bus of the session the tests run in: only the
// Secret Service fixture's own private bus is passed on.
TEST_F(HeadlessHooksTest, TheProgramGetsTheFixturesBusOrAnAddressNobodyListensOn) {
  testing::ScopedEnv fixture("QM_SECRET_SERVICE_FIXTURE", nullptr);
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  EXPECT_EQ(testing::program_env(data_.path())["DBUS_SESSION_BUS_ADDRESS"],
            "unix:path=" + (data_.path() / "no-session-bus").string());
  testing::ScopedEnv under_fixture("QM_SECRET_SERVICE_FIXTURE", "keyring");
  EXPECT_EQ(testing::program_env(data_.path())["DBUS_SESSION_BUS_ADDRESS"],
            "unix:path=/run/user/1000/bus");
}

}  // namespace
}  // namespace qm::desktop::headless_hooks_test
