// The cases of opening an encrypted saved destination, written once and
// run over each remote kind: instantiate the suite with a saved-destination
// type that has `using Transport` (its transport type), `save(saved,
// session)` (saves a fresh, empty destination with its credential in the
// session's credential store, answering the entry id) and `seams()` (the
// agent seams its connections need).
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, OpenEncryptedRegistered, MotoSaved);
//
// The programs that instantiate it link the backup engine.
#pragma once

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
#include "testing/backup/locked_cases.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::testing {

// A saved destination of the kind, and sessions over the registry's folder
// whose passphrase store is in memory and whose credential reads are counted.
template <class Saved>
class OpenEncryptedRegistered : public ::testing::Test {
 protected:
  using Transport = typename Saved::Transport;
  using Access = DestinationAccess<Transport>;

  void SetUp() override {
    // The session has to exist before save, which puts the destination's credential into that
    // session's credential store.
    make_session(PassphraseStorePolicy::automatic());
    entry_ = kind_.save(saved_, *session_);
  }
  // Replaces the session but not what it reads: both secret stores are shared pointers held by the
  // fixture, so a credential or passphrase saved under one session is still found by the next.
  void make_session(PassphraseStorePolicy policy) {
    auto credentials = std::make_unique<CountingCredentialStore>(
        std::make_unique<NativeCredentialStore>("quillmark-credentials", credential_secrets_));
    // Taken before the unique_ptr is moved into the session below. Every later make_session points
    // it at the new session's store, so read it through the fixture and don't keep a copy.
    credentials_ = credentials.get();
    session_ = std::make_unique<BackupSession>(
        saved_.app(), std::move(policy),
        std::make_unique<NativeKeyStore>(std::string(kBackupServiceName), secrets_),
        std::move(credentials));
  }
  DestinationRef ref() const { return RegisteredDestination{entry_}; }
  SvcResult<OpenedDestination> open() {
    return destination_dispatch::open_destination(*session_, ref(), destination_operation::kBackup,
                                                  kind_.seams());
  }
  // The reference points into `opened`, which must outlive it. std::get throws
  // std::bad_variant_access if the destination opened as another kind.
  Access& access(OpenedDestination& opened) { return std::get<Access>(opened); }

  // Encrypts the destination under the kit's passphrase; answers its id.
  std::string encrypt() {
    // Opens without a key because establish_encryption takes the bare transport. The checks here
    // are EXPECT, since gtest's ASSERT macros return without a value and this method answers a
    // string.
    auto unkeyed = destination_dispatch::open_destination_unkeyed(
        *session_, ref(), destination_operation::kEstablishEncryption, kind_.seams());
    EXPECT_TRUE(unkeyed.has_value()) << unkeyed.error().debug();
    auto transport = std::get<Transport>(std::move(*unkeyed));
    // Copied into a string of its own because the transport is moved away in the next statement.
    const std::string id(transport.destination_id());
    auto sealed =
        encryption::establish_encryption(std::move(transport), test_passphrase(),
                                         SecretBytes(key_material::random_bytes(32)), kQuickCosts);
    EXPECT_TRUE(sealed.has_value()) << sealed.error().debug();
    return id;
  }
  // Remembers `passphrase` for `id` as the unlock command does.
  void remember(const std::string& id, std::string_view passphrase) {
    destination::KeyWitness witness = destination::key_witness::load(saved_.app());
    destination::key_witness::record_key_holder(saved_.app(), witness, session_->key_store(), id,
                                                SecretBytes::from_text(passphrase));
  }
  // Looks straight into the secret store's map, under the same service name the session's key
  // store was built with, so the answer doesn't depend on the session.
  bool remembered(const std::string& id) const {
    return secrets_->entries.contains(MemorySecretStore::key(kBackupServiceName, id));
  }

