// The tree store: the basic operations on the rows of table `nodes` of an
// open notebook — insert, read one, list children, rename and delete. Each
// takes the notebook's shared connection, holds its mutex from the first read
// to the last write, and audits its mutation on `quillmark.hierarchy_mutation`
// after letting go of it. The kind rules (a notebook only at root level, a
// group or page only under a parent, nothing under a page) are the schema's
// triggers; their refusals come back as ParentKindViolation. Moving a node
// is svc-file/nodes_move.h, cloning a subtree svc-file/nodes_clone.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "records/reply.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/node_row.h"
#include "svc-file/nodes_name.h"
#include "svc-file/nodes_shared.h"

namespace qm::nodes {

// Attempts of an insert whose key collides with a sibling's: one and three
// retries.
inline constexpr int kInsertAttempts = 4;

// Inserts one node and answers its row. The name is checked first, then a
// read-only notebook is refused (ReadOnlyBundle), then an archived parent
// (NodeIsArchived). Each attempt resolves the position among the siblings as
// they are and writes the row under a fresh id in its own immediate
// transaction; a key taken meanwhile starts the next attempt, and after the
// fourth the insert fails with PositionCollisionUnresolvable. A trigger's
// kind refusal is ParentKindViolation (audited as
// "move_rejected_parent_kind"); any other SQLite failure ConstraintViolation
// (an unknown parent: extended code 787). Audits "node_inserted". `also`
// (bundle_write.h) commits with the new row.
SvcResult<NodeRow> insert_node(const BundleConnection& conn, const NewNode& node,
                               const bundle::AlsoCommit<NodeRow>& also = {});

// The row, or none when no node has the id.
SvcResult<std::optional<NodeRow>> get_node(const BundleConnection& conn, std::string_view id);

// The children of `parent_id` (the roots when none), in ascending position
// order; an unknown parent has none.
SvcResult<std::vector<NodeRow>> list_children(const BundleConnection& conn,
                                              const std::optional<std::string>& parent_id);
// The same on a connection the caller holds locked, for a walk of many
// parents under one hold.
SvcResult<std::vector<NodeRow>> list_children_tx(sqlite::Database& db,
                                                 const std::optional<std::string>& parent_id);

// The same children as their reply text (a JSON array of the rows in their
// reply form, svc-file/node_row_codec.h), written in one pass from the
// rows as the database hands them over: the text of list_children's rows
// written as a reply, byte for byte.
SvcResult<records::RawJson> list_children_reply(const BundleConnection& conn,
                                                const std::optional<std::string>& parent_id);

// Renames a node and answers its row: name rules, ReadOnlyBundle,
// NodeIsArchived, NodeNotFound (not audited). Audits "node_renamed". `also`
// commits with the renamed row.
SvcResult<NodeRow> rename_node(const BundleConnection& conn, std::string_view id,
                               std::string_view new_name,
                               const bundle::AlsoCommit<NodeRow>& also = {});

// Deletes a node with its whole subtree (and everything that hangs off its
// pages); the parent's child count follows through the schema's triggers.
// ReadOnlyBundle, NodeNotFound (audited as "delete_rejected_not_found"),
// NodeIsArchived. Audits "node_deleted". `also` commits with the deletion.
SvcResult<void> delete_node(const BundleConnection& conn, std::string_view id,
                            const bundle::AlsoCommit<void>& also = {});

}  // namespace qm::nodes
