/*
 * Tests encryption at a folder destination: the wording of declaration errors, and a newly sealed
 * folder whose key is unwrapped by a separate helper. The typed suites shared between destinations
 * are then instantiated for the folder.
 */
#include "backup/engine/encryption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/format/key_material.h"
#include "testing/backup/establish_suite.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/outside_declaration.h"
#include "testing/backup/rewrap_suite.h"

namespace qm::encryption::encryption_test {
namespace {

TEST(DeclarationJsonError, TheMessageWithItsPlaceWhenItHasOne) {
  EXPECT_EQ(declaration_json_error({"expected value", 3, 14}).display(),
            "backup destination encryption declaration is unreadable: expected value at line 3 "
            "column 14");
  // A line and column of 0 mean that no place is known, so the "at line" ending is left off.
  EXPECT_EQ(declaration_json_error({"not UTF-8", 0, 0}).display(),
            "backup destination encryption declaration is unreadable: not UTF-8");
}

TEST(EstablishEncryptionAtAFolder, AnOpenedFolderIsSealedAndItsWrapOpensWithoutThisProgram) {
  qm::testing::TempDir dir;
  const auto folder = dir / "backups";
  auto opened = destination::open_folder_replica(folder.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // Kept as a string of its own because opened is moved away below, while the log check still
  // needs the id.
  const std::string id = opened->destination_id();
  const qm::testing::LogCapture log;
  // The costs are memory in KiB, passes and lanes: 19,456 KiB is 19 MiB.
  auto sealed = establish_encryption(std::move(*opened), qm::testing::test_passphrase(),
                                     qm::testing::test_backup_key(), {19'456, 2, 1});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(log.lines_with("destination_id=" + id).size(), 1u);

  // The passphrase is spelled out and must match test_passphrase. The helper's output ends in a
  // newline, hence the one added to the expected hex.
  EXPECT_EQ(qm::testing::unwrap_outside(
                qm::testing::read_text(folder / std::string(EncryptionDeclaration::kObjectKey)),
                "correct horse battery"),
            qm::testing::hex_of(qm::testing::test_backup_key().bytes()) + "\n");
}

}  // namespace
}  // namespace qm::encryption::encryption_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, EstablishEncryption, FolderDestination);
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, RewrapBackupKey, FolderDestination);
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, UnlockWithRecoveryCode, FolderDestination);
}  // namespace qm::testing
