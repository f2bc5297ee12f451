#include "backup/format/backup_session.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

TEST(BackupSession, StartsWithItsFolderPolicyAdaptersAndNothingPending) {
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
  const auto* keys = dynamic_cast<const NativeKeyStore*>(&session.key_store());
  const auto* credentials =
      dynamic_cast<const NativeCredentialStore*>(&session.credential_store());
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(keys->service(), "com.kestrelia.quillmark.backup-passphrase");
  EXPECT_EQ(credentials->service(), "com.kestrelia.quillmark.backup-passphrase");
  EXPECT_TRUE(keys->cache_empty());
  EXPECT_TRUE(credentials->cache_empty());
  // A read the store could not answer caches nothing.
  EXPECT_FALSE(session.key_store().get("dest-1").has_value());
  EXPECT_TRUE(keys->cache_empty());
}

TEST(BackupSession, ClearPendingEncryptionDropsTheSetUp) {
  BackupSession session("/data/com.kestrelia.quillmark", PassphraseStorePolicy::automatic());
  session.clear_pending_encryption();  // nothing pending: no change
  *session.pending_encryption().lock() =
      PendingEncryptionSetup{PendingEncryptionSetup::DestinationKind::Registered, "dest-1",
                             SecretBytes::from_text(std::string(32, '\x5a'))};
  session.clear_pending_encryption();
  EXPECT_FALSE(session.pending_encryption().lock()->has_value());
}

TEST(BackupSession, APoisonedPendingSetUpIsTakenAllTheSame) {
  BackupSession session("", PassphraseStorePolicy::automatic());
  try {
    auto pending = session.pending_encryption().lock();
    pending->emplace();
    throw std::runtime_error("confirm failed midway");
  } catch (const std::runtime_error&) {
  }
  auto pending = session.pending_encryption().lock();
  EXPECT_TRUE(pending.was_poisoned());
  EXPECT_TRUE(pending->has_value());
}

TEST(NativeCredentialStore, AnswersNoBackendUntilTheStoreIsWired) {
  NativeCredentialStore store{std::string(kBackupServiceName)};
  auto credential = ObjectStoreCredential::create("AKIDEXAMPLE", SecretBytes::from_text("secret"));
  ASSERT_TRUE(credential.has_value());
  const SecretBytes secret = SecretBytes::from_text(std::string(16, 'k'));
  EXPECT_EQ(store.get_object_store_credential("d").error().kind, KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.set_object_store_credential("d", *credential).error(),
            KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.delete_object_store_credential("d").error(), KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.get_host_secret("d").error(),
            (KeyStoreFailure{"windows-native-credential", KeyStoreFailureKind::NoBackend}));
  EXPECT_EQ(store.set_host_secret("d", secret.bytes()).error(), KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.delete_host_secret("d").error(), KeyStoreFailureKind::NoBackend);
}

TEST(ObjectStoreCredential, TrimsTheIdAndKeepsTheSecretAsGiven) {
  auto ok = ObjectStoreCredential::create("  AKID\u00a0", SecretBytes::from_text(" s "));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->access_key_id, "AKID");
  EXPECT_TRUE(ok->secret_access_key == SecretBytes::from_text(" s "));

  struct Case {
    const char* id;
    const char* secret;
    const char* message;
  } cases[] = {
      {"   ", "", "backup credential is unusable: the access key ID is empty"},
      {"", "s", "backup credential is unusable: the access key ID is empty"},
      {"AKID", "", "backup credential is unusable: the secret access key is empty"},
  };
  for (const auto& c : cases) {
    auto refused = ObjectStoreCredential::create(c.id, SecretBytes::from_text(c.secret));
    ASSERT_FALSE(refused.has_value()) << c.id;
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

TEST(CredentialUser, NamesTheEntries) {
  EXPECT_EQ(credential_user::object_store("d1"), "objectstore-credential:d1");
  EXPECT_EQ(credential_user::host_peer("d1"), "hostpeer-credential:d1");
}

TEST(SecretBytes, MovesLeaveTheSourceEmptyAndWipeEmpties) {
  SecretBytes a = SecretBytes::from_text("key");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(b == SecretBytes::from_text("key"));
  EXPECT_FALSE(b == SecretBytes::from_text("kex"));
  EXPECT_FALSE(b == SecretBytes::from_text("keys"));
  b.wipe();
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b == SecretBytes());
}

}  // namespace
}  // namespace qm
