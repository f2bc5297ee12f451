// Process-level tests on disks that fill: the real `quillmark --headless`
// with one of its folders (the work folder, a folder destination, the
// application data folder) on a small file system of the test's own
// (testing/small_filesystem.h), filled to the last byte or left a little at
// chosen moments. Where no file system can be mounted, each test says why
// and is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::desktop::full_disk_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kReserve = ".quillmark-backup-reserve";
constexpr std::uintmax_t kReserveSize = 67'108'864;

Json path_destination(const fs::path& folder) {
  return Json{{"kind", "path"}, {"path", folder.string()}};
}

Json read_json(const fs::path& path) { return Json::parse(testing::read_text(path)); }

// The manifests below a folder destination, wherever the layout puts them.
std::vector<fs::path> manifests_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == "manifest.json") out.push_back(entry.path());
  }
  return out;
}

class FullDiskHeadlessTest : public testing::TripNotebookTest {
 protected:
  // Opens the notebook and gives it a few pages.
  void make_notebook(Headless& app) {
    const std::string root = open_trip(app);
    for (const char* name : {"Day 1", "Day 2", "Day 3"})
      testing::append_node(app, "page", root, name);
  }

  // The generation ids the destination lists for the open notebook.
  std::vector<std::string> generations(Headless& app, const fs::path& folder) {
    const Json listed =
        app.ok("list_backup_generations", req({{"destination", path_destination(folder)}}));
    std::vector<std::string> ids;
    for (const Json& g : listed["generations"]) ids.push_back(g["id"]);
    return ids;
  }

  fs::path settings_file() const {
    return data_.path() / "com.kestrelia.quillmark/quillmark/app-settings.json";
  }
};

// The run's snapshot is at the destination before its check fetches a copy
// of its own, so a work folder with room for one snapshot is enough; with
// none, the answers name the backup and the check, not a migration or a
// failed write.
TEST_F(FullDiskHeadlessTest, AWorkFolderWithRoomForOneSnapshotBacksUpAndAFullOneSaysWhy) {
  auto work_disk = testing::mount_small_filesystem(16 << 20);
  if (!work_disk) GTEST_SKIP() << work_disk.error();
  const fs::path work = work_disk->root() / "com.kestrelia.quillmark" / "work";
  const fs::path first = base_ / "first", second = base_ / "second";
  Headless app(data_.path(), {"env", "XDG_CACHE_HOME=" + work_disk->root().string()});
  make_notebook(app);
  app.ok("back_up_now", req({{"destination", path_destination(first)}}));
  const std::vector<fs::path> manifests = manifests_in(first);
  ASSERT_EQ(manifests.size(), 1u);
  const std::uint64_t snapshot = read_json(manifests[0])["snapshot"]["size"];

  // Room for the snapshot and half of it again: not for two copies.
  ASSERT_TRUE(work_disk->fill());
  ASSERT_TRUE(work_disk->leave(snapshot + snapshot / 2));
  const Json reply = app.call("back_up_now", req({{"destination", path_destination(second)}}));
  EXPECT_TRUE(reply.contains("ok")) << reply.dump();
  const Json history = read_json(settings_file())["payload"]["backup_history"];
  EXPECT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(testing::names_in(work), std::vector<std::string>{});

  // No room at all: the backup is refused for its snapshot, and the check
  // of a good generation could not be made, which names the work folder.
  ASSERT_TRUE(work_disk->fill());
  const Json refused = app.err("back_up_now", req({{"destination", path_destination(second)}}));
  EXPECT_EQ(refused["step"], "snapshot") << refused.dump();
  const std::string message = refused["message"];
  EXPECT_TRUE(message.starts_with("backup snapshot failed (snapshot): not enough free space in " +
                                  work.string() + " for the backup snapshot: "))
      << message;
  EXPECT_TRUE(message.ends_with(" bytes available. Free up space and back up again.")) << message;
  const Json unverified = app.err("verify_backup", req({{"destination", path_destination(first)}}));
  EXPECT_EQ(unverified["step"], "gate") << unverified.dump();
  EXPECT_EQ(unverified["message"], "the backup could not be verified: the work folder " +
                                       work.string() + " has no room for a copy of its snapshot (" +
                                       std::to_string(snapshot) +
                                       " bytes needed, 0 available); nothing was written. Free up "
                                       "space there and verify again.")
      << unverified.dump();
  EXPECT_EQ(testing::names_in(work), std::vector<std::string>{});
  work_disk->unfill();
  app.ok("verify_backup", req({{"destination", path_destination(first)}}));
  EXPECT_EQ(app.finish(), 0);
}

