/*
 * Holds the steps of a passphrase change that need no transport: the checks, the building of the
 * new declaration and the judging of its read-back. Each step fails with a Stop, whose optional
 * reason decides whether stopped emits an event before handing back the error. rewrap_backup_key
 * runs them in order, with the put between rewrap and confirm_rewrapped, and Rewrapped carries the
 * written wrap from one to the other.
 */
#include "backup/engine/encryption_rewrap.h"

#include "backup/objects/errors/encryption.h"

namespace qm::encryption::rewrap_detail {

// A stop recorded with `reason`, and one answered without an event.
Stop recorded(SvcFileError error, RewrapFailure reason) { return Stop{std::move(error), reason}; }
Stop unrecorded(SvcFileError error) { return Stop{std::move(error), std::nullopt}; }

Step<void> check_passphrase(const SecretBytes& new_passphrase) {
  if (!new_passphrase.empty()) return {};
  return std::unexpected(
      recorded(svc_error::BackupEncryptionWrongKey{}, RewrapFailure::EmptyPassphrase));
}

Step<EncryptionDeclaration> require_declaration(
    SvcResult<std::optional<EncryptionDeclaration>> found) {
  // A failed read and an absent declaration are separate layers of the result, and both must be
  // ruled out before the double dereference below.
  if (!found) return std::unexpected(unrecorded(std::move(found.error())));
  if (!*found) {
    return std::unexpected(
        recorded(svc_error::BackupEncryptionStateMismatch{"not encrypted", "encrypted"},
                 RewrapFailure::NotEncrypted));
  }
  return std::move(**found);
}

Step<Rewrapped> rewrap(const EncryptionDeclaration& declaration, const BackupKey& key,
                       const SecretBytes& new_passphrase, const KdfCosts& floor) {
  if (auto kdf = backup_key::check_kdf(declaration.kdf); !kdf) {
    return std::unexpected(unrecorded(std::move(kdf.error())));
  }
  if (auto portable = encryption_declaration::check_portable(declaration.kdf); !portable) {
    return std::unexpected(recorded(std::move(portable.error()), RewrapFailure::UnportableParams));
  }
  // Costs Argon2id refuses never made a usable wrap: refused, not lifted.
  const KdfDeclaration& kdf = declaration.kdf;
  // Checked on the costs as declared, before at_least: a declared t_cost of 0 would otherwise be
  // lifted to the floor and pass unnoticed.
  if (auto usable = backup_key::check_costs({kdf.m_cost_kib, kdf.t_cost, kdf.p_cost}, kSaltBytes);
      !usable) {
    return std::unexpected(unrecorded(std::move(usable.error())));
  }
  const KdfCosts costs = at_least({kdf.m_cost_kib, kdf.t_cost, kdf.p_cost}, floor);
  auto wrap = wrap_under_passphrase(new_passphrase, key, costs);
  if (!wrap) return std::unexpected(unrecorded(std::move(wrap.error())));
  // The costs, salt and wrap must change together. An unlock derives its key from the stored costs
  // and salt, so a new wrap beside an old value of either would not open.
  EncryptionDeclaration next = declaration.clone();
  next.kdf.m_cost_kib = costs.m_cost_kib;
  next.kdf.t_cost = costs.t_cost;
  next.kdf.p_cost = costs.p_cost;
  next.kdf.salt = std::move(wrap->salt);
  next.wrapped_dek = std::move(wrap->wrapped_dek);
  std::string json = next.to_json();
  // The proof runs on what is parsed back from the very string to be stored, so a value lost or
  // altered in the JSON stops the change before the put.
  auto parsed = EncryptionDeclaration::from_json(json);
  if (!parsed) return std::unexpected(unrecorded(declaration_json_error(parsed.error())));
  if (auto proof = parsed->unwrap_with_passphrase(new_passphrase); !proof) {
    return std::unexpected(recorded(std::move(proof.error()), RewrapFailure::RewrapUnproven));
  }
  return Rewrapped{std::move(json), std::move(parsed->wrapped_dek), costs.m_cost_kib};
}

Step<void> confirm_rewrapped(SvcResult<std::optional<EncryptionDeclaration>> reread,
                             const Rewrapped& written) {
  if (!reread) return std::unexpected(unrecorded(std::move(reread.error())));
  // The wrap identifies the write: each rewrap uses a fresh salt, so even a rival change to the
  // same passphrase leaves a different one. Absence is tested first, as the comparison
  // dereferences the declaration.
  if (!*reread || (*reread)->wrapped_dek != written.wrapped_dek) {
    return std::unexpected(recorded(
        svc_error::BackupEncryptionDeclarationInvalid{
            "the declaration changed underneath this rotation; another passphrase change reached "
            "this destination first"},
        RewrapFailure::ConcurrentRotation));
  }
  return {};
}

SvcFileError stopped(Stop stop, std::string_view destination_id, RewrapSource source) {
  if (stop.reason) backup_key::emit_rewrap_failed(destination_id, source, *stop.reason);
  return std::move(stop.error);
}

}  // namespace qm::encryption::rewrap_detail
