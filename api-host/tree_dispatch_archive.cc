// The archive commands of the tree family: archiving a subtree, bringing it
// back, and writing a snapshot of one. None runs a search or tag hook:
// archived nodes keep their index entries and tags.
#include <optional>
#include <string_view>
#include <utility>

#include "api-host/catalog_dispatch.h"
#include "api-host/notebook_guard.h"
#include "api-host/tree_dispatch.h"
#include "platform/path_text.h"
#include "svc-file/lifecycle.h"
#include "svc-file/nodes_archive.h"
#include "toolkit/audit_emit.h"

namespace qm::tree_dispatch {
namespace tree_dispatch_archive_detail {

std::expected<NodeRow, std::string> archive_answer(SvcResult<NodeRow> row) {
  if (!row) return std::unexpected(nodes::archive_error_message(row.error()));
  return std::move(*row);
}

// After a successful archive or retrieve, with the hold on the handle
// released: the catalog follows the notebook's archive state. Neither a
// missing data folder nor a failed refresh changes the reply.
std::expected<NodeRow, std::string> refreshed(NotebookHandle& handle, const AppDataFolder& app,
                                              std::expected<NodeRow, std::string> answer) {
  if (!answer || !app.path) return answer;
  if (auto done = catalog_dispatch::refresh_after_lifecycle(handle, *app.path); !done) {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                             "notebook_catalog.lifecycle_refresh_failed", {});
  }
  return answer;
}

std::optional<std::string_view> note_of(const ArchiveNodeRequest& req) {
  if (!req.note) return std::nullopt;
  return *req.note;
}

}  // namespace tree_dispatch_archive_detail

std::expected<NodeRow, std::string> archive_node(NotebookHandle& handle,
                                                 const ArchiveNodeRequest& req,
                                                 const AppDataFolder& app) {
  using namespace tree_dispatch_archive_detail;
  const std::optional<ArchiveReason> reason = ArchiveReason::from_word(req.reason);
  if (!reason) return std::unexpected("invalid_lifecycle: invalid archive reason");
  auto answer = notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return archive_answer(
            nodes::archive_node(conn, notebook.root(), req.node_id, *reason, note_of(req)));
      });
  return refreshed(handle, app, std::move(answer));
}

std::expected<NodeRow, std::string> retrieve_node(NotebookHandle& handle, const NodeRef& req,
                                                  const AppDataFolder& app) {
  using namespace tree_dispatch_archive_detail;
  auto answer = notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return archive_answer(nodes::retrieve_node(conn, notebook.root(), req.node_id));
      });
  return refreshed(handle, app, std::move(answer));
}

std::expected<MigrateNodeDto, std::string> migrate_node(NotebookHandle& handle,
                                                        const NodeRef& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle& notebook,
          const BundleConnection& conn) -> std::expected<MigrateNodeDto, std::string> {
        auto written = nodes::migrate_node(conn, notebook.root(), req.node_id);
        if (!written) return std::unexpected(written.error().display());
        // An absolute path always has a text form (its URI when not UTF-8).
        return MigrateNodeDto{path_text(*written).value_or(std::string())};
      });
}

}  // namespace qm::tree_dispatch
