// The cases of encryption::rewrap_backup_key and of the recovery-code proof
// (encryption::fetch_probe_manifest, encryption::unlock_with_recovery_code),
// written once and run over each plain transport, on destinations that
// establish_encryption encrypted and whose manifests went through the
// envelope. Instantiate both suites with a destination type as
// establish_suite.h describes:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, RewrapBackupKey, FolderDestination);
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, UnlockWithRecoveryCode, FolderDestination);
//
// The programs that instantiate them link the backup engine.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/encryption.h"
#include "backup/engine/encryption_recovery.h"
#include "backup/engine/encryption_rewrap.h"
#include "backup/format/key_material.h"
#include "backup/format/key_unlock.h"
#include "backup/format/recovery_code.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/object_text.h"
#include "testing/backup/outside_declaration.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/test_support.h"

namespace qm::testing {

inline constexpr std::string_view kNewPassphrase = "new staple battery";

// Two generation ids, the second the greater.
inline constexpr std::string_view kOlderGeneration = "0190a3c4-7b2e-7c11-9d4f-000000000001";
inline constexpr std::string_view kNewerGeneration = "0190a3c4-7b2e-7c11-9d4f-000000000002";

// A generation's manifest as the run writes it.
inline std::string manifest_text(std::string_view notebook_id) {
  // The notebook id is the one part that varies, so manifests stored for different generations
  // differ in their text. The checksum is 64 hex digits as a SHA-256 needs, but belongs to no real
  // file.
  destination::BackupManifest manifest;
  manifest.notebook_id = std::string(notebook_id);
  manifest.created_at = 1'760'000'000;
  manifest.snapshot = {"notebook.db", 0, std::string(64, 'a')};
  return *manifest.to_json();
}

// The display text of a failure, or `done` for a success.
template <class Result>
std::string outcome_of(const Result& result, std::string done = "done") {
  return result ? done : result.error().display();
}

// Folds the error and the three verdicts into one string, so a test compares once and a failed
// comparison prints what really happened. "?" is reached only by a value outside the three named
// ones.
inline std::string proof_text(const SvcResult<RecoveryCodeProof>& proof) {
  if (!proof) return proof.error().display();
  switch (*proof) {
    case RecoveryCodeProof::Proved:
      return "proved";
    case RecoveryCodeProof::WrongDestination:
      return "wrong destination";
    case RecoveryCodeProof::NothingToProve:
      return "nothing to prove";
  }
  return "?";
}

// A destination of type `Destination`, encrypted on demand with the test key
// under test_passphrase(). Each test starts and ends with the destination's
// count of failed unlocks cleared: the count is the process's.
template <class Destination>
class EncryptedDestinationTest : public ::testing::Test {
 protected:
  using Plain = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;
  using Script = IdentifiedScript<Plain>;

  // Clearing by id works in both bodies because the destination is a member: it is already built
  // when the constructor's body runs and not yet destroyed when the destructor's does.
  EncryptedDestinationTest() { UnlockFailures::clear(id()); }
  ~EncryptedDestinationTest() override { UnlockFailures::clear(id()); }

  Plain& plain() { return destination_.transport(); }
  std::string id() { return std::string(plain().destination_id()); }

  // Encryption is left to each test, as some need a destination without a declaration. Filling
  // `sealed_` is also what makes store_manifest seal from then on, so a test that wants sealed
  // manifests must call this first.
  void encrypt(KdfCosts costs = kQuickCosts) {
    auto sealed = encryption::establish_encryption<Plain&>(plain(), test_passphrase(),
                                                           test_backup_key(), costs);
    // A failed ASSERT leaves this helper only; the test that called it goes on, with `sealed_`
    // still empty.
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    sealed_.emplace(std::move(*sealed));
  }

  // The manifest of `generation` (none: the id-less one at the root), sealed
  // when the destination is encrypted.
  void store_manifest(const destination::GenerationId& generation) {
    // With no generation the key is that of "manifest.json" at the root, and the manifest's
    // notebook id becomes "legacy", so it differs from those of the generations.
    const ObjectKey key = *destination::manifest_object_key(generation);
    const std::string body = manifest_text(generation.value_or("legacy"));
    auto put = sealed_ ? sealed_->put(key, bytes_of(body)) : plain().put(key, bytes_of(body));
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }

