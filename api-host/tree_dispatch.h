// The tree commands: read a node or a sibling list, insert, rename, move,
// clone and delete nodes of the open notebook, and archive, retrieve or
// snapshot a subtree.
//
// Each runs under the notebook guard (api-host/notebook_guard.h): the hold on
// NotebookHandle lasts the whole command, hooks included, and with nothing
// open every one answers "no active notebook". The work is the tree store's
// (svc-file/nodes.h), which takes the connection mutex itself, audits its own
// mutations and refusals, and refuses the three writes on a notebook open
// read-only with "notebook bundle is open in read-only mode (forward-compat
// drift)"; the reads work there. A store failure is answered with its display
// text and runs no hook after it.
//
// The search and tag upkeep hooks run with the connection released: after an
// insert or rename the node is (re)indexed; a delete captures the subtree and
// its taggable items before the rows go with the cascade, and removes their
// index rows, tags and metadata once it succeeded. No hook fails a command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api-host/notebook_state.h"
#include "api-host/tree_records.h"
#include "platform/app_data.h"
#include "records/reply.h"
#include "svc-file/node_row.h"
#include "svc-file/nodes_move.h"

namespace qm::tree_dispatch {

// The node, or none when no node has the id.
std::expected<std::optional<NodeRow>, std::string> get_node(NotebookHandle& handle,
                                                            const NodeRef& req);

// The children of the parent (the roots when none), in position order; an id
// that names no node has none. Answered as reply text written straight from
// the rows (a group can hold tens of thousands).
std::expected<records::RawJson, std::string> get_children(NotebookHandle& handle,
                                                          const GetChildrenRequest& req);

// Inserts the node and answers its row.
std::expected<NodeRow, std::string> insert_node(NotebookHandle& handle, const NewNode& req);

// Renames the node and answers its row.
std::expected<NodeRow, std::string> rename_node(NotebookHandle& handle, const RenameRequest& req);

// Moves the node: the key for its place is computed from the new parent's
// children as listed (the node itself among them when it is one), and a
// place that names no child of the new parent, or for which no key fits, is
// rejected invalid_position before the store sees it (so also on a notebook
// open read-only). A move the tree's rules refuse answers a "rejected"
// outcome, not an error. After a move the node's subtree is re-scoped in the
// search index, still under the hold on the handle.
std::expected<nodes::MoveOutcome, std::string> move_node(NotebookHandle& handle,
                                                         const MoveNodeRequest& req);

// Copies a group or page with its whole subtree right after it and answers
// the copy's row. No search or tag hook runs: the copies are found once the
// index is rebuilt.
std::expected<NodeRow, std::string> clone_node(NotebookHandle& handle, const NodeRef& req);

// Deletes the node with its whole subtree.
std::expected<void, std::string> delete_node(NotebookHandle& handle, const NodeRef& req);

// Archives the node with its subtree (api-host/tree_dispatch_archive.cc):
// the reason word is checked before anything else ("invalid_lifecycle:
// invalid archive reason", no event, even with no notebook open). Once the
// hold on the handle is released, a success refreshes the notebook catalog
// in the application data folder (skipped without one; a failed refresh is
// only audited). Failures answer `nodes::archive_error_message`.
std::expected<NodeRow, std::string> archive_node(NotebookHandle& handle,
                                                 const ArchiveNodeRequest& req,
                                                 const AppDataFolder& app);

// Clears the node's archive mark, then refreshes the catalog as above.
std::expected<NodeRow, std::string> retrieve_node(NotebookHandle& handle, const NodeRef& req,
                                                  const AppDataFolder& app);

// Writes a snapshot of the node's subtree into the notebook's `.archive`
// folder and answers its path; the tree stays as it is. Failures answer
// their display text.
std::expected<MigrateNodeDto, std::string> migrate_node(NotebookHandle& handle, const NodeRef& req);

}  // namespace qm::tree_dispatch
