// A restore from an encrypted object store: moto_server over TLS, saved as a
// registered destination with its credential, encrypted under a passphrase
// remembered as unlocking remembers it, a real notebook backed up through
// the envelope, and the restore command putting it back in a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api-host/backup/backup_dispatch_restore.h"
#include "api-host/notebook_state.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "platform/sha256.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/bundle_generation.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/kill_rounds.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/registered_destination.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/process/sqlite3_shell.h"

namespace qm::backup_dispatch::backup_dispatch_restore_moto_test {

namespace fs = std::filesystem;
using qm::testing::MotoStore;

// A real bundle with files in each folder a backup holds.
class FilledNotebook : public qm::testing::NotebookFolder {
 public:
  FilledNotebook() {
    create_bundle();
    // One short and one 200,000-byte content, so the round trip covers blobs of very different
    // sizes.
    const std::string contents[] = {"a picture's bytes", std::string(200'000, 'p')};
    for (const std::string& content : contents) {
      const std::string hash = sha256_hex(content);
      // A blob's path comes from its own hash: one starting with abcd goes to blobs/sha256/ab/cd/,
      // under the full hash plus ".bin". Both contents differ, so this makes two files.
      put("blobs/sha256/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash + ".bin",
          content);
    }
    put("attachments/json/form-answers-page-1.json", R"({"answer":"yes"})");
    put(".settings/settings.json", R"({"theme":"dark"})");
  }
  void put(const std::string& relative, std::string_view content) const {
    // Writing the file needs its folder to exist; creating one that is already there does no harm.
    fs::create_directories((root() / relative).parent_path());
    qm::testing::write_text(root() / relative, content);
  }
};

// Builds the whole chain in order: saved destination, credential, encryption, remembered
// passphrase, backup, restore. Each step needs what the earlier ones stored, and the ASSERT lines
// stop the test before a failed result is dereferenced.
TEST(RestoreMoto, AnEncryptedStoreGivesBackEveryFileOfTheNotebook) {
  qm::testing::RegisteredDestinations saved;
  const std::string bucket = qm::testing::fresh_bucket();
  qm::testing::create_bucket(bucket);
  const std::string entry = saved.add(destination::ObjectStoreLocation{
      bucket, "us-east-1", "127.0.0.1:" + std::to_string(MotoStore::shared().port),
      ObjectStoreAddressing::Path});
  const auto& moto = MotoStore::shared();
  auto credential = ObjectStoreCredential::create(moto.access_key_id,
                                                  SecretBytes::from_text(moto.secret_access_key));
  // The credential is filed under the registry's entry id, the same id that ref carries, so
  // opening the destination by ref can find it.
  ASSERT_TRUE(saved.session().credential_store().set_object_store_credential(entry, *credential));
  const HttpAgentSeams seams{moto.ca_file, {}};
  const DestinationRef ref = RegisteredDestination{entry};

  // Opened without a key because the bucket is still empty and has no encryption; establishing it
  // is the next step.
  auto unkeyed = destination_dispatch::open_destination_unkeyed(
      saved.session(), ref, destination_operation::kEstablishEncryption, seams);
  ASSERT_TRUE(unkeyed.has_value()) << unkeyed.error().debug();
  // The opened transport is moved into the encrypted one, so unkeyed must not be used after this;
  // the plain transport is reached through sealed->inner().
  auto sealed = encryption::establish_encryption(
      std::get<ObjectStoreTransport>(std::move(*unkeyed)), qm::testing::test_passphrase(),
      SecretBytes(key_material::random_bytes(32)), qm::testing::kQuickCosts);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  destination::KeyWitness witness = destination::key_witness::load(saved.app());
  // The restore request below carries no passphrase, so the key has to come from what is recorded
  // here for this destination id.
  destination::key_witness::record_key_holder(saved.app(), witness, saved.session().key_store(),
                                              sealed->inner().destination_id(),
                                              qm::testing::test_passphrase());

  FilledNotebook notebook;
  // A fixed id, so the backup written here and the restore request name the same generation.
  const std::string generation = "0190a3c4-7b2e-7c11-9d4f-000000000001";
  qm::testing::write_bundle_generation(notebook.root(), *sealed, generation);

  qm::testing::TempDir parent;
  NotebookHandle handle;
  AppDataFolder app_data{saved.app()};
  BackupCommandParts parts(saved.session(), handle, app_data, seams);
  auto restored = restore_backup_generation(
      RestoreRequest{ref, generation, fs::canonical(parent.path()).string(), "Copy"}, parts);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_TRUE(restored->encrypted);
  // The database is not part of this count; it is checked on its own below.
  EXPECT_EQ(restored->entries_restored, 5.0);  // format.json, two blobs, answers, settings
  EXPECT_EQ(restored->notebook_id, bundle::read_manifest(notebook.root()).value().notebook_id);

  const fs::path copy = restored->restored_path;
  auto files = qm::testing::files_below(copy);
  ASSERT_TRUE(files.contains("notebook.db"));
  EXPECT_EQ(qm::testing::sqlite3_text(copy / "notebook.db", "PRAGMA integrity_check"), "ok");
  // The database leaves the byte comparison once its integrity check has passed; every other
  // restored file must match the original exactly.
  files.erase("notebook.db");
  auto original = qm::testing::files_below(notebook.root());
  // The prefix notebook.db also drops SQLite's side files, such as notebook.db-wal, from the
  // original. Only the original is filtered for .quillmark names, so a restored file with that
  // prefix would fail the comparison.
  std::erase_if(original, [](const auto& file) {
    return file.first.starts_with("notebook.db") || file.first.starts_with(".quillmark");
  });
  EXPECT_EQ(files, original);
}

}  // namespace qm::backup_dispatch::backup_dispatch_restore_moto_test
