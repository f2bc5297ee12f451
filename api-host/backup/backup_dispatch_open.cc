/*
 * Opens a destination for a command, with its key or without, by delegating to
 * `destination_dispatch` and turning a failed open's service error into the command's error
 * record.
 */
#include "api-host/backup/backup_dispatch_open.h"

namespace qm::backup_dispatch {

// A locked destination is not a failure here: it comes back opened, and the caller chooses between
// `with_key`, which refuses it, and `with_transport`, which the listing uses to read it plainly.
CommandResult<OpenedDestination> open_for(BackupCommandParts& parts,
                                          const DestinationRef& destination,
                                          std::string_view operation) {
  auto opened = destination_dispatch::open_destination(parts.session, destination, operation,
                                                       parts.agent_seams);
  if (!opened) return std::unexpected(svc_error_text(opened.error()));
  return std::move(*opened);
}

CommandResult<UnkeyedDestination> open_unkeyed(BackupSession& session,
                                               const DestinationRef& destination,
                                               std::string_view operation,
                                               const HttpAgentSeams& agent_seams) {
  auto opened =
      destination_dispatch::open_destination_unkeyed(session, destination, operation, agent_seams);
  if (!opened) return std::unexpected(svc_error_text(opened.error()));
  return std::move(*opened);
}

}  // namespace qm::backup_dispatch
