/*
 * Checks unlocking against an outside implementation, against a table of damaged declarations, and
 * through the audit log. A helper builds a valid declaration with cheap costs; the tests open it
 * as it is, edit a copy or try another passphrase. Passing unwrap_with a derivation that counts
 * its calls shows which checks come before the costly step. The failure counts live in one table
 * for the process, so the tests that touch them use destination ids of their own, and the log
 * tests compare whole lists of events, order included.
 */
#include "backup/format/key_unlock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backup/format/key_material.h"
#include "backup/format/key_wrap.h"
#include "backup/objects/errors/encryption.h"
#include "platform/hex.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::backup::key_unlock_test {

// The display text for costs out of range, a short salt and a failed derivation alike, so in the
// table below only the derivation count tells a refused declaration (0) from a derivation that
// failed (1).
constexpr std::string_view kMalformed =
    "backup destination encryption declaration is unreadable: the stored key material is "
    "malformed";
// Also the answer for a wrapped key of the wrong length, which is reported no differently from a
// mistyped passphrase.
constexpr std::string_view kWrongKey = "key unwrap failed with the supplied passphrase";

// Byte i is from + 5 * i modulo 256, so two different starting values give keys that differ at
// every position. key_of(11) begins 11, 16, 21 and ends with 11 + 155 = 166.
BackupKey key_of(std::uint8_t from) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(from + 5 * i);
  return BackupKey(bytes);
}

// A declaration of this build wrapping `key` under `passphrase`, as
// establishment writes one.
EncryptionDeclaration declaration_for(const BackupKey& key, std::string_view passphrase,
                                      const argon2id::Costs& costs,
                                      std::string_view salt = "salt-of-16-bytes") {
  // The costs and the salt must lie within the Argon2id limits, because the result is dereferenced
  // below; the default salt has 16 bytes.
  const auto kek =
      backup_key::derive_kek(testing::byte_span(passphrase), testing::byte_span(salt), costs);
  EXPECT_TRUE(kek.has_value());
  // wrap_key takes a view whose length is part of its type, hence first<32>() on the derived
  // bytes.
  const auto wrapped = envelope::wrap_key(kek->bytes().first<32>(), key);
  return EncryptionDeclaration::established(costs.m_cost_kib, costs.t_cost, costs.p_cost,
                                            key_material::base64_encode(testing::byte_span(salt)),
                                            key_material::base64_encode(wrapped));
}

// An outside maker and opener of wrapped keys: the key-encryption key from
// the argon2 command, the wrapping by PyNaCl.
constexpr const char* kPeer = R"(
import base64, subprocess, sys
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)
from nacl.utils import random
mode, passphrase, salt, m, t, p, data = sys.argv[1:]
kek = subprocess.run(['argon2', salt, '-id', '-v', '13', '-k', m, '-t', t, '-p', p, '-l', '32', '-r'],
                     input=passphrase.encode(), capture_output=True, check=True).stdout.strip()
kek = bytes.fromhex(kek.decode())
if mode == 'wrap':
    nonce = random(24)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(bytes.fromhex(data), b'', nonce, kek)
    print(base64.b64encode(nonce + sealed).decode())
else:
    wrapped = base64.b64decode(data)
    print(crypto_aead_xchacha20poly1305_ietf_decrypt(wrapped[24:], b'', wrapped[:24], kek).hex())
)";

// The arguments follow the order in which the script unpacks sys.argv. `data` is the key in hex
// for "wrap" and the wrapped key in base64 for "open"; the answer comes back in the other of the
// two encodings, without its line end.
std::string peer(std::string_view mode, std::string_view passphrase, std::string_view salt,
                 const argon2id::Costs& costs, std::string_view data) {
  const auto run = testing::run_program(
      {"/usr/bin/python3", "-c", kPeer, std::string(mode), std::string(passphrase),
       std::string(salt), std::to_string(costs.m_cost_kib), std::to_string(costs.t_cost),
       std::to_string(costs.p_cost), std::string(data)});
  // A failing argon2 command or a tag that does not verify raises in the script, which then exits
  // with a status other than 0.
  EXPECT_EQ(run.status, 0);
  return run.out.substr(0, run.out.find('\n'));
}