  // Members are destroyed in reverse order, so the session goes before the secret stores and the
  // registry folder it was built over.
  Saved kind_;
  RegisteredDestinations saved_;
  // Passphrases and credentials live in separate stores, so a failure injected into this one
  // leaves the destination's credential readable.
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> credential_secrets_ = std::make_shared<MemorySecretStore>();
  CountingCredentialStore* credentials_ = nullptr;
  std::unique_ptr<BackupSession> session_;
  std::string entry_;
};

TYPED_TEST_SUITE_P(OpenEncryptedRegistered);

// A missing passphrase is no error: open succeeds and answers the Locked state. encrypt() hands
// the passphrase to no session, so every case starts with none remembered, and all of them share
// one encrypted destination.
TYPED_TEST_P(OpenEncryptedRegistered, WithoutUsablePassphraseIsLockedWithItsReason) {
  const std::string id = this->encrypt();
  for (const auto& c : locked_cases()) {
    // The policy is fixed when a session is built, so each case needs a new one. The failure is
    // assigned anew each time too, which clears the previous case's.
    this->make_session(c.policy);
    this->secrets_->failure = c.failure;
    auto opened = this->open();
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().debug();
    using Locked = typename TestFixture::Access::Locked;
    auto* locked = std::get_if<Locked>(&this->access(*opened).state);
    ASSERT_NE(locked, nullptr) << c.name;
    EXPECT_EQ(locked->reason, c.reason) << c.name;
    EXPECT_EQ(opened->destination_id(), id) << c.name;
  }
}

TYPED_TEST_P(OpenEncryptedRegistered, TheRememberedPassphraseSealsAndObjectsGrowByTheEnvelope) {
  const std::string id = this->encrypt();
  this->remember(id, "correct horse battery");
  auto opened = this->open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  using Sealed = typename TestFixture::Access::Sealed;
  auto* sealed = std::get_if<Sealed>(&this->access(*opened).state);
  ASSERT_NE(sealed, nullptr);
  // The sizes cover an empty body, a small one and 1 MiB. The inner transport shows the stored
  // size: 0 becomes 35, 1000 becomes 1035 and 1048576 becomes 1048611.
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

TYPED_TEST_P(OpenEncryptedRegistered, AStalePassphraseIsEvictedAndTheDestinationConnectedAgain) {
  const std::string id = this->encrypt();
  this->remember(id, "correct horse battery");
  // Reset so that the reads made by saving and encrypting don't count towards the baseline taken
  // from this sealed open.
  this->credentials_->reads = 0;
  auto sealed = this->open();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  const int reads_when_sealed = this->credentials_->reads;

  // Replaces the passphrase remembered for the same id; the destination itself stays encrypted
  // under the old one.
  this->remember(id, "no longer the passphrase");
  this->credentials_->reads = 0;
  // Capturing starts after the sealed open, whose own events could otherwise satisfy the checks
  // below.
  LogCapture log;
  auto opened = this->open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  using Locked = typename TestFixture::Access::Locked;
  auto* locked = std::get_if<Locked>(&this->access(*opened).state);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->reason, DestinationLockedReason::evicted);
  EXPECT_FALSE(this->remembered(id));
  // One more connection than a sealed open made: the transport built anew.
  EXPECT_EQ(this->credentials_->reads, reads_when_sealed + 1);
  const auto events = destination_events(log);
  // Matches by prefix because the run id and whatever follows it differ between runs.
  const auto has = [&](std::string_view prefix) {
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& event) { return event.starts_with(prefix); });
  };
  EXPECT_TRUE(has("INFO backup_key_cache_evicted destination_id=" + id + " reason=stale"))
      << ::testing::PrintToString(events);
  EXPECT_TRUE(has("INFO backup_destination_opened run_id=")) << ::testing::PrintToString(events);
}

// gtest requires each TYPED_TEST_P of the suite to be named here, so a new case must be added to
// this list.
REGISTER_TYPED_TEST_SUITE_P(OpenEncryptedRegistered, WithoutUsablePassphraseIsLockedWithItsReason,
                            TheRememberedPassphraseSealsAndObjectsGrowByTheEnvelope,
                            AStalePassphraseIsEvictedAndTheDestinationConnectedAgain);

}  // namespace qm::testing