  // Writes through the plain transport, past the envelope, so a test can store a damaged sealed
  // object or an edited declaration byte for byte.
  void put(std::string_view key, std::string_view body) {
    auto put = plain().put(key_of(std::string(key)), bytes_of(body));
    ASSERT_TRUE(put.has_value()) << key << ": " << put.error().debug();
  }

  // An object's stored bytes as text ("absent" when there is none).
  std::string stored(std::string_view key) {
    // Reads past the envelope as well: for a sealed object the answer is the ciphertext. Just the
    // missing-object error becomes "absent"; another failure shows its own text and so cannot pass
    // for absence.
    SvcResult<std::vector<std::uint8_t>> got = plain().get(key_of(std::string(key)));
    if (!got) {
      const bool absent = got.error().is<svc_error::DestinationObjectMissing>();
      return absent ? "absent" : got.error().display();
    }
    return {got->begin(), got->end()};
  }
  std::string stored_declaration_text() { return stored(EncryptionDeclaration::kObjectKey); }

  EncryptionDeclaration stored_declaration() {
    auto read = EncryptionDeclaration::read(plain());
    // Two things can be missing here: the read itself may fail, or succeed and find no
    // declaration. Either one records a failure and answers a default declaration, so the caller
    // never dereferences an empty value.
    if (!read || !*read) {
      ADD_FAILURE() << "no declaration: " << (read ? "absent" : read.error().display());
      return {};
    }
    return std::move(**read);
  }

  // The declaration as read, changed by `edit` and stored again.
  template <class Edit>
  void edit_declaration(Edit edit) {
    // The declaration is serialized anew, so its text need not match the earlier one even in the
    // fields left alone. Tests that compare text before and after take the first text after this
    // call.
    EncryptionDeclaration declaration = stored_declaration();
    edit(declaration);
    put(EncryptionDeclaration::kObjectKey, declaration.to_json());
  }

  // The backup key is handed over directly, so no old passphrase is needed. `script` stands
  // between the engine and the destination to count calls, fail them or run something before them.
  // `source` reappears as the source= field of the event.
  SvcResult<void> rewrap(Script& script, std::string_view passphrase,
                         RewrapSource source = RewrapSource::Passphrase) {
    return encryption::rewrap_backup_key(script, BackupKey(test_backup_key().bytes().first<32>()),
                                         SecretBytes::from_text(passphrase), source);
  }

  // The backup key that `passphrase` unwraps from the stored declaration, in
  // hex, or the unwrap's error.
  std::string unwrapped_by(std::string_view passphrase) {
    // The key comes out as hex so that it can be compared with hex_of(test_backup_key().bytes());
    // a passphrase that does not open the declaration gives the error's sentence instead.
    auto key = stored_declaration().unwrap_with_passphrase(SecretBytes::from_text(passphrase));
    return key ? hex_of(key->bytes()) : key.error().display();
  }

  // The key and recovery-code events recorded, as "LEVEL op fields" (the
  // object store records its requests in the same area).
  static std::vector<std::string> events(const LogCapture& log) {
    std::vector<std::string> out;
    for (auto& event : leveled_events(log, "quillmark.bundle_lifecycle")) {
      // Cuts off the level: "WARN backup_key_rewrap_failed destination_id=..." is tested from
      // "backup_key_rewrap_failed" on. The view points into `event`, so it must not be used after
      // the move below.
      const std::string_view op = std::string_view(event).substr(event.find(' ') + 1);
      if (op.starts_with("backup_key_") || op.starts_with("backup_recovery_code_")) {
        out.push_back(std::move(event));
      }
    }
    return out;
  }

  static int puts(const Script& script) { return script.calls(TransportMember::Put); }

