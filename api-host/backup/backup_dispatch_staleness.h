// The handler of `backup_staleness`: how long the open notebook's changes
// have waited for a backup, judged against the newest backup of this
// notebook that a folder destination holds or, when none can be read there,
// the backup history kept in the application settings.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "backup/engine/staleness.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

// `backup_staleness`. Holds the notebook's mutex for its whole work,
// folder listing included. A named folder is opened as a destination (made,
// with its identity marker, when missing); a folder that cannot be opened or
// listed, and settings that cannot be loaded, are passed over in silence
// for the history and the defaults. A folder whose generations are all
// unreadable without a key answers `locked` at once. A judgement made on
// the history with a destination known is audited as
// `backup_staleness_cached`; one made with a backup time and a destination
// id refreshes the history. Fails with "no_active_notebook", or "write" for
// a format manifest that cannot be read, a notebook without its database
// connection, or a failed measure.
std::expected<BackupStaleness, BackupCommandError> backup_staleness(
    const std::optional<std::string>& destination_path, BackupCommandParts& parts);

}  // namespace qm::backup_dispatch
