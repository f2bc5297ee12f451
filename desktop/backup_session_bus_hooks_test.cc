// The program with no Secret Service to reach: the setup hook hands both
// credential adapters the desktop's Secret Service without connecting, so a
// start with no session bus at all, or with an address where nobody listens,
// answers commands as ever and reports the adapters it always had.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process/headless_lines.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_session_bus_hooks_test {

using Json = nlohmann::ordered_json;

Json backup_session_report(const std::string& stderr_text) {
  const std::string prefix = "[quillmark] test hook: backup session ";
  const auto at = stderr_text.find(prefix);
  if (at == std::string::npos) return Json::object();
  const auto start = at + prefix.size();
  return Json::parse(stderr_text.substr(start, stderr_text.find('\n', start) - start));
}

TEST(BackupSessionBus, AStartWithoutASessionBusAnswersAndKeepsTheBackendId) {
  testing::TempDir data;
  const struct {
    const char* name;
    std::vector<std::string> unset;
  } cases[] = {
      {"an address nobody listens on", {}},
      // No address: GDBus would try to start a bus itself (dbus-launch)
      // the first time it is asked for one; nothing asks at start-up.
      {"no address", {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}},
  };
  for (const auto& c : cases) {
    auto env = testing::program_env(data.path(), "report=backup_session");
    for (const auto& name : c.unset) env.erase(name);
    testing::HeadlessLines app(env, c.unset);
    app.call(1, "health_check", R"({"req":{"message":"ping"}})");
    EXPECT_EQ(app.answer(1), Json::parse(R"({"id":1,"ok":{"status":"ok","echo":"echo: ping"}})"))
        << c.name;
    EXPECT_EQ(app.finish(), 0) << c.name;
    const Json report = backup_session_report(app.stderr_text());
    EXPECT_EQ(report["key_store"]["backend"], "windows-native-credential") << c.name;
    EXPECT_EQ(report["credential_store"]["backend"], "windows-native-credential") << c.name;
  }
}

TEST(BackupSessionBus, TheProgramNeverGetsTheBusOfTheSessionTheTestsRunIn) {
  testing::TempDir data;
  testing::ScopedEnv fixture("QM_SECRET_SERVICE_FIXTURE", nullptr);
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  EXPECT_EQ(testing::program_env(data.path())["DBUS_SESSION_BUS_ADDRESS"],
            "unix:path=" + (data.path() / "no-session-bus").string());
  testing::ScopedEnv under_fixture("QM_SECRET_SERVICE_FIXTURE", "keyring");
  EXPECT_EQ(testing::program_env(data.path())["DBUS_SESSION_BUS_ADDRESS"],
            "unix:path=/run/user/1000/bus");
}

}  // namespace qm::desktop::backup_session_bus_hooks_test
