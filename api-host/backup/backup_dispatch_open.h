// How the backup-family commands open the request's destination: with its
// key (the backup commands: open_for, then the transport reached through
// the key, a locked destination answered with its failure; the commands
// then read: open, run the engine through the key, map the error), or
// without (the encryption commands, which handle the key themselves:
// open_unkeyed).
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_errors.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/opened_access.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

template <class Reply>
using CommandResult = std::expected<Reply, BackupCommandError>;

// Opens the request's destination for `operation` with the process's
// session and the agents' seams; a failure is its service error's record.
CommandResult<OpenedDestination> open_for(BackupCommandParts& parts,
                                          const DestinationRef& destination,
                                          std::string_view operation);

// Opens `destination` without a key for `operation`; an open that fails
// answers its service error.
CommandResult<UnkeyedDestination> open_unkeyed(BackupSession& session,
                                               const DestinationRef& destination,
                                               std::string_view operation,
                                               const HttpAgentSeams& agent_seams);

// with_key_or_locked (opened_access.h) answering a locked destination with
// its "destination_locked" failure.
template <class Reply, class Act>
CommandResult<Reply> with_key(OpenedDestination& opened, Act&& act) {
  return with_key_or_locked(
      opened, std::forward<Act>(act), [](DestinationLockedReason reason) -> CommandResult<Reply> {
        return std::unexpected(encryption_dispatch::destination_locked_error(reason));
      });
}

}  // namespace qm::backup_dispatch
