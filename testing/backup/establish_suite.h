// The cases of encryption::establish_encryption, written once and run over
// each plain transport: instantiate the suite with a destination type that
// has `transport()` (a plain transport, fresh and empty, holding the
// destination id "destination-id").
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, EstablishEncryption, FolderDestination);
//
// The programs that instantiate it link the backup engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/objects/destination_marker.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/test_support.h"

namespace qm::testing {

// The display text of a failure, or "sealed" for a sealed destination.
template <class Result>
std::string establish_outcome(const Result& result) {
  return result ? "sealed" : result.error().display();
}

// Two ways lead to one destination: the code under test goes through script_, which counts and can
// interrupt its calls, while the tests prepare and inspect through plain(). What a test does
// itself therefore never shows up in the counts it checks.
template <class Destination>
class EstablishEncryption : public ::testing::Test {
 protected:
  using Plain = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;

  Plain& plain() { return destination_.transport(); }

  // The engine is instantiated with a reference to script_ and not a copy, so its calls are
  // counted in the fixture's own script. The key is taken by value because the engine is handed
  // ownership of it.
  auto establish(KdfCosts costs = kQuickCosts, SecretBytes key = test_backup_key()) {
    return encryption::establish_encryption<IdentifiedScript<Plain>&>(script_, test_passphrase(),
                                                                      std::move(key), costs);
  }

  // Stores an object behind the script's back. It returns void because ASSERT_TRUE can only be
  // used in a function that does.
  void put(std::string_view key, std::string_view body) {
    auto put = plain().put(key_of(std::string(key)), bytes_of(body));
    ASSERT_TRUE(put.has_value()) << key << ": " << put.error().debug();
  }

  // Answers nullopt both when no declaration is stored and when reading fails; only the second
  // also records a test failure, so a test expecting none still fails on a read error.
  std::optional<EncryptionDeclaration> stored_declaration() {
    auto read = EncryptionDeclaration::read(plain());
    EXPECT_TRUE(read.has_value()) << read.error().debug();
    return read ? std::move(*read) : std::nullopt;
  }

  // The sum over the six members listed here. It grows over the whole test, so compare it with an
  // earlier value unless nothing has been called yet.
  int calls() {
    int total = 0;
    for (const auto member :
         {TransportMember::Get, TransportMember::Put, TransportMember::Head, TransportMember::List,
          TransportMember::GetToSink, TransportMember::PutStream}) {
      total += script_.calls(member);
    }
    return total;
  }

