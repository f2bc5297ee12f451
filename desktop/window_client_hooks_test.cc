// The front end's command client, end to end: the real program with its
// WebKitGTK window on a virtual display (xvfb-run) and a session bus of its
// own (dbus-run-session), running the client sequence of its smoke hooks
// (webkit_smoke.h) on the embedded page against the real back end. A picture
// imported before the window has recorded its drop is refused once and
// imported by the client's retry; a column added through the client answers
// the table read again; the form answers written in each format read back
// equal; and the rich-text link handler's Ctrl-press refuses a blocklisted
// host and hands an allowed one to the desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/link_open/link_cases.h"
#include "testing/process/headless.h"
#include "testing/process/inner_run.h"
#include "testing/process/program.h"
#include "testing/process/recording_desktop.h"
#include "testing/test_support.h"

namespace qm::desktop::window_client_hooks_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr char kInnerRun[] = "QM_WINDOW_CLIENT_INNER";

void run_client_sequence() {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::RecordingDesktop desktop(root);
  const fs::path notebook = root / "Client.quillmark";
  const fs::path photo = root / "red.png";
  ASSERT_EQ(testing::run_program({"convert", "-size", "4x3", "xc:red", photo.string()}).status, 0);
  // A host of the shipped blocklist, as the link tests name it.
  const std::string blocked = "https://" + std::string(link_dispatch::testing::kListedHost) + "/";
  const std::string allowed = "https://example.org/allowed";

  auto env =
      testing::program_env(desktop.data_home, "smoke_client=" + notebook.string() + "," +
                                                  photo.string() + "," + blocked + "," + allowed);
  env.insert(desktop.env.begin(), desktop.env.end());
  testing::ChildProcess app = testing::start_quillmark({}, env);
  std::map<std::string, Json> steps;
  while (auto line = app.read_line(120'000)) {
    const Json step = Json::parse(*line);
    steps[step["smoke"].get<std::string>()] = step;
  }
  ASSERT_EQ(app.wait(), 0) << app.stderr_text();
  ASSERT_EQ(steps["client_photo"]["result"]["retrying"], true) << steps["client_photo"];
  const Json& result = steps["client"]["result"];
  ASSERT_TRUE(result.is_object()) << steps["client"];

  // Refused once, before the window recorded the drop; imported by the retry.
  EXPECT_EQ(result["photo"]["ok"]["deduped"], false) << result["photo"];
  const std::string hash = result["photo"]["ok"]["blob_sha256"];
  EXPECT_EQ(testing::audit_events(desktop.data_home, "quillmark.blob_mutation"),
            (std::vector<std::string>{"photo_rejected reason=not_from_drop_event",
                                      "photo_ingested sha256_prefix=" + hash.substr(0, 8) +
                                          " size_bytes=" + std::to_string(fs::file_size(photo)) +
                                          " mime=image/png deduped=false"}));

  // The column command answered the table as list_dataset reads it.
  const Json& columns = result["table"]["columns"];
  ASSERT_FALSE(columns.empty()) << result["table"];
  EXPECT_EQ(columns.back()["name"], "Price") << columns;
  EXPECT_EQ(columns.back()["position"], 5) << columns;

  // Each format's answers read back equal, from the file the notebook holds.
  for (const char* format : {"json", "csv", "markdown"}) {
    const Json& read = result["formats"][format];
    EXPECT_EQ(read["answers"], result["answers"]) << format;
    EXPECT_TRUE(fs::is_regular_file(notebook / read["path"].get<std::string>())) << read;
  }

  // The blocklisted host refused by the page, no call made; the plain press
  // did nothing; the allowed one opened through the back end.
  EXPECT_EQ(result["links"], Json::parse(R"([
      {"name":"editor.link_blocked","fields":{"reason":"blocklist"}},
      {"name":"editor.link_open","fields":{"scheme":"https","host":"example.org"}}])"));
  EXPECT_EQ(result["alerts"],
            Json::parse(R"(["This link is on the known-bad list and was blocked."])"));
  EXPECT_EQ(desktop.recorded(1), std::vector<std::string>{allowed});
  EXPECT_EQ(testing::link_audit_events(desktop.data_home),
            std::vector<std::string>{"link_opened scheme=https"});
  EXPECT_EQ(steps["close_request"]["held"], true);
}

TEST(WindowClientTest, TheCommandClientDoesItsDutiesAgainstTheRealBackEnd) {
  testing::run_in_window_session(
      "WindowClientTest.TheCommandClientDoesItsDutiesAgainstTheRealBackEnd", kInnerRun,
      run_client_sequence);
}

}  // namespace
}  // namespace qm::desktop::window_client_hooks_test
