// Switching encryption on for a saved object store in the store of the
// tests (moto_server, the CTest fixture "object_store"), with gnome-keyring
// holding its credential. The program trusts the store's certificate
// authority only through the test hooks, so these cases are built with them.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/object_text.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::encryption_setup_moto_hooks_test {

using namespace testing::encryption_setup_round;
using testing::Headless;
using testing::MotoStore;

// A program that trusts the store's certificate authority, with a fresh
// bucket saved as a destination under the store's key.
class EncryptionSetupMoto : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so bucket_ already has its name and app_ is already
  // constructed when the bucket is made. It must exist before save_store names it to the program.
  EncryptionSetupMoto() { testing::create_bucket(bucket_); }

  // Gives the reference that every later command takes as its destination, built from the entry id
  // the program answered.
  Json save_store() {
    const Json saved = app_.ok("save_object_store_destination",
                               testing::req(testing::saved_bucket_fields("cloud", bucket_)));
    return registered(saved.value("entry_id", ""));
  }
  // Uses call rather than ok or err, because one case expects a refusal and the other a success,
  // and each reads its own half of the answer.
  Json begin(const Json& destination, std::string_view passphrase) {
    return app_.call("begin_backup_encryption",
                     testing::req({{"destination", destination}, {"passphrase", passphrase}}));
  }
  // The bucket's keys, in listing order.
  std::vector<std::string> keys() {
    // Reads the bucket over a connection of its own, not through the program, so the result shows
    // what is really stored.
    auto store = testing::moto_transport(bucket_, ObjectStoreAddressing::Path);
    auto listed = store.list("");
    // An EXPECT does not end the function, so the test of listed below is what keeps a failed
    // listing from being dereferenced. Such a failure returns an empty list.
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    if (listed) {
      for (const auto& meta : *listed) out.push_back(meta.key);
    }
    return out;
  }
  // An object that cannot be fetched comes back as "", just like an empty one.
  std::string object(std::string_view key) {
    auto store = testing::moto_transport(bucket_, ObjectStoreAddressing::Path);
    auto got = store.get(testing::key_of(std::string(key)));
    return got ? std::string(got->begin(), got->end()) : "";
  }
  // Parsing empty text would throw, so a missing marker gives "" instead.
  std::string destination_id() {
    const std::string marker = object(".quillmark-backup-destination.json");
    return marker.empty() ? "" : Json::parse(marker).value("destination_id", "");
  }

  static std::string store_authority() {
    return "objectstore_ca=" + MotoStore::shared().ca_file.string();
  }

  // The order of these members matters: notebook_ is built from notebooks_ and app_ from data_, so
  // each must follow what it uses. Destruction runs the other way, and app_ goes before the
  // directories.
  testing::TempDir data_;
  testing::TempDir notebooks_;
  std::filesystem::path notebook_ = notebooks_.path() / "Trip.quillmark";
  std::string bucket_ = testing::fresh_bucket();
  Headless app_{data_.path(), Headless::Hooks{store_authority()}};
};

TEST_F(EncryptionSetupMoto, ThePassphraseMustNotBeTheAccessKeyAndTheStoreIsEncrypted) {
  const Json store = save_store();
  const std::string secret = MotoStore::shared().secret_access_key;
  // The set-up is refused at begin, before any code is handed out and without a notebook open.
  const Json same = begin(store, secret);
  EXPECT_EQ(same["err"],
            Json({{"step", "passphrase_is_access_key"},
                  {"message",
                   "that is this destination's saved secret access key. The passphrase must be a "
                   "different secret: the access key opens the BUCKET, and the passphrase opens "
                   "the CONTENTS. Coupling them means rotating your access key would not change "
                   "your passphrase"},
                  {"locked_reason", nullptr}}));
  // The comparison folds no case.
  std::string flipped = secret;
  // Swaps the case of each letter and leaves the rest alone, so "aB3" becomes "Ab3": a different
  // secret that only a comparison ignoring case would take for the access key.
  for (char& c : flipped) {
    c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                    : static_cast<char>(std::toupper(c));
  }
  // A secret without letters would come through unchanged, and the round below would then be
  // refused for the wrong reason.
  ASSERT_NE(flipped, secret);
  testing::open_root(app_, notebook_);
  const Round round = begin_and_confirm(app_, store, flipped);
  const Json backed_up = back_up(app_, store);
  EXPECT_EQ(backed_up["ok"].value("encrypted", false), true) << backed_up.dump();
  EXPECT_EQ(app_.finish(), 0);
  check_locked_when_disabled(data_.path(), notebook_, {store}, store_authority());
  check_declaration(object(".quillmark-backup-encryption.json"), round.code, flipped);
  check_remembered(data_.path(), destination_id(), flipped);

  testing::SecretScan scan;
  add_round_secrets(scan, round.code, flipped);
  scan.add(secret);
  // The refusal is scanned too, since its message speaks of the access key and must not quote it.
  // Begin's answer is left out because it has to carry the code.
  scan.check_text("answers", same.dump() + round.confirmed.dump() + backed_up.dump());
  scan.check_text("standard error", app_.stderr_text());
  scan.check_tree(data_.path());
}

TEST_F(EncryptionSetupMoto, ACancelledSetUpLeavesTheBucketTheKeyringAndTheWitnessAlone) {
  const Json store = save_store();
  const Json state = app_.ok("backup_encryption_state", testing::req({{"destination", store}}));
  EXPECT_EQ(state["can_enable"], true);
  // Taken after the state query, so whatever opening the destination writes is already counted and
  // the comparison at the end shows only what begin, cancel and confirm added.
  const std::vector<std::string> opened = keys();
  const Json begun = begin(store, kPassphrase);
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  const Json cancelled = app_.call("cancel_backup_encryption");
  EXPECT_EQ(cancelled["ok"], nullptr);
  // Confirms with the very code and passphrase of the cancelled begin, so a mistyped code cannot
  // be the cause of the refusal.
  const Json confirmed =
      app_.call("confirm_backup_encryption",
                {{"req", {{"destination", store}, {"transcribed", begun["ok"]["rendered"]}}},
                 {"passphrase", kPassphrase}});
  EXPECT_EQ(confirmed["err"]["message"],
            "there is no encryption setup in progress for this destination");
  EXPECT_EQ(app_.finish(), 0);
  EXPECT_EQ(keys(), opened);
  EXPECT_EQ(keyring_lookup(destination_id()), "");
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "com.kestrelia.quillmark" / "quillmark" /
                                       "backup-key-witness.json"));
}

}  // namespace qm::desktop::encryption_setup_moto_hooks_test
