#include "api-host/tree_dispatch.h"

#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_hooks.h"
#include "api-host/tag_hooks.h"
#include "svc-file/bundle.h"
#include "svc-file/nodes.h"
#include "svc-file/nodes_clone.h"

namespace qm::tree_dispatch {
namespace {

using command_failure::display_failure;

// A write whose row is answered: the store's result, and on success the
// node's search entry (re)written from the row, once the store has let go
// of the connection.
std::expected<NodeRow, std::string> indexed(const BundleConnection& conn, SvcResult<NodeRow> row) {
  if (row) search_sync::index_node(conn, row->id, row->name);
  return display_failure(std::move(row));
}

}  // namespace

std::expected<std::optional<NodeRow>, std::string> get_node(NotebookHandle& handle,
                                                            const NodeRef& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::get_node(conn, req.node_id));
      });
}

std::expected<std::vector<NodeRow>, std::string> get_children(NotebookHandle& handle,
                                                              const GetChildrenRequest& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::list_children(conn, req.parent_id));
      });
}

std::expected<NodeRow, std::string> insert_node(NotebookHandle& handle, const NewNode& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return indexed(conn, nodes::insert_node(conn, req));
      });
}

std::expected<NodeRow, std::string> rename_node(NotebookHandle& handle, const RenameRequest& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return indexed(conn, nodes::rename_node(conn, req.node_id, req.new_name));
      });
}

std::expected<nodes::MoveOutcome, std::string> move_node(NotebookHandle& handle,
                                                         const MoveNodeRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<nodes::MoveOutcome, std::string> {
        auto children = nodes::list_children(conn, req.new_parent_id);
        if (!children) return std::unexpected(children.error().display());
        // Refused in memory: neither the store nor the audit trail sees it.
        auto key = nodes::key_among(req.position, *children);
        if (!key) return nodes::MoveOutcome{nodes::Rejected{std::move(key.error())}};
        auto outcome = nodes::move_node(conn, req.node_id, req.new_parent_id, *key);
        if (outcome) {
          if (const auto* moved = std::get_if<nodes::Moved>(&*outcome)) {
            search_sync::rescope_moved_subtree(conn, moved->node.id);
          }
        }
        return display_failure(std::move(outcome));
      });
}

std::expected<NodeRow, std::string> clone_node(NotebookHandle& handle, const NodeRef& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::clone_subtree(conn, req.node_id));
      });
}

std::expected<void, std::string> delete_node(NotebookHandle& handle, const NodeRef& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        // Read before the delete: the cascade takes the rows with it.
        const search_sync::SubtreeCapture captured =
            search_sync::capture_subtree(conn, req.node_id);
        const std::vector<tag_sync::TaggableItem> items = tag_sync::subtree_items(conn, captured);
        if (auto deleted = nodes::delete_node(conn, req.node_id); !deleted) {
          return display_failure(std::move(deleted));
        }
        search_sync::remove_subtree(conn, captured);
        tag_sync::purge_items(conn, items);
        return {};
      });
}

}  // namespace qm::tree_dispatch
