// The destination credential adapter over an in-memory store that counts its
// calls: what it reads from the cache and what from the store, what it
// caches, and how each failure reaches the caller.
#include "backup/format/credential_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backup/format/key_store.h"
#include "testing/backup/memory_secret_store.h"

namespace qm::backup::credential_store_test {

using testing::MemorySecretStore;

// Serves both as store content to read and as the exact text a write must produce, so member order
// and spacing count.
constexpr std::string_view kBlob = R"({"v":1,"access_key_id":"AKID","secret_access_key":"s3cret"})";

// Gives each test a fresh in-memory store and an adapter that shares it, so a test can plant
// entries, switch on a failure or read the call counters without going through the adapter. Both
// user names come from the one destination id "entry-1", which lets a mix-up between the two kinds
// show.
class NativeCredentialStoreTest : public ::testing::Test {
 protected:
  // Returns a reference, so a test can plant a blob by assigning to it as well as compare one. It
  // bypasses the adapter, whose cache stays as it was.
  std::string& entry(std::string_view user) {
    return store_->entries[MemorySecretStore::key(kBackupServiceName, user)];
  }
  // Asks with `contains` so that the check itself adds no entry, as indexing a map would.
  bool stored(std::string_view user) const {
    return store_->entries.contains(MemorySecretStore::key(kBackupServiceName, user));
  }

