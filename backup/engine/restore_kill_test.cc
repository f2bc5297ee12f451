// The restore killed at random moments: the engine driver restores every
// file of a generation as the program does (restore::restore_into: a
// staging folder beside the target, published in one rename) and is
// stopped with SIGKILL, again and again. Whenever it stops, the target is
// empty or the whole generation, each file in a staging folder is absent
// or holds exactly its object's bytes, only spools (".tmp…") lie beside
// them, and nothing was written anywhere else; the next restore sweeps
// what the killed ones left. The moments come from a seed printed at the
// start; QM_KILL_SEED replays one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "backup/engine/restore_staging.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/program.h"

namespace qm::restore::restore_kill_test {

namespace fs = std::filesystem;
using Fixture = testing::EngineCase<testing::ScriptedDestination<testing::FolderDestination>>;

using testing::files_below;
using testing::kill_seed;

class RestoreKill : public Fixture {
 protected:
  // The target, and the staging folders beside it.
  std::vector<fs::path> restore_folders(const fs::path& root) {
    std::vector<fs::path> folders{root};
    for (const std::string& name : testing::names_in(own())) {
      if (name.starts_with(kStagingPrefix)) folders.push_back(own() / name);
    }
    return folders;
  }
};

TEST_F(RestoreKill, AKilledRestoreLeavesWholeFilesOrNone) {
  auto destination = fresh();
  const auto id = testing::generation_id(1);
  // Several files of many chunks each, so that kills land inside transfers.
  std::vector<testing::GenerationFile> files = {{"format.json", "{\"format_version\": 3}"}};
  for (char c = 'a'; c < 'g'; ++c) {
    files.push_back({std::string("blobs/") + c + c + "/" + c, std::string(600'000, c)});
  }
  std::map<std::string, std::string> expected;  // target path -> bytes
  {
    const DatabaseSnapshot taken = snapshot();
    auto& folder = destination->plain();
    ASSERT_TRUE(testing::put_generation_objects(folder, id, ObjectNaming::plain(), taken, files));
    ASSERT_TRUE(testing::put_manifest(folder, id, testing::manifest_for(taken, files, "nb")));
    for (const auto& file : files) expected[file.path] = file.bytes;
    expected["notebook.db"] = testing::read_text(taken.path);
  }
  const fs::path store = destination->destination().dir.path();
  const auto stored = files_below(store);
  const fs::path root = own() / "restored";
  fs::create_directory(root);
  const std::vector<std::string> argv = {QM_ENGINE_DRIVER, "restore-generation", store.string(), id,
                                         root.string()};

  // A whole run into the empty folder `root`, which it then holds.
  const auto restore_whole = [&] {
    fs::remove_all(root);
    fs::create_directory(root);
    testing::ChildProcess whole(argv, {});
    ASSERT_EQ(whole.wait(), 0) << whole.stderr_text();
    EXPECT_EQ(files_below(root), expected);
  };

  // One whole run: how long the kills are spread over, and the full result.
  const auto started = std::chrono::steady_clock::now();
  restore_whole();
  const auto whole_run = std::chrono::steady_clock::now() - started;

  const unsigned seed = kill_seed();
  std::cout << "restore kill seed " << seed << " (QM_KILL_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round restores into an empty folder, as a published one is not.
    fs::remove_all(root);
    fs::create_directory(root);
    {
      testing::ChildProcess child(argv, {});
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }  // killed with SIGKILL here, unless it had finished
    const auto published = files_below(root);
    ASSERT_TRUE(published.empty() || published == expected) << "a partly published target";
    for (const fs::path& folder : restore_folders(root)) {
      for (const auto& [path, bytes] : files_below(folder)) {
        const fs::path name = fs::path(path).filename();
        if (is_temp_file_name(name.string(), ".tmp")) continue;
        ASSERT_TRUE(expected.contains(path)) << "not a file of the generation: " << path;
        ASSERT_EQ(bytes.size(), expected[path].size()) << path;
        ASSERT_TRUE(bytes == expected[path]) << path;
      }
    }
  }
  // The next restore into the same folder sweeps the staging folders and
  // the work folder's records the killed ones left.
  restore_whole();
  EXPECT_EQ(files_below(store), stored) << "the destination was written to";
  // Nothing but the restore folder and the folders the test gave the driver
  // (its cache holds the work folder, emptied by the driver's sweeps).
  EXPECT_EQ(testing::names_in(own()), (std::vector<std::string>{"cache", "restored", "tmp"}));
}

}  // namespace qm::restore::restore_kill_test
