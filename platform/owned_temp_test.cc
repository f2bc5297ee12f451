/*
 * The tests check the form of a fresh name, then the staleness decision on bare strings, then both
 * sweeps on real folders. Helpers supply names of an ended process and of another computer, so no
 * test has to kill a writer. Two of the sweep tests compare the whole set of names left behind,
 * which catches a file wrongly removed as well as one wrongly kept.
 */
#include "platform/owned_temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/fs.h"
#include "platform/process_identity.h"
#include "testing/owned_temp_names.h"
#include "testing/test_support.h"

namespace qm::owned_temp::owned_temp_test {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = ".quillmark-tmp-writer-";

TEST(OwnedTemp, ANameSaysItsProcessAndComputer) {
  const std::string made = name(kPrefix);
  const std::string stem_part = stem(kPrefix);
  EXPECT_TRUE(made.starts_with(stem_part)) << made;
  EXPECT_EQ(made.size(), stem_part.size() + 6) << made;
  // The process tag must follow the prefix directly, as is_stale starts reading the identity
  // there.
  EXPECT_TRUE(stem_part.starts_with(std::string(kPrefix) + this_process().tag() + "-"))
      << stem_part;
}

TEST(OwnedTemp, OnlyThisComputersNamesOfEndedProcessesAreStale) {
  const std::string here = testing::machine_part(kPrefix);
  const std::string gone = testing::ended_process().tag();
  const std::string prefix(kPrefix);
  struct Case {
    std::string name;
    bool stale;
  };
  // The true rows need a computer that has an identity, since without one nothing is stale.
  // Process id 4194304000 lies far above 4194304, the highest limit Linux allows. From the fifth
  // row on, each name breaks one rule: another writer's prefix, five random characters, seven, a
  // letter before the process id, a machine part one character short, and no prefix at all.
  const Case cases[] = {
      {name(kPrefix), false},  // this process, alive
      {testing::stale_temp_name(kPrefix), true},
      {prefix + "4194304000-77-" + here + "-abcDEF", true},  // no such process
      {testing::foreign_temp_name(kPrefix), false},
      {".quillmark-tmp-other-" + gone + "-" + here + "-abcDEF", false},
      {prefix + gone + "-" + here + "-abcDE", false},
      {prefix + gone + "-" + here + "-abcDEFG", false},
      {prefix + "x" + gone + "-" + here + "-abcDEF", false},
      {prefix + gone + "-" + here.substr(1) + "-abcDEF", false},
      {".tmpabcDEF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_stale(c.name, kPrefix), c.stale) << c.name;
}

TEST(OwnedTemp, ASweepRemovesOnlyStaleFiles) {
  testing::TempDir tmp;
  const std::string stale = testing::stale_temp_name(kPrefix);
  // "folder" has six letters, so this name passes for a stale one and only the entry's kind saves
  // it from removal.
  const std::string stale_folder = std::string(kPrefix) + testing::ended_process().tag() + "-" +
                                   testing::machine_part(kPrefix) + "-folder";
  const std::string live = name(kPrefix);
  const std::string foreign = testing::foreign_temp_name(kPrefix);
  for (const std::string& file : {stale, live, foreign, std::string(".tmpabcDEF")}) {
    std::ofstream(tmp / file) << "x";
  }
  fs::create_directory(tmp / stale_folder);  // a folder is never removed
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  sweep(dir.get(), kPrefix);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{live, foreign, ".tmpabcDEF", stale_folder}));
}

// A sweep reads the folder afresh each time: a second one through the same
// descriptor, or through one that can only name the folder, still sees
// every file.
TEST(OwnedTemp, EverySweepThroughOneDescriptorSeesTheWholeFolder) {
  testing::TempDir tmp;
  // An O_PATH descriptor names a folder but cannot be read for its entries, so this round passes
  // only if the listing opens the folder anew.
  for (const int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    UniqueFd dir(::open(tmp.path().c_str(), flags | O_CLOEXEC));
    ASSERT_TRUE(dir);
    // Reading a folder leaves its descriptor's position at the end. A listing that went on from
    // there would miss the second round's file.
    for (int round = 0; round < 2; ++round) {
      const std::string stale = testing::stale_temp_name(kPrefix);
      std::ofstream(tmp / stale) << "x";
      sweep(dir.get(), kPrefix);
      EXPECT_FALSE(fs::exists(tmp / stale)) << "flags " << flags << ", sweep " << round + 1;
    }
  }
}

// The start-up's sweep takes every kind's stale files, and only those.
TEST(OwnedTemp, TheSweepOfEveryKindTakesEachKindsStaleFiles) {
  testing::TempDir tmp;
  const std::string save = ".quillmark-tmp-save-";
  const std::string registry = ".quillmark-tmp-registry-";
  const std::string live = name(registry);
  const std::string foreign = testing::foreign_temp_name(save);
  // With no kind, the first dash after the common start is the one behind the process id. The id
  // is then taken for the kind, and what follows is not a complete name.
  const std::string no_kind = ".quillmark-tmp-" + testing::ended_process().tag() + "-" +
                              testing::machine_part(save) + "-abcDEF";
  // The ending is that of a stale name, so the different start alone keeps this file.
  const std::string others_kind = ".quillmark-restore-" + testing::ended_process().tag() + "-" +
                                  testing::machine_part(save) + "-abcDEF";
  for (const std::string& file :
       {testing::stale_temp_name(save), testing::stale_temp_name(registry), live, foreign, no_kind,
        others_kind, std::string("app-settings.json")}) {
    std::ofstream(tmp / file) << "x";
  }
  sweep_every_kind(tmp.path());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    left.insert(entry.path().filename().string());
  }
  // Seven files were made and five remain: just the stale names of the two kinds are gone.
  EXPECT_EQ(left,
            (std::set<std::string>{live, foreign, no_kind, others_kind, "app-settings.json"}));
}

}  // namespace qm::owned_temp::owned_temp_test