  // Must stay the first member: `sealed_` and `script_` both refer to its transport, so it has to
  // be built before them and destroyed after them.
  Destination destination_;
  std::optional<EnvelopeTransport<Plain&>> sealed_;
  Script script_{plain()};
};

template <class Destination>
class RewrapBackupKey : public EncryptedDestinationTest<Destination> {};
TYPED_TEST_SUITE_P(RewrapBackupKey);

TYPED_TEST_P(RewrapBackupKey, AnEmptyPassphraseIsRefusedBeforeTheDestinationIsAsked) {
  // The destination is properly encrypted, so the empty passphrase is the one thing left to
  // refuse.
  this->encrypt();
  const std::string before = this->stored_declaration_text();
  const std::pair<RewrapSource, std::string> sources[] = {
      {RewrapSource::Passphrase, "passphrase"}, {RewrapSource::RecoveryCode, "recovery_code"}};
  for (const auto& [source, word] : sources) {
    // A new script for each source starts the call counts at zero.
    typename TestFixture::Script script{this->plain()};
    const LogCapture log;
    // The caller sees the same sentence as for a wrong passphrase. Only the event's reason,
    // empty_passphrase, tells the two apart.
    EXPECT_EQ(outcome_of(this->rewrap(script, "", source)),
              "key unwrap failed with the supplied passphrase");
    EXPECT_EQ(this->events(log),
              (std::vector<std::string>{"WARN backup_key_rewrap_failed destination_id=" +
                                        this->id() + " reason=empty_passphrase source=" + word}));
    // Reads are summed along with writes: the refusal must come before the declaration is even
    // fetched.
    int calls = 0;
    for (const auto member : {TransportMember::Get, TransportMember::Put, TransportMember::Head,
                              TransportMember::List}) {
      calls += script.calls(member);
    }
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(this->stored_declaration_text(), before);
}

TYPED_TEST_P(RewrapBackupKey, ADestinationWithoutADeclarationIsNotEncrypted) {
  // Without a call to encrypt the manifest goes in unsealed, which makes this a destination that
  // holds a backup but has no declaration.
  this->store_manifest(std::string(kOlderGeneration));
  const LogCapture log;
  EXPECT_EQ(outcome_of(this->rewrap(this->script_, kNewPassphrase)),
            "this destination is not encrypted and the operation expected it to be encrypted");
  EXPECT_EQ(this->events(log),
            (std::vector<std::string>{"WARN backup_key_rewrap_failed destination_id=" + this->id() +
                                      " reason=not_encrypted source=passphrase"}));
  // A failed rotation must not leave a declaration at a destination that had none.
  EXPECT_EQ(this->puts(this->script_), 0);
  EXPECT_EQ(this->stored_declaration_text(), "absent");
}

TYPED_TEST_P(RewrapBackupKey, ADeclarationThatCannotBeRewrappedStaysAsItWas) {
  const std::string invalid = "backup destination encryption declaration is unreadable: ";
  const std::string builds = "' \u2014 this build implements 'argon2id 0x13'";
  const std::string malformed = invalid + "the stored key material is malformed";
  struct Case {
    std::string name;
    std::function<void(EncryptionDeclaration&)> edit;
    std::string expected;
    std::string reason;  // of the event; "" for none
  };
  // The numbers sit right at the limits: 65537 KiB is one above the floor of 65536, and 0 and 65
  // passes are just outside the accepted range. The last two cases concern the sealing, not the
  // key derivation, and are reported as rewrap_unproven.
  const std::vector<Case> cases = {
      {"KDF id in another case", [](auto& d) { d.kdf.id = "Argon2id"; },
       invalid + "unsupported KDF 'Argon2id 0x13" + builds, ""},
      {"another KDF version", [](auto& d) { d.kdf.version = "0x10"; },
       invalid + "unsupported KDF 'argon2id 0x10" + builds, ""},
      {"memory above the floor", [](auto& d) { d.kdf.m_cost_kib = 65'537; },
       "key-derivation memory cost 65537 KiB exceeds the portability floor 65536 KiB; a backup "
       "made with it may not be recoverable on another machine",
       "unportable_params"},
      {"no pass", [](auto& d) { d.kdf.t_cost = 0; }, malformed, ""},
      {"more passes than the bound", [](auto& d) { d.kdf.t_cost = 65; }, malformed, ""},
      {"no lane", [](auto& d) { d.kdf.p_cost = 0; }, malformed, ""},
      {"less memory than its lanes need",
       [](auto& d) {
         // Argon2 needs at least 8 KiB for each lane, so two lanes need 16 KiB and 15 falls one
         // short.
         d.kdf.m_cost_kib = 15;
         d.kdf.p_cost = 2;
       },
       malformed, ""},
      {"an unusable chunk size", [](auto& d) { d.aead.chunk_bytes = 1000; },
       invalid + "unsupported chunk size 1000 bytes", "rewrap_unproven"},
      {"no chunk size", [](auto& d) { d.aead.chunk_bytes.reset(); },
       invalid + "a version 2 declaration must name its chunk size", "rewrap_unproven"},
  };
  this->encrypt();
  const std::string established = this->stored_declaration_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good declaration back first, so that each case carries its own single edit and not
    // those of the cases before it.
    this->put(EncryptionDeclaration::kObjectKey, established);
    this->edit_declaration(c.edit);
    const std::string before = this->stored_declaration_text();
    typename TestFixture::Script script{this->plain()};
    const LogCapture log;
    EXPECT_EQ(outcome_of(this->rewrap(script, kNewPassphrase)), c.expected);
    std::vector<std::string> expected_events;
    // An empty reason means that no event at all is expected, not an event without a reason.
    if (!c.reason.empty()) {
      expected_events.push_back("WARN backup_key_rewrap_failed destination_id=" + this->id() +
                                " reason=" + c.reason + " source=passphrase");
    }
    EXPECT_EQ(this->events(log), expected_events);
    // The edits above went through the plain transport, so this count holds the rotation's own
    // writes and nothing of the setup.
    EXPECT_EQ(this->puts(script), 0);
    EXPECT_EQ(this->stored_declaration_text(), before);
  }
}

// Costs below this build's own (64 KiB here, as a declaration someone
// lowered would carry) are raised to them by the new wrap.
TYPED_TEST_P(RewrapBackupKey, ANewPassphraseReplacesTheSaltAndTheWrapAndLiftsWeakCosts) {
  // The memory cost of 64 KiB is below this build's 19456 and gets raised, as the greater of the
  // two wins. Two passes and one lane already equal the build's, which is why the differences
  // below name m_cost_kib but neither t_cost nor p_cost.
  this->encrypt({64, 2, 1});
  this->store_manifest(std::string(kOlderGeneration));
  const std::string before = this->stored_declaration_text();
  const LogCapture log;
  EXPECT_EQ(outcome_of(this->rewrap(this->script_, kNewPassphrase)), "done");
  // The salt, the wrapped key and the costs belong together and are replaced in a single put, so
  // no reader can meet a new salt beside an old wrap.
  EXPECT_EQ(this->puts(this->script_), 1);

  const std::string after = this->stored_declaration_text();
  EXPECT_EQ(declaration_differences(before, after), "kdf.m_cost_kib\nkdf.salt\nwrapped_dek\n");
  const EncryptionDeclaration stored = this->stored_declaration();
  EXPECT_EQ((KdfCosts{stored.kdf.m_cost_kib, stored.kdf.t_cost, stored.kdf.p_cost}),
            encryption::kBuildCosts);
  EXPECT_EQ(stored.aead.chunk_bytes, EncryptionDeclaration::kChunkBytes);
  EXPECT_EQ(key_material::base64_decode(stored.kdf.salt)->size(), 16u);

  // The rotation wraps the same key again under another passphrase. Backups sealed earlier stay
  // readable for that reason, so the new passphrase must give exactly this hex and the old one
  // nothing.
  const std::string key_hex = hex_of(test_backup_key().bytes());
  EXPECT_EQ(this->unwrapped_by("correct horse battery"),
            "key unwrap failed with the supplied passphrase");
  EXPECT_EQ(this->unwrapped_by(kNewPassphrase), key_hex);
  // The declaration is opened a second way, which answers the key's hex and a line feed on success
  // and an empty text on failure.
  EXPECT_EQ(unwrap_outside(after, kNewPassphrase), key_hex + "\n");
  EXPECT_EQ(unwrap_outside(after, "correct horse battery"), "");
  // The recovery code is the key, which did not change.
  EXPECT_EQ(proof_text(encryption::unlock_with_recovery_code(
                this->plain(), BackupKey(test_backup_key().bytes().first<32>()), this->id())),
            "proved");

  EXPECT_EQ(this->events(log),
            (std::vector<std::string>{
                "INFO backup_key_rewrapped destination_id=" + this->id() +
                    " kdf=argon2id aead=xchacha20poly1305 m_cost_kib=19456 source=passphrase",
                "INFO backup_recovery_code_imported destination_id=" + this->id()}));
  // The log must not hold the key in either spelling, hex or base64, nor the new passphrase, nor
  // the start of the old one.
  const std::string key_base64 = key_material::base64_encode(test_backup_key().bytes());
  for (const auto& line : log.lines()) {
    for (const std::string_view secret :
         {std::string_view("correct horse"), kNewPassphrase, std::string_view(key_base64),
          std::string_view(key_hex)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// Each cost is the greater of the stored one and this build's: more passes
// or lanes than this build would choose are kept.
TYPED_TEST_P(RewrapBackupKey, CostsAboveThisBuildsAreKept) {
  // Memory equals this build's cost, while three passes and two lanes exceed its two and one. The
  // greater of each pair is the stored value every time, so just the salt and the wrap change.
  this->encrypt({19456, 3, 2});
  const std::string before = this->stored_declaration_text();
  EXPECT_EQ(outcome_of(this->rewrap(this->script_, kNewPassphrase)), "done");
  EXPECT_EQ(declaration_differences(before, this->stored_declaration_text()),
            "kdf.salt\nwrapped_dek\n");
  EXPECT_EQ(this->unwrapped_by(kNewPassphrase), hex_of(test_backup_key().bytes()));
}

TYPED_TEST_P(RewrapBackupKey, ARotationWithTheRecoveryCodeSaysSo) {
  this->encrypt();
  // The proof needs a sealed manifest to open; without one it would answer "nothing to prove".
  this->store_manifest(std::nullopt);
  const RecoveryCode code =
      recovery::render_code(BackupKey(test_backup_key().bytes().first<32>()), this->id());
  const LogCapture log;
  // From here on the test works with the key read back from the code's text, not with the
  // fixture's. A byte lost in rendering or parsing would fail the proof or show in the unwrapped
  // key below.
  auto candidate = recovery::parse_code(code.text());
  ASSERT_TRUE(candidate.has_value());
  const auto proof = encryption::unlock_with_recovery_code(this->plain(), *candidate, this->id());
  ASSERT_EQ(proof_text(proof), "proved");
  EXPECT_EQ(outcome_of(encryption::rewrap_backup_key(this->script_, *candidate,
                                                     SecretBytes::from_text(kNewPassphrase),
                                                     RewrapSource::RecoveryCode)),
            "done");
  EXPECT_EQ(this->unwrapped_by(kNewPassphrase), hex_of(test_backup_key().bytes()));
  EXPECT_EQ(this->events(log),
            (std::vector<std::string>{
                "INFO backup_recovery_code_imported destination_id=" + this->id(),
                "INFO backup_key_rewrapped destination_id=" + this->id() +
                    " kdf=argon2id aead=xchacha20poly1305 m_cost_kib=19456 source=recovery_code"}));
  // Each data line's symbols ("1: XXXX XXXX CC" without its label).
  std::vector<std::string> code_lines;
  // Takes the text line by line. When the last line has no line feed, std::min keeps remove_prefix
  // within the text and the loop ends. In "1: XXXX XXXX CC" the label's ": " is found at 1, so the
  // symbols start at 3. The header has no such label and is skipped.
  for (std::string_view rest = code.text(); !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (const auto label = line.find(": "); label != std::string_view::npos) {
      code_lines.emplace_back(line.substr(label + 2));
    }
  }
  // Guards the search below: had no line been recognized, the loop would compare nothing and pass.
  EXPECT_EQ(code_lines.size(), 7u);
  for (const auto& line : log.lines()) {
    for (const auto& symbols : code_lines) {
      EXPECT_EQ(line.find(symbols), std::string::npos) << line;
    }
  }
}

TYPED_TEST_P(RewrapBackupKey, AnotherWriterAfterThePutWins) {
  const std::string changed =
      "backup destination encryption declaration is unreadable: the declaration changed "
      "underneath this rotation; another passphrase change reached this destination first";
  this->encrypt();
  const std::string established = this->stored_declaration_text();
  // The second get is the read-back; the other writer acts just before it.
  {
    SCOPED_TRACE("another passphrase change");
    typename TestFixture::Script script{this->plain()};
    // The first get reads the declaration and the second checks it after the put. The other
    // rotation runs through `script_`, so its own gets neither count on this script nor set off
    // the hook again.
    script.before_call(TransportMember::Get, 2, [&] {
      ASSERT_TRUE(this->rewrap(this->script_, "other passphrase").has_value());
    });
    const LogCapture log;
    EXPECT_EQ(outcome_of(this->rewrap(script, kNewPassphrase)), changed);
    const auto events = this->events(log);
    // The other writer's rotation succeeds and logs an event of its own, so only the last event is
    // compared here, not the whole list.
    EXPECT_EQ(events.back(), "WARN backup_key_rewrap_failed destination_id=" + this->id() +
                                 " reason=concurrent_rotation source=passphrase");
    // The rotation that lost must leave the winner's declaration in place and not write its own a
    // second time.
    EXPECT_EQ(this->unwrapped_by("other passphrase"), hex_of(test_backup_key().bytes()));
  }
  // Not every transport can delete. For those that cannot, this branch is discarded at compile
  // time and delete_object need not exist.
  if constexpr (DeletesObjects<typename TestFixture::Plain>) {
    SCOPED_TRACE("the declaration deleted");
    this->put(EncryptionDeclaration::kObjectKey, established);
    typename TestFixture::Script script{this->plain()};
    // The read-back now finds no declaration at all, and that counts as a change underneath the
    // rotation just as a different declaration does.
    script.before_call(TransportMember::Get, 2, [&] {
      ASSERT_TRUE(this->plain().delete_object(encryption_declaration::object_key()).has_value());
    });
    const LogCapture log;
    EXPECT_EQ(outcome_of(this->rewrap(script, kNewPassphrase)), changed);
    EXPECT_EQ(
        this->events(log),
        (std::vector<std::string>{"WARN backup_key_rewrap_failed destination_id=" + this->id() +
                                  " reason=concurrent_rotation source=passphrase"}));
  }
}

TYPED_TEST_P(RewrapBackupKey, TheDestinationsErrorsAreAnsweredWithoutAnEvent) {
  struct Case {
    std::string name;
    TransportMember member;
    int call;
    std::string passphrase_after;  // what opens the declaration afterwards
  };
  // The read-back fails after the put has gone through. The caller gets an error although the new
  // passphrase already opens the destination, so an error here does not mean that the old
  // passphrase still holds.
  const std::vector<Case> cases = {
      {"the read", TransportMember::Get, 1, "correct horse battery"},
      {"the put", TransportMember::Put, 1, "correct horse battery"},
      {"the read-back", TransportMember::Get, 2, std::string(kNewPassphrase)},
  };
  this->encrypt();
  const std::string established = this->stored_declaration_text();
  const SvcFileError down = svc_error::DestinationUnavailable{"down"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case because one that gets past the put leaves a declaration under the new
    // passphrase.
    this->put(EncryptionDeclaration::kObjectKey, established);
    typename TestFixture::Script script{this->plain()};
    script.fail_call(c.member, c.call, down);
    const LogCapture log;
    EXPECT_EQ(outcome_of(this->rewrap(script, kNewPassphrase)), down.display());
    // An outage is not a verdict on the rotation, so the error is passed on as it came and no
    // rewrap failure is logged.
    EXPECT_EQ(this->events(log), std::vector<std::string>{});
    EXPECT_EQ(this->unwrapped_by(c.passphrase_after), hex_of(test_backup_key().bytes()));
  }
}

REGISTER_TYPED_TEST_SUITE_P(RewrapBackupKey, AnEmptyPassphraseIsRefusedBeforeTheDestinationIsAsked,
                            ADestinationWithoutADeclarationIsNotEncrypted,
                            ADeclarationThatCannotBeRewrappedStaysAsItWas,
                            ANewPassphraseReplacesTheSaltAndTheWrapAndLiftsWeakCosts,
                            CostsAboveThisBuildsAreKept, ARotationWithTheRecoveryCodeSaysSo,
                            AnotherWriterAfterThePutWins,
                            TheDestinationsErrorsAreAnsweredWithoutAnEvent);

template <class Destination>
class UnlockWithRecoveryCode : public EncryptedDestinationTest<Destination> {
 protected:
  // The default of 1 gives the key the destination was encrypted with; tests pass 100 for a key
  // that does not belong to it.
  SvcResult<RecoveryCodeProof> prove(std::uint8_t first_key_byte = 1) {
    return encryption::unlock_with_recovery_code(
        this->script_, BackupKey(test_backup_key(first_key_byte).bytes().first<32>()), this->id());
  }
  // The probe's stored bytes as text, "none" or the error.
  std::string probe() {
    // Separates a failed fetch from a successful one that found no manifest. The bytes are
    // compared as stored, so for an encrypted destination this is the sealed text.
    auto probe = encryption::fetch_probe_manifest(this->script_);
    if (!probe) return probe.error().display();
    return *probe ? std::string((*probe)->begin(), (*probe)->end()) : "none";
  }
};
TYPED_TEST_SUITE_P(UnlockWithRecoveryCode);

TYPED_TEST_P(UnlockWithRecoveryCode, TheRootManifestIsTheProbeElseTheGreatestGeneration) {
  this->encrypt();
  this->store_manifest(std::string(kNewerGeneration));
  this->store_manifest(std::string(kOlderGeneration));
  // Another object of a greater generation that is no manifest.
  this->put("generations/0190a3c4-7b2e-7c11-9d4f-000000000003/format.json", "{}");
  // The newer generation was stored first and the listing is turned round, so the right answer has
  // to come from comparing the ids, not from an object's place in the list.
  this->script_.reverse_listings();
  const std::string newer =
      this->stored(destination::manifest_object_key(std::string(kNewerGeneration))->text());
  EXPECT_EQ(this->probe(), newer);
  EXPECT_EQ(this->script_.calls(TransportMember::List), 1);

  // With a manifest at the root the probe is found without a listing, so the count of List calls
  // stays at the 1 left by the first probe.
  this->store_manifest(std::nullopt);
  const std::string root = this->stored("manifest.json");
  // If the two stored texts were equal, the next check could not tell which manifest was chosen.
  ASSERT_NE(root, newer);
  EXPECT_EQ(this->probe(), root);
  EXPECT_EQ(this->script_.calls(TransportMember::List), 1);
  EXPECT_EQ(proof_text(this->prove()), "proved");
}

TYPED_TEST_P(UnlockWithRecoveryCode, NothingToProveWithoutAManifestOrADeclaration) {
  // Starts the count at 1 so that both mistakes would show at the end: "nothing to prove" must
  // neither add a failure nor clear the earlier one.
  UnlockFailures::record(this->id());
  const LogCapture log;
  // Generations without a declaration.
  this->store_manifest(std::string(kOlderGeneration));
  EXPECT_EQ(proof_text(this->prove()), "nothing to prove");

  // A declaration without a manifest.
  TypeParam empty;
  // A second destination, encrypted but with nothing backed up to it. The proof below is still
  // given the fixture's id, so that whatever it did to the count would land on the one checked at
  // the end.
  auto sealed = encryption::establish_encryption<typename TestFixture::Plain&>(
      empty.transport(), test_passphrase(), test_backup_key(), kQuickCosts);
  ASSERT_TRUE(sealed.has_value());
  auto none = encryption::fetch_probe_manifest(empty.transport());
  ASSERT_TRUE(none.has_value()) << none.error().display();
  // The fetch itself succeeds and its answer is empty: finding no manifest is not an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(proof_text(encryption::unlock_with_recovery_code(
                empty.transport(), BackupKey(test_backup_key().bytes().first<32>()), this->id())),
            "nothing to prove");

  EXPECT_EQ(log.lines_with("backup_recovery_code").size(), 0u);
  EXPECT_EQ(UnlockFailures::count(this->id()), 1u);
}

TYPED_TEST_P(UnlockWithRecoveryCode, AnotherDestinationsKeyIsCountedWithWrongPassphrases) {
  this->encrypt();
  this->store_manifest(std::string(kOlderGeneration));
  const LogCapture log;
  // Wrong passphrases and wrong recovery codes share one count for a destination. This passphrase
  // makes it 1, the two foreign keys below make it 2 and 3, and the key that fits sets it back to
  // 0.
  auto wrong = backup_key::unlock_with_passphrase(this->stored_declaration(), this->id(),
                                                  SecretBytes::from_text("wrong passphrase"),
                                                  UnwrapSource::Supplied);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(proof_text(this->prove(100)), "wrong destination");
  EXPECT_EQ(UnlockFailures::count(this->id()), 2u);
  EXPECT_EQ(proof_text(this->prove(100)), "wrong destination");
  EXPECT_EQ(UnlockFailures::count(this->id()), 3u);
  EXPECT_EQ(proof_text(this->prove()), "proved");
  EXPECT_EQ(UnlockFailures::count(this->id()), 0u);

  const std::string id = this->id();
  // The events come with INFO before WARN, not by time, so the successful import stands first
  // although it happened last.
  EXPECT_EQ(this->events(log),
            (std::vector<std::string>{
                "INFO backup_recovery_code_imported destination_id=" + id,
                "WARN backup_key_unwrap_failed destination_id=" + id +
                    " reason=wrong_passphrase consecutive_failures=1 source=supplied",
                "WARN backup_recovery_code_rejected destination_id=" + id +
                    " reason=wrong_destination consecutive_failures=2",
                "WARN backup_recovery_code_rejected destination_id=" + id +
                    " reason=wrong_destination consecutive_failures=3"}));
  // Neither the right key nor the rejected one may appear in the log, since a rejected code may
  // well be the valid code of another destination.
  for (const auto& line : log.lines()) {
    for (const std::uint8_t first : {1, 100}) {
      EXPECT_EQ(line.find(hex_of(test_backup_key(first).bytes())), std::string::npos) << line;
      EXPECT_EQ(line.find(key_material::base64_encode(test_backup_key(first).bytes())),
                std::string::npos)
          << line;
    }
  }
}

TYPED_TEST_P(UnlockWithRecoveryCode, ADamagedProbeIsAWrongDestination) {
  this->encrypt();
  this->store_manifest(std::nullopt);
  const std::string sealed = this->stored("manifest.json");
  // Flipping the lowest bit of byte 40 is sure to change it, whatever it was. The last case cuts
  // the 16 bytes of the Poly1305 tag.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"a byte changed", sealed.substr(0, 40) + char(sealed[40] ^ 1) + sealed.substr(41)},
      {"its last byte cut", sealed.substr(0, sealed.size() - 1)},
      {"shorter than any sealed object", sealed.substr(0, 34)},
      {"its tag alone cut", sealed.substr(0, sealed.size() - 16)},
  };
  // Runs on across the cases, because a rejection adds one and nothing clears the count in
  // between: the first case expects 1 and the fourth 4.
  std::uint32_t expected = 0;
  for (const auto& [name, body] : damaged) {
    SCOPED_TRACE(name);
    this->put("manifest.json", body);
    const LogCapture log;
    // The key is the right one here. A failed opening cannot tell damaged data from a foreign key,
    // so both get the same verdict.
    EXPECT_EQ(proof_text(this->prove()), "wrong destination");
    const std::string rejected = "WARN backup_recovery_code_rejected destination_id=" + this->id() +
                                 " reason=wrong_destination consecutive_failures=";
    EXPECT_EQ(this->events(log), (std::vector<std::string>{rejected + std::to_string(++expected)}));
  }
  // With the original bytes back the same key is proved, which shows that the damage alone caused
  // the rejections above.
  this->put("manifest.json", sealed);
  EXPECT_EQ(proof_text(this->prove()), "proved");
}

TYPED_TEST_P(UnlockWithRecoveryCode, ErrorsAreAnsweredUnchangedAndCountNothing) {
  struct Case {
    std::string name;
    TransportMember member;
    int call;
  };
  // The table follows the proof's requests: a head for the root manifest, a listing when there is
  // none, then the get of the probe and the get of the declaration. Adding or reordering requests
  // in the proof shifts the call numbers.
  const std::vector<Case> cases = {
      {"the head", TransportMember::Head, 1},
      {"the listing", TransportMember::List, 1},
      {"the probe's get", TransportMember::Get, 1},
      {"the declaration's get", TransportMember::Get, 2},
  };
  this->encrypt();
  // The manifest belongs to a generation and not to the root; otherwise the listing would never be
  // asked for and its case could not fail.
  this->store_manifest(std::string(kOlderGeneration));
  const SvcFileError down = svc_error::DestinationUnavailable{"down"};
  const LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typename TestFixture::Script script{this->plain()};
    script.fail_call(c.member, c.call, down);
    // The key is deliberately a foreign one. If an error were swallowed, the answer could turn
    // into "wrong destination" and raise the count.
    EXPECT_EQ(proof_text(encryption::unlock_with_recovery_code(
                  script, BackupKey(test_backup_key(100).bytes().first<32>()), this->id())),
              down.display());
  }
  // A declaration whose sealing this build cannot use.
  this->edit_declaration([](EncryptionDeclaration& d) { d.aead.chunk_bytes = 1000; });
  // Again with the foreign key: a chunk size that cannot be used must be reported as such, not as
  // a code for another destination.
  EXPECT_EQ(proof_text(this->prove(100)),
            "backup destination encryption declaration is unreadable: unsupported chunk size 1000 "
            "bytes");
  // None of the five errors may leave a recovery-code event or a counted failure, as none of them
  // says anything about the code.
  EXPECT_EQ(log.lines_with("backup_recovery_code").size(), 0u);
  EXPECT_EQ(UnlockFailures::count(this->id()), 0u);
}

REGISTER_TYPED_TEST_SUITE_P(UnlockWithRecoveryCode,
                            TheRootManifestIsTheProbeElseTheGreatestGeneration,
                            NothingToProveWithoutAManifestOrADeclaration,
                            AnotherDestinationsKeyIsCountedWithWrongPassphrases,
                            ADamagedProbeIsAWrongDestination,
                            ErrorsAreAnsweredUnchangedAndCountNothing);

}  // namespace qm::testing
