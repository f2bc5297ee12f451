/*
 * Carries the tree commands from the notebook guard to the node store and turns store errors into
 * text. Each write also hands the store a callback that brings the search index up to date through
 * the database handle the store passes in. Insert and rename share one callback for a single node,
 * while move, clone and delete deal with a whole subtree. Move and delete also work before the
 * store call: move derives a position key from the new parent's children, and delete notes what
 * the subtree holds while its rows can still be read.
 */
#include "api-host/tree_dispatch.h"

#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync.h"
#include "api-host/tag_sync_hooks.h"
#include "svc-file/bundle.h"
#include "svc-file/nodes.h"
#include "svc-file/nodes_clone.h"

namespace qm::tree_dispatch {
namespace tree_dispatch_detail {

using command_failure::display_failure;

// The search entry of a node written or renamed, committed with the row.
void index_row(sqlite::Database& db, const NodeRow& row) {
  // The name comes from the row the store hands over, not from the request.
  search_sync::index_node(db, row.id, row.name);
}

}  // namespace tree_dispatch_detail

std::expected<std::optional<NodeRow>, std::string> get_node(NotebookHandle& handle,
                                                            const NodeRef& req) {
  using namespace tree_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::get_node(conn, req.node_id));
      });
}

std::expected<records::RawJson, std::string> get_children(NotebookHandle& handle,
                                                          const GetChildrenRequest& req) {
  using namespace tree_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::list_children_reply(conn, req.parent_id));
      });
}

std::expected<NodeRow, std::string> insert_node(NotebookHandle& handle, const NewNode& req) {
  using namespace tree_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::insert_node(conn, req, index_row));
      });
}

std::expected<NodeRow, std::string> rename_node(NotebookHandle& handle, const RenameRequest& req) {
  using namespace tree_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return display_failure(nodes::rename_node(conn, req.node_id, req.new_name, index_row));
      });
}

std::expected<nodes::MoveOutcome, std::string> move_node(NotebookHandle& handle,
                                                         const MoveNodeRequest& req) {
  using namespace tree_dispatch_detail;
  // The return type is spelled out because the branches return different types: an unexpected
  // string, a bare outcome and the store's converted result.
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<nodes::MoveOutcome, std::string> {
        // The rows themselves are needed here to compute the key, so this does not use the reply
        // text that get_children answers with.
        auto children = nodes::list_children(conn, req.new_parent_id);
        if (!children) return std::unexpected(children.error().display());
        // Refused in memory: neither the store nor the audit trail sees it.
        auto key = nodes::key_among(req.position, *children);
        // A refused place is returned as a value, so the caller sees a rejected outcome and not a
        // failed command.
        if (!key) return nodes::MoveOutcome{nodes::Rejected{std::move(key.error())}};
        return display_failure(nodes::move_node(conn, req.node_id, req.new_parent_id, *key,
                                                [](sqlite::Database& db, const NodeRow& moved) {
                                                  // Starts at the moved node and covers its
                                                  // descendants too, since they change place along
                                                  // with it.
                                                  search_sync::rescope_moved_subtree(db, moved.id);
                                                }));
      });
}

std::expected<NodeRow, std::string> clone_node(NotebookHandle& handle, const NodeRef& req) {
  using namespace tree_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        // The copy's nodes are indexed as an insert indexes one: each by its
        // own name, in the copy's transaction.
        return display_failure(
            nodes::clone_subtree(conn, req.node_id, [](sqlite::Database& db, const NodeRow& copy) {
              // The callback receives the row of the copy's root, so the nodes below it are
              // reached from that id.
              search_sync::index_subtree(db, copy.id);
            }));
      });
}

std::expected<void, std::string> delete_node(NotebookHandle& handle, const NodeRef& req) {
  using namespace tree_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        // Read before the delete: the cascade takes the rows with it.
        search_sync::SubtreeCapture captured;
        std::vector<tag_sync::TaggableItem> items;
        // The guard lives only for this block: the store's delete takes the connection mutex
        // itself and would wait on a lock still held here. If the lock cannot be had, both records
        // stay empty and the delete still runs, with nothing for its callback to clear.
        if (auto guard = bundle::lock_connection(conn)) {
          captured = search_sync::capture_subtree(guard->db(), req.node_id);
          // Built from the capture, so it has to come after it.
          items = tag_sync::subtree_items(guard->db(), captured);
        }
        // Both records are declared outside the locked block so that this callback can still read
        // them. It is given no row, and works from what was captured.
        return display_failure(nodes::delete_node(conn, req.node_id, [&](sqlite::Database& db) {
          search_sync::remove_subtree(db, captured);
          tag_sync::purge_items(db, items);
        }));
      });
}

}  // namespace qm::tree_dispatch
