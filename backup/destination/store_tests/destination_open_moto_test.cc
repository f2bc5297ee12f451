// Opening saved object stores against the real store of the tests
// (moto_server over TLS): plain, locked for each reason, sealed with the
// remembered passphrase, and evicted when it has gone stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "testing/backup/counting_credential_store.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_open_moto_test {

using qm::testing::destination_events;
using qm::testing::MemorySecretStore;
using qm::testing::MotoStore;
using Store = DestinationAccess<ObjectStoreTransport>;

// A fresh bucket saved as a destination with its credential, and sessions
// over the registry's folder whose passphrase store is in memory and whose
// credential reads are counted.
class DestinationOpenMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = qm::testing::fresh_bucket();
    qm::testing::create_bucket(bucket_);
    entry_ = saved_.add(destination::ObjectStoreLocation{bucket_, "us-east-1", address(),
                                                         ObjectStoreAddressing::Path});
    make_session(PassphraseStorePolicy::automatic());
    const auto& moto = MotoStore::shared();
    auto credential = ObjectStoreCredential::create(
        moto.access_key_id, SecretBytes::from_text(moto.secret_access_key));
    ASSERT_TRUE(session_->credential_store().set_object_store_credential(entry_, *credential));
  }
  void make_session(PassphraseStorePolicy policy) {
    auto credentials = std::make_unique<qm::testing::CountingCredentialStore>(
        std::make_unique<NativeCredentialStore>("quillmark-credentials", credential_secrets_));
    credentials_ = credentials.get();
    session_ = std::make_unique<BackupSession>(
        saved_.app(), std::move(policy),
        std::make_unique<NativeKeyStore>(std::string(kBackupServiceName), secrets_),
        std::move(credentials));
  }
  static std::string address() { return "127.0.0.1:" + std::to_string(MotoStore::shared().port); }
  HttpAgentSeams seams() const { return {MotoStore::shared().ca_file, {}}; }
  DestinationRef ref() const { return RegisteredDestination{entry_}; }
  SvcResult<OpenedDestination> open(std::string_view operation = destination_operation::kBackup) {
    return open_destination(*session_, ref(), operation, seams());
  }

  // Encrypts the bucket under the kit's passphrase; answers its id.
  std::string encrypt() {
    auto unkeyed = open_destination_unkeyed(*session_, ref(),
                                            destination_operation::kEstablishEncryption, seams());
    EXPECT_TRUE(unkeyed.has_value()) << unkeyed.error().debug();
    auto transport = std::get<ObjectStoreTransport>(std::move(*unkeyed));
    const std::string id = transport.destination_id();
    auto sealed = encryption::establish_encryption(std::move(transport),
                                                   qm::testing::test_passphrase(),
                                                   SecretBytes(key_material::random_bytes(32)),
                                                   qm::testing::kQuickCosts);
    EXPECT_TRUE(sealed.has_value()) << sealed.error().debug();
    return id;
  }
  void remember(const std::string& id, std::string_view passphrase) {
    destination::KeyWitness witness = destination::key_witness::load(saved_.app());
    destination::key_witness::record_key_holder(saved_.app(), witness, session_->key_store(), id,
                                                SecretBytes::from_text(passphrase));
  }
  bool remembered(const std::string& id) const {
    return secrets_->entries.contains(MemorySecretStore::key(kBackupServiceName, id));
  }

  qm::testing::RegisteredDestinations saved_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> credential_secrets_ = std::make_shared<MemorySecretStore>();
  qm::testing::CountingCredentialStore* credentials_ = nullptr;
  std::unique_ptr<BackupSession> session_;
  std::string bucket_;
  std::string entry_;
};

