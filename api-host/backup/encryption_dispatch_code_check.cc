// Checking a recovery code without side effects: the key is tried on one
// stored manifest here rather than through the proof, so that neither the
// count of failed unlocks nor the import is touched, and a code that does
// not open the manifest is an answer, not an error (a damaged manifest
// looks the same from here).
#include <string>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_code.h"
#include "backup/format/envelope_stream.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_code_check_detail {

CodeCheckOutcome outcome_of(RecoveryCodeMatch result) {
  switch (result) {
    case RecoveryCodeMatch::matches:
      return CodeCheckOutcome::Matches;
    case RecoveryCodeMatch::does_not_match:
      return CodeCheckOutcome::DoesNotMatch;
    case RecoveryCodeMatch::indeterminate:
      break;
  }
  return CodeCheckOutcome::Indeterminate;
}

// The manifest first, then the declaration: without a manifest there is
// nothing to check, whatever the declaration says.
template <BackupTransport T>
std::expected<RecoveryCodeMatch, BackupCommandError> try_key(T& transport, const BackupKey& key) {
  auto probe = encryption::fetch_probe_manifest(transport);
  if (!probe) return std::unexpected(backup_dispatch::svc_error_text(probe.error()));
  if (!*probe) return RecoveryCodeMatch::indeterminate;
  auto declaration = EncryptionDeclaration::read(transport);
  if (!declaration) return std::unexpected(backup_dispatch::svc_error_text(declaration.error()));
  if (!*declaration) return RecoveryCodeMatch::indeterminate;
  auto chunk = AeadDeclaration::check(**declaration);
  if (!chunk) return std::unexpected(backup_dispatch::svc_error_text(chunk.error()));
  // Opened into secure memory only to see that it opens; wiped unread.
  const bool opened = envelope::open_to_secret(*chunk, key.bytes(), **probe).has_value();
  return opened ? RecoveryCodeMatch::matches : RecoveryCodeMatch::does_not_match;
}

}  // namespace encryption_dispatch_code_check_detail

std::string_view check_sentence(RecoveryCodeMatch result) {
  switch (result) {
    case RecoveryCodeMatch::matches:
      return "This code opens this destination. Nothing was unlocked and nothing was changed.";
    case RecoveryCodeMatch::does_not_match:
      return "This code did not open this destination. That usually means it belongs to a "
             "different destination — but backed-up data that has been damaged looks exactly "
             "the same from here, so do not throw the code away on the strength of this. Keep "
             "it, and check it against any other destination you have.";
    case RecoveryCodeMatch::indeterminate:
      break;
  }
  return "Nothing has been backed up to this destination yet, so this code cannot be confirmed "
         "against it. That is not a sign the code is wrong — there is simply nothing here to "
         "check it against.";
}

std::expected<RecoveryCodeCheckDto, BackupCommandError> check_recovery_code(
    const CheckRecoveryCodeRequest& req, BackupCommandParts& parts) {
  using namespace encryption_dispatch_code_check_detail;
  std::string destination_id;
  // The destination and the key are dropped before anything is answered.
  auto result = [&]() -> std::expected<RecoveryCodeMatch, BackupCommandError> {
    auto opening =
        open_with_code(parts, req.destination, req.transcribed, destination_operation::kCheckCode);
    if (!opening) return std::unexpected(std::move(opening.error()));
    destination_id = opening->destination_id;
    return std::visit([&](auto& transport) { return try_key(transport, opening->key); },
                      opening->opened);
  }();
  if (!result) return std::unexpected(std::move(result.error()));
  recovery::emit_code_checked(destination_id, outcome_of(*result));
  return RecoveryCodeCheckDto{
      .result = *result, .message = std::string(check_sentence(*result)), .unlocked = false};
}

}  // namespace qm::encryption_dispatch