TEST(UnwrapWithPassphrase, OpensWhatOutsideToolsWrapAndTheyOpenOurs) {
  // Spaces and characters of several UTF-8 bytes: both sides reach the same key-encryption key
  // only if the passphrase's bytes go into the derivation unchanged.
  const std::string passphrase = "gl\u00fcck auf \u2014 42";
  // 16 KiB is the least memory for two lanes, at 8 KiB a lane; the second set is 19 MiB, two
  // passes and one lane. Between them m, t and p all change, so a mix-up of the parameters would
  // show.
  for (const argon2id::Costs costs : {argon2id::Costs{16, 1, 2}, {19456, 2, 1}}) {
    const BackupKey key = key_of(11);
    // Eight bytes is the shortest salt accepted; the next test sees seven refused.
    const std::string salt = "eightsal";
    const std::string wrapped = peer("wrap", passphrase, salt, costs, to_hex(key.bytes()));
    const auto outside = EncryptionDeclaration::established(
        costs.m_cost_kib, costs.t_cost, costs.p_cost,
        key_material::base64_encode(testing::byte_span(salt)), wrapped);
    auto opened = outside.unwrap_with_passphrase(SecretBytes::from_text(passphrase));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_TRUE(*opened == key);

    // The other direction wraps a different key, so an answer left over from the first half could
    // not match.
    const auto ours = declaration_for(key_of(12), passphrase, costs);
    EXPECT_EQ(peer("open", passphrase, "salt-of-16-bytes", costs, ours.wrapped_dek),
              to_hex(key_of(12).bytes()));
  }
}

// One row of the table: an edit made to a valid declaration, the text the unwrap must then answer
// with, and how often it may ask for a derivation.
struct OrderCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing and can change only the
  // declaration handed to them.
  void (*edit)(EncryptionDeclaration&);
  std::string error;  // the display text; empty: the key opens
  // 0 when a check refuses the declaration first, 1 when the unwrap gets as far as deriving,
  // whatever happens afterwards.
  int derivations;
  bool derivation_fails = false;
};

// Every refusal before the derivation is made without deriving; the
// derivation is counted (and stood in for where its costs are large).
TEST(UnwrapWithPassphrase, RefusesInOrderAndDerivesOnlyWhatPassesTheChecks) {
  using D = EncryptionDeclaration;
  const std::string invalid = "backup destination encryption declaration is unreadable: ";
  // Rows with two faults fix the order of the checks by the text that comes back: cipher and key
  // naming before the KDF, the KDF before the salt's base64, the salt's base64 before the costs.
  // The wrapped key's base64 is also checked before deriving, but its length only afterwards,
  // hence 1 derivation for 39 bytes.
  const OrderCase cases[] = {
      {"the established declaration", [](D&) {}, "", 1},
      {"p_cost 0", [](D& d) { d.kdf.p_cost = 0; }, std::string(kMalformed), 0},
      {"t_cost 0", [](D& d) { d.kdf.t_cost = 0; }, std::string(kMalformed), 0},
      {"m 7", [](D& d) { d.kdf.m_cost_kib = 7; }, std::string(kMalformed), 0},
      {"m 15 with p 2", [](D& d) { d.kdf.m_cost_kib = 15, d.kdf.p_cost = 2; },
       std::string(kMalformed), 0},
      {"p 2^24", [](D& d) { d.kdf.m_cost_kib = 1'048'576, d.kdf.p_cost = 16'777'216; },
       std::string(kMalformed), 0},
      {"a 4-byte salt",
       [](D& d) { d.kdf.salt = key_material::base64_encode(testing::byte_span("salt")); },
       std::string(kMalformed), 0},
      {"a 7-byte salt",
       [](D& d) { d.kdf.salt = key_material::base64_encode(testing::byte_span("saltsal")); },
       std::string(kMalformed), 0},
      {"m 1048577", [](D& d) { d.kdf.m_cost_kib = 1'048'577; }, std::string(kMalformed), 0},
      {"t_cost 65", [](D& d) { d.kdf.t_cost = 65; }, std::string(kMalformed), 0},
      {"m 1048576 with t_cost 64 passes the check",
       [](D& d) { d.kdf.m_cost_kib = 1'048'576, d.kdf.t_cost = 64; }, std::string(kWrongKey), 1},
      {"the derivation failing", [](D&) {}, std::string(kMalformed), 1, true},
      {"KDF version 0x10, before the salt is decoded",
       [](D& d) { d.kdf.version = "0x10", d.kdf.salt = "not base64!"; },
       invalid + "unsupported KDF 'argon2id 0x10' \u2014 this build implements 'argon2id 0x13'", 0},
      {"KDF argon2i", [](D& d) { d.kdf.id = "argon2i"; },
       invalid + "unsupported KDF 'argon2i 0x13' \u2014 this build implements 'argon2id 0x13'", 0},
      {"the cipher before the KDF", [](D& d) { d.aead.chunk_bytes.reset(), d.kdf.id = "scrypt"; },
       invalid + "a version 2 declaration must name its chunk size", 0},
      {"the key naming before the KDF",
       [](D& d) { d.key_naming.scheme = "plain", d.kdf.id = "scrypt"; },
       invalid + "unsupported key_naming scheme 'plain' \u2014 this build implements "
                 "'form-ii-hmac-sha256-content-leaves' and will not guess at another, because "
                 "deriving object keys in the wrong domain makes every stored object unfindable",
       0},
      {"a salt that is not base64, before the costs",
       [](D& d) { d.kdf.salt = "c2FsdA\n", d.kdf.p_cost = 0; },
       invalid + "declaration contains malformed base64", 0},
      {"a wrapped key that is not base64", [](D& d) { d.wrapped_dek.back() = '*'; },
       invalid + "declaration contains malformed base64", 0},
      {"a wrapped key of 39 bytes",
       [](D& d) { d.wrapped_dek = key_material::base64_encode(std::vector<std::uint8_t>(39)); },
       std::string(kWrongKey), 1},
  };
  const argon2id::Costs costs{16, 1, 2};
  const BackupKey key = key_of(21);
  const D base = declaration_for(key, "right", costs);
  for (const auto& c : cases) {
    int derivations = 0;
    const backup_key::DeriveKek counting =
        [&](std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
            const argon2id::Costs& asked) -> std::optional<SecretBytes> {
      // Counted before the early returns, so a failing or skipped derivation still counts as asked
      // for.
      ++derivations;
      if (c.derivation_fails) return std::nullopt;
      // Memory of 1048576 KiB is 1 GiB, here for 64 passes. Answering bytes that are not the real
      // key-encryption key lets that row end in the wrong-key text, which shows that its costs
      // passed the check.
      if (asked.m_cost_kib > 1024) return SecretBytes::zeroed(32);  // too costly to run here
      return backup_key::derive_kek(passphrase, salt, asked);
    };
    // Each row edits a fresh copy, so no edit reaches the next row and the wrapped key is made
    // only once.
    D declaration = base;
    c.edit(declaration);
    const auto opened =
        backup_key::unwrap_with(declaration, SecretBytes::from_text("right"), counting);
    EXPECT_EQ(derivations, c.derivations) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().display();
      EXPECT_TRUE(*opened == key) << c.name;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error().display(), c.error) << c.name;
    }
  }
  // Only the case of one letter differs, so a passphrase is taken exactly as typed.
  const auto wrong = base.unwrap_with_passphrase(SecretBytes::from_text("Right"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<svc_error::BackupEncryptionWrongKey>());
  // An empty passphrase is a passphrase like another.
  const auto empty = declaration_for(key, "", costs);
  EXPECT_TRUE(empty.unwrap_with_passphrase(SecretBytes()).has_value());
}

