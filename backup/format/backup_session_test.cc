/*
 * Exercises BackupSession from construction to the clearing of a pending set-up, with the native
 * adapters over either the default store or one in memory. The pending set-up is reached through a
 * lock handle, and clear_pending_encryption takes the same mutex, so the tests let go of each
 * handle before they call it. The last test covers SecretBytes, which the pending set-up uses for
 * its key.
 */
#include "backup/format/backup_session.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/backup/memory_secret_store.h"

namespace qm {
namespace {

TEST(BackupSession, StartsWithItsFolderPolicyAdaptersAndNothingPending) {
  // No store is passed, so both adapters sit on unavailable_secret_store().
  BackupSession session("", PassphraseStorePolicy::disabled());
  EXPECT_TRUE(session.app_data_dir().empty());
  EXPECT_EQ(session.passphrase_store_policy(), PassphraseStorePolicy::disabled());
  EXPECT_EQ(session.key_store().backend_id(), "windows-native-credential");
  EXPECT_EQ(session.credential_store().backend_id(), "windows-native-credential");
  EXPECT_FALSE(session.pending_encryption().lock()->has_value());
}

TEST(BackupSession, BuildsBothNativeAdaptersUnderTheBackupServiceWithEmptyCaches) {
  BackupSession session("/data/com.kestrelia.quillmark", PassphraseStorePolicy::pinned("x"));
  EXPECT_EQ(session.app_data_dir(), "/data/com.kestrelia.quillmark");
  EXPECT_EQ(session.passphrase_store_policy(), PassphraseStorePolicy::pinned("x"));
  // The pointer form of dynamic_cast gives null for another type, so the assertions below can
  // report it before anything is dereferenced.
  const auto* keys = dynamic_cast<const NativeKeyStore*>(&session.key_store());
  const auto* credentials = dynamic_cast<const NativeCredentialStore*>(&session.credential_store());
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(keys->service(), "com.kestrelia.quillmark.backup-passphrase");
  EXPECT_EQ(credentials->service(), "com.kestrelia.quillmark.backup-passphrase");
  EXPECT_TRUE(keys->cache_empty());
  EXPECT_TRUE(credentials->cache_empty());
  // A read the store could not answer caches nothing.
  EXPECT_FALSE(session.key_store().get("dest-1").has_value());
  // Had the failed read been cached, a store that became available later would stay hidden behind
  // it.
  EXPECT_TRUE(keys->cache_empty());
}

TEST(BackupSession, BothAdaptersShareTheOneStoreTheyAreGiven) {
  auto store = std::make_shared<testing::MemorySecretStore>();
  BackupSession session("", PassphraseStorePolicy::automatic(), store);
  const SecretBytes secret = SecretBytes::from_text("sixteen byte key");
  ASSERT_TRUE(session.key_store().set("dest-1", secret.bytes()).has_value());
  ASSERT_TRUE(session.credential_store().set_host_secret("dest-1", secret.bytes()).has_value());
  // One write from each adapter, though both were given the same destination id. An adapter with a
  // store of its own would leave this count lower.
  EXPECT_EQ(store->writes, 2);
  EXPECT_TRUE(store->entries.contains(
      testing::MemorySecretStore::key(kBackupServiceName, credential_user::host_peer("dest-1"))));
}

TEST(BackupSession, ClearPendingEncryptionDropsTheSetUp) {
  BackupSession session("/data/com.kestrelia.quillmark", PassphraseStorePolicy::automatic());
  session.clear_pending_encryption();  // nothing pending: no change
  *session.pending_encryption().lock() =
      PendingEncryptionSetup{PendingEncryptionSetup::DestinationKind::Registered, "dest-1",
                             SecretBytes::from_text(std::string(32, '\x5a'))};
  // The handle in the assignment above was a temporary, released at the end of that statement.
  // Held in a named variable, it would still own the mutex when this call tries to lock it.
  session.clear_pending_encryption();
  EXPECT_FALSE(session.pending_encryption().lock()->has_value());
}

TEST(BackupSession, APoisonedPendingSetUpIsTakenAllTheSame) {
  BackupSession session("", PassphraseStorePolicy::automatic());
  try {
    // Declared inside the try block, so unwinding destroys the handle while the exception is in
    // flight; that marks the mutex as poisoned and also unlocks it.
    auto pending = session.pending_encryption().lock();
    pending->emplace();
    throw std::runtime_error("confirm failed midway");
  } catch (const std::runtime_error&) {
  }
  auto pending = session.pending_encryption().lock();
  EXPECT_TRUE(pending.was_poisoned());
  // The value emplaced before the throw survives: poisoning does not roll back what the holder
  // changed.
  EXPECT_TRUE(pending->has_value());
}

TEST(SecretBytes, MovesLeaveTheSourceEmptyAndWipeEmpties) {
  SecretBytes a = SecretBytes::from_text("key");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(b == SecretBytes::from_text("key"));
  // The first wrong key has the same length and differs in its last byte; the second has the right
  // prefix but is one byte longer.
  EXPECT_FALSE(b == SecretBytes::from_text("kex"));
  EXPECT_FALSE(b == SecretBytes::from_text("keys"));
  b.wipe();
  EXPECT_TRUE(b.empty());
  // After a wipe the length is zero too, so the object equals a default-constructed one rather
  // than three zero bytes.
  EXPECT_TRUE(b == SecretBytes());
}

}  // namespace
}  // namespace qm
