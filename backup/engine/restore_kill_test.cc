// The restore transfer killed at random moments: the engine driver restores
// every file of a generation into a folder and is stopped with SIGKILL,
// again and again. Whenever it stops, each target path is absent or holds
// exactly its object's bytes, only spools (".tmp…") lie beside them, and
// nothing was written anywhere else. The moments come from a seed printed
// at the start; QM_KILL_SEED replays one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/program.h"

namespace qm::restore::restore_kill_test {

namespace fs = std::filesystem;
using Fixture = testing::EngineCase<testing::ScriptedDestination<testing::FolderDestination>>;

using testing::files_below;
using testing::kill_seed;

class RestoreKill : public Fixture {};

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

  // One whole run: how long the kills are spread over, and the full result.
  const auto started = std::chrono::steady_clock::now();
  {
    testing::ChildProcess whole(argv, {});
    ASSERT_EQ(whole.wait(), 0) << whole.stderr_text();
  }
  const auto whole_run = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(files_below(root), expected);
  fs::remove_all(root);
  fs::create_directory(root);

  const unsigned seed = kill_seed();
  std::cout << "restore kill seed " << seed << " (QM_KILL_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      testing::ChildProcess child(argv, {});
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }  // killed with SIGKILL here, unless it had finished
    for (const auto& [path, bytes] : files_below(root)) {
      const fs::path name = fs::path(path).filename();
      if (is_temp_file_name(name.string(), ".tmp")) continue;
      ASSERT_TRUE(expected.contains(path)) << "not a file of the generation: " << path;
      ASSERT_EQ(bytes.size(), expected[path].size()) << path;
      ASSERT_TRUE(bytes == expected[path]) << path;
    }
  }
  EXPECT_EQ(files_below(store), stored) << "the destination was written to";
  // Nothing but the restore folder and the folders the test gave the driver
  // (its cache holds the work folder, emptied by the driver's sweeps).
  EXPECT_EQ(testing::names_in(own()), (std::vector<std::string>{"cache", "restored", "tmp"}));
}

}  // namespace qm::restore::restore_kill_test
