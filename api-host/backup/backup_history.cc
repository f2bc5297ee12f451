#include "api-host/backup/backup_history.h"

#include "svc-file/app_settings.h"

namespace qm::backup_dispatch {

void record_backup_history(const std::filesystem::path& app_data, std::string_view notebook_id,
                           std::string_view destination_id, double when) {
  // A failed load or save is dropped: the history is a convenience for the
  // staleness report, and the backup it records has already succeeded.
  (void)AppSettings::update(app_data, [&](AppSettings& settings) {
    return settings.upsert_backup_history(notebook_id, destination_id, when);
  });
}

}  // namespace qm::backup_dispatch
