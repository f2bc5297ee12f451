// The window's link opener, end to end: the real program with its WebKitGTK
// window on a virtual display (xvfb-run) and a session bus of its own
// (dbus-run-session), running the link sequence of its smoke hooks
// (webkit_smoke.h). Temporary XDG folders hold the only applications the
// desktop knows: a throw-away handler that records its argument, the default
// for https, mailto, folders and smb. The test checks that the desktop is
// handed exactly the target the command allowed (a share path as its smb:
// URI), that a target no handler takes answers "open_failed", and that the
// page's own link code answers inside WebKitGTK as it does under Node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process/inner_run.h"
#include "testing/process/program.h"
#include "testing/process/recording_desktop.h"
#include "testing/test_support.h"

namespace qm::desktop::window_link_hooks_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr char kInnerRun[] = "QM_WINDOW_LINK_INNER";

// The run on the virtual display with its own session bus.
void run_link_sequence() {
  qm::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::RecordingDesktop desktop(root);
  fs::create_directories(root / "a folder");
  const std::string folder = "file://" + root.string() + "/a%20folder";

  struct Row {
    std::string href;      // sent to open_external_link
    Json reply;            // the bridge's reply
    std::string recorded;  // what the handler is started with; "" when none is
  };
  const std::vector<Row> rows = {
      {"https://example.org/a?b=1#c", Json::parse(R"({"ok":null})"), "https://example.org/a?b=1#c"},
      {"mailto:someone@example.org?subject=Hello%20there", Json::parse(R"({"ok":null})"),
       "mailto:someone@example.org?subject=Hello%20there"},
      // GIO hands a local file to the application as its path, the URI
      // decoded: the very folder the target named.
      {folder, Json::parse(R"({"ok":null})"), (root / "a folder").string()},
      {"\\\\server\\share\\minutes\\May notes.txt", Json::parse(R"({"ok":null})"),
       "smb://server/share/minutes/May%20notes.txt"},
      // Nothing takes plain http here, nor a folder that is not there.
      {"http://example.org/", Json::parse(R"({"err":"open_failed"})"), ""},
      {"file://" + root.string() + "/missing", Json::parse(R"({"err":"open_failed"})"), ""},
  };
  const std::string checked = "https://example.org/checked";

  std::string links;
  for (const Row& row : rows) links += (links.empty() ? "" : ",") + row.href;
  auto env = testing::program_env(desktop.data_home,
                                  "smoke_links=" + links + ";smoke_checked_link=" + checked);
  env.insert(desktop.env.begin(), desktop.env.end());
  testing::ChildProcess app = testing::start_quillmark({}, env);
  std::map<std::string, Json> steps;
  while (auto line = app.read_line(120'000)) {
    const Json step = Json::parse(*line);
    steps[step["smoke"].get<std::string>()] = step;
  }
  ASSERT_EQ(app.wait(), 0) << app.stderr_text();
  const Json& result = steps["links"]["result"];
  ASSERT_TRUE(result.is_object()) << steps["links"];

  // The page's case tables: inside WebKitGTK, with its URL parser and IDNA,
  // every case gets the answer the table gives, which is Node's (the
  // front end's own tests).
  ASSERT_FALSE(result["tables"]["safeLinkHref"].empty());
  for (const Json& c : result["tables"]["safeLinkHref"]) {
    EXPECT_EQ(c["actual"], c["expected"]) << "safeLinkHref of " << c["input"];
  }
  ASSERT_FALSE(result["tables"]["checkLinkOpen"].empty());
  for (const Json& c : result["tables"]["checkLinkOpen"]) {
    EXPECT_EQ(c["actual"], c["expected"]) << "checkLinkOpen: " << c["name"];
  }

  // Each href's reply through the command, and what the handler was given:
  // exactly the target, a share path as its smb: URI.
  ASSERT_EQ(result["replies"].size(), rows.size()) << result["replies"];
  std::vector<std::string> expected_records = {checked};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(result["replies"][i], rows[i].reply) << rows[i].href;
    if (!rows[i].recorded.empty()) expected_records.push_back(rows[i].recorded);
  }
  std::sort(expected_records.begin(), expected_records.end());
  EXPECT_EQ(desktop.recorded(expected_records.size()), expected_records);

  // The page's openCheckedLink reached the handler through the command; a
  // link the page refuses itself made no call and showed its notice.
  EXPECT_EQ(result["checked"], Json::parse(R"([
      {"name":"editor.link_open","fields":{"scheme":"https","host":"example.org"}},
      {"name":"editor.link_blocked","fields":{"reason":"suspicious_host"}}])"));
  EXPECT_EQ(result["alerts"],
            Json::parse(R"(["This link's address looks suspicious and was blocked."])"));

  // Every decision audited under the label of the text sent: the share
  // path is "unc" though the desktop got an smb: URI.
  EXPECT_EQ(testing::link_audit_events(desktop.data_home),
            (std::vector<std::string>{"link_opened scheme=https", "link_opened scheme=mailto",
                                      "link_opened scheme=file", "link_opened scheme=unc",
                                      "link_open_failed scheme=http",
                                      "link_open_failed scheme=file", "link_opened scheme=https"}));
  EXPECT_EQ(steps["close_request"]["held"], true);
}

TEST(WindowLinkTest, TheDesktopGetsExactlyTheAllowedTargetAndThePageAgreesWithNode) {
  testing::run_in_window_session(
      "WindowLinkTest.TheDesktopGetsExactlyTheAllowedTargetAndThePageAgreesWithNode", kInnerRun,
      run_link_sequence);
}

}  // namespace
}  // namespace qm::desktop::window_link_hooks_test
