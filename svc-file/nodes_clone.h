// Cloning a group or a page with its whole subtree, the copy placed right
// after the source under the same parent. Only node rows are copied, each
// under a new id: the copy of the source is named "<name> (copy)", every node
// below keeps its name and its order among its siblings, and canvases,
// settings, the template flag and the archive state stay behind. The copy is
// written in one immediate transaction: completely, or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/node_row.h"
#include "svc-file/sqlite.h"

namespace qm::nodes {

// The deepest level below the source that a clone copies (the source is 0).
inline constexpr std::uint32_t kMaxCloneDepth = 63;
// Insert attempts of the source's copy before it is appended at the end.
inline constexpr int kCloneRootAttempts = 4;

// Copies node `source_id` with its subtree and answers the copy's row, read
// inside the transaction, so an error never stands for a copy that was
// written. ReadOnlyBundle; NodeNotFound and CannotCloneNotebook (audited
// "node_cloned" with reason "not_found" / "cannot_clone_notebook");
// NodeIsArchived when the source lies in an archived subtree; and
// CloneDepthExceeded (audited "exceeds_max_depth") when a node lies more
// than 63 levels below the source. Audits "node_cloned" with the source's id.
// `also` (bundle_write.h) commits with the copy's row.
SvcResult<NodeRow> clone_subtree(const BundleConnection& conn, std::string_view source_id,
                                 const bundle::AlsoCommit<NodeRow>& also = {});

// On a locked connection inside the clone's transaction: inserts the copy of
// the source under `parent` (a root when none) with a key right after the
// source's `source_key`, before the next sibling; a key taken meanwhile is
// moved past the sibling holding it, and after four attempts the copy goes
// last. A write failure is ConstraintViolation.
SvcResult<void> insert_clone_root(sqlite::Database& db, std::string_view new_id,
                                  std::string_view kind, const std::optional<std::string>& parent,
                                  std::string_view name, std::string_view source_key);

// The same insert for a copied descendant, once, under its copied parent
// (where no key can be taken yet).
SvcResult<void> insert_clone_row(sqlite::Database& db, std::string_view new_id,
                                 std::string_view kind, std::string_view parent,
                                 std::string_view name, std::string_view key);

// The success event of a clone: the copy's row and the source's id.
void audit_clone(const NodeRow& copy, std::string_view source_id);

}  // namespace qm::nodes
