// A notebook's settings are saved while another command holds the notebook:
// the save asks only the registry for its root and for what the open of it
// found, so it waits neither for the notebook's lock nor for its connection.
// The test hooks hold a backup of the open notebook, which keeps the
// notebook held to its end, at the wait point "back_up_now.notebook_held"
// until the save has answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::settings_hooks_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kWaitPoint = "back_up_now.notebook_held";

const Json kSettings = {
    {"h1_default_enabled", false},      {"page_layout_mode", "fixed_width"},
    {"hide_original_on_convert", true}, {"column_clear_clears_matching_cells", false},
    {"hide_canvas_frames", true},       {"link_highlight_mode", "hover"}};

class SettingsDuringBackupTest : public testing::TripNotebookTest {};

TEST_F(SettingsDuringBackupTest, ASettingsSaveAnswersWhileABackupHoldsTheNotebook) {
  testing::TempDir destinations;
  const fs::path folder = destinations.path() / "backups";
  Headless app(data_.path(), Headless::Hooks{"wait=" + std::string(kWaitPoint)});
  open_trip(app);
  const int backing_up = app.send(
      "back_up_now", req({{"destination", {{"kind", "path"}, {"path", folder.string()}}}}));
  ASSERT_TRUE(app.await_stderr("waiting at " + std::string(kWaitPoint)));

  // Answered while the backup still waits; without an answer the call fails
  // after the runner's bound, with the backup still held.
  const std::string saved = app.text(
      "set_bundle_settings", req({{"bundle_root", trip_.string()}, {"settings", kSettings}}));
  ASSERT_EQ(saved, R"("ok":null)");
  const Json read = app.ok("get_bundle_settings", req({{"bundle_root", trip_.string()}}));
  EXPECT_EQ(read, kSettings);

  app.event({{"event", "test_release"}});
  const Json backed_up = app.answer(backing_up);
  EXPECT_TRUE(backed_up.contains("ok")) << backed_up.dump();
  EXPECT_EQ(app.finish(), 0);
  std::vector<std::string> settings_events;
  for (std::string& event : events_of("quillmark.audit")) {
    if (event.starts_with("settings_")) settings_events.push_back(std::move(event));
  }
  EXPECT_EQ(settings_events,
            std::vector<std::string>{"settings_changed_bundle scope=bundle schema_version=1"});
}

}  // namespace
}  // namespace qm::desktop::settings_hooks_test