// A full backup drive is when a user restores, or deletes a generation to
// make room. The restore only reads: it goes on without its lease, says
// so, and leaves the reserve whole, so that when another writer takes
// whatever room comes free, the delete still finds the reserve to give
// way to its lease. The reserve comes back at the next opening that finds
// room for it.
TEST_F(FullDiskHeadlessTest, AFullFolderDestinationStillRestoresAndDeletes) {
  auto drive = testing::mount_small_filesystem(kReserveSize + (8 << 20));
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = drive->root() / "backups";
  const fs::path restores = base_ / "restores";
  fs::create_directories(restores);
  Headless app(data_.path());
  make_notebook(app);
  app.ok("back_up_now", req({{"destination", path_destination(folder)}}));
  app.ok("back_up_now", req({{"destination", path_destination(folder)}}));
  const std::vector<std::string> ids = generations(app, folder);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(fs::file_size(folder / kReserve), kReserveSize);

  ASSERT_TRUE(drive->fill());
  const Json restored =
      app.call("restore_backup_generation", req({{"destination", path_destination(folder)},
                                                 {"generation_id", ids[0]},
                                                 {"into_parent_dir", restores.string()},
                                                 {"folder_name", "Trip again"}}));
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(fs::file_size(folder / kReserve), kReserveSize) << "the restore spent no reserve";
  EXPECT_FALSE(fs::exists(folder / ".lease"));
  EXPECT_EQ(testing::sqlite3_text(restores / "Trip again.quillmark" / "notebook.db",
                                  "PRAGMA integrity_check"),
            "ok");
  const std::vector<std::string> noted = events_of("quillmark.bundle_lifecycle_failed");
  EXPECT_EQ(std::ranges::count_if(noted,
                                  [&](const std::string& e) {
                                    return e.starts_with("restore_without_lease ") &&
                                           e.find(" generation_id=" + ids[0] + " ") !=
                                               std::string::npos;
                                  }),
            1)
      << ::testing::PrintToString(noted);

  // Another writer takes the room a moment's freeing gave: the delete
  // still goes through, the reserve giving way to its lease.
  drive->unfill();
  ASSERT_TRUE(drive->fill());
  const Json deleted =
      app.call("delete_backup_generation",
               req({{"destination", path_destination(folder)}, {"generation_id", ids[0]}}));
  EXPECT_TRUE(deleted.contains("ok")) << deleted.dump();
  drive->unfill();
  EXPECT_EQ(generations(app, folder), std::vector<std::string>{ids[1]});
  EXPECT_EQ(fs::file_size(folder / kReserve), kReserveSize);
  EXPECT_FALSE(fs::exists(folder / ".lease"));
  EXPECT_EQ(app.finish(), 0);
}

// A drive too small for a reserve, filled: the restore reads the user's
// backups back without its lease and says so on the audit trail; a delete,
// which must write there, is refused with the full drive and the room it
// needs named, and changes nothing.
TEST_F(FullDiskHeadlessTest, AFullDriveWithoutAReserveStillRestoresAndNamesItselfToADelete) {
  auto drive = testing::mount_small_filesystem(16 << 20);
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = drive->root() / "backups";
  const fs::path restores = base_ / "restores";
  fs::create_directories(restores);
  Headless app(data_.path());
  make_notebook(app);
  app.ok("back_up_now", req({{"destination", path_destination(folder)}}));
  app.ok("back_up_now", req({{"destination", path_destination(folder)}}));
  const std::vector<std::string> ids = generations(app, folder);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_FALSE(fs::exists(folder / kReserve));

  ASSERT_TRUE(drive->fill());
  const Json restored =
      app.call("restore_backup_generation", req({{"destination", path_destination(folder)},
                                                 {"generation_id", ids[0]},
                                                 {"into_parent_dir", restores.string()},
                                                 {"folder_name", "Trip again"}}));
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_FALSE(fs::exists(folder / ".lease"));
  EXPECT_EQ(testing::sqlite3_text(restores / "Trip again.quillmark" / "notebook.db",
                                  "PRAGMA integrity_check"),
            "ok");
  const std::vector<std::string> noted = events_of("quillmark.bundle_lifecycle_failed");
  EXPECT_NE(
      std::ranges::find(
          noted, "restore_without_lease destination_id=" +
                     read_json(folder / ".quillmark-backup-destination.json")["destination_id"]
                         .get<std::string>() +
                     " generation_id=" + ids[0] +
                     " reason=\"backup destination is unavailable: no "
                     "storage space (os error 28)\""),
      noted.end())
      << ::testing::PrintToString(noted);

  const Json refused =
      app.err("delete_backup_generation",
              req({{"destination", path_destination(folder)}, {"generation_id", ids[0]}}));
  EXPECT_EQ(refused["step"], "destination_space") << refused.dump();
  EXPECT_EQ(refused["message"],
            "the backup drive holding " + folder.string() +
                " is full: deleting a generation first writes its lease there, which needs 4096 "
                "bytes, and 0 are free. Free some space on that drive, then delete again.")
      << refused.dump();
  drive->unfill();
  EXPECT_EQ(generations(app, folder), ids);
  EXPECT_EQ(app.finish(), 0);
}