TEST(BackupKeyError, MapsEachEnvelopeError) {
  EXPECT_EQ(backup_key::key_error(EnvelopeError::WrongKey).display(), kWrongKey);
  EXPECT_EQ(backup_key::key_error(EnvelopeError::CorruptObject).display(),
            "backup object '.quillmark-backup-encryption.json' is damaged and failed its "
            "authentication check");
  EXPECT_EQ(backup_key::key_error(EnvelopeError::Malformed).display(), kMalformed);
  EXPECT_TRUE(backup_key::check_costs({19456, 2, 1}, 16).has_value());
  // 65537 * 16 is 1048592 KiB, 16 above the largest memory cost accepted, 1048576. The 16-byte
  // salt is fine, so the memory alone causes the refusal.
  const auto refused = backup_key::check_costs({65'537 * 16, 2, 1}, 16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kMalformed);
}

// Keeps the lines logged under quillmark.bundle_lifecycle and reduces each to its level and event.
// A line without " WARN " is labelled INFO, whatever its level.
std::vector<std::string> events(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find(" quillmark.bundle_lifecycle") != std::string::npos) {
      out.push_back(std::string(line.find(" WARN ") != std::string::npos ? "WARN " : "INFO ") +
                    testing::audit_event(line));
    }
  }
  return out;
}

