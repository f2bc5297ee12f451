// Setting a subtree of the notebook aside and bringing it back: archiving a
// group, page or notebook root (a sidecar snapshot of the subtree's rows in
// the bundle's `.archive` folder, the root row marked archived with a
// reason), retrieving it (the mark cleared, the sidecar checked and removed
// when sound) and migrating any subtree (a time-stamped snapshot, the tree
// untouched). While a root is archived every node below it is immutable: the
// tree operations refuse a node with an archived ancestor.
//
// Archive and retrieve hold the connection and one immediate transaction
// from their first read to the commit, so the snapshot and the row agree;
// they read the row back before the commit, so an error never stands for a
// change that was made. Migrate holds the connection for its reads only.
// Every refusal is audited on `quillmark.hierarchy_mutation_failed`, every
// success on `quillmark.hierarchy_mutation`, after the connection is free.
//
// The `.archive` folder must be the bundle's own: a folder that is a link,
// or whose canonical path is elsewhere, is refused with ArchiveIo
// "sidecar_escapes_archive_dir" before anything is written or deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/lifecycle.h"
#include "svc-file/node_archive.h"
#include "svc-file/node_row.h"
#include "svc-file/sqlite.h"

namespace qm::nodes {

// One node of a subtree listing and its depth below the listed root (0).
struct SubtreeNode {
  node_archive::ArchivedNode node;
  std::uint32_t depth = 0;
};

// The deepest level below its root that an archive or a snapshot takes.
inline constexpr std::uint32_t kMaxArchiveDepth = 63;

// The subtree rooted at `root_id`, by depth, then by position among
// siblings; empty when no node has the id. The walk stops one level past
// kMaxArchiveDepth, enough to refuse a deeper subtree, so a damaged tree
// whose parents loop still ends. Failures are `Sqlite`.
SvcResult<std::vector<SubtreeNode>> list_subtree(sqlite::Database& db, std::string_view root_id);

// The row, none when no node has the id; other failures `Sqlite`.
SvcResult<std::optional<NodeRow>> find_node(sqlite::Database& db, std::string_view id);

// Archives node `id` with its subtree and answers its row (`is_archived`
// true). The note goes through `Lifecycle::archived` first
// (InvalidLifecycle, audited with kind "<unknown>"); then ReadOnlyBundle
// (not audited); NodeNotFound, AlreadyArchived, NodeIsArchived (an archived
// ancestor), CloneDepthExceeded (more than 63 levels below the node) and,
// unless the node is a notebook root, ScopeContainsArchived (an archived
// node below it), each audited as "node_archived". The sidecar "<id>.tar.gz"
// is stored before the row is marked; a later failure leaves it there (the
// next archive replaces it). Audits "node_archived" with the reason word.
SvcResult<NodeRow> archive_node(const BundleConnection& conn,
                                const std::filesystem::path& bundle_root, std::string_view id,
                                ArchiveReason reason, std::optional<std::string_view> note);

// Clears the archive mark of node `id` and answers its row. ReadOnlyBundle;
// NodeNotFound and NotArchived (a node inside an archived subtree that is
// not its root too), audited as "node_retrieved". The sidecar never fails
// it: a sound one is deleted after the commit; a missing one (or anything
// but a regular file, opened without following a link or blocking) and a
// damaged one are left as they are and audited after the success event
// with the reason "sidecar_missing" or "sidecar_corrupt: {detail}".
SvcResult<NodeRow> retrieve_node(const BundleConnection& conn,
                                 const std::filesystem::path& bundle_root, std::string_view id);

// Writes a snapshot of node `id`'s subtree as
// "migrate-{id}-{unix seconds}.tar.gz" and answers its path; the tree is
// not changed and no archive state is checked. ReadOnlyBundle; NodeNotFound
// and CloneDepthExceeded (audited as "node_migrated"). Audits
// "node_migrated" with the file's name.
SvcResult<std::filesystem::path> migrate_node(const BundleConnection& conn,
                                              const std::filesystem::path& bundle_root,
                                              std::string_view id);

// The reply text of a failed archive or retrieve: "read_only: notebook is
// open read-only", "already_archived: …", "not_archived: …",
// "invalid_lifecycle: …", else the display text.
std::string archive_error_message(const SvcFileError& error);

// The success events of archive and migrate.
void audit_archived(const NodeRow& row, ArchiveReason reason);
void audit_migrated(std::string_view node_id, std::string_view kind, std::string_view basename);

}  // namespace qm::nodes
