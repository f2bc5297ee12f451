/*
 * Works out whether encryption can still be switched on by opening the destination without a key
 * and looking at what it holds. The open, the declaration read and the listing run in that order,
 * and the first to fail is answered as an error, so a failed listing is not mistaken for an empty
 * destination.
 */
#include <optional>
#include <variant>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_setup.h"
#include "api-host/backup/encryption_dispatch_setup_steps.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/generations.h"
#include "backup/format/encryption_declaration.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_state_detail {

using Answer = std::expected<EncryptionStateDto, BackupCommandError>;

// The state of one opened transport: the declaration decides first, and
// only an unencrypted destination has its generations listed. Unreadable
// manifests are not counted: they cannot stand in the way of a set-up.
template <class Transport>
Answer state_of(Transport& transport) {
  // Two layers come back: the outer one fails when the read fails, the inner one is empty when
  // there is no declaration. Treating a failed read as no declaration could offer set-up on a
  // destination that is already encrypted.
  auto declaration = EncryptionDeclaration::read(transport);
  if (!declaration) return std::unexpected(backup_dispatch::svc_error_text(declaration.error()));
  if (declaration->has_value()) {
    return EncryptionStateDto{true, false, EncryptionBlockedReason::already_encrypted};
  }
  auto summaries = generations::summarise(transport);
  if (!summaries) return std::unexpected(backup_dispatch::svc_error_text(summaries.error()));
  // No summaries gives {false, true} without a reason; three summaries give {false, false} with
  // holds_generations. A reason is set exactly when the second flag is false.
  if (summaries->empty()) return EncryptionStateDto{false, true, std::nullopt};
  return EncryptionStateDto{false, false, EncryptionBlockedReason::holds_generations};
}

}  // namespace encryption_dispatch_state_detail

std::expected<EncryptionStateDto, BackupCommandError> encryption_state(
    BackupSession& session, const DestinationRef& destination, const HttpAgentSeams& agent_seams) {
  auto opened = backup_dispatch::open_unkeyed(session, destination,
                                              destination_operation::kEncryptionState, agent_seams);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The opened destination is released on return, so the answer is a snapshot that later steps
  // cannot rely on.
  return std::visit(
      [](auto& transport) { return encryption_dispatch_state_detail::state_of(transport); },
      *opened);
}

std::expected<EncryptionStateDto, BackupCommandError> backup_encryption_state(
    const BackupRequest& req, BackupCommandParts& parts) {
  return encryption_state(parts.session, req.destination, parts.agent_seams);
}

}  // namespace qm::encryption_dispatch
