/*
 * Opens a backup's wrapped data key with a passphrase, counts failed attempts per destination and
 * writes the audit events for unlocking and rewrapping. The declaration is checked and decoded
 * first, then a key-encryption key is derived from the passphrase, and that key unwraps the data
 * key. `unlock_with_passphrase` wraps this path with the counting and the events. The counts sit
 * in one table shared by the whole process and guarded by a mutex; they are not stored, so they
 * start again at zero with the process.
 */
#include "backup/format/key_unlock.h"

#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "backup/format/key_material.h"
#include "backup/format/key_wrap.h"
#include "backup/objects/errors/encryption.h"
#include "toolkit/audit_emit.h"

namespace qm {
namespace backup::key_unlock_detail {

// `mu` must be held for any access to `counts`. The transparent comparator `std::less<>` lets
// `find` take a string view without building a string.
struct FailureTable {
  std::mutex mu;
  std::map<std::string, std::uint32_t, std::less<>> counts;
};

// Built on first use; the language makes that initialisation safe when several threads arrive
// together.
FailureTable& failure_table() {
  static FailureTable table;
  return table;
}

std::string_view source_word(UnwrapSource source) {
  return source == UnwrapSource::Supplied ? "supplied" : "cache";
}

std::string_view source_word(RewrapSource source) {
  return source == RewrapSource::Passphrase ? "passphrase" : "recovery_code";
}

// These words appear in the audit log. The final return only serves a value outside the
// enumerators.
std::string_view reason_word(RewrapFailure reason) {
  switch (reason) {
    case RewrapFailure::EmptyPassphrase:
      return "empty_passphrase";
    case RewrapFailure::NotEncrypted:
      return "not_encrypted";
    case RewrapFailure::UnportableParams:
      return "unportable_params";
    case RewrapFailure::RewrapUnproven:
      return "rewrap_unproven";
    case RewrapFailure::ConcurrentRotation:
      return "concurrent_rotation";
  }
  return "rewrap_unproven";
}

}  // namespace backup::key_unlock_detail

std::uint32_t UnlockFailures::record(std::string_view destination_id) {
  auto& table = backup::key_unlock_detail::failure_table();
  std::lock_guard lock(table.mu);
  // An existing count is left alone by `try_emplace` and a new one starts at 0, so the first
  // failure answers 1.
  auto [entry, added] = table.counts.try_emplace(std::string(destination_id), 0);
  // Stops at the maximum, since wrapping to 0 would make a long run of failures look like none.
  if (entry->second < std::numeric_limits<std::uint32_t>::max()) ++entry->second;
  return entry->second;
}

void UnlockFailures::clear(std::string_view destination_id) {
  auto& table = backup::key_unlock_detail::failure_table();
  std::lock_guard lock(table.mu);
  if (auto entry = table.counts.find(destination_id); entry != table.counts.end()) {
    table.counts.erase(entry);
  }
}

// Looks up without inserting, so asking about a destination leaves no entry behind.
std::uint32_t UnlockFailures::count(std::string_view destination_id) {
  auto& table = backup::key_unlock_detail::failure_table();
  std::lock_guard lock(table.mu);
  const auto entry = table.counts.find(destination_id);
  return entry == table.counts.end() ? 0 : entry->second;
}

// Both the id and the version must match exactly; a different version is not tried, because it
// could derive another key from the same passphrase.
SvcResult<void> backup_key::check_kdf(const KdfDeclaration& kdf) {
  using D = EncryptionDeclaration;
  if (kdf.id == D::kKdfId && kdf.version == D::kKdfVersion) return {};
  return std::unexpected(svc_error::BackupEncryptionDeclarationInvalid{
      svc_error::concat("unsupported KDF '", kdf.id, " ", kdf.version,
                        "' \u2014 this build implements '", D::kKdfId, " ", D::kKdfVersion, "'")});
}

SvcFileError backup_key::key_error(EnvelopeError error) {
  switch (error) {
    case EnvelopeError::WrongKey:
      return svc_error::BackupEncryptionWrongKey{};
    case EnvelopeError::CorruptObject:
      return svc_error::BackupEncryptionObjectCorrupt{
          std::string(EncryptionDeclaration::kObjectKey)};
    case EnvelopeError::Malformed:
      // Leaves the switch for the shared return below, which also answers for a value outside the
      // enumerators.
      break;
  }
  return svc_error::BackupEncryptionDeclarationInvalid{"the stored key material is malformed"};
}

// Belongs before the derivation: the costs come from the declaration and decide how much memory
// and time Argon2id takes.
SvcResult<void> backup_key::check_costs(const argon2id::Costs& costs, std::size_t salt_size) {
  if (argon2id::within_limits(costs, salt_size)) return {};
  return std::unexpected(key_error(EnvelopeError::Malformed));
}

std::optional<SecretBytes> backup_key::derive_kek(std::span<const std::uint8_t> passphrase,
                                                  std::span<const std::uint8_t> salt,
                                                  const argon2id::Costs& costs) {
  return argon2id::derive({passphrase, salt}, costs, envelope::kKeyLen);
}

// The cheap checks and the decoding come first, so an unusable declaration fails before the
// expensive derivation runs. `derive` is passed in, which lets a caller supply another derivation
// while keeping these checks.
SvcResult<BackupKey> backup_key::unwrap_with(const EncryptionDeclaration& declaration,
                                             const SecretBytes& passphrase,
                                             const DeriveKek& derive) {
  if (auto checked = AeadDeclaration::check(declaration); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto naming = encryption_declaration::check_key_naming(declaration); !naming) {
    return std::unexpected(std::move(naming.error()));
  }
  if (auto kdf = check_kdf(declaration.kdf); !kdf) {
    return std::unexpected(std::move(kdf.error()));
  }
  auto salt = key_material::base64_decode(declaration.kdf.salt);
  if (!salt) return std::unexpected(std::move(salt.error()));
  auto wrapped = key_material::base64_decode(declaration.wrapped_dek);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  const argon2id::Costs costs{declaration.kdf.m_cost_kib, declaration.kdf.t_cost,
                              declaration.kdf.p_cost};
  // The limits apply to the decoded salt: 24 characters ending in "==" count as 16 bytes.
  if (auto usable = check_costs(costs, salt->size()); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  const std::optional<SecretBytes> kek = derive(passphrase.bytes(), *salt, costs);
  // The size test is a precondition of `first<kKeyLen>()` below, which is undefined on a shorter
  // span.
  if (!kek || kek->size() != envelope::kKeyLen) {
    return std::unexpected(key_error(EnvelopeError::Malformed));
  }
  auto key = envelope::unwrap_key(kek->bytes().first<envelope::kKeyLen>(), *wrapped);
  if (!key) return std::unexpected(key_error(key.error()));
  return std::move(*key);
}

SvcResult<BackupKey> EncryptionDeclaration::unwrap_with_passphrase(
    const SecretBytes& passphrase) const {
  return backup_key::unwrap_with(*this, passphrase, backup_key::derive_kek);
}

// Only supplied passphrases move the counter. After two failed supplied attempts, a failing cached
// passphrase still reports 2; a supplied one that works clears the count, and the next supplied
// failure reports 1.
SvcResult<BackupKey> backup_key::unlock_with_passphrase(const EncryptionDeclaration& declaration,
                                                        std::string_view destination_id,
                                                        const SecretBytes& passphrase,
                                                        UnwrapSource source) {
  using namespace backup::key_unlock_detail;
  auto key = declaration.unwrap_with_passphrase(passphrase);
  const bool supplied = source == UnwrapSource::Supplied;
  if (key) {
    if (supplied) UnlockFailures::clear(destination_id);
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_unwrapped",
                             {{"destination_id", destination_id}, {"source", source_word(source)}});
    return key;
  }
  // Any failure of a supplied passphrase is counted, an unusable declaration included; the reason
  // is told apart only in the event.
  const std::uint32_t failures =
      supplied ? UnlockFailures::record(destination_id) : UnlockFailures::count(destination_id);
  const bool wrong = key.error().is<svc_error::BackupEncryptionWrongKey>();
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_unwrap_failed",
                           {{"destination_id", destination_id},
                            {"reason", wrong ? "wrong_passphrase" : "declaration_unusable"},
                            {"consecutive_failures", failures},
                            {"source", source_word(source)}});
  return key;
}

// Writes the event and nothing more: the failure count is not touched.
void backup_key::emit_rewrap_failed(std::string_view destination_id, RewrapSource source,
                                    RewrapFailure reason) {
  using namespace backup::key_unlock_detail;
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_rewrap_failed",
                           {{"destination_id", destination_id},
                            {"reason", reason_word(reason)},
                            {"source", source_word(source)}});
}

// The `kdf` and `aead` fields are this build's constants, while the memory cost is the caller's
// value.
void backup_key::emit_rewrapped(std::string_view destination_id, RewrapSource source,
                                std::uint32_t m_cost_kib) {
  using namespace backup::key_unlock_detail;
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_rewrapped",
                           {{"destination_id", destination_id},
                            {"kdf", EncryptionDeclaration::kKdfId},
                            {"aead", EncryptionDeclaration::kAeadId},
                            {"m_cost_kib", m_cost_kib},
                            {"source", source_word(source)}});
}

}  // namespace qm
