// The real program stopped at named moments (the test hooks' pause points,
// platform/pause_point.h), killed there with SIGKILL, and started again:
// what the kill left must trip nothing, so that these moments are checked
// in every run, whatever the random campaign of
// crash_leftovers_keyring_test.cc happens to hit.
//
// A backup to an encrypted folder: each moment leaves an object write's
// temporary file, empty, in one place of the layout; the restarted program
// lists the generations, backs up, verifies each and finds what
// testing/backup/crash_case.h looks for (no temporary file left, no empty
// folder in the layout, no lease, the user's own folders beside the layout
// untouched). The destination then takes a delete with its reclaim and a
// restore, and the user's folders are still as they were.
//
// A generation's delete at a plain folder, an encrypted one and a paired
// host, killed before it lowered the reclaim watermark: the next backup from
// this computer is not refused its reclaim, and takes what the deleted
// generation alone held.
//
// Runs under the Secret Service fixture: the restarted program opens the
// destination by itself from the keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/engine/delete_records.h"
#include "backup/objects/object_layout.h"
#include "backup/transport/folder_files.h"
#include "testing/backup/crash_case.h"
#include "testing/process/headless.h"

namespace qm::desktop::crash_moments_keyring_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::crash_case::Place;

// The object writes' temporary files below `root`, by path below it, each
// with its size.
std::vector<std::pair<std::string, std::uintmax_t>> write_leftovers(const fs::path& root) {
  std::vector<std::pair<std::string, std::uintmax_t>> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(filesystem::kObjectTempPrefix)) {
      found.emplace_back(entry.path().lexically_relative(root).string(), entry.file_size());
    }
  }
  return found;
}

class CrashMoments : public testing::crash_case::CrashCase {
 protected:
  // Starts the program with the pause point `point` armed and the notebook
  // open, lets `change` change the notebook, sends `cmd` and waits until the
  // program stops at the point; it is killed (SIGKILL) as it goes.
  void kill_at(std::string_view point, const std::function<void(Headless&)>& change,
               const std::string& cmd, const Json& args) {
    Headless app(home_.path(), {"env", tmpdir()}, Headless::Hooks{"pause=" + std::string(point)});
    root_ = testing::open_root(app, trip_);
    change(app);
    app.send(cmd, args);
    app.await_stderr("paused at " + std::string(point));
  }
  // A page with a new picture, whose blob the next backup must store; the
  // notebook as it now reads is what a restore must give.
  void add_picture(Headless& app) {
    const std::string page = testing::append_node(app, "page", root_, "Harbour");
    testing::drop_photo(app, page, testing::drawn_photo(files_, ++pictures_));
    shown_ = testing::read_back(app, root_);
  }

  int pictures_ = 0;
};

TEST_F(CrashMoments, AWriteKilledAnywhereInTheLayoutTripsNothing) {
  made();
  const Place sealed = folder_place("sealed", true);
  {
    auto app = start_open();
    back_up(*app, sealed);
    finish(app);
  }
  // Where each moment leaves the killed write's temporary file: the folder
  // of the generation being written (the fault once met: a sealed listing
  // took it for a truncated object and refused every backup after it), the
  // blobs' folder two levels of keyed names deep (a new picture's), and the
  // top (the run's lease).
  const auto unchanged = [](Headless&) {};
  const struct {
    std::string_view point;
    std::function<void(Headless&)> change;
    std::string_view folder;
    std::ptrdiff_t depth;  // of the folder below the destination
  } moments[] = {
      {"folder_object.temp_made.generations", unchanged, "generations", 2},
      {"folder_object.temp_made.blobs", [&](Headless& app) { add_picture(app); }, "blobs", 3},
      {"folder_object.temp_made.top", unchanged, "", 0},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.point);
    kill_at(moment.point, moment.change, "back_up_now", destination_req(sealed));
    if (HasFailure()) return;
    const auto leftovers = write_leftovers(sealed.objects);
    ASSERT_EQ(leftovers.size(), 1u);
    const fs::path left = leftovers.front().first;
    EXPECT_EQ(std::distance(left.begin(), left.end()), moment.depth + 1) << left;
    EXPECT_EQ(moment.depth == 0 ? "" : left.begin()->string(), moment.folder) << left;
    EXPECT_EQ(leftovers.front().second, 0u) << left;

    auto app = start_open();
    const std::size_t before = generations(*app, sealed).size();
    EXPECT_GE(before, 1u);
    check_after_kill(*app, sealed);
    EXPECT_EQ(generations(*app, sealed).size(), before + 1);
    finish(app);
  }

  auto app = start_open();
  const std::vector<std::string> ids = generations(*app, sealed);
  ASSERT_GE(ids.size(), 2u);
  const Json deleted = app->call("delete_backup_generation",
                                 destination_req(sealed, {{"generation_id", ids.back()}}));
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_EQ(deleted["ok"]["reclaim_refused_stale_listing"], false) << deleted.dump();
  check_restores_equal(*app, sealed);
  EXPECT_EQ(testing::crash_case::users_own_found(sealed.objects), testing::crash_case::users_own());
  EXPECT_EQ(testing::crash_case::stray_entries(sealed.objects, true), std::vector<std::string>{});
  finish(app);
}

