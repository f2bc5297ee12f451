#include "platform/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/process_identity.h"
#include "testing/test_support.h"

namespace qm::platform::work_folder_test {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A cache folder of the test's own.
class WorkFolderTest : public ::testing::Test {
 protected:
  testing::TempDir cache_;
  testing::ScopedEnv env_{"XDG_CACHE_HOME", cache_.path().c_str()};
  const fs::path root_ = cache_.path() / "com.kestrelia.quillmark" / "work";
  // This process with a start time it never had: one that is gone.
  const ProcessIdentity gone_{this_process().pid, this_process().started + 1};
};

TEST_F(WorkFolderTest, ARunsFilesArePrivateNamedForItsProcessAndGoWithIt) {
  EXPECT_EQ(work_root(), root_);
  const std::string tag = this_process().tag() + "-";
  fs::path folder_path;
  fs::path file_path;
  {
    auto folder = create_work_folder();
    ASSERT_TRUE(folder.has_value()) << folder.error().display();
    auto file = create_work_file();
    ASSERT_TRUE(file.has_value()) << file.error().display();
    folder_path = folder->path();
    file_path = file->path();
    for (const fs::path& made : {folder_path, file_path}) {
      EXPECT_EQ(made.parent_path(), root_);
      EXPECT_TRUE(made.filename().string().starts_with(tag)) << made;
    }
    EXPECT_EQ(mode_of(root_), 0700);
    EXPECT_EQ(mode_of(root_.parent_path()), 0700);
    EXPECT_EQ(mode_of(folder_path), 0700);
    EXPECT_EQ(mode_of(file_path), 0600);
  }
  EXPECT_FALSE(fs::exists(folder_path));
  EXPECT_FALSE(fs::exists(file_path));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(WorkFolderTest, ASweepRemovesWhatGoneProcessesLeftAndNothingElse) {
  fs::create_directories(root_);
  const fs::path outside = cache_.path() / "elsewhere";
  fs::create_directories(outside);
  // Left by a gone process: a folder with a file, a file, and a record of a
  // folder elsewhere that carries its tag, and one of a folder that does not.
  const fs::path dead_folder = root_ / (gone_.tag() + "-abcdef");
  fs::create_directories(dead_folder / "inner");
  testing::write_text(dead_folder / "inner" / "snapshot.db", "plaintext");
  testing::write_text(root_ / (gone_.tag() + "-ghijkl"), "spool");
  const fs::path tagged = outside / (".quillmark-restore-" + gone_.tag() + "-m-XXXXXX");
  const fs::path untagged = outside / "Trip.quillmark";
  fs::create_directories(tagged / "blobs");
  fs::create_directories(untagged);
  testing::write_text(root_ / (gone_.tag() + "-aaaaaa.outside"), tagged.string());
  testing::write_text(root_ / (gone_.tag() + "-bbbbbb.outside"), untagged.string());
  // Not to be touched: a live process's entry, and names of no process.
  const std::string live = this_process().tag() + "-livexx";
  fs::create_directories(root_ / live);
  testing::write_text(root_ / "notes.txt", "mine");
  testing::write_text(root_ / ".tmpabcdef", "");

  sweep_stale_work();
  EXPECT_EQ(testing::names_in(root_), (std::vector<std::string>{".tmpabcdef", live, "notes.txt"}));
  EXPECT_FALSE(fs::exists(tagged));
  EXPECT_TRUE(fs::exists(untagged));

  // A new run's creation sweeps first.
  testing::write_text(root_ / (gone_.tag() + "-cccccc"), "spool");
  auto folder = create_work_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(fs::exists(root_ / (gone_.tag() + "-cccccc")));
}

TEST_F(WorkFolderTest, ARecordNamesItsPathUntilDropped) {
  const fs::path outside = cache_.path() / (".quillmark-restore-" + this_process().tag() + "-m-x");
  fs::path record_path;
  {
    auto record = record_outside_work(outside);
    ASSERT_TRUE(record.has_value()) << record.error().display();
    record_path = record->path();
    EXPECT_TRUE(record_path.filename().string().ends_with(".outside"));
    EXPECT_EQ(testing::read_text(record_path), outside.string());
  }
  EXPECT_FALSE(fs::exists(record_path));
}

TEST_F(WorkFolderTest, WithoutACacheFolderTheDataFolderHoldsIt) {
  testing::ScopedEnv no_cache("XDG_CACHE_HOME", "relative/cache");
  testing::ScopedEnv no_home("HOME", "");
  testing::ScopedEnv data("XDG_DATA_HOME", cache_.path().c_str());
  EXPECT_EQ(work_root(), cache_.path() / "com.kestrelia.quillmark" / "work");
}

}  // namespace qm::platform::work_folder_test
