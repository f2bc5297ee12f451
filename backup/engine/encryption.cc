/*
 * Holds the steps of switching encryption on that do not depend on the transport's type, so the
 * establish_encryption template calls them between its own requests. None of them reads or writes
 * the destination: they judge values already read, build the declaration to put, or record the
 * event. Key material flows from wrap_under_passphrase into new_declaration, and the declaration
 * made there comes back to confirm_written as the yardstick for the re-read. Failures travel as
 * SvcResult errors, and the caller stops at the first.
 */
#include "backup/engine/encryption.h"

#include "backup/format/argon2id.h"
#include "backup/format/key_material.h"
#include "backup/format/key_unlock.h"
#include "backup/format/key_wrap.h"
#include "backup/objects/errors/encryption.h"
#include "toolkit/audit_emit.h"

namespace qm::engine::encryption_detail {

SvcFileError malformed() { return backup_key::key_error(EnvelopeError::Malformed); }

}  // namespace qm::engine::encryption_detail

namespace qm::encryption {

SvcFileError declaration_json_error(const records::TextError& error) {
  return svc_error::BackupEncryptionDeclarationInvalid{error.to_string()};
}

SvcResult<PassphraseWrap> wrap_under_passphrase(const SecretBytes& passphrase, const BackupKey& key,
                                                const KdfCosts& costs) {
  using engine::encryption_detail::malformed;
  // Drawn anew on each call, so wrapping the same key under the same passphrase again gives
  // another salt and another wrapped key; confirm_written relies on this to tell two set-ups
  // apart. The 16 bytes become 24 characters of base64.
  const std::vector<std::uint8_t> salt = key_material::random_bytes(encryption::kSaltBytes);
  const argon2id::Costs argon{costs.m_cost_kib, costs.t_cost, costs.p_cost};
  if (auto within = backup_key::check_costs(argon, salt.size()); !within) {
    return std::unexpected(std::move(within.error()));
  }
  const std::optional<SecretBytes> kek = backup_key::derive_kek(passphrase.bytes(), salt, argon);
  // The length must be settled before the fixed-size first<kKeyLen>() below, which is undefined on
  // a shorter span.
  if (!kek || kek->size() != envelope::kKeyLen) return std::unexpected(malformed());
  const std::vector<std::uint8_t> wrapped =
      envelope::wrap_key(kek->bytes().first<envelope::kKeyLen>(), key);
  return PassphraseWrap{key_material::base64_encode(salt), key_material::base64_encode(wrapped)};
}

namespace establish_detail {

SvcResult<void> check_request(const SecretBytes& passphrase, const KdfCosts& costs) {
  // Only the memory cost is copied and the other fields keep their defaults, so passes or lanes
  // that Argon2id refuses get through here and fail later, in wrap_under_passphrase.
  KdfDeclaration asked;
  asked.m_cost_kib = costs.m_cost_kib;
  if (auto portable = encryption_declaration::check_portable(asked); !portable) return portable;
  if (passphrase.size() == 0) return std::unexpected(svc_error::BackupEncryptionWrongKey{});
  return {};
}

SvcResult<void> check_unencrypted(const std::optional<EncryptionDeclaration>& found) {
  if (found) return std::unexpected(svc_error::BackupEncryptionAlreadyEstablished{});
  return {};
}

SvcResult<void> check_empty(const std::vector<GenerationSummary>& summaries) {
  if (!summaries.empty()) return std::unexpected(svc_error::BackupEncryptionDestinationNotEmpty{});
  return {};
}

SvcResult<EncryptionDeclaration> new_declaration(const SecretBytes& passphrase,
                                                 const SecretBytes& backup_key,
                                                 const KdfCosts& costs) {
  if (backup_key.size() != BackupKey::kSize) {
    return std::unexpected(engine::encryption_detail::malformed());
  }
  auto wrap = wrap_under_passphrase(passphrase,
                                    BackupKey(backup_key.bytes().first<BackupKey::kSize>()), costs);
  if (!wrap) return std::unexpected(std::move(wrap.error()));
  // The costs stored must be the very ones the wrap was derived with, since unlocking has to
  // repeat that derivation from the declaration alone.
  return EncryptionDeclaration::established(costs.m_cost_kib, costs.t_cost, costs.p_cost,
                                            std::move(wrap->salt), std::move(wrap->wrapped_dek));
}

void emit_established(std::string_view destination_id, const KdfCosts& costs) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_established",
                           {{"destination_id", destination_id},
                            {"kdf", EncryptionDeclaration::kKdfId},
                            {"aead", EncryptionDeclaration::kAeadId},
                            {"m_cost_kib", costs.m_cost_kib}});
}

SvcResult<std::uint32_t> confirm_written(SvcResult<std::optional<EncryptionDeclaration>> reread,
                                         const EncryptionDeclaration& written) {
  if (!reread) return std::unexpected(std::move(reread.error()));
  // The outer result is the read's failure, the inner optional a declaration that is absent.
  if (!*reread) {
    return std::unexpected(svc_error::BackupEncryptionStateMismatch{"not encrypted", "encrypted"});
  }
  const EncryptionDeclaration& stored = **reread;
  if (stored.kdf.salt != written.kdf.salt || stored.wrapped_dek != written.wrapped_dek) {
    return std::unexpected(svc_error::BackupEncryptionAlreadyEstablished{});
  }
  // Checks what the destination holds, not `written`, so the chunk size used for sealing is the
  // stored one.
  return AeadDeclaration::check(stored);
}

}  // namespace establish_detail
}  // namespace qm::encryption