TEST(UnlockWithPassphrase, CountsSuppliedFailuresAndRecordsEachCall) {
  testing::LogCapture log;
  const argon2id::Costs costs{16, 1, 1};
  const auto declaration = declaration_for(key_of(31), "right", costs);
  auto unusable = declaration;
  // No lanes at all fails the cost check, so this declaration cannot be opened even with the right
  // passphrase.
  unusable.kdf.p_cost = 0;
  const std::string dest = "dest-count";
  const auto unlock = [&](const EncryptionDeclaration& d, std::string_view passphrase,
                          UnwrapSource source) {
    return backup_key::unlock_with_passphrase(d, dest, SecretBytes::from_text(passphrase), source)
        .has_value();
  };
  const auto S = UnwrapSource::Supplied;
  const auto C = UnwrapSource::Cache;

  EXPECT_FALSE(unlock(declaration, "wrong", S));
  EXPECT_FALSE(unlock(declaration, "wrong", S));
  EXPECT_FALSE(unlock(declaration, "wrong", C));
  EXPECT_FALSE(unlock(declaration, "wrong", S));
  EXPECT_TRUE(unlock(declaration, "right", C));
  // The three supplied failures. Neither the remembered passphrase that failed nor the one that
  // opened the key changed the count.
  EXPECT_EQ(UnlockFailures::count(dest), 3u);
  EXPECT_TRUE(unlock(declaration, "right", S));
  EXPECT_EQ(UnlockFailures::count(dest), 0u);
  EXPECT_FALSE(unlock(declaration, "wrong", S));
  // The passphrase is right, yet a supplied one still adds to the count when the declaration is at
  // fault.
  EXPECT_FALSE(unlock(unusable, "right", S));
  EXPECT_FALSE(unlock(unusable, "right", C));
  // Another destination counts for itself.
  EXPECT_FALSE(backup_key::unlock_with_passphrase(declaration, "dest-other",
                                                  SecretBytes::from_text("wrong"), S)
                   .has_value());
  // One wrong passphrase and one unusable declaration since the count was cleared; the remembered
  // attempt and the other destination added nothing.
  EXPECT_EQ(UnlockFailures::count(dest), 2u);

  const std::string failed = "WARN backup_key_unwrap_failed destination_id=dest-count ";
  // One entry for each of the ten unlocks, in call order. A failure carries the count after its
  // own increment, so a first failure says 1, while a remembered one repeats the number before it.
  const std::vector<std::string> expected = {
      failed + "reason=wrong_passphrase consecutive_failures=1 source=supplied",
      failed + "reason=wrong_passphrase consecutive_failures=2 source=supplied",
      failed + "reason=wrong_passphrase consecutive_failures=2 source=cache",
      failed + "reason=wrong_passphrase consecutive_failures=3 source=supplied",
      "INFO backup_key_unwrapped destination_id=dest-count source=cache",
      "INFO backup_key_unwrapped destination_id=dest-count source=supplied",
      failed + "reason=wrong_passphrase consecutive_failures=1 source=supplied",
      failed + "reason=declaration_unusable consecutive_failures=2 source=supplied",
      failed + "reason=declaration_unusable consecutive_failures=2 source=cache",
      "WARN backup_key_unwrap_failed destination_id=dest-other reason=wrong_passphrase "
      "consecutive_failures=1 source=supplied",
  };
  EXPECT_EQ(events(log), expected);
  // Goes through every captured line, not just the audit events, because no log line may carry a
  // passphrase.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("right"), std::string::npos) << line;
    // The trailing space keeps the reason "wrong_passphrase" from matching.
    EXPECT_EQ(line.find("wrong "), std::string::npos) << line;
  }
}

TEST(UnlockFailures, RecordsFromManyThreadsAddUp) {
  const std::string dest = "dest-threads";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) UnlockFailures::record(dest);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads of 500 increments each; a lost update would leave fewer than 4000. The joins above
  // must come first, or the count could be read while threads still add to it.
  EXPECT_EQ(UnlockFailures::count(dest), 4000u);
  UnlockFailures::clear(dest);
  EXPECT_EQ(UnlockFailures::count(dest), 0u);
  EXPECT_EQ(UnlockFailures::record(dest), 1u);
}

TEST(EmitRewrapFailed, NamesTheReasonAndWhatOpenedTheKey) {
  testing::LogCapture log;
  // The words are part of the audit record, so renaming one changes what readers of the log must
  // look for.
  const std::pair<RewrapFailure, std::string_view> reasons[] = {
      {RewrapFailure::EmptyPassphrase, "empty_passphrase"},
      {RewrapFailure::NotEncrypted, "not_encrypted"},
      {RewrapFailure::UnportableParams, "unportable_params"},
      {RewrapFailure::RewrapUnproven, "rewrap_unproven"},
      {RewrapFailure::ConcurrentRotation, "concurrent_rotation"},
  };
  std::vector<std::string> expected;
  for (const auto& [reason, word] : reasons) {
    backup_key::emit_rewrap_failed("dest-r", RewrapSource::Passphrase, reason);
    backup_key::emit_rewrap_failed("dest-r", RewrapSource::RecoveryCode, reason);
    // Must list the sources in the order of the two calls above, since the whole lists are
    // compared.
    for (const char* source : {"passphrase", "recovery_code"}) {
      expected.push_back("WARN backup_key_rewrap_failed destination_id=dest-r reason=" +
                         std::string(word) + " source=" + source);
    }
  }
  EXPECT_EQ(events(log), expected);
}

}  // namespace qm::backup::key_unlock_test
