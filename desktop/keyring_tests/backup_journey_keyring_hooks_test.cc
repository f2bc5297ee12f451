// The backup journey (testing/backup/backup_journey.h) on an encrypted bucket of the
// object-store fixture (moto_server), saved through the program, which
// trusts the store's certificate authority only through the test hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/backup/backup_journey.h"
#include "testing/backup/moto_destination.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_journey_keyring_hooks_test {

using namespace backup_journey;
using testing::MotoStore;

// A fresh bucket, saved with the fixture's access key.
class StorePlace : public JourneyPlace {
 public:
  StorePlace() { testing::create_bucket(bucket_); }

  bool sealed() const override { return true; }
  std::unique_ptr<Headless> launch(const fs::path& home) override {
    return std::make_unique<Headless>(
        home, Headless::Hooks{"objectstore_ca=" + MotoStore::shared().ca_file.string()});
  }
  Json save(Headless& app) override {
    const Json saved = app.ok("save_object_store_destination", save_req());
    EXPECT_EQ(saved["credential_state"], "held") << saved.dump();
    entry_ = text_of(field(saved, "entry_id"));
    return {{"kind", "registered"}, {"entry_id", entry_}};
  }
  Objects objects() override { return testing::bucket_objects(bucket_); }
  void remove(const std::string& key) override { testing::delete_objects(bucket_, {key}); }
  std::uint32_t credentials() const override { return 1; }
  // The access key went with the passphrase: that is what the program
  // misses first, and once saved again, the key.
  void check_forgotten(Headless& app, const Json& destination) override {
    EXPECT_EQ(app.err("back_up_now", req({{"destination", destination}}))["step"],
              "credential_missing");
    save_access_again(app);
    JourneyPlace::check_forgotten(app, destination);
  }
  void save_access_again(Headless& app) override {
    Json again = save_req();
    again["req"]["entry_id"] = entry_;
    app.ok("save_object_store_destination", again);
  }
  void add_secrets(testing::SecretScan& scan) const override {
    scan.add(MotoStore::shared().secret_access_key);
  }
  void scan_stored(const testing::SecretScan& scan) override {
    testing::TempDir fetched;
    testing::fetch_objects(bucket_, fetched.path());
    EXPECT_FALSE(fs::is_empty(fetched.path()));
    scan.check_tree(fetched.path());
  }

 private:
  Json save_req() const {
    const MotoStore& moto = MotoStore::shared();
    return req({{"nickname", "cloud"},
                {"bucket", bucket_},
                {"region", "us-east-1"},
                {"host", "127.0.0.1:" + std::to_string(moto.port)},
                {"addressing", "path"},
                {"access_key_id", moto.access_key_id},
                {"secret_access_key", moto.secret_access_key}});
  }

  std::string bucket_ = testing::fresh_bucket();
  std::string entry_;
};

INSTANTIATE_TEST_SUITE_P(Store, BackupJourney,
                         ::testing::Values(Kind{"SealedStore",
                                                [] { return std::make_unique<StorePlace>(); }}),
                         kind_name);

}  // namespace qm::desktop::backup_journey_keyring_hooks_test
