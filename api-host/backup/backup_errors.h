// The one conversion of a service error into the structured failure of the
// backup, destination and encryption commands: the step that says which
// part of the operation failed, the error's display text as the
// message, and no locked reason (a locked destination is not an error; its
// handlers build that failure with `destination_locked_error`).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "api-host/backup/backup_command_error.h"
#include "errors/error.h"
#include "platform/app_data.h"

namespace qm::backup_dispatch {

// The step by the error's variant; every variant no rule names is "write".
BackupCommandError svc_error_text(const SvcFileError& error);

// A handler's own failure: `step` with its sentence, no locked reason.
BackupCommandError failure(BackupErrorStep step, std::string message);

// The application data folder found at start-up, or step "write" with
// "app data directory unavailable: unknown path" when there is none.
std::expected<std::filesystem::path, BackupCommandError> require_app_data(
    const AppDataFolder& app_data);

}  // namespace qm::backup_dispatch

namespace qm::encryption_dispatch {

// The failure of a destination that opened locked: step
// "destination_locked", the sentence that tells the user why no key is at
// hand, and the reason's word.
BackupCommandError destination_locked_error(DestinationLockedReason reason);

}  // namespace qm::encryption_dispatch
