// The real `quillmark --headless` at a folder destination whose drive fills
// between a backup's space check and its lease (the run held at its pause
// point, platform/pause_point.h, while the test fills the drive, a small
// file system of its own; skipped where none can be mounted): the run is
// refused as short of space, and the reserve kept there for a restore or a
// delete stays whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/engine/backup_run.h"
#include "testing/process/headless.h"
#include "testing/process/trip_notebook.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::desktop::full_disk_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kReserve = ".quillmark-backup-reserve";
constexpr std::uintmax_t kReserveSize = 67'108'864;

Json path_destination(const fs::path& folder) {
  return Json{{"kind", "path"}, {"path", folder.string()}};
}

class FullDiskHooksTest : public testing::TripNotebookTest {};

TEST_F(FullDiskHooksTest, ABackupWhoseDriveFillsBeforeItsLeaseLeavesTheReserveWhole) {
  auto drive = testing::mount_small_filesystem(kReserveSize + (8 << 20));
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = drive->root() / "backups";
  {
    Headless app(data_.path());
    const std::string root = open_trip(app);
    testing::append_node(app, "page", root, "Day 1");
    app.ok("back_up_now", req({{"destination", path_destination(folder)}}));
    EXPECT_EQ(app.finish(), 0);
  }
  ASSERT_EQ(fs::file_size(folder / kReserve), kReserveSize);
  const std::string point(backup_run::kSpaceCheckedPoint);
  Headless app(data_.path(), Headless::Hooks{"wait=" + point});
  const std::string root = open_trip(app);
  testing::append_node(app, "page", root, "Day 2");
  const int backing_up = app.send("back_up_now", req({{"destination", path_destination(folder)}}));
  ASSERT_TRUE(app.await_stderr("waiting at " + point));
  ASSERT_TRUE(drive->fill());
  app.event({{"event", "test_release"}});
  const Json answer = app.answer(backing_up);
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(answer["err"]["step"], "destination_space") << answer.dump();
  const std::string said = answer["err"]["message"];
  EXPECT_TRUE(said.starts_with("not enough free space at the backup destination: need ")) << said;
  EXPECT_TRUE(said.ends_with(" bytes, 0 available")) << said;
  EXPECT_EQ(fs::file_size(folder / kReserve), kReserveSize);
  EXPECT_FALSE(fs::exists(folder / ".lease"));

  // The reserve is there for a delete, the way out of the full drive; a
  // restore reads on without its lease.
  const Json listed =
      app.ok("list_backup_generations", req({{"destination", path_destination(folder)}}));
  ASSERT_EQ(listed["generations"].size(), 1u) << listed.dump();
  const Json restored =
      app.call("restore_backup_generation", req({{"destination", path_destination(folder)},
                                                 {"generation_id", listed["generations"][0]["id"]},
                                                 {"into_parent_dir", base_.string()},
                                                 {"folder_name", "Trip again"}}));
  EXPECT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> failed = events_of("quillmark.bundle_lifecycle_failed");
  EXPECT_NE(std::ranges::find_if(failed,
                                 [](const std::string& e) {
                                   return e.starts_with("backup_failed ") &&
                                          e.ends_with(" step=destination_space");
                                 }),
            failed.end())
      << ::testing::PrintToString(failed);
  EXPECT_EQ(
      std::ranges::count_if(
          failed, [](const std::string& e) { return e.starts_with("restore_without_lease "); }),
      1)
      << "the restore read on without its lease";
  EXPECT_EQ(fs::file_size(folder / kReserve), kReserveSize) << "and spent no reserve";
}

}  // namespace qm::desktop::full_disk_hooks_test
