// Opening an encrypted folder whose passphrase is remembered in a real
// gnome-keyring on a private bus, or on a bus where no Secret Service
// answers.
//
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh), one CTest test a suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "backup/format/secret_service_store.h"
#include "testing/backup/encryption_kit.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_open_scenarios {

using Folder = DestinationAccess<FolderTransport>;

void require_fixture(std::string_view mode) {
  const char* fixture = std::getenv("QM_SECRET_SERVICE_FIXTURE");
  // The null test comes first because building a string_view from a null pointer is undefined. The
  // two suites expect opposite store behaviour, so each accepts only its own mode.
  ASSERT_TRUE(fixture != nullptr && std::string_view(fixture) == mode)
      << "run this under testing/secret_service/with-secret-service.sh (ctest does)";
}

// A folder encrypted under the kit's passphrase, and sessions over the
// desktop's Secret Service, each with caches of its own.
class EncryptedFolder {
 public:
  EncryptedFolder() {
    auto transport = destination::open_folder_replica(folder().string());
    EXPECT_TRUE(transport.has_value());
    // Read before the transport is moved into establish_encryption; the keyring item and the
    // witness entry both go under this id.
    id_ = transport->destination_id();
    auto sealed = encryption::establish_encryption(
        std::move(*transport), testing::test_passphrase(),
        SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
    EXPECT_TRUE(sealed.has_value());
  }
  // A new session for each call starts with empty caches, so a remembered passphrase can reach a
  // later open only through the keyring.
  std::unique_ptr<BackupSession> session() const {
    return std::make_unique<BackupSession>(app(), PassphraseStorePolicy::automatic(),
                                           secret_service_store());
  }
  SvcResult<OpenedDestination> open() const {
    auto fresh = session();
    return open_destination(*fresh, DestinationPath{folder().string()},
                            destination_operation::kBackup);
  }
  // Records through the witness and not straight into the store, so the file lists this
  // destination when an open under the automatic policy consults it. The passphrase is not tried
  // against the folder, which lets a case remember a wrong one.
  void remember(std::string_view passphrase) const {
    auto fresh = session();
    destination::KeyWitness witness = destination::key_witness::load(app());
    const auto outcome = destination::key_witness::record_key_holder(
        app(), witness, fresh->key_store(), id_, SecretBytes::from_text(passphrase));
    EXPECT_EQ(outcome.status, destination::KeyHolderOutcome::Status::stored);
  }
  // Whether the keyring holds the destination's passphrase, asked outside.
  bool in_keyring() const {
    // Only the exit status counts: secret-tool returns 0 when it finds the item.
    return testing::run_program(
               {"secret-tool", "lookup", "service", std::string(kBackupServiceName), "user", id_})
               .status == 0;
  }
  std::filesystem::path folder() const { return dir_ / "dest"; }
  std::filesystem::path app() const { return dir_ / "app"; }
  const std::string& id() const { return id_; }

 private:
  testing::TempDir dir_;
  std::string id_;
};

// A locked folder is a successful open with a Locked state, not an error, so the case checks
// has_value first and the reason after it.
TEST(OpenWithoutSecretService, AnEncryptedFolderIsLockedStoreUnavailable) {
  require_fixture("bare");
  EncryptedFolder folder;
  auto opened = folder.open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto* locked = std::get_if<Folder::Locked>(&std::get<Folder>(*opened).state);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->reason, DestinationLockedReason::store_unavailable);
}

// Walks one folder through three opens: nothing remembered, the right passphrase, and a wrong one.
TEST(OpenWithKeyring, TheKeyringsPassphraseSealsAndAStaleOneIsDeletedFromIt) {
  require_fixture("keyring");
  EncryptedFolder folder;
  auto nothing = folder.open();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().debug();
  auto* none = std::get_if<Folder::Locked>(&std::get<Folder>(*nothing).state);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->reason, DestinationLockedReason::no_entry);

  folder.remember("correct horse battery");
  ASSERT_TRUE(folder.in_keyring());
  auto sealed = folder.open();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  EXPECT_TRUE(std::holds_alternative<Folder::Sealed>(std::get<Folder>(*sealed).state));

  // Same id, so this replaces the working passphrase in the keyring.
  folder.remember("no longer the passphrase");
  // Starts after the remember, so the count at the end covers only what the stale open logs.
  testing::LogCapture log;
  auto stale = folder.open();
  ASSERT_TRUE(stale.has_value()) << stale.error().debug();
  auto* evicted = std::get_if<Folder::Locked>(&std::get<Folder>(*stale).state);
  ASSERT_NE(evicted, nullptr);
  EXPECT_EQ(evicted->reason, DestinationLockedReason::evicted);
  // Asks the keyring itself: the reason alone would not show that the wrong passphrase is gone
  // from it.
  EXPECT_FALSE(folder.in_keyring());
  EXPECT_EQ(log.lines_with("backup_key_cache_evicted").size(), 1u);
}

}  // namespace qm::destination_dispatch::destination_open_scenarios
