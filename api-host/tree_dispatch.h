// The tree commands: read a node or a sibling list, insert, rename and delete
// nodes of the open notebook.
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
#include "svc-file/node_row.h"

namespace qm::tree_dispatch {

// The node, or none when no node has the id.
std::expected<std::optional<NodeRow>, std::string> get_node(NotebookHandle& handle,
                                                            const NodeRef& req);

// The children of the parent (the roots when none), in position order; an id
// that names no node has none.
std::expected<std::vector<NodeRow>, std::string> get_children(NotebookHandle& handle,
                                                              const GetChildrenRequest& req);

// Inserts the node and answers its row.
std::expected<NodeRow, std::string> insert_node(NotebookHandle& handle, const NewNode& req);

// Renames the node and answers its row.
std::expected<NodeRow, std::string> rename_node(NotebookHandle& handle, const RenameRequest& req);

// Deletes the node with its whole subtree.
std::expected<void, std::string> delete_node(NotebookHandle& handle, const NodeRef& req);

}  // namespace qm::tree_dispatch
