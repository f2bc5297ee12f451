#include "api-host/backup/backup_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_data.h"
#include "svc-file/app_settings.h"
#include "testing/test_support.h"

namespace qm::backup_dispatch {
namespace backup_history_test {

namespace fs = std::filesystem;

fs::path settings_file(const fs::path& app_data) {
  return app_files_folder(app_data) / "app-settings.json";
}

// The file's inode: a save replaces the file, so an unchanged inode means
// nothing was written, whatever the bytes say.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<BackupHistoryEntry> stored_history(const fs::path& app_data) {
  const auto loaded = AppSettings::load(app_data);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().display());
  return loaded ? loaded->backup_history : std::vector<BackupHistoryEntry>{};
}

// A new pair is appended (creating the file with the default preferences), a
// later time replaces the pair's own time where it stands, and the same
// second again writes nothing at all.
TEST(BackupHistory, ARecordIsAppendedUpdatedInPlaceAndTheSameSecondWritesNothing) {
  testing::TempDir data;
  record_backup_history(data.path(), "nb-1", "dest-1", 1700000000.0);
  record_backup_history(data.path(), "nb-2", "dest-1", 1700000001.0);
  ASSERT_TRUE(fs::exists(settings_file(data.path())));
  EXPECT_EQ(AppSettings::load(data.path())->theme, "dark") << "a new file holds the defaults";

  record_backup_history(data.path(), "nb-1", "dest-1", 1700000100.0);
  EXPECT_EQ(stored_history(data.path()),
            (std::vector<BackupHistoryEntry>{{"nb-1", "dest-1", 1700000100.0},
                                             {"nb-2", "dest-1", 1700000001.0}}))
      << "the updated pair keeps its place";

  const std::string before = testing::read_text(settings_file(data.path()));
  const ino_t inode = inode_of(settings_file(data.path()));
  record_backup_history(data.path(), "nb-1", "dest-1", 1700000100.0);
  EXPECT_EQ(inode_of(settings_file(data.path())), inode) << "the same second rewrote the file";
  EXPECT_EQ(testing::read_text(settings_file(data.path())), before);

  // Pairs are compared as exact text: another case is another notebook.
  record_backup_history(data.path(), "NB-1", "dest-1", 1700000100.0);
  EXPECT_EQ(stored_history(data.path()).size(), 3u);
}

// With 64 other pairs recorded, a new pair's success drops the oldest and
// leaves the history newest first.
TEST(BackupHistory, ASixtyFifthPairDropsTheOldestAndSortsNewestFirst) {
  testing::TempDir data;
  // Recorded out of time order, so the cut has to sort to find the oldest.
  for (int i = 0; i < 64; ++i) {
    const int at = (i * 37) % 64;  // a permutation of 0..63
    record_backup_history(data.path(), "nb-" + std::to_string(at), "dest", 1000.0 + at);
  }
  ASSERT_EQ(stored_history(data.path()).size(), 64u) << "a full history is not yet cut";
  record_backup_history(data.path(), "new", "dest", 5000.0);

  const auto history = stored_history(data.path());
  ASSERT_EQ(history.size(), 64u);
  EXPECT_EQ(history.front(), (BackupHistoryEntry{"new", "dest", 5000.0}));
  EXPECT_EQ(history.back(), (BackupHistoryEntry{"nb-1", "dest", 1001.0}));
  for (std::size_t i = 1; i < history.size(); ++i) {
    EXPECT_GT(history[i - 1].last_success_at, history[i].last_success_at) << i;
    EXPECT_NE(history[i].notebook_id, "nb-0") << "the oldest entry stayed";
  }
}

// A settings file the build cannot read is never replaced by a record of
// its own: the file stays byte for byte, and nothing is reported.
TEST(BackupHistory, AnUnreadableSettingsFileIsLeftAsItIs) {
  const std::string kFiles[] = {
      R"({"schema_version":2,"payload":{"theme":"from-a-newer-build","backup_history":[]}})",
      R"({"schema_version":1,"payload":{"theme":)",
  };
  for (const std::string& text : kFiles) {
    testing::TempDir data;
    fs::create_directories(app_files_folder(data.path()));
    testing::write_text(settings_file(data.path()), text);
    record_backup_history(data.path(), "nb", "dest", 1700000000.0);
    EXPECT_EQ(testing::read_text(settings_file(data.path())), text);
  }

  // A folder that cannot hold the file: the record is dropped quietly.
  testing::TempDir data;
  testing::write_text(app_files_folder(data.path()), "a file where the folder belongs");
  record_backup_history(data.path(), "nb", "dest", 1700000000.0);
  EXPECT_TRUE(fs::is_regular_file(app_files_folder(data.path())));
}

// Recordings from many threads at once all survive: each one's load and
// save happen under the settings write lock, so none puts the file back to
// what it loaded before another's save.
TEST(BackupHistory, RecordingsFromManyThreadsAreNeverLost) {
  testing::TempDir data;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;  // 48 pairs: under the history's bound
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        record_backup_history(data.path(), "nb-" + std::to_string(t), "dest-" + std::to_string(i),
                              1700000000.0 + i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored_history(data.path()).size(), std::size_t{kThreads * kPerThread});
}

}  // namespace backup_history_test
}  // namespace qm::backup_dispatch