  // Must be declared before `credentials_`: members are initialized in declaration order, and the
  // adapter is given this pointer.
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  NativeCredentialStore credentials_{std::string(kBackupServiceName), store_};
  const std::string object_user_ = credential_user::object_store("entry-1");
  const std::string host_user_ = credential_user::host_peer("entry-1");
  // Exactly 16 bytes. The test with a 15-byte secret further down relies on one byte fewer being
  // refused on reading.
  const SecretBytes host_secret_ = SecretBytes::from_text("sixteen byte key");
};

TEST_F(NativeCredentialStoreTest, AStoredBlobIsReadOnceThenAnsweredFromTheCache) {
  entry(object_user_) = kBlob;
  auto got = credentials_.get_object_store_credential("entry-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->access_key_id, "AKID");
  EXPECT_TRUE((*got)->secret_access_key == SecretBytes::from_text("s3cret"));
  EXPECT_EQ(store_->reads, 1);

  store_->entries.clear();  // another program removed the entry
  // With the entries cleared, a second "AKID" can have come only from the cache.
  got = credentials_.get_object_store_credential("entry-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->access_key_id, "AKID");
  EXPECT_EQ(store_->reads, 1) << "a cache hit reads nothing from the store";
}

TEST_F(NativeCredentialStoreTest, WritesTheBlobsAndReadsThemBack) {
  // The spaces around the ID are there for `create` to trim; the blob written must still equal
  // `kBlob`.
  auto credential = ObjectStoreCredential::create(" AKID ", SecretBytes::from_text("s3cret"));
  ASSERT_TRUE(credential.has_value());
  ASSERT_TRUE(credentials_.set_object_store_credential("entry-1", *credential).has_value());
  ASSERT_TRUE(credentials_.set_host_secret("entry-1", host_secret_.bytes()).has_value());
  EXPECT_EQ(entry(object_user_), kBlob);
  // The shared secret is stored as hex, two digits a byte: the 16 bytes of "sixteen byte key" give
  // 32 digits, beginning 73 69 78 for "six".
  EXPECT_EQ(entry(host_user_), R"({"v":1,"shared_secret":"7369787465656e2062797465206b6579"})");

  const auto object = credentials_.get_object_store_credential("entry-1");
  const auto host = credentials_.get_host_secret("entry-1");
  ASSERT_TRUE(object.has_value() && object->has_value());
  ASSERT_TRUE(host.has_value() && host->has_value());
  EXPECT_TRUE(**host == host_secret_);
  EXPECT_EQ(store_->reads, 0) << "what was written is cached";
}

TEST_F(NativeCredentialStoreTest, ANewerStoredBlobIsABackendErrorLeftInTheStoreAndNotCached) {
  entry(object_user_) = R"({"v":2,"access_key_id":"AKID","secret_access_key":"s"})";
  // Read twice because a single failure could not show whether anything was cached: the read
  // counter has to go to 1, then to 2.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto got = credentials_.get_object_store_credential("entry-1");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              (KeyStoreFailure{"windows-native-credential", KeyStoreFailureKind::BackendError}));
    EXPECT_EQ(store_->reads, attempt) << "nothing was cached";
  }
  EXPECT_TRUE(stored(object_user_));
  EXPECT_TRUE(credentials_.cache_empty());

  // Here the version is the accepted one but the secret is only two bytes long, which has to end
  // in the same kind of failure.
  entry(host_user_) = R"({"v":1,"shared_secret":"00ff"})";
  const auto host = credentials_.get_host_secret("entry-1");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().kind, KeyStoreFailureKind::BackendError);
}

TEST_F(NativeCredentialStoreTest, StoreFailuresCarryTheKindAndAFailedWriteCachesNothing) {
  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s"));
  ASSERT_TRUE(credential.has_value());
  // In force until the reset below. Writes must hand back this kind bare, and the read must pair
  // it with the backend id.
  store_->failure = KeyStoreFailureKind::BackendLocked;
  EXPECT_EQ(credentials_.set_object_store_credential("entry-1", *credential).error(),
            KeyStoreFailureKind::BackendLocked);
  EXPECT_EQ(credentials_.set_host_secret("entry-1", host_secret_.bytes()).error(),
            KeyStoreFailureKind::BackendLocked);
  // Had a failed write been cached, the read that follows would be answered from the cache instead
  // of failing.
  EXPECT_TRUE(credentials_.cache_empty());
  EXPECT_EQ(credentials_.get_host_secret("entry-1").error(),
            (KeyStoreFailure{"windows-native-credential", KeyStoreFailureKind::BackendLocked}));

  // With the failure lifted, the same reads must succeed and hold nothing: the refused writes left
  // no entry, and finding none is not cached either.
  store_->failure.reset();
  const auto object = credentials_.get_object_store_credential("entry-1");
  const auto host = credentials_.get_host_secret("entry-1");
  ASSERT_TRUE(object.has_value() && host.has_value());
  EXPECT_FALSE(object->has_value());
  EXPECT_FALSE(host->has_value()) << "no entry reads as none";
  EXPECT_TRUE(credentials_.cache_empty());
}

TEST_F(NativeCredentialStoreTest, ASecretThatCannotBeEncodedIsABackendErrorAndWritesNothing) {
  // The byte 0xff never occurs in valid UTF-8, so this secret has no place in JSON text. `create`
  // still takes it, since it tests the secret only for being empty.
  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s\xff"));
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credentials_.set_object_store_credential("entry-1", *credential).error(),
            KeyStoreFailureKind::BackendError);
  // A count of zero shows that encoding failed before the store was asked to write.
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(NativeCredentialStoreTest, DeletingDropsTheCachedBlobEvenWhenTheStoreFails) {
  ASSERT_TRUE(credentials_.set_host_secret("entry-1", host_secret_.bytes()).has_value());
  // Set only after the write has succeeded, so that there is a cached blob for the failing delete
  // to drop.
  store_->failure = KeyStoreFailureKind::BackendError;
  EXPECT_EQ(credentials_.delete_host_secret("entry-1").error(), KeyStoreFailureKind::BackendError);
  EXPECT_TRUE(credentials_.cache_empty());
  // Taken just before the read so that the difference measures that read alone. It must reach the
  // store and fail there, which it could not do if the blob were still cached.
  const int reads = store_->reads;
  EXPECT_FALSE(credentials_.get_host_secret("entry-1").has_value()) << "read from the store";
  EXPECT_EQ(store_->reads, reads + 1);

  // Now the delete can remove the entry that the failed one left behind. Deleting ids that were
  // never stored has to succeed as well.
  store_->failure.reset();
  EXPECT_TRUE(credentials_.delete_host_secret("entry-1").has_value());
  EXPECT_FALSE(stored(host_user_));
  EXPECT_TRUE(credentials_.delete_host_secret("never-paired").has_value());
  EXPECT_TRUE(credentials_.delete_object_store_credential("never-saved").has_value());
}

TEST_F(NativeCredentialStoreTest, ACachedBlobThatDoesNotDecodeIsDroppedAndTheStoreRead) {
  // Writing takes a secret shorter than reading accepts, and caches its blob.
  const SecretBytes short_secret = SecretBytes::from_text("fifteen bytes!!");
  // Puts the blob of the 15-byte secret in the cache as well as in the store.
  ASSERT_TRUE(credentials_.set_host_secret("entry-1", short_secret.bytes()).has_value());
  ASSERT_FALSE(credentials_.cache_empty());
  // Replaces only the store's copy, with the 16-byte secret, so the value returned tells which of
  // the two blobs was used.
  entry(host_user_) = R"({"v":1,"shared_secret":"7369787465656e2062797465206b6579"})";

  const auto got = credentials_.get_host_secret("entry-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == host_secret_) << "the store's blob, not the cached one";
  EXPECT_EQ(store_->reads, 1);
  ASSERT_TRUE(credentials_.get_host_secret("entry-1").has_value());
  EXPECT_EQ(store_->reads, 1) << "the blob read replaced the one dropped";

  // The same, with the entry gone from the store: none, and nothing cached.
  ASSERT_TRUE(credentials_.set_host_secret("entry-1", short_secret.bytes()).has_value());
  // Empties the store alone. The 15-byte blob written just above stays cached until the next read
  // finds that it does not decode.
  store_->entries.clear();
  const auto gone = credentials_.get_host_secret("entry-1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(credentials_.cache_empty());

  // Entries of the two kinds never answer for each other.
  const auto object = credentials_.get_object_store_credential("entry-1");
  ASSERT_TRUE(object.has_value());
  EXPECT_FALSE(object->has_value());
}

TEST(NativeCredentialStore, WithoutACredentialStoreEveryOperationAnswersNoBackend) {
  // No store is passed, so the constructor's default, the unavailable store, is the one under
  // test.
  NativeCredentialStore store{std::string(kBackupServiceName)};
  auto credential = ObjectStoreCredential::create("AKIDEXAMPLE", SecretBytes::from_text("secret"));
  ASSERT_TRUE(credential.has_value());
  // Sixteen bytes, a length that reading accepts, so that `NoBackend` is due to the absent store
  // and not to the value.
  const SecretBytes secret = SecretBytes::from_text(std::string(16, 'k'));
  EXPECT_EQ(store.backend_id(), "windows-native-credential");
  EXPECT_EQ(store.get_object_store_credential("d").error().kind, KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.set_object_store_credential("d", *credential).error(),
            KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.delete_object_store_credential("d").error(), KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.get_host_secret("d").error(),
            (KeyStoreFailure{"windows-native-credential", KeyStoreFailureKind::NoBackend}));
  EXPECT_EQ(store.set_host_secret("d", secret.bytes()).error(), KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(store.delete_host_secret("d").error(), KeyStoreFailureKind::NoBackend);
  // The writes above failed, so they must have cached nothing.
  EXPECT_TRUE(store.cache_empty());
}

// Spelled out as literals because entries are looked up by exactly these names: a changed prefix
// would no longer match what was filed under the old one.
TEST(CredentialUser, NamesTheEntries) {
  EXPECT_EQ(credential_user::object_store("d1"), "objectstore-credential:d1");
  EXPECT_EQ(credential_user::host_peer("d1"), "hostpeer-credential:d1");
}

}  // namespace qm::backup::credential_store_test
