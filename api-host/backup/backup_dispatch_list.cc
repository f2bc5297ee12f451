#include "api-host/backup/backup_dispatch_list.h"

#include <optional>
#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_list_listing.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/notebook_state.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/upload.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_list_detail {

// The open notebook's folder and id, read under the notebook's mutex (a
// poisoned one is used as it is) and released before the destination is
// touched; none when no notebook is open.
SvcResult<std::optional<NotebookScope>> open_notebook_scope(NotebookHandle& handle) {
  auto guard = handle.active.lock();
  if (!guard->has_value()) return std::nullopt;
  std::filesystem::path root = (*guard)->root();
  auto notebook_id = snapshot::read_file_plan(root);
  if (!notebook_id) return std::unexpected(std::move(notebook_id.error()));
  return NotebookScope{std::move(root), std::move(*notebook_id)};
}

// The transport a listing reads: a sealed one through its envelope, a
// locked one through its plain transport, as if it were not encrypted.
template <class T>
SvcResult<GenerationListDto> list_access(DestinationAccess<T>& access,
                                         const std::optional<NotebookScope>& scope) {
  return std::visit([&scope](auto& state) { return list_destination(state.transport, scope); },
                    access.state);
}

}  // namespace backup_dispatch_list_detail

using namespace backup_dispatch_list_detail;

std::expected<GenerationListDto, records::BackupCommandError> list_generations(
    const BackupRequest& req, BackupCommandParts& parts) {
  auto scope = open_notebook_scope(parts.notebook);
  if (!scope) return std::unexpected(svc_error_text(scope.error()));
  auto opened = destination_dispatch::open_destination(
      parts.session, req.destination, destination_operation::kList, parts.agent_seams);
  if (!opened) return std::unexpected(svc_error_text(opened.error()));
  auto listed = std::visit([&scope](auto& access) { return list_access(access, *scope); }, *opened);
  if (!listed) return std::unexpected(svc_error_text(listed.error()));
  return std::move(*listed);
}

}  // namespace qm::backup_dispatch
