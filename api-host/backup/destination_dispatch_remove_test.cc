// The removal disclosure and the removal of saved destinations, on a real
// registry file in a temporary folder and an in-memory credential store that
// fails on demand.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api-host/backup/destination_dispatch.h"
#include "backup/format/key_store.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/backup/registered_destination.h"
#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_dispatch_remove_test {

using qm::testing::destination_events;
using qm::testing::MemorySecretStore;

// Runs removal_disclosure and remove_destination against a session whose registry and credential
// store the tests can inspect from outside. The tests add entries through saved_, plant secrets
// with store_both, run the command, then check what remains in the registry, in store_ and in the
// log. Event lists are compared whole, so an extra, missing or reordered event fails just as a
// wrong field does.
const destination::ObjectStoreLocation kStore{"notes", "eu-west-1", "s3.example.com",
                                              ObjectStoreAddressing::Path};
const destination::HostLocation kHost{"192.168.1.20:7443", std::string(64, 'a')};

// These two build the user names under which the secrets lie in the store, for example
// "objectstore-credential:" followed by the entry id. They must match what the credential store
// writes, or held() would look up a key that never exists.
std::string object_user(const std::string& id) { return "objectstore-credential:" + id; }
std::string host_user(const std::string& id) { return "hostpeer-credential:" + id; }

class DestinationRemoval : public ::testing::Test {
 protected:
  DestinationRemoval() : store_(std::make_shared<MemorySecretStore>()), saved_(store_) {}

  // Plants both kinds of secret under one id, whatever kind the entry has. A failed ASSERT here
  // leaves only this helper; the calling test runs on.
  void store_both(const std::string& id) {
    auto credential =
        ObjectStoreCredential::create("AKIDEXAMPLE", SecretBytes::from_text("s3cr3t"));
    ASSERT_TRUE(saved_.session().credential_store().set_object_store_credential(id, *credential));
    const std::vector<std::uint8_t> secret(32, 7);
    ASSERT_TRUE(saved_.session().credential_store().set_host_secret(id, secret));
  }
  // Looks in the store's own map rather than asking the session, so neither a cached secret nor a
  // failure set in failing_users can change the answer.
  bool held(const std::string& user) const {
    return store_->entries.contains(MemorySecretStore::key(kBackupServiceName, user));
  }

  // Must stay declared before saved_: members are initialised in declaration order, and saved_ is
  // built from this pointer.
  std::shared_ptr<MemorySecretStore> store_;
  qm::testing::RegisteredDestinations saved_;
};

TEST_F(DestinationRemoval, TheDisclosureSaysWhatTheEntryIsAndWritesNothing) {
  const std::string store_id = saved_.add(kStore, "cloud");
  const std::string host_id = saved_.add(kHost, "den");
  // Only the host gets a cached id and only the object store gets secrets, so the two disclosures
  // must differ in both ever_opened and credential_state.
  saved_.set_cached_id(host_id, "0f0e0d0c-0000-4000-8000-000000000001");
  store_both(store_id);
  // Taken after the setup, so the comparison at the end covers the three disclosure calls alone,
  // including the one for an unknown id.
  const auto before = saved_.registry_state();
  qm::testing::LogCapture log;

  auto store = removal_disclosure(store_id, saved_.session());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->nickname, "cloud");
  EXPECT_EQ(store->bucket, "s3.example.com/notes");
  EXPECT_EQ(store->credential_state, CredentialState::Held);
  EXPECT_FALSE(store->ever_opened);

  auto host = removal_disclosure(host_id, saved_.session());
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->bucket, "192.168.1.20:7443");
  EXPECT_EQ(host->credential_state, CredentialState::NotSaved);
  EXPECT_TRUE(host->ever_opened);

  auto missing = removal_disclosure("no-such-entry", saved_.session());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(step_word(missing.error().step), "destination_not_configured");
  EXPECT_EQ(missing.error().message, "the destination registry holds no entry with that id");

  EXPECT_EQ(saved_.registry_state(), before);
  EXPECT_TRUE(destination_events(log).empty());
}

