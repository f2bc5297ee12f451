// The photo capture of a new picture runs after its command has let go of
// the notebook, so other commands may close the notebook or open another
// before it writes. The test hooks hold the capture between its read and its
// writes (the wait point "photo_capture.entries_made") while such a command
// runs, then let it go on: it writes only into the notebook it read, and
// only while that very open of it lasts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::photo_capture_hooks_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kWaitPoint = "photo_capture.entries_made";

class PhotoCaptureRaceTest : public testing::TripNotebookTest {
 protected:
  PhotoCaptureRaceTest() {
    Headless app(data_.path());
    const std::string root = open_trip(app);
    page_ = testing::append_node(app, "page", root, "Day");
    testing::open_root(app, other_);
    EXPECT_EQ(app.finish(), 0);
    fs::copy_file(fs::path(testing::source_dir()) / "api-host/testdata/exif/photo.jpg", photo_);
  }

  // Places the photo on the page in a program whose capture waits at the
  // wait point, runs `meanwhile`, lets the capture go on and answers the new
  // canvas's id once the program has ended.
  std::string place_while(const std::function<void(Headless&)>& meanwhile) {
    Headless app(data_.path(), Headless::Hooks{"wait=" + std::string(kWaitPoint)});
    reopen(app);
    app.event({{"event", "drop"}, {"paths", {photo_.string()}}});
    const Json blob = app.ok("add_photo", req({{"path", photo_.string()}}));
    const int placing = app.send("create_instance", req({{"page_id", page_},
                                                         {"kind", "picture"},
                                                         {"source_hash", blob["blob_sha256"]},
                                                         {"x", 0},
                                                         {"y", 0},
                                                         {"width", 8},
                                                         {"height", 6},
                                                         {"z_index", 0},
                                                         {"settings", "{}"}}));
    EXPECT_TRUE(app.await_stderr("waiting at " + std::string(kWaitPoint)));
    meanwhile(app);
    app.event({{"event", "test_release"}});
    // The reply does not depend on the capture.
    const Json placed = app.answer(placing);
    EXPECT_TRUE(placed.contains("ok")) << placed.dump();
    EXPECT_EQ(app.finish(), 0);
    return placed["ok"].value("id", "");
  }

  static std::string meta_rows(const fs::path& notebook) {
    return testing::sqlite3_value(notebook / "notebook.db", "SELECT count(*) FROM item_meta");
  }

  const fs::path other_ = base_ / "Other.quillmark";
  const fs::path photo_ = base_ / "photo.jpg";
  std::string page_;
};

TEST_F(PhotoCaptureRaceTest, TheCaptureWritesOnlyIntoTheOpenItRead) {
  const Json shutdown = req({{"flush_ok", true}, {"failed_stores", 0}, {"timed_out", false}});
  const struct {
    std::string_view what;
    std::function<void(Headless&)> meanwhile;
    std::string_view written;  // the rows the capture leaves in the notebook it read
  } cases[] = {
      {"nothing", [](Headless&) {}, "3"},
      {"closed", [&](Headless& app) { EXPECT_EQ(app.ok("record_shutdown", shutdown), true); }, "0"},
      {"another opened",
       [&](Headless& app) { app.ok("open_notebook", req({{"path", other_.string()}})); }, "0"},
      {"closed and opened again",
       [&](Headless& app) {
         EXPECT_EQ(app.ok("record_shutdown", shutdown), true);
         reopen(app);
       },
       "0"},
  };
  for (const auto& c : cases) {
    const std::string placed = place_while(c.meanwhile);
    EXPECT_FALSE(placed.empty()) << c.what;
    EXPECT_EQ(testing::sqlite3_value(
                  db_, "SELECT count(*) FROM item_meta WHERE source_id = '" + placed + "'"),
              c.written)
        << c.what;
    EXPECT_EQ(meta_rows(other_), "0") << c.what;
  }
}

}  // namespace
}  // namespace qm::desktop::photo_capture_hooks_test