// The files of a destination's layout, by path below it.
std::vector<std::string> layout_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path relative = entry.path().lexically_relative(root);
    if (entry.is_regular_file() && object_layout::is_layout_folder(relative.begin()->string())) {
      found.push_back(relative.string());
    }
  }
  std::ranges::sort(found);
  return found;
}

// The records of killed deletes in the program's work folder.
std::vector<std::string> delete_records_in(const fs::path& cache) {
  std::vector<std::string> names = testing::work_entries(cache);
  std::erase_if(names, [](const std::string& name) {
    return !name.starts_with(delete_records::kRecordPrefix);
  });
  return names;
}

// A suite of its own, so that each runs within its time.
class DeleteCrashMoments : public CrashMoments {};

// A generation's delete stopped at its named moments and killed there: its
// record written with the manifest still there, and the manifest deleted
// with the watermark not yet lowered (above the listing). The program
// started again backs up there; the record is finished first, so the run's
// reclaim is not refused and, once the manifest had gone, takes the deleted
// generation's own objects (its folder and its snapshot) and nothing else.
TEST_F(DeleteCrashMoments, ADeleteKilledBeforeItsLoweringLeavesTheNextBackupReclaiming) {
  made();
  std::vector<Place> places;
  places.push_back(folder_place("plain", false));
  places.push_back(folder_place("sealed", true));
  places.push_back(host_place());
  const auto unchanged = [](Headless&) {};
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    std::vector<std::string> ids;
    {
      // Three generations, the middle one alone in holding its snapshot.
      auto app = start_open();
      back_up(*app, place);
      add_picture(*app);
      back_up(*app, place);
      add_picture(*app);
      back_up(*app, place);
      ids = generations(*app, place);
      finish(app);
    }
    ASSERT_EQ(ids.size(), 3u);
    const std::string doomed = ids[1];
    const fs::path own_folder = place.objects / "generations" / doomed;
    const struct {
      std::string_view point;
      bool manifest_gone;
    } moments[] = {
        {"generation_delete.recorded", false},
        {"generation_delete.manifest_deleted", true},
    };
    for (const auto& moment : moments) {
      SCOPED_TRACE(moment.point);
      const std::vector<std::string> before = layout_files(place.objects);
      kill_at(moment.point, unchanged, "delete_backup_generation",
              destination_req(place, {{"generation_id", doomed}}));
      if (HasFailure()) return;
      EXPECT_EQ(fs::exists(own_folder / "manifest.json"), !moment.manifest_gone);
      EXPECT_EQ(delete_records_in(cache_).size(), 1u);

      auto app = start_open();
      const Json run = check_after_kill(*app, place);
      EXPECT_EQ(run["ok"]["reclaim_refused_stale_listing"], false) << run.dump();
      const std::vector<std::string> listed = generations(*app, place);
      EXPECT_EQ(std::ranges::find(listed, doomed) != listed.end(), !moment.manifest_gone);
      finish(app);

      const std::vector<std::string> after = layout_files(place.objects);
      std::vector<std::string> gone;
      std::ranges::set_difference(before, after, std::back_inserter(gone));
      if (!moment.manifest_gone) {
        EXPECT_EQ(gone, std::vector<std::string>{}) << "nothing is reclaimed";
        continue;
      }
      EXPECT_FALSE(fs::exists(own_folder)) << "the generation's folder is reclaimed";
      const std::string own_prefix = "generations/" + doomed + "/";
      const auto own = std::erase_if(
          gone, [&](const std::string& path) { return path.starts_with(own_prefix); });
      EXPECT_GE(own, 1u) << "what its folder held went";
      ASSERT_EQ(gone.size(), 1u) << "its snapshot, and nothing else, went";
      EXPECT_TRUE(gone.front().starts_with("snapshots/")) << gone.front();
    }
  }
}

}  // namespace qm::desktop::crash_moments_keyring_hooks_test
