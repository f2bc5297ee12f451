// The passphrase commands over a saved object store: moto_server on
// loopback (the CTest fixture "object_store"), its access key in a real
// gnome-keyring, and the real `quillmark --headless` reaching the store
// through the test hooks' certificate authority. The bucket is encrypted by
// the engine's own set-up once the program has marked it.
//
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh) and the object-store one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backup/engine/encryption.h"
#include "backup/format/credential_store.h"
#include "backup/format/key_material.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/moto_destination.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::encryption_store_keyring_test {

using Json = nlohmann::ordered_json;

// The bucket is encrypted with that function's passphrase and unlocked with this text, so the two
// must stay equal. If they part, the unlock expected to succeed is answered with wrong_passphrase.
constexpr std::string_view kRight = "correct horse battery";  // testing::test_passphrase()

// Asks the keyring through secret-tool, independently of the program under test. A failed lookup
// and an absent entry both give "", so a check for "" cannot tell them apart.
std::string lookup(const std::string& user) {
  const auto run = testing::run_program(
      {"secret-tool", "lookup", "service", std::string(kBackupServiceName), "user", user});
  return run.status == 0 ? run.out : "";
}

TEST(EncryptionStoreKeyring, AnEncryptedStoreIsUnlockedRotatedAndForgotten) {
  const auto& moto = testing::MotoStore::shared();
  const std::string bucket = testing::fresh_bucket();
  testing::create_bucket(bucket);
  // Derived from the fresh bucket name, so the registry row and the credential of one run do not
  // meet those of another.
  const std::string entry = "store-" + bucket;

  testing::TempDir data;
  // The destination is registered by writing the registry file directly, in place of the save
  // command. The row holds no access key; that goes into the keyring below under the same entry
  // id, which is what ties the two together.
  Json row = testing::registry_store_row(entry, "127.0.0.1:" + std::to_string(moto.port));
  row["bucket"] = bucket;
  row["region"] = "us-east-1";
  testing::write_destination_registry(data.path(), Json::array({row}));
  NativeCredentialStore credentials(std::string(kBackupServiceName), secret_service_store());
  auto credential = ObjectStoreCredential::create(moto.access_key_id,
                                                  SecretBytes::from_text(moto.secret_access_key));
  // Must stop the case here, because the next line dereferences the credential.
  ASSERT_TRUE(credential.has_value());
  ASSERT_TRUE(credentials.set_object_store_credential(entry, *credential).has_value());

  const Json dest = {{"kind", "registered"}, {"entry_id", entry}};
  testing::Headless app(data.path(),
                        testing::Headless::Hooks{"objectstore_ca=" + moto.ca_file.string()});
  // The first open marks the bucket: still plain.
  EXPECT_EQ(app.err("unlock_backup_destination",
                    testing::req({{"destination", dest}, {"passphrase", kRight}}))["step"],
            "encryption_state_mismatch");
  // Read back only after the first unlock attempt, when the program has opened the bucket and
  // noted its id. The passphrase is later kept in the keyring under this id, not under the entry
  // id.
  const Json registry = Json::parse(testing::read_text(data.path() / "com.kestrelia.quillmark" /
                                                       "quillmark" / "backup-destinations.json"));
  const std::string id = registry["destinations"][0]["cached_destination_id"];
  // Encrypts the bucket directly while the program is still running, with a random 32-byte key
  // wrapped under the test passphrase. The transport is moved into the call and must not be used
  // afterwards.
  auto transport = testing::moto_transport(bucket, ObjectStoreAddressing::Path);
  ASSERT_TRUE(encryption::establish_encryption(std::move(transport), testing::test_passphrase(),
                                               SecretBytes(key_material::random_bytes(32)),
                                               testing::kQuickCosts)
                  .has_value());

  // The same program answered encryption_state_mismatch a moment ago. Getting wrong_passphrase now
  // shows that it looked at the bucket again instead of holding on to the plain state.
  EXPECT_EQ(app.err("unlock_backup_destination",
                    testing::req({{"destination", dest}, {"passphrase", "not the one"}}))["step"],
            "wrong_passphrase");
  EXPECT_EQ(app.ok("unlock_backup_destination",
                   testing::req({{"destination", dest}, {"passphrase", kRight}})),
            (Json{{"destination_id", id},
                  {"source", "passphrase"},
                  {"remembered", true},
                  {"not_remembered_because", nullptr}}));
  // Checks the keyring itself, so that "remembered" in the answer is not taken on its word.
  EXPECT_EQ(lookup(id), kRight);
  EXPECT_EQ(app.ok("rotate_backup_passphrase", testing::req({{"destination", dest},
                                                             {"current_passphrase", kRight},
                                                             {"new_passphrase", "another one"}})),
            (Json{{"destination_id", id}, {"source", "passphrase"}, {"remembered", true}}));
  // The new passphrase replaces the old one under the same id, so a later lookup cannot return the
  // passphrase that no longer opens the bucket.
  EXPECT_EQ(lookup(id), "another one");
  // One passphrase, stored by the unlock and replaced by the rotation, and one access key, stored
  // at the top of the case, make up the two counts of 1.
  EXPECT_EQ(app.ok("forget_all_backup_keys"), (Json{{"cleared", 1},
                                                    {"failed", 0},
                                                    {"credentials_cleared", 1},
                                                    {"credentials_failed", 0},
                                                    {"set_intact", true},
                                                    {"unqualified", true}}));
  // Without its access key the store cannot even be reached.
  testing::TempDir notebooks;
  // A notebook is opened only now, for the one command here that backs something up; unlocking,
  // rotating and forgetting went without.
  testing::open_root(app, notebooks.path() / "Trip.quillmark");
  EXPECT_EQ(app.err("back_up_now", testing::req({{"destination", dest}}))["step"],
            "credential_missing");
  EXPECT_EQ(app.finish(), 0);
  // Both entries are looked up after the program has ended, so something written back on the way
  // out would show as well.
  EXPECT_EQ(lookup(id), "");
  EXPECT_EQ(lookup("objectstore-credential:" + entry), "");
}

}  // namespace qm::desktop::encryption_store_keyring_test
