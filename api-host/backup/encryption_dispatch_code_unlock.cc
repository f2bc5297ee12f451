// Proving a recovery code and keeping nothing: the destination stays locked.
// The declaration is read once more after the proof, because another
// computer may have removed or replaced it in between; success is answered
// only for a destination still encrypted the way this build reads.
#include <utility>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_code.h"
#include "api-host/backup/encryption_dispatch_unlock.h"

namespace qm::encryption_dispatch {

std::expected<UnlockOutcomeDto, BackupCommandError> unlock_with_code(
    const UnlockWithCodeRequest& req, BackupCommandParts& parts) {
  auto proven =
      prove_code(parts, req.destination, req.transcribed, destination_operation::kUnlockCode);
  if (!proven) return std::unexpected(std::move(proven.error()));
  auto declaration = read_declaration(proven->opened);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  if (auto accepted = AeadDeclaration::check(*declaration); !accepted) {
    return std::unexpected(backup_dispatch::svc_error_text(accepted.error()));
  }
  return UnlockOutcomeDto{.destination_id = std::move(proven->destination_id),
                          .source = UnlockSource::recovery_code,
                          .remembered = false,
                          .not_remembered_because = std::nullopt};
}

}  // namespace qm::encryption_dispatch
