// `delete_backup_generation` and `reconcile_reclaim_mark` at an encrypted
// object store: the real `quillmark --headless` against a bucket of the
// tests' moto_server, saved as a destination whose access key and
// passphrase it finds in gnome-keyring, with the bucket's generations
// written through the envelope behind its back and the bucket listed
// afterwards by botocore, as another S3 client sees it.
//
// This program runs only under both fixtures: the Secret Service
// (testing/secret_service/with-secret-service.sh) and the object store
// (QM_MOTO_FIXTURE), with the program's test hooks giving its agents the
// store's certificate authority.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/destination_registry.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/verify.h"
#include "backup/format/key_material.h"
#include "backup/format/object_store_credential.h"
#include "backup/format/secret_service_store.h"
#include "testing/backup/distinct_generations.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/moto_destination.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_delete_sealed_hooks_test {

using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::MotoStore;
using Store = DestinationAccess<ObjectStoreTransport>;

// A fresh bucket saved in the program's registry, its access key in the
// keyring, encrypted under the kit's passphrase, which the keyring
// remembers for it as the unlock command would.
class SealedBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fixture = std::getenv("QM_SECRET_SERVICE_FIXTURE");
    ASSERT_TRUE(fixture != nullptr && std::string_view(fixture) == "keyring")
        << "run this under testing/secret_service/with-secret-service.sh (ctest does)";
    testing::create_bucket(bucket_);
    const auto& moto = MotoStore::shared();
    auto added = destination::DestinationRegistry::edit_file(
        app(), [&](destination::DestinationRegistry& registry) {
          entry_id_ = registry
                          .add("cloud",
                               destination::ObjectStoreLocation{
                                   bucket_, "us-east-1", "127.0.0.1:" + std::to_string(moto.port),
                                   ObjectStoreAddressing::Path})
                          .value();
          return true;
        });
    ASSERT_TRUE(added) << added.error().debug();
    auto credential = ObjectStoreCredential::create(moto.access_key_id,
                                                    SecretBytes::from_text(moto.secret_access_key));
    ASSERT_TRUE(session_.credential_store().set_object_store_credential(entry_id_, *credential));

    auto opened =
        destination_dispatch::open_destination(session_, RegisteredDestination{entry_id_},
                                               destination_operation::kBackup, {moto.ca_file, {}});
    ASSERT_TRUE(opened) << opened.error().debug();
    auto* plain = std::get_if<Store::Plain>(&std::get<Store>(*opened).state);
    ASSERT_NE(plain, nullptr);
    destination_id_ = std::string(plain->transport.destination_id());
    auto sealed = encryption::establish_encryption(
        std::move(plain->transport), testing::test_passphrase(),
        SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
    ASSERT_TRUE(sealed) << sealed.error().debug();
    sealed_ = std::make_unique<EnvelopeTransport<ObjectStoreTransport>>(std::move(*sealed));

    destination::KeyWitness witness = destination::key_witness::load(app());
    const auto remembered = destination::key_witness::record_key_holder(
        app(), witness, session_.key_store(), destination_id_, testing::test_passphrase());
    ASSERT_EQ(remembered.status, destination::KeyHolderOutcome::Status::stored);
  }

  std::filesystem::path app() const { return data_.path() / "com.kestrelia.quillmark"; }
  Headless program() const {
    return Headless(data_.path(),
                    Headless::Hooks{"objectstore_ca=" + MotoStore::shared().ca_file.string()});
  }
  Json destination() const { return Json{{"kind", "registered"}, {"entry_id", entry_id_}}; }
  Json delete_req(std::string_view generation) const {
    return testing::req({{"destination", destination()}, {"generation_id", generation}});
  }

  testing::TempDir data_;
  const std::string bucket_ = testing::fresh_bucket();
  BackupSession session_{app(), PassphraseStorePolicy::automatic(), secret_service_store()};
  std::string entry_id_;
  std::string destination_id_;
  std::unique_ptr<EnvelopeTransport<ObjectStoreTransport>> sealed_;
  testing::DistinctGenerations generations_;
};

TEST_F(SealedBucket, ADeletedGenerationsSealedObjectsGoAndTheMarkIsRebuilt) {
  auto& sealed = *sealed_;
  generations_.write(sealed, 1, "notebook-a", 1);
  const auto b2 = generations_.write(sealed, 2, "notebook-b", 2);
  generations_.write(sealed, 3, "notebook-b", 3);
  ASSERT_TRUE(reclaim_mark::store(sealed, ReclaimWatermark{1, 3, 3, 3}));
  const ObjectNaming naming = destination_kind::naming_of(sealed);
  const auto own = testing::DistinctGenerations::own_keys(2, b2, naming);
  // What the reply counts is plaintext: the sizes the manifest records.
  std::uint64_t plaintext = b2.snapshot.size;
  for (const auto& entry : b2.entries) plaintext += entry.size;
  const auto before = testing::bucket_objects(bucket_);
  for (const std::string& key : own) ASSERT_TRUE(before.contains(key)) << key;

  Headless app = program();
  const std::string a1 = testing::generation_id(1);
  const Json last = app.err("delete_backup_generation", delete_req(a1));
  EXPECT_EQ(last["step"], "last_generation") << last.dump();
  EXPECT_EQ(testing::bucket_objects(bucket_), before);

  EXPECT_EQ(app.ok("delete_backup_generation", delete_req(testing::generation_id(2))),
            (Json{{"objects_removed", 5},
                  {"bytes_reclaimed", double(plaintext)},
                  {"objects_unmeasured", 0},
                  {"reclaim_refused_stale_listing", false}}));
  auto left = testing::bucket_objects(bucket_);
  auto expected = before;
  expected.erase("generations/" + testing::generation_id(2) + "/manifest.json");
  for (const std::string& key : own) expected.erase(key);
  left.erase(".quillmark-backup-reclaim.json");
  expected.erase(".quillmark-backup-reclaim.json");
  EXPECT_EQ(left, expected);
  for (std::string_view control :
       {".quillmark-backup-destination.json", ".quillmark-backup-encryption.json",
        ".quillmark-backup-reclaim.json"}) {
    EXPECT_TRUE(testing::bucket_objects(bucket_).contains(std::string(control))) << control;
  }
  EXPECT_FALSE(testing::bucket_objects(bucket_).contains(".lease"));
  for (int n : {1, 3}) {
    auto verified = verify::verify_generation(sealed, testing::generation_id(n), naming);
    EXPECT_TRUE(verified) << n << ": " << verified.error().display();
  }

  const Json rebuilt =
      app.ok("reconcile_reclaim_mark",
             testing::req({{"destination", destination()}, {"listing_asserted_complete", true}}));
  EXPECT_EQ(rebuilt, (Json{{"before_highest_reserved", 3.0},
                           {"before_highest_committed", 3.0},
                           {"before_live_committed", 2.0},
                           {"after_highest_reserved", 3.0},
                           {"after_highest_committed", 3.0},
                           {"after_live_committed", 2.0},
                           {"observed_highest", 3.0},
                           {"observed_count", 2.0}}));
  EXPECT_EQ(reclaim_mark::load(sealed).value(), (ReclaimWatermark{1, 3, 3, 2}));
  EXPECT_FALSE(testing::bucket_objects(bucket_).contains(".lease"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::backup_delete_sealed_hooks_test
