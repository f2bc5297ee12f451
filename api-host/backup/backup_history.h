// The record of successful backups that the staleness report reads back:
// one entry per (notebook, destination) in the application settings.
#pragma once

#include <filesystem>
#include <string_view>

namespace qm::backup_dispatch {

// Records that `notebook_id` was backed up to `destination_id` at `when`
// (Unix seconds) in the settings of the application data folder `app_data`.
// The load, the change and the save happen under the settings write lock,
// so a preference saved meanwhile is neither lost nor put back. A time the
// entry already holds writes nothing; a settings file that cannot be read
// (malformed, or written by a newer build) is left as it is. Never fails:
// a backup that succeeded is not undone by its bookkeeping.
void record_backup_history(const std::filesystem::path& app_data, std::string_view notebook_id,
                           std::string_view destination_id, double when);

}  // namespace qm::backup_dispatch
