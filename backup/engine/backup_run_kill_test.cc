// Backup runs to folder destinations, plain and sealed, killed at random
// steps (testing/backup/backup_kill_rounds.h): the notebook untouched, every
// listed generation verifying, and what the dead runs left reclaimed by the
// next whole run. A few rounds per kind keep the suite's time in bounds;
// QM_KILL_SEED replays the moments of a failing one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/format/encryption_declaration.h"
#include "backup/format/envelope_transport.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/backup_kill_rounds.h"
#include "testing/backup/sealed_destination.h"

namespace qm::backup_run::backup_run_kill_test {

constexpr int kRounds = 6;

TEST(BackupRunKill, AKilledRunToAFolderHarmsNeither) {
  testing::KillNotebook notebook;
  testing::TempDir folder;
  FolderTransport reader(folder.path(), "destination-id");
  testing::kill_backups(
      notebook,
      {QM_ENGINE_DRIVER, "backup", "folder", notebook.root().string(), folder.path().string()}, "",
      reader, kRounds);
}

TEST(BackupRunKill, AKilledRunToASealedFolderHarmsNeither) {
  testing::KillNotebook notebook;
  testing::TempDir folder;
  FolderTransport plain(folder.path(), "destination-id");
  ASSERT_TRUE(testing::put_object(plain, encryption_declaration::object_key(),
                                  testing::test_declaration()));
  EnvelopeTransport<FolderTransport&> reader(plain, testing::test_backup_key(), 65'536);
  testing::kill_backups(notebook,
                        {QM_ENGINE_DRIVER, "backup", "sealed-folder", notebook.root().string(),
                         folder.path().string()},
                        "", reader, kRounds);
}

}  // namespace qm::backup_run::backup_run_kill_test
