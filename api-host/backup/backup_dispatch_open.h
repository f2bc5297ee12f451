// What every backup command that works with the destination's key shares:
// opening the request's destination, and reaching its transport through
// the key, a locked destination answered with its failure. The commands
// then read: open, run the engine through the key, map the error.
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
