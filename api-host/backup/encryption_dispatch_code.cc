// The code proof shared by the recovery-code commands. The destination is
// opened before the code is read, so a destination out of reach answers
// before a mistyped code, and nothing about the code is recorded when the
// destination could not be named.
#include "api-host/backup/encryption_dispatch_code.h"

#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_setup_steps.h"

namespace qm::encryption_dispatch {

// The view points into the secret's own buffer, so it must not outlive `transcribed`.
std::string_view text_of(const SecretBytes& transcribed) {
  return {reinterpret_cast<const char*>(transcribed.bytes().data()), transcribed.size()};
}

// Needs the destination's id for the record, which is why a code can be rejected only after the
// destination has been opened.
BackupCommandError code_rejected(std::string_view destination_id, const RecoveryCodeError& error) {
  recovery::emit_code_rejected(destination_id, error);
  return backup_dispatch::failure(BackupErrorStep::wrong_passphrase, error.display());
}

// An empty result means success here, so callers treat a held value as the failure to return.
std::optional<BackupCommandError> unproven(RecoveryCodeProof proof) {
  switch (proof) {
    case RecoveryCodeProof::Proved:
      return std::nullopt;
    case RecoveryCodeProof::WrongDestination:
      return backup_dispatch::failure(
          BackupErrorStep::wrong_passphrase,
          "this recovery code is for a different destination — it is a valid code, but not "
          "this one's");
    // Leaves the switch for the shared return below, which also answers any value outside the
    // listed cases.
    case RecoveryCodeProof::NothingToProve:
      break;
  }
  return backup_dispatch::failure(
      BackupErrorStep::no_backup,
      "nothing has been backed up to this destination yet, so this code cannot be confirmed "
      "against it");
}

std::expected<CodeOpening, BackupCommandError> open_with_code(BackupCommandParts& parts,
                                                              const DestinationRef& destination,
                                                              const SecretBytes& transcribed,
                                                              std::string_view operation) {
  auto opened =
      backup_dispatch::open_unkeyed(parts.session, destination, operation, parts.agent_seams);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Taken as a separate string before `*opened` is moved into the result, because both the
  // rejection below and the returned CodeOpening need it.
  std::string destination_id = opened->destination_id();
  auto key = recovery::parse_code(text_of(transcribed));
  if (!key) return std::unexpected(code_rejected(destination_id, key.error()));
  return CodeOpening{std::move(*opened), std::move(destination_id), std::move(*key)};
}

// On success the caller receives the same opened destination and key that were used for the proof,
// so it can carry on without opening or parsing again.
std::expected<CodeOpening, BackupCommandError> prove_code(BackupCommandParts& parts,
                                                          const DestinationRef& destination,
                                                          const SecretBytes& transcribed,
                                                          std::string_view operation) {
  auto opening = open_with_code(parts, destination, transcribed, operation);
  if (!opening) return opening;
  // The visit hands over whichever transport `opened` holds, by reference, so the proof runs on
  // the destination that is returned afterwards.
  auto proof = std::visit(
      [&](auto& transport) {
        return encryption::unlock_with_recovery_code(transport, opening->key,
                                                     opening->destination_id);
      },
      opening->opened);
  // Two kinds of failure are told apart: an error means the proof gave no verdict, while a verdict
  // such as WrongDestination arrives as a value and becomes an error only through `unproven`.
  if (!proof) return std::unexpected(backup_dispatch::svc_error_text(proof.error()));
  if (auto failed = unproven(*proof)) return std::unexpected(std::move(*failed));
  return opening;
}

}  // namespace qm::encryption_dispatch
