// `back_up_now` in process, on a real notebook and a real folder
// destination, with the history stamped by a clock the test sets: what the
// headless program cannot show (two runs in one second, a notebook without
// its database connection).
#include "api-host/backup/backup_dispatch_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api-host/notebook_state.h"
#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/engine/upload_record.h"
#include "platform/app_data.h"
#include "svc-file/app_settings.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/backup/sealed_destination.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_run_test {

namespace fs = std::filesystem;

class BackupNowTest : public ::testing::Test {
 protected:
  BackupNowTest() {
    notebook_.create_bundle();
    clock_.set_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  }

  void open() { handle_.active.lock()->emplace(notebook_.open_bundle()); }

  std::expected<BackupRunDto, BackupCommandError> back_up() {
    return back_up_now_with_clock(req_, parts_, clock_);
  }

  fs::path settings_file() const { return app_files_folder(app_.path()) / "app-settings.json"; }

  // The file's inode and text: a save replaces the file, so the same inode
  // means it was not written.
  std::pair<ino_t, std::string> settings_state() const {
    struct stat st{};
    if (::stat(settings_file().c_str(), &st) != 0) return {0, ""};
    return {st.st_ino, testing::read_text(settings_file())};
  }

  testing::TempDir app_;
  testing::TempDir destinations_;
  testing::NotebookFolder notebook_;
  testing::ManualClock clock_;
  NotebookHandle handle_;
  BackupSession session_{app_.path(), PassphraseStorePolicy::automatic(),
                         std::make_shared<testing::MemorySecretStore>()};
  AppDataFolder app_data_{app_.path()};
  BackupCommandParts parts_{session_, handle_, app_data_, {}};
  BackupRequest req_{DestinationPath{(destinations_.path() / "backups").string()}};
};

// A success in the second already recorded leaves the settings file as it
// is; the next second is recorded in place.
TEST_F(BackupNowTest, TwoRunsInOneSecondWriteTheHistoryOnce) {
  open();
  const auto first = back_up();
  ASSERT_TRUE(first) << first.error().message;
  const auto stamped = settings_state();
  ASSERT_NE(stamped.first, 0u);

  const auto second = back_up();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(second->run_id, first->run_id);
  EXPECT_EQ(settings_state(), stamped) << "the same second rewrote the settings";

  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(back_up());
  const auto history = AppSettings::load(app_.path())->backup_history;
  EXPECT_EQ(history, (std::vector<BackupHistoryEntry>{
                         {first->notebook_id, first->destination_id, 1'700'000'001.0}}));
}

// What this computer's failed runs put at a destination is recorded beside
// the registry of destinations, one file per destination and notebook; a
// run that succeeds drops its record.
TEST_F(BackupNowTest, ASuccessfulRunDropsTheRecordOfWhatFailedRunsPut) {
  open();
  const auto first = back_up();
  ASSERT_TRUE(first) << first.error().message;
  const fs::path records = app_files_folder(app_.path()) / "backup-uploads";
  EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
  backup_run::UploadRecord left(records, first->destination_id, first->notebook_id);
  left.add({"blobs/sha256/aa/bb/left.bin", "blobs/sha256/aa/bb/left.bin", 3, std::string(64, 'a')});
  backup_run::UploadRecord others(records, "another-destination", first->notebook_id);
  others.add(
      {"blobs/sha256/aa/bb/left.bin", "blobs/sha256/aa/bb/left.bin", 3, std::string(64, 'a')});
  ASSERT_TRUE(fs::exists(left.file()));

  const auto second = back_up();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(fs::exists(left.file()));
  EXPECT_TRUE(fs::exists(others.file())) << "another destination's record went too";
}

// Settings written by a newer build are left byte for byte, and the backup
// still answers its success.
TEST_F(BackupNowTest, ANewerSettingsFileIsLeftAloneAndTheBackupSucceeds) {
  const std::string newer = R"({"schema_version":9,"payload":{"theme":"later"}})";
  fs::create_directories(settings_file().parent_path());
  testing::write_text(settings_file(), newer);
  open();
  const auto run = back_up();
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_GT(run->objects_written, 0u);
  EXPECT_EQ(testing::read_text(settings_file()), newer);
}

// An encrypted folder whose passphrase this computer keeps is backed up
// sealed, and the reply says it is encrypted.
TEST_F(BackupNowTest, AnEncryptedFolderWhosePassphraseIsKeptIsBackedUpSealed) {
  const fs::path folder = destinations_.path() / "backups";
  auto replica = destination::open_folder_replica(folder.string());
  ASSERT_TRUE(replica) << replica.error().debug();
  const std::string id(replica->destination_id());
  ASSERT_TRUE(encryption::establish_encryption(std::move(*replica), testing::test_passphrase(),
                                               testing::test_backup_key(), testing::kQuickCosts));
  destination::KeyWitness witness = destination::key_witness::load(app_.path());
  destination::key_witness::record_key_holder(app_.path(), witness, session_.key_store(), id,
                                              testing::test_passphrase());
  open();
  const auto run = back_up();
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->encrypted);
  EXPECT_EQ(run->destination_id, id);
  // Sealed: apart from the destination's own clear control files, no
  // stored object shows the notebook's id.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    EXPECT_EQ(testing::read_text(entry.path()).find(run->notebook_id), std::string::npos)
        << entry.path();
  }
}

// An open notebook without its database connection is refused before the
// destination is opened.
TEST_F(BackupNowTest, ANotebookWithoutItsDatabaseIsRefusedBeforeTheDestinationIsOpened) {
  open();
  (*handle_.active.lock())->release_connection();
  const auto refused = back_up();
  ASSERT_FALSE(refused);
  EXPECT_EQ(step_word(refused.error().step), "write");
  EXPECT_EQ(refused.error().message, "the notebook database is unavailable");
  EXPECT_EQ(refused.error().locked_reason, std::nullopt);
  EXPECT_FALSE(fs::exists(destinations_.path() / "backups"));
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace backup_dispatch_run_test
}  // namespace qm::backup_dispatch