// Both secrets go whatever the kind: a host entry's object-store credential
// and an object store's host secret too.
TEST_F(DestinationRemoval, ARemovalForgetsBothSecretsOfEitherKind) {
  for (const destination::StoredAddress& location :
       {destination::StoredAddress(kHost), destination::StoredAddress(kStore)}) {
    const std::string id = saved_.add(location, "gone");
    // A second entry with its own secrets shows that the removal is limited to the id it was
    // given.
    const std::string kept = saved_.add(kStore, "kept");
    store_both(id);
    store_both(kept);
    const std::string kind = std::holds_alternative<destination::HostLocation>(location)
                                 ? "quillmark_host"
                                 : "object_store";
    qm::testing::LogCapture log;
    auto removed = remove_destination(id, saved_.session());
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_FALSE(saved_.entry(id).has_value());
    EXPECT_TRUE(saved_.entry(kept).has_value());
    EXPECT_FALSE(held(object_user(id)));
    EXPECT_FALSE(held(host_user(id)));
    EXPECT_TRUE(held(object_user(kept)));
    EXPECT_TRUE(held(host_user(kept)));
    // The intent event gives the credential states as they were before the delete, the second
    // event what became of them. Here both secrets were Held and both were forgotten.
    EXPECT_EQ(destination_events(log),
              (std::vector<std::string>{
                  "INFO backup_destination_remove_intent entry_id=" + id + " kind=" + kind +
                      " credential_cached=true credential_state=Held host_pairing_state=Held",
                  "INFO backup_destination_removed entry_id=" + id + " kind=" + kind +
                      " credential_forgotten=true host_pairing_forgotten=true "
                      "objects_removed=false"}));
  }
}

// A refused delete does not fail the removal: the entry is gone, the other secret is still
// deleted, and only host_pairing_forgotten=false tells of the secret left behind.
TEST_F(DestinationRemoval, AStoreThatRefusesTheDeleteLeavesTheSecretAndTheEventSaysSo) {
  const std::string id = saved_.add(kHost, "den");
  store_both(id);
  // The secret read before the failure starts comes from the adapter's
  // cache; only the delete meets the store.
  store_->failing_users[host_user(id)] = KeyStoreFailureKind::BackendLocked;
  qm::testing::LogCapture log;
  auto removed = remove_destination(id, saved_.session());
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(saved_.entry(id).has_value());
  EXPECT_FALSE(held(object_user(id)));
  EXPECT_TRUE(held(host_user(id)));
  EXPECT_EQ(destination_events(log),
            (std::vector<std::string>{
                "INFO backup_destination_remove_intent entry_id=" + id +
                    " kind=quillmark_host credential_cached=true credential_state=Held "
                    "host_pairing_state=Held",
                "INFO backup_destination_removed entry_id=" + id +
                    " kind=quillmark_host credential_forgotten=true "
                    "host_pairing_forgotten=false objects_removed=false"}));
}

TEST_F(DestinationRemoval, ARegistryThatCannotBeSavedFailsTheCommandAndKeepsBothSecrets) {
  const std::string id = saved_.add(kStore, "cloud");
  store_both(id);
  // The folder of the registry file cannot take the new file.
  const auto folder = saved_.registry_file().parent_path();
  // Read and execute still let the registry be found and read, but without write permission no
  // file can be created or replaced in the folder.
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Stays empty until the lambda has run, so the later check can tell a removal that never ran
  // from one that failed.
  std::optional<std::expected<void, BackupCommandError>> removed;
  // A privileged user such as root is not bound by the folder's mode bits, and the save would then
  // succeed.
  qm::testing::run_without_permission_override([&] {
    removed = remove_destination(id, saved_.session());
    return std::string();
  });
  // Restored before the first assertion, because a failed ASSERT returns at once and would leave
  // the folder unwritable for the cleanup.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_TRUE(removed.has_value());
  ASSERT_FALSE(removed->has_value());
  EXPECT_TRUE(saved_.entry(id).has_value());
  // Both secrets survive because a failed registry save stops the command before it deletes them;
  // otherwise an entry could remain without its credentials.
  EXPECT_TRUE(held(object_user(id)));
  EXPECT_TRUE(held(host_user(id)));
  EXPECT_TRUE(removed->error().message.starts_with("settings io error"))
      << removed->error().message;
}

}  // namespace qm::destination_dispatch::destination_dispatch_remove_test
