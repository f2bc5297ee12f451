// Unlocking a destination's backup key with a passphrase: the key-encryption
// key derived by Argon2id from the passphrase and the declaration's salt
// opens the wrapped key (EncryptionDeclaration::unwrap_with_passphrase);
// `backup_key::unlock_with_passphrase` does that, keeps the count of
// consecutive failed unlocks per destination and records one audit event
// per call.
//
// The count is only reported: no delay or lock-out depends on it. Typed
// passphrases and typed recovery codes share it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "backup/format/argon2id.h"
#include "backup/format/backup_key.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/envelope_error.h"
#include "backup/format/secret_bytes.h"
#include "errors/error.h"

namespace qm {

// Where an unlock's passphrase came from: typed for this operation, or
// remembered by this computer.
enum class UnwrapSource : std::uint8_t { Supplied, Cache };
// What opened the key in a passphrase rotation that failed.
enum class RewrapSource : std::uint8_t { Passphrase, RecoveryCode };
// Why a rotation failed, as its audit event says.
enum class RewrapFailure : std::uint8_t {
  EmptyPassphrase,
  NotEncrypted,
  UnportableParams,
  RewrapUnproven,
  ConcurrentRotation,
};

// The process's one table of consecutive failed unlocks, by destination id
// (compared byte for byte), behind a mutex of its own held for one lookup,
// increment or removal. Never persisted; a destination without an entry
// counts 0.
class UnlockFailures {
 public:
  // Adds one (saturating at 4294967295) and answers the new count.
  static std::uint32_t record(std::string_view destination_id);
  // Forgets the destination's count.
  static void clear(std::string_view destination_id);
  // The destination's count, unchanged.
  static std::uint32_t count(std::string_view destination_id);
};

namespace backup_key {

// The service error of a key failure: `WrongKey` → BackupEncryptionWrongKey;
// `CorruptObject` → BackupEncryptionObjectCorrupt naming the declaration;
// `Malformed` → BackupEncryptionDeclarationInvalid "the stored key material
// is malformed" (also what establishment and rotation answer when their own
// derivation fails).
SvcFileError key_error(EnvelopeError error);

// The one check of Argon2id costs and salt length (argon2id::within_limits)
// as a service error: `key_error(Malformed)`. The unwrap runs it before any
// derivation; establishment and rotation run it before they derive.
SvcResult<void> check_costs(const argon2id::Costs& costs, std::size_t salt_size);

// A KDF other than Argon2id version 0x13 (both compared byte for byte) is
// `BackupEncryptionDeclarationInvalid` "unsupported KDF '{id} {version}' —
// this build implements 'argon2id 0x13'". The unwrap and rotation run it
// before anything else of the KDF is read.
SvcResult<void> check_kdf(const KdfDeclaration& kdf);

// The key-encryption key: Argon2id of the passphrase's bytes and the salt,
// 32 bytes, no secret and no associated data; none when the costs are not
// within the limits or the derivation fails.
std::optional<SecretBytes> derive_kek(std::span<const std::uint8_t> passphrase,
                                      std::span<const std::uint8_t> salt,
                                      const argon2id::Costs& costs);

// The unwrap of EncryptionDeclaration::unwrap_with_passphrase with the
// derivation given (there derive_kek), so that a test can see which
// declarations are refused before anything is derived.
using DeriveKek = std::function<std::optional<SecretBytes>(std::span<const std::uint8_t> passphrase,
                                                           std::span<const std::uint8_t> salt,
                                                           const argon2id::Costs& costs)>;
SvcResult<BackupKey> unwrap_with(const EncryptionDeclaration& declaration,
                                 const SecretBytes& passphrase, const DeriveKek& derive);

// Unwraps, then: on success a supplied passphrase clears the destination's
// count (a remembered one leaves it) and "backup_key_unwrapped"
// {destination_id, source} is recorded; on any failure, the unusable
// declaration included, a supplied passphrase adds one to the count (a
// remembered one reads it unchanged) and "backup_key_unwrap_failed"
// {destination_id, reason, consecutive_failures, source} is recorded with
// the reason "wrong_passphrase" for BackupEncryptionWrongKey, else
// "declaration_unusable". Answers the unwrap's result unchanged.
SvcResult<BackupKey> unlock_with_passphrase(const EncryptionDeclaration& declaration,
                                            std::string_view destination_id,
                                            const SecretBytes& passphrase, UnwrapSource source);

// "backup_key_rewrap_failed" {destination_id, reason, source} (WARN).
void emit_rewrap_failed(std::string_view destination_id, RewrapSource source, RewrapFailure reason);
// "backup_key_rewrapped" {destination_id, kdf, aead, m_cost_kib, source}
// (INFO), after a rotation's declaration was written and read back.
void emit_rewrapped(std::string_view destination_id, RewrapSource source, std::uint32_t m_cost_kib);

}  // namespace backup_key
}  // namespace qm
