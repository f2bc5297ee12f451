// Process-level tests of what the program leaves alone: a notebook open
// read-only (its database one schema version newer) gets no file written,
// created or removed in its folder, whatever command is refused there, nor
// its settings file replaced once it is closed. Every file of the bundle is
// listed, not only its rows counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::read_only_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::req;

constexpr std::string_view kIcs =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:ferry@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240310T090000Z\r\nDTEND:20240310T100000Z\r\nSUMMARY:%\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

const Json kSettings = {
    {"h1_default_enabled", false},       {"page_layout_mode", "fixed_width"},
    {"hide_original_on_convert", false}, {"column_clear_clears_matching_cells", true},
    {"hide_canvas_frames", false},       {"link_highlight_mode", "persistent"}};
const Json kOtherSettings = {{"h1_default_enabled", true}, {"page_layout_mode", "reflow"}};

Json drop(const fs::path& path) { return {{"event", "drop"}, {"paths", {path.string()}}}; }
Json dialog_answer(const fs::path& path) {
  return {{"event", "dialog"}, {"answer", path.string()}};
}

class LeftAloneTest : public testing::TripNotebookTest {
 protected:
  // Creates the notebook with a page and closes it; answers the page.
  std::string create_with_page() {
    Headless app(data_.path());
    const std::string root = open_trip(app);
    const std::string page = testing::append_node(app, "page", root, "Day");
    EXPECT_EQ(app.finish(), 0);
    return page;
  }

