// A new passphrase for a destination whose passphrase is lost, given with
// its recovery code. The key is proven before the new passphrase is looked
// at, and wiped as soon as the rewrap has answered; the new passphrase is
// remembered only once the destination holds it.
#include <string>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_code.h"
#include "api-host/backup/encryption_dispatch_unlock.h"
#include "backup/engine/encryption_rewrap.h"

namespace qm::encryption_dispatch {

std::expected<RotateOutcomeDto, BackupCommandError> rotate_passphrase_with_code(
    const RotateWithCodeRequest& req, BackupCommandParts& parts) {
  std::string destination_id;
  // The destination and the proven key are dropped before the passphrase
  // is remembered.
  auto rotated = [&]() -> std::expected<void, BackupCommandError> {
    auto proven =
        prove_code(parts, req.destination, req.transcribed, destination_operation::kRotateCode);
    if (!proven) return std::unexpected(std::move(proven.error()));
    destination_id = proven->destination_id;
    auto rewrapped = std::visit(
        [&](auto& transport) {
          return encryption::rewrap_backup_key(transport, proven->key, req.new_passphrase,
                                               RewrapSource::RecoveryCode);
        },
        proven->opened);
    if (!rewrapped) return std::unexpected(backup_dispatch::svc_error_text(rewrapped.error()));
    return {};
  }();
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  const bool remembered = remember_passphrase(parts.session, destination_id, req.new_passphrase);
  return RotateOutcomeDto{.destination_id = std::move(destination_id),
                          .source = UnlockSource::recovery_code,
                          .remembered = remembered};
}

}  // namespace qm::encryption_dispatch