// A cleanly closed notebook on a disk with less room than its journal
// takes cannot be opened, not even to read: the answer names the disk and
// the room needed, and once there is room it opens as it was.
TEST_F(FullDiskHeadlessTest, ANotebookWithoutRoomForItsJournalSaysSo) {
  auto disk = testing::mount_small_filesystem(4 << 20);
  if (!disk) GTEST_SKIP() << disk.error();
  const fs::path trip = fs::canonical(disk->root()) / "Trip.quillmark";
  {
    Headless app(data_.path());
    const std::string root = testing::open_root(app, trip);
    for (const char* name : {"Day 1", "Day 2", "Day 3"})
      testing::append_node(app, "page", root, name);
    EXPECT_EQ(app.finish(), 0);
  }
  ASSERT_TRUE(disk->fill());
  ASSERT_TRUE(disk->leave(8192));
  const std::uint64_t free = disk->available();
  Headless app(data_.path());
  const Json refused = app.call("open_notebook", req({{"path", trip.string()}}));
  EXPECT_EQ(refused["err"], "the notebook cannot be opened: the disk holding " + trip.string() +
                                " has " + std::to_string(free) +
                                " bytes free, and opening a notebook needs 65536 there for its "
                                "journal. Free up space on that disk and open the notebook again.")
      << refused.dump();
  disk->unfill();
  const Json opened = app.ok("open_notebook", req({{"path", trip.string()}}));
  EXPECT_EQ(opened["root_nodes"][0]["child_count"], 3) << opened.dump();
  EXPECT_EQ(app.finish(), 0);
}

// Audited commands go on while the application data folder is full: the
// events that find no room are lost, but every line of the day file is
// whole, before and after space comes back.
TEST_F(FullDiskHeadlessTest, AFullDataFolderLosesEventsButNeverTearsALine) {
  auto data_disk = testing::mount_small_filesystem(1 << 20);
  if (!data_disk) GTEST_SKIP() << data_disk.error();
  const fs::path data_home = data_disk->root();
  constexpr int kWhileFull = 40;
  std::string after;
  {
    Headless app(data_home);
    const std::string root = open_trip(app);
    ASSERT_TRUE(data_disk->fill());
    for (int i = 0; i < kWhileFull; ++i) {
      testing::append_node(app, "page", root, "Full " + std::to_string(i));
    }
    data_disk->unfill();
    after = testing::append_node(app, "page", root, "Room again");
    EXPECT_EQ(app.finish(), 0);
  }
  const std::string trail = testing::audit_trail(data_home);
  ASSERT_TRUE(trail.ends_with('\n'));
  const std::regex whole(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN|ERROR) [a-z_.:]+: [^\n]*)");
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  std::istringstream lines(trail);
  int pages = 0;
  bool after_found = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    const auto stamps = std::distance(std::sregex_iterator(line.begin(), line.end(), stamp),
                                      std::sregex_iterator());
    EXPECT_EQ(stamps, 1) << line;
    if (line.find("op=\"node_inserted\"") == std::string::npos) continue;
    if (line.find(" kind=page ") != std::string::npos) ++pages;
    if (line.find("node_id=" + after + " ") != std::string::npos) after_found = true;
  }
  EXPECT_TRUE(after_found) << "the event after space came back is in the trail";
  EXPECT_LT(pages, kWhileFull + 1) << "the data folder was never full";
}

}  // namespace qm::desktop::full_disk_headless_test
