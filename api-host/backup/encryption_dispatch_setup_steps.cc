/*
 * Building blocks for the set-up handlers: a short open that yields just a destination's id, a
 * pending record made from a destination reference, and the refusal they share. Confirming calls
 * setup_for again with an empty key and compares kind and text, so any change to how the text is
 * copied also changes which confirmations match.
 */
#include "api-host/backup/encryption_dispatch_setup_steps.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"

namespace qm::encryption_dispatch {

std::expected<std::string, BackupCommandError> opened_destination_id(
    BackupSession& session, const DestinationRef& destination, std::string_view operation,
    const HttpAgentSeams& agent_seams) {
  auto opened = backup_dispatch::open_unkeyed(session, destination, operation, agent_seams);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->destination_id();
}

PendingEncryptionSetup setup_for(const DestinationRef& destination, SecretBytes key) {
  PendingEncryptionSetup setup;
  std::visit(
      [&](const auto& named) {
        // The kind is kept beside the text because a folder path "a" and a registry entry id "a"
        // would otherwise compare as the same destination.
        if constexpr (std::is_same_v<std::decay_t<decltype(named)>, DestinationPath>) {
          setup.destination_kind = PendingEncryptionSetup::DestinationKind::Path;
          setup.destination_text = named.path;
        } else {
          setup.destination_kind = PendingEncryptionSetup::DestinationKind::Registered;
          setup.destination_text = named.entry_id;
        }
      },
      destination);
  setup.backup_key = std::move(key);
  return setup;
}

BackupCommandError setup_refused(std::string message) {
  return backup_dispatch::failure(BackupErrorStep::encryption_state_mismatch, std::move(message));
}

}  // namespace qm::encryption_dispatch
