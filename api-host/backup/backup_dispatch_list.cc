#include "api-host/backup/backup_dispatch_list.h"

#include <optional>
#include <utility>

#include "api-host/backup/backup_dispatch_list_listing.h"
#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/notebook_state.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/upload.h"
#include "platform/app_data.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_list_detail {

// The open notebook's folder and id, read under the notebook's mutex (a
// poisoned one is used as it is) and released before the destination is
// touched, with the record folder of the program's data folder (none
// without one); none when no notebook is open.
SvcResult<std::optional<NotebookScope>> open_notebook_scope(NotebookHandle& handle,
                                                            const AppDataFolder& app_data) {
  auto guard = handle.active.lock();
  if (!guard->has_value()) return std::nullopt;
  std::filesystem::path root = (*guard)->root();
  auto notebook_id = snapshot::read_file_plan(root);
  if (!notebook_id) return std::unexpected(std::move(notebook_id.error()));
  std::filesystem::path records =
      app_data.path ? app_files_folder(*app_data.path) / backup_run::kUploadRecordFolder
                    : std::filesystem::path();
  return NotebookScope{std::move(root), std::move(*notebook_id), std::move(records)};
}

}  // namespace backup_dispatch_list_detail

using namespace backup_dispatch_list_detail;

std::expected<GenerationListDto, BackupCommandError> list_generations(const BackupRequest& req,
                                                                      BackupCommandParts& parts) {
  auto scope = open_notebook_scope(parts.notebook, parts.app_data);
  if (!scope) return std::unexpected(svc_error_text(scope.error()));
  auto opened = open_for(parts, req.destination, destination_operation::kList);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A sealed destination lists through its envelope, a locked one through
  // its plain transport, as if it were not encrypted.
  auto listed = with_transport(
      *opened, [&scope](auto& transport) { return list_destination(transport, *scope); });
  if (!listed) return std::unexpected(svc_error_text(listed.error()));
  return std::move(*listed);
}

}  // namespace qm::backup_dispatch
