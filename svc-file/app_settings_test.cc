#include "svc-file/app_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_data.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

BackupHistoryEntry entry(std::string notebook, double at, std::string destination = "d") {
  return {std::move(notebook), std::move(destination), at};
}

// The notebook ids of a history, in order.
std::vector<std::string> notebooks_of(const std::vector<BackupHistoryEntry>& history) {
  std::vector<std::string> out;
  for (const auto& e : history) out.push_back(e.notebook_id);
  return out;
}

TEST(AppSettingsHistory, ARecordedBackupAppendsOrMovesTheTimeInPlace) {
  AppSettings s;
  s.backup_history = {entry("a", 100), entry("b", 200)};
  EXPECT_TRUE(s.upsert_backup_history("c", "d", 300));
  EXPECT_EQ(notebooks_of(s.backup_history), (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_FALSE(s.upsert_backup_history("a", "d", 100)) << "the same time changes nothing";
  EXPECT_TRUE(s.upsert_backup_history("a", "d", 400));
  EXPECT_EQ(s.backup_history[0], entry("a", 400)) << "overwritten where it stands";
  EXPECT_TRUE(s.upsert_backup_history("a", "other", 50)) << "another destination is another pair";
  EXPECT_EQ(s.backup_history.size(), 4u);

  // Ids are compared byte for byte; a time that is not a number is never the
  // same time.
  EXPECT_TRUE(s.upsert_backup_history("A", "d", 400));
  EXPECT_TRUE(s.upsert_backup_history("b", "d", std::nan("")));
  EXPECT_TRUE(s.upsert_backup_history("b", "d", std::nan("")));
}

TEST(AppSettingsHistory, The65thPairSortsTheHistoryAndTheOldestLeaves) {
  AppSettings s;
  for (int i = 0; i < 64; ++i) s.backup_history.push_back(entry("n" + std::to_string(i), 1000 + i));
  // Two entries share the smallest time: after the stable sort the later one
  // stands last, and it is the one dropped.
  s.backup_history[10].last_success_at = 1;
  s.backup_history[20].last_success_at = 1;
  EXPECT_TRUE(s.upsert_backup_history("new", "d", 5000));
  ASSERT_EQ(s.backup_history.size(), kMaxBackupHistory);
  EXPECT_EQ(s.backup_history.front().notebook_id, "new");
  EXPECT_EQ(s.backup_history.back().notebook_id, "n10");
  for (std::size_t i = 1; i < s.backup_history.size(); ++i) {
    EXPECT_GE(s.backup_history[i - 1].last_success_at, s.backup_history[i].last_success_at);
  }
}

TEST(AppSettingsHistory, SortingIsStableAndNewestFirst) {
  std::vector<BackupHistoryEntry> history = {entry("a", 1), entry("b", 3), entry("c", 1),
                                             entry("d", std::nan("")), entry("e", 3)};
  AppSettings::sort_backup_history(history);
  EXPECT_EQ(notebooks_of(history), (std::vector<std::string>{"b", "e", "a", "c", "d"}));
}

TEST(AppSettingsFile, AHandWrittenFileIsReadAsItIsUntilABackupIsRecorded) {
  testing::TempDir data;
  fs::create_directories(app_files_folder(data.path()));
  std::string history;
  for (int i = 0; i < 80; ++i) {
    history += std::string(i ? "," : "") + R"({"notebook_id":"n)" + std::to_string(i) +
               R"(","destination_id":"d","last_success_at":)" + std::to_string(1000 + i) + "}";
  }
  testing::write_text(app_files_folder(data.path()) / "app-settings.json",
                      R"({"schema_version":1,"payload":{"theme":"t","recent_bundle_paths":[],)"
                      R"("ui_scale":300,"backup_history":[)" +
                          history + "]}}");
  auto loaded = AppSettings::load(data.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->ui_scale, 300);
  EXPECT_EQ(loaded->backup_history.size(), 80u);
  EXPECT_EQ(loaded->backup_history.front().notebook_id, "n0");

  const auto saved = AppSettings::update(
      data.path(), [](AppSettings& s) { return s.upsert_backup_history("n0", "d", 9999); });
  ASSERT_TRUE(saved && *saved);
  loaded = AppSettings::load(data.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->backup_history.size(), kMaxBackupHistory);
  EXPECT_EQ(loaded->backup_history.front(), entry("n0", 9999));
  EXPECT_EQ(loaded->backup_history.back().notebook_id, "n17") << "the 16 oldest left";
  EXPECT_EQ(loaded->ui_scale, 300) << "a recorded backup changes nothing else";
}

// A process killed at any moment of a save leaves the previous record or the
// new one, whole and readable.
TEST(AppSettingsFile, ASaveKilledAtAnyMomentLeavesAWholeRecord) {
  testing::TempDir data;
  ASSERT_TRUE(AppSettings::save(data.path(), AppSettings{}));
  constexpr std::size_t kPaths = 300;

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> wait_us(0, 3'000);
  for (int round = 0; round < 30; ++round) {
    const std::string prefix = "round-" + std::to_string(round) + "-";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves in a loop until killed.
      AppSettings s;
      s.recent_bundle_paths.assign(kPaths, std::string(100, 'p'));
      for (long i = 0;; ++i) {
        s.theme = prefix + std::to_string(i);
        (void)AppSettings::save(data.path(), s);
      }
    }
    // Once the child's saves have begun, it is killed at a random moment.
    for (int i = 0; i < 2000; ++i) {
      const auto loaded = AppSettings::load(data.path());
      if (loaded && loaded->theme.starts_with(prefix)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto loaded = AppSettings::load(data.path());
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    EXPECT_TRUE(loaded->theme.starts_with(prefix)) << loaded->theme;
    EXPECT_EQ(loaded->recent_bundle_paths.size(), kPaths) << "a record is never cut short";
  }
}

}  // namespace
}  // namespace qm
