// Changing the passphrase of an encrypted destination. Only the key's
// wrapping changes, so the current passphrase is proven first (a failure
// counts as a failed unlock) and the new wrapping is proven before it is
// written; the new passphrase is remembered only once the destination holds
// it.
#include <string>
#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_setup_steps.h"
#include "api-host/backup/encryption_dispatch_unlock.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/encryption_rewrap.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/key_unlock.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_rotate_detail {

// Everything done over the open destination: the declaration, the proof of
// the current passphrase and the rewrap. The key is wiped when it returns.
std::expected<void, BackupCommandError> rewrap(UnkeyedDestination& opened,
                                               const std::string& destination_id,
                                               const RotatePassphraseRequest& req) {
  return std::visit(
      [&](auto& transport) -> std::expected<void, BackupCommandError> {
        auto declaration = EncryptionDeclaration::read(transport);
        if (!declaration)
          return std::unexpected(backup_dispatch::svc_error_text(declaration.error()));
        if (!*declaration) {
          return std::unexpected(backup_dispatch::failure(
              BackupErrorStep::no_backup,
              "this destination is not encrypted, so it has no passphrase to change"));
        }
        auto key = backup_key::unlock_with_passphrase(
            **declaration, destination_id, req.current_passphrase, UnwrapSource::Supplied);
        if (!key) return std::unexpected(backup_dispatch::svc_error_text(key.error()));
        auto rewrapped = encryption::rewrap_backup_key(transport, *key, req.new_passphrase,
                                                       RewrapSource::Passphrase);
        if (!rewrapped) return std::unexpected(backup_dispatch::svc_error_text(rewrapped.error()));
        return {};
      },
      opened);
}

}  // namespace encryption_dispatch_rotate_detail

std::expected<RotateOutcomeDto, BackupCommandError> rotate_passphrase(
    const RotatePassphraseRequest& req, BackupCommandParts& parts) {
  using namespace encryption_dispatch_rotate_detail;
  std::string destination_id;
  auto rotated = [&]() -> std::expected<void, BackupCommandError> {
    auto opened = backup_dispatch::open_unkeyed(parts.session, req.destination,
                                                destination_operation::kRotate, parts.agent_seams);
    if (!opened) return std::unexpected(std::move(opened.error()));
    destination_id = opened->destination_id();
    return rewrap(*opened, destination_id, req);
  }();
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  // The rotation stands whatever remembering answers: a store that keeps
  // the old passphrase has it found stale and deleted at the next open.
  const bool remembered = remember_passphrase(parts.session, destination_id, req.new_passphrase);
  return RotateOutcomeDto{.destination_id = std::move(destination_id),
                          .source = UnlockSource::passphrase,
                          .remembered = remembered};
}

}  // namespace qm::encryption_dispatch