TEST_F(DestinationOpenMoto, EachOperationNamesItsRunAndIntentAndTheOpenIsAnnounced) {
  const std::vector<std::string_view> keyed = {
      destination_operation::kBackup, destination_operation::kVerify,
      destination_operation::kList,   destination_operation::kDelete,
      destination_operation::kRestore, destination_operation::kReconcile};
  const std::vector<std::string_view> unkeyed = {
      destination_operation::kUnlock,           destination_operation::kBeginEncryption,
      destination_operation::kEncryptionState,  destination_operation::kRotate,
      destination_operation::kRotateCode,       destination_operation::kUnlockCode,
      destination_operation::kCheckCode,        destination_operation::kConfirmEncryption,
      destination_operation::kEstablishEncryption};
  const auto check = [&](std::string_view operation, const qm::testing::LogCapture& log) {
    const auto events = destination_events(log);
    ASSERT_EQ(events.size(), 2u) << operation;
    const std::size_t at = events[0].find("run_id=") + 7;
    const std::string run = events[0].substr(at, events[0].find(' ', at) - at);
    EXPECT_TRUE(run.starts_with(std::string(operation) + "-" + std::to_string(::getpid()) + "-"))
        << run;
    EXPECT_TRUE(events[0].starts_with("INFO backup_destination_open_intent run_id=" + run))
        << events[0];
    EXPECT_TRUE(events[0].ends_with(" operation=" + std::string(operation))) << events[0];
    EXPECT_EQ(events[1], "INFO backup_destination_opened run_id=" + run + " entry_id=" + entry_ +
                             " host=" + address() + " kind=object_store");
  };
  for (const auto operation : keyed) {
    qm::testing::LogCapture log;
    auto opened = open(operation);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    ASSERT_TRUE(std::holds_alternative<Store::Plain>(std::get<Store>(*opened).state));
    check(operation, log);
  }
  for (const auto operation : unkeyed) {
    qm::testing::LogCapture log;
    auto opened = open_destination_unkeyed(*session_, ref(), operation, seams());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    ASSERT_TRUE(std::holds_alternative<ObjectStoreTransport>(*opened));
    check(operation, log);
  }
}

TEST_F(DestinationOpenMoto, EncryptedWithoutUsablePassphraseIsLockedWithItsReason) {
  struct Case {
    const char* name;
    PassphraseStorePolicy policy;
    std::optional<KeyStoreFailureKind> failure;
    DestinationLockedReason reason;
  };
  const std::vector<Case> cases = {
      {"nothing remembered", PassphraseStorePolicy::automatic(), std::nullopt,
       DestinationLockedReason::no_entry},
      {"store switched off", PassphraseStorePolicy::disabled(), std::nullopt,
       DestinationLockedReason::policy_disabled},
      {"store not answering", PassphraseStorePolicy::automatic(), KeyStoreFailureKind::NoBackend,
       DestinationLockedReason::store_unavailable},
  };
  const std::string id = encrypt();
  for (const auto& c : cases) {
    make_session(c.policy);
    secrets_->failure = c.failure;
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().debug();
    auto* locked = std::get_if<Store::Locked>(&std::get<Store>(*opened).state);
    ASSERT_NE(locked, nullptr) << c.name;
    EXPECT_EQ(locked->reason, c.reason) << c.name;
    EXPECT_EQ(opened->destination_id(), id) << c.name;
  }
}

TEST_F(DestinationOpenMoto, TheRememberedPassphraseSealsAndObjectsGrowByTheEnvelope) {
  const std::string id = encrypt();
  remember(id, "correct horse battery");
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto* sealed = std::get_if<Store::Sealed>(&std::get<Store>(*opened).state);
  ASSERT_NE(sealed, nullptr);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{1} << 20}) {
    const auto key = *ObjectKey::parse("objects/n" + std::to_string(n));
    const std::vector<std::uint8_t> body = key_material::random_bytes(n);
    ASSERT_TRUE(sealed->transport.put(key, body).has_value()) << n;
    EXPECT_EQ(sealed->transport.get(key).value(), body) << n;
    const auto stored = sealed->transport.inner().head(key);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << n;
    EXPECT_EQ((*stored)->size, n + 35) << n;
  }
}

TEST_F(DestinationOpenMoto, AStalePassphraseIsEvictedAndTheStoreConnectedAgain) {
  const std::string id = encrypt();
  remember(id, "correct horse battery");
  credentials_->reads = 0;
  auto sealed = open();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  const int reads_when_sealed = credentials_->reads;

  remember(id, "no longer the passphrase");
  credentials_->reads = 0;
  qm::testing::LogCapture log;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto* locked = std::get_if<Store::Locked>(&std::get<Store>(*opened).state);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->reason, DestinationLockedReason::evicted);
  EXPECT_FALSE(remembered(id));
  // One more connection than a sealed open made: the transport built anew.
  EXPECT_EQ(credentials_->reads, reads_when_sealed + 1);
  const auto events = destination_events(log);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "INFO backup_key_cache_evicted destination_id=" + id + " reason=stale"),
            events.end())
      << ::testing::PrintToString(events);
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const std::string& event) {
                           return event.starts_with("INFO backup_destination_opened");
                         }),
            events.end());
}

}  // namespace qm::destination_dispatch::destination_open_moto_test
