// A generation delete killed at random moments: the engine driver deletes a
// manifest, lowers the watermark and reclaims the orphans at a folder that
// also holds the user's files, and is stopped with SIGKILL, again and again.
// Whenever it stops, every generation still listed verifies, nothing
// outside the backups' layout changed, the watermark lets a later reclaim
// go on, and a second delete of the same
// generation removes every orphan left. The moments come from a seed
// printed at the start; QM_KILL_SEED replays one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "backup/engine/reclaim.h"
#include "backup/engine/verify.h"
#include "backup/format/envelope_transport.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/program.h"

namespace qm::reclaim::reclaim_kill_test {

namespace fs = std::filesystem;
using Fixture = testing::EngineCase<testing::ScriptedDestination<testing::FolderDestination>>;

class ReclaimKill : public Fixture {
 protected:
  // The files outside the backups' layout (the control objects aside: the
  // delete lowers the watermark; and the folder's put spools, which a kill
  // during the lowering leaves behind).
  static std::map<std::string, std::string> untouchable(const fs::path& folder) {
    auto files = testing::files_below(folder);
    std::erase_if(files, [](const auto& file) {
      return in_backup_layout(file.first) || backup::is_cleartext_key(file.first) ||
             fs::path(file.first).filename().string().starts_with(filesystem::kObjectTempPrefix);
    });
    return files;
  }
  // The layout's objects that no manifest names any more.
  static std::vector<std::string> orphans(const fs::path& folder) {
    FolderTransport transport(folder, "destination-id");
    auto live = collect_live_keys(transport, std::nullopt, ObjectNaming::plain());
    EXPECT_TRUE(live) << live.error().debug();
    std::vector<std::string> found;
    for (const auto& [path, bytes] : testing::files_below(folder)) {
      if (live && is_orphan(path, *live)) found.push_back(path);
    }
    return found;
  }
  // Every generation the folder lists verifies; answers how many there are.
  static std::size_t verify_listed(const fs::path& folder) {
    FolderTransport transport(folder, "destination-id");
    auto listed = generations::summarise(transport);
    EXPECT_TRUE(listed) << listed.error().debug();
    if (!listed) return 0;
    for (const auto& generation : *listed) {
      auto verified = verify::verify_generation(transport, generation.id, ObjectNaming::plain());
      EXPECT_TRUE(verified) << generation.id.value_or("legacy") << ": "
                            << verified.error().display();
    }
    return listed->size();
  }
};

TEST_F(ReclaimKill, AKilledGenerationDeleteLosesNoLiveObjectAndNothingOutside) {
  const fs::path original = own() / "original";
  {
    auto destination = fresh();
    for (int n = 1; n <= 3; ++n) {
      write(*destination, testing::generation_id(n), "notebook-id",
            [n](destination::BackupManifest& m) { m.ordinal = static_cast<std::uint64_t>(n); });
    }
    auto& folder = destination->plain();
    ASSERT_TRUE(reclaim_mark::store(folder, ReclaimWatermark{1, 3, 3, 3}));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(testing::put_object(
          folder,
          ObjectKey::parse("blobs/o" + std::to_string(i % 7) + "/orphan-" + std::to_string(i)),
          std::string(2'000, 'o')));
    }
    const fs::path root = folder.root();
    fs::create_directories(root / "notes");
    testing::write_text(root / "notes" / "todo.txt", "milk");
    fs::create_directories(root / "Work.quillmark" / "blobs" / "ab");
    testing::write_text(root / "Work.quillmark" / "blobs" / "ab" / "abcdef", "a user's blob");
    testing::write_text(root / "Work.quillmark" / "notebook.db", "a user's notebook");
    fs::copy(root, original, fs::copy_options::recursive);
  }
  const auto untouched = untouchable(original);
  const fs::path store = own() / "store";
  const auto fresh_store = [&] {
    fs::remove_all(store);
    fs::copy(original, store, fs::copy_options::recursive);
  };
  const std::vector<std::string> argv = {QM_ENGINE_DRIVER, "delete-generation", store.string(),
                                         testing::generation_id(2)};

  // One whole delete: how long the kills are spread over, and its result.
  fresh_store();
  const auto started = std::chrono::steady_clock::now();
  {
    testing::ChildProcess whole(argv, {});
    ASSERT_EQ(whole.wait(), 0) << whole.stderr_text();
  }
  const auto whole_run = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(orphans(store), std::vector<std::string>{});
  EXPECT_EQ(verify_listed(store), 2u);

  const unsigned seed = testing::kill_seed();
  std::cout << "reclaim kill seed " << seed << " (QM_KILL_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh_store();
    {
      testing::ChildProcess child(argv, {});
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }  // killed with SIGKILL here, unless it had finished
    const std::size_t listed = verify_listed(store);
    EXPECT_TRUE(listed == 2u || listed == 3u) << listed;
    ASSERT_EQ(untouchable(store), untouched) << "something outside the layout changed";
    {
      // Whatever the kill left, the watermark is no higher than the listing:
      // a later run's reclaim is not refused.
      FolderTransport transport(store, "destination-id");
      auto complete = check_listing_complete(transport);
      EXPECT_TRUE(complete) << complete.error().display();
    }

    testing::ChildProcess again(argv, {});
    const auto said = again.read_line();
    ASSERT_EQ(again.wait(), 0) << again.stderr_text();
    EXPECT_TRUE(said && said->starts_with("removed ")) << said.value_or("nothing");
    EXPECT_EQ(orphans(store), std::vector<std::string>{});
    EXPECT_EQ(verify_listed(store), 2u);
    ASSERT_EQ(untouchable(store), untouched);
  }
}

}  // namespace qm::reclaim::reclaim_kill_test