  // The order of these two members matters: script_ is built from plain(), which needs
  // destination_ to exist already, and it is destroyed before the transport it refers to.
  Destination destination_;
  IdentifiedScript<Plain> script_{plain()};
};

// The suite is type-parameterized, so the fixture is a base class that depends on TypeParam; that
// is why the cases reach its members through `this->`.
TYPED_TEST_SUITE_P(EstablishEncryption);

// Two kinds of refusal are told apart: a memory cost above the floor fails without one request,
// while malformed costs fail after the destination has been asked something. Neither may lead to a
// put.
TYPED_TEST_P(EstablishEncryption, CostsAreCheckedBeforeAnythingIsWritten) {
  const std::string malformed =
      "backup destination encryption declaration is unreadable: the stored key material is "
      "malformed";
  struct Case {
    KdfCosts costs;
    std::string expected;
    bool requests;  // whether the destination was asked anything
  };
  // The costs start with the memory in KiB. 65537 is one above the floor; the next two each have a
  // zero in one of the other costs. Argon2 wants at least 8 KiB per lane, so 7 falls short for one
  // lane and 15 for two, which need 16.
  const std::vector<Case> cases = {
      {{65'537, 1, 1},
       "key-derivation memory cost 65537 KiB exceeds the portability floor 65536 KiB; a backup "
       "made with it may not be recoverable on another machine",
       false},
      {{64, 1, 0}, malformed, true},
      {{64, 0, 1}, malformed, true},
      {{7, 1, 1}, malformed, true},
      {{15, 1, 2}, malformed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.costs.m_cost_kib);
    // The script's counts carry over from case to case, so each case is judged by the change since
    // these two values were taken.
    const int before = this->calls();
    const auto puts = this->script_.calls(TransportMember::Put);
    EXPECT_EQ(establish_outcome(this->establish(c.costs)), c.expected);
    EXPECT_EQ(this->calls() > before, c.requests);
    EXPECT_EQ(this->script_.calls(TransportMember::Put), puts);
  }
  // This has to come before the successful set-up below, which does store a declaration.
  EXPECT_FALSE(this->stored_declaration());
  // The floor itself passes.
  EXPECT_EQ(establish_outcome(this->establish({65'536, 1, 1})), "sealed");
  EXPECT_EQ(this->stored_declaration()->kdf.m_cost_kib, 65'536u);
}

TYPED_TEST_P(EstablishEncryption, AnEmptyDestinationIsSealedUnderTheKeyItsDeclarationWraps) {
  // The marker, the reserve, the lease and the watermark may all be present and the destination
  // still counts as empty: only after these four puts is it sealed.
  this->put(DestinationMarker::kObjectKey, *DestinationMarker::to_json("destination-id"));
  this->put(".quillmark-backup-reserve", std::string(4096, '\0'));
  this->put(".lease", "{\"run_id\":\"r\",\"acquired_at\":1}");
  this->put(ReclaimWatermark::kObjectKey, "{}");
  // Capturing starts before the set-up so that its event is among the lines.
  const LogCapture log;
  auto sealed = this->establish({64, 2, 1});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();

  const auto declaration = this->stored_declaration();
  ASSERT_TRUE(declaration);
  // Salt and wrapped key differ from run to run, so they are taken from the stored declaration;
  // the comparison then pins down the remaining fields.
  EXPECT_EQ(*declaration, EncryptionDeclaration::established(64, 2, 1, declaration->kdf.salt,
                                                             declaration->wrapped_dek));
  EXPECT_EQ(key_material::base64_decode(declaration->kdf.salt)->size(), 16u);
  // XChaCha20-Poly1305 adds a 24-byte nonce and a 16-byte tag, so 72 bytes leave 32 for the key
  // itself.
  EXPECT_EQ(key_material::base64_decode(declaration->wrapped_dek)->size(), 72u);
  auto key = declaration->unwrap_with_passphrase(test_passphrase());
  ASSERT_TRUE(key.has_value()) << key.error().display();
  // The passphrase must give back the very key the caller passed in, not one made up during the
  // set-up.
  EXPECT_TRUE(std::ranges::equal(key->bytes(), test_backup_key().bytes()));

  // What the sealed destination stores, only its key opens.
  ASSERT_TRUE(sealed->put(key_of("generations/x"), bytes_of("sealed body")).has_value());
  // Read through the plain transport, the stored bytes must differ from the body; read through the
  // sealed one, they must equal it.
  EXPECT_NE(*this->plain().get(key_of("generations/x")), bytes_of("sealed body"));
  EXPECT_EQ(*sealed->get(key_of("generations/x")), bytes_of("sealed body"));

  // One event, its four fields; no secret in anything logged.
  std::vector<std::string> events;
  for (const auto& line : log.lines_with("backup_key_established"))
    events.push_back(audit_event(line));
  // Comparing the whole vector checks the number of events and their text at once.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "backup_key_established destination_id=destination-id kdf=argon2id "
                        "aead=xchacha20poly1305 m_cost_kib=64"}));
  const SecretBytes passphrase = test_passphrase();
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(line.find(declaration->kdf.salt), std::string::npos) << line;
    // The first 16 characters are enough to look for, so a log line that shows the wrapped key cut
    // short is caught too.
    EXPECT_EQ(line.find(declaration->wrapped_dek.substr(0, 16)), std::string::npos) << line;
    EXPECT_EQ(line.find(key_material::base64_encode(test_backup_key().bytes())), std::string::npos)
        << line;
  }
}

TYPED_TEST_P(EstablishEncryption, WhatTheDestinationHoldsDecidesBeforeAnythingIsWritten) {
  // The JSON object is never closed, so parsing fails at a position, which the message has to
  // name.
  const std::string body = "{\"declaration_version\": 2,";
  this->put(EncryptionDeclaration::kObjectKey, body);
  const auto unreadable = establish_outcome(this->establish());
  EXPECT_TRUE(unreadable.starts_with("backup destination encryption declaration is unreadable: "))
      << unreadable;
  EXPECT_NE(unreadable.find(" at line 1 column "), std::string::npos) << unreadable;

  // Stored under the same key, this well-formed declaration replaces the broken one, and the
  // refusal changes from unreadable to already encrypted.
  this->put(EncryptionDeclaration::kObjectKey,
            EncryptionDeclaration::established(64, 1, 1, "c2FsdA==", "d3JhcA==").to_json());
  EXPECT_EQ(establish_outcome(this->establish()),
            "this destination is already encrypted; its key cannot be replaced");
  // Both declarations were put through plain(), so zero here means that neither refused set-up
  // wrote anything.
  EXPECT_EQ(this->script_.calls(TransportMember::Put), 0);
}

// Only the manifest is stored, not the snapshot it names: a listed manifest is enough to make the
// destination count as non-empty.
TYPED_TEST_P(EstablishEncryption, OneGenerationMakesTheDestinationNotEmpty) {
  destination::BackupManifest manifest;
  manifest.notebook_id = "nb";
  manifest.created_at = 1'760'000'000;
  manifest.snapshot = {"notebook.db", 0, std::string(64, 'a')};
  const std::string id = "0190a3c4-7b2e-7c11-9d4f-000000000001";
  this->put(destination::manifest_object_key(id)->text(), *manifest.to_json());
  EXPECT_EQ(establish_outcome(this->establish()),
            "the destination manifest set is non-empty, so its encryption declaration is fixed");
  EXPECT_EQ(this->script_.calls(TransportMember::Put), 0);
  EXPECT_FALSE(this->stored_declaration());
}

// The engine is called directly because the fixture's establish() always passes the test
// passphrase. The refusal must come before the first request, hence a total of zero calls.
TYPED_TEST_P(EstablishEncryption, AnEmptyPassphraseIsRefusedBeforeAnythingIsRead) {
  auto refused = encryption::establish_encryption<IdentifiedScript<typename TestFixture::Plain>&>(
      this->script_, SecretBytes(), test_backup_key(), kQuickCosts);
  EXPECT_EQ(establish_outcome(refused), "key unwrap failed with the supplied passphrase");
  EXPECT_EQ(this->calls(), 0);
}

TYPED_TEST_P(EstablishEncryption, AWriterReplacingTheDeclarationAfterThePutWins) {
  // The get after the put is the re-read: another set-up writes first.
  const int gets_before_put = [&] {
    TypeParam probe;
    IdentifiedScript<typename TestFixture::Plain> counted{probe.transport()};
    (void)encryption::establish_encryption<IdentifiedScript<typename TestFixture::Plain>&>(
        counted, test_passphrase(), test_backup_key(), kQuickCosts);
    return counted.calls(TransportMember::Get) - 1;
  }();
  const std::string other =
      EncryptionDeclaration::established(64, 1, 1, "b3RoZXJzYWx0b3RoZXJzYQ==", std::string(96, 'B'))
          .to_json();
  // Runs just before the re-read. The other declaration is written through plain(), so it neither
  // counts as a call of the engine nor sets off the script again.
  this->script_.before_call(TransportMember::Get, gets_before_put + 1,
                            [&] { this->put(EncryptionDeclaration::kObjectKey, other); });
  const LogCapture log;
  EXPECT_EQ(establish_outcome(this->establish()),
            "this destination is already encrypted; its key cannot be replaced");
  // The event was recorded for the write that did happen.
  EXPECT_EQ(log.lines_with("backup_key_established").size(), 1u);
  // The other writer's declaration must still be there: having lost, the set-up may not write its
  // own again.
  EXPECT_EQ(this->stored_declaration()->kdf.salt, "b3RoZXJzYWx0b3RoZXJzYQ==");
}

// The inputs are the same at both destinations, so any difference has to come from values made
// afresh by each set-up.
TYPED_TEST_P(EstablishEncryption, OnePassphraseAndKeyAtTwoDestinationsGiveDifferentSaltsAndWraps) {
  ASSERT_TRUE(this->establish().has_value());
  TypeParam second;
  ASSERT_TRUE(encryption::establish_encryption<typename TestFixture::Plain&>(
                  second.transport(), test_passphrase(), test_backup_key(), kQuickCosts)
                  .has_value());
  const auto first = this->stored_declaration();
  const auto other = EncryptionDeclaration::read(second.transport());
  // `other` is a read result holding an optional, so both layers are checked before the
  // declaration is used.
  ASSERT_TRUE(first && other && *other);
  EXPECT_NE(first->kdf.salt, (*other)->kdf.salt);
  EXPECT_NE(first->wrapped_dek, (*other)->wrapped_dek);
}

// A new TYPED_TEST_P has to be named in this list as well, or GoogleTest reports it as not
// registered.
REGISTER_TYPED_TEST_SUITE_P(EstablishEncryption, CostsAreCheckedBeforeAnythingIsWritten,
                            AnEmptyDestinationIsSealedUnderTheKeyItsDeclarationWraps,
                            WhatTheDestinationHoldsDecidesBeforeAnythingIsWritten,
                            OneGenerationMakesTheDestinationNotEmpty,
                            AnEmptyPassphraseIsRefusedBeforeAnythingIsRead,
                            AWriterReplacingTheDeclarationAfterThePutWins,
                            OnePassphraseAndKeyAtTwoDestinationsGiveDifferentSaltsAndWraps);

}  // namespace qm::testing