  // Every path below the bundle, folders and files, relative to it.
  std::vector<std::string> bundle_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(trip_)) {
      out.push_back(fs::relative(entry.path(), trip_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A file outside the notebook, `text` with "%" replaced by `mark`, so that
  // every import brings content the notebook has not stored yet.
  fs::path outside(std::string_view name, std::string_view text, std::string_view mark) const {
    std::string bytes(text);
    if (const auto at = bytes.find('%'); at != std::string::npos) bytes.replace(at, 1, mark);
    const fs::path path = base_ / name;
    testing::write_text(path, bytes);
    return path;
  }
  fs::path picture(std::string_view fixture, std::string_view name) const {
    const fs::path path = base_ / name;
    fs::copy_file(fs::path(testing::source_dir()) / "svc-file/testdata/images" / fixture, path);
    return path;
  }

  // The events of the settings area (written on the audit target with
  // their own stream), as "op fields".
  std::vector<std::string> settings_events() const {
    std::vector<std::string> out;
    for (std::string& event : testing::audit_events(data_.path(), "quillmark.audit")) {
      if (event.starts_with("settings_")) out.push_back(std::move(event));
    }
    return out;
  }

  Json settings_req(const Json& settings = kSettings) const {
    return req({{"bundle_root", trip_.string()}, {"settings", settings}});
  }
};

TEST_F(LeftAloneTest, EveryCreatingCommandOnANotebookOpenReadOnlyWritesNoFile) {
  const std::string page = create_with_page();
  testing::set_user_version(db_, 19);
  const Json placed = testing::placed_canvas({}, page);
  const fs::path dropped_png = picture("tiny.png", "dropped.png");
  const fs::path picked_png = picture("tiny.gif", "picked.gif");
  const fs::path dropped_csv = outside("dropped.csv", "a,b\n1,%\n", "dropped");
  const fs::path picked_csv = outside("picked.csv", "a,b\n1,%\n", "picked");
  const fs::path dropped_ics = outside("dropped.ics", kIcs, "Dropped");
  const fs::path picked_ics = outside("picked.ics", kIcs, "Picked");
  const std::string blob_failed = err_text("internal: blob store failed");
  const struct {
    std::string_view cmd;
    Json event;  // sent before the call when not null
    Json args;
    std::string reply;
  } cases[] = {
      {"add_photo", drop(dropped_png), req({{"path", dropped_png.string()}}),
       err_text("photo rejected: io_error")},
      {"pick_photo", dialog_answer(picked_png), Json::object(),
       err_text("photo rejected: io_error")},
      {"add_dataset", drop(dropped_csv),
       testing::placed_canvas({{"path", dropped_csv.string()}}, page), blob_failed},
      {"pick_dataset", dialog_answer(picked_csv), placed, blob_failed},
      {"paste_dataset", nullptr, testing::placed_canvas({{"text", "x;y\n1;pasted\n"}}, page),
       blob_failed},
      {"add_ics", drop(dropped_ics), testing::placed_canvas({{"path", dropped_ics.string()}}, page),
       blob_failed},
      {"pick_ics", dialog_answer(picked_ics), placed, blob_failed},
      {"create_editable_table", nullptr, placed, blob_failed},
      {"create_blank_form_target", nullptr, placed, blob_failed},
      {"create_sketch_instance", nullptr, placed, blob_failed},
      {"create_rich_text_instance", nullptr, placed, blob_failed},
  };

  // Each command on the notebook as it was before any of them: a content
  // the notebook already holds would not show.
  const fs::path pristine = base_ / "pristine";
  fs::copy(trip_, pristine, fs::copy_options::recursive);
  for (const auto& c : cases) {
    fs::remove_all(trip_);
    fs::copy(pristine, trip_, fs::copy_options::recursive);
    Headless app(data_.path());
    reopen(app);
    const std::vector<std::string> before = bundle_files();
    if (!c.event.is_null()) app.event(c.event);
    const std::string reply = app.text(std::string(c.cmd), c.args);
    EXPECT_EQ(reply, c.reply) << c.cmd;
    EXPECT_EQ(bundle_files(), before) << c.cmd;
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM blobs"), "0") << c.cmd;
  }
}

// The notebook's settings are saved through the root registered last, open
// now or closed since, unless the open of that root found the notebook
// read-only: then its settings file is a newer build's, and stays as it is
// after the notebook is closed too.
TEST_F(LeftAloneTest, BundleSettingsAreSavedUnlessTheOpenFoundTheNotebookReadOnly) {
  create_with_page();
  const Json shutdown = req({{"flush_ok", true}, {"failed_stores", 0}, {"timed_out", false}});
  const Json get_args = req({{"bundle_root", trip_.string()}});
  {
    // Open, then closed by this process: the root registered last is still
    // accepted.
    Headless app(data_.path());
    reopen(app);
    const Json had_one = app.ok("record_shutdown", shutdown);
    EXPECT_EQ(had_one, true);
    const Json saved = app.ok("set_bundle_settings", settings_req());
    EXPECT_EQ(saved, nullptr);
    const Json read = app.ok("get_bundle_settings", get_args);
    EXPECT_EQ(read["page_layout_mode"], "fixed_width");
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(settings_events(),
            std::vector<std::string>{"settings_changed_bundle scope=bundle schema_version=1"});
  const std::string written = testing::read_text(trip_ / ".settings" / "settings.json");
  ASSERT_NE(written, "");

  testing::set_user_version(db_, 19);
  Headless app(data_.path());
  reopen(app);
  for (const bool closed : {false, true}) {
    if (closed) {
      const Json had_one = app.ok("record_shutdown", shutdown);
      EXPECT_EQ(had_one, true);
    }
    const std::vector<std::string> before = bundle_files();
    const std::string refused = app.text("set_bundle_settings", settings_req(kOtherSettings));
    EXPECT_EQ(refused, err_text("notebook is open read-only")) << closed;
    EXPECT_EQ(bundle_files(), before) << closed;
    const Json read = app.ok("get_bundle_settings", get_args);
    EXPECT_EQ(read["page_layout_mode"], "fixed_width") << closed;
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::read_text(trip_ / ".settings" / "settings.json"), written);
  EXPECT_EQ(settings_events(),
            std::vector<std::string>{"settings_changed_bundle scope=bundle schema_version=1"});
}

}  // namespace
}  // namespace qm::desktop::read_only_headless_test
