// The pieces every operation of the tree store shares: row reads on a locked
// connection, the archived-chain check, the audit emitters of the tree, the
// mapping of a failed write and the archive folder. The operations themselves
// are in svc-file/nodes.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/errors/database.h"
#include "svc-file/node_row.h"
#include "svc-file/sqlite.h"
#include "svc-file/sqlite_first_text.h"

namespace qm::nodes {

// Audit targets of the tree's mutations and refusals.
inline constexpr std::string_view kAuditTarget = "quillmark.hierarchy_mutation";
inline constexpr std::string_view kAuditFailedTarget = "quillmark.hierarchy_mutation_failed";

// Ancestors above the node that the archived-chain check looks at.
inline constexpr int kArchivedChainDepth = 64;

// The text of the parent-kind trigger's refusal, as SQLite reports it.
inline constexpr std::string_view kParentKindMarker = "parent_kind_violation";

// A refusal's failure event, emitted once the connection is free.
struct RefusalEvent {
  std::string kind;
  std::string reason;
};

// A failure of the database with the given text.
template <class T>
SvcResult<T> sqlite_text(std::string text) {
  return std::unexpected(svc_error::Sqlite{std::move(text)});
}

// The first column of the first row of `sql`, with `params` bound to ?1,
// ?2, …, as text; none when there is no row. Failures are `Sqlite`. The
// statement comes from the connection's cache: `sql` is fixed text.
template <class... Params>
SvcResult<std::optional<std::string>> first_text(sqlite::Database& db, std::string_view sql,
                                                 const Params&... params) {
  auto text = sqlite::cached_first_text(db, sql, params...);
  if (!text) return std::unexpected(sqlite_error(text.error()));
  return std::move(*text);
}

// The row with that id, or none when there is no such row.
SvcResult<std::optional<NodeRow>> select_row(sqlite::Database& db, std::string_view id);
// The row just written, as the transaction now sees it; its absence is a
// database fault.
SvcResult<NodeRow> read_back(sqlite::Database& db, std::string_view id);

// The kind word of the node, or none when there is no row or the read fails.
std::optional<std::string> read_kind(sqlite::Database& db, std::string_view id);
// The same read, reporting its failures.
SvcResult<std::optional<std::string>> select_kind(sqlite::Database& db, std::string_view id);

// One node's step up the tree: its parent (none at a root) and whether the
// node itself is archived.
struct ParentLink {
  std::optional<std::string> parent_id;
  bool is_archived = false;
};

// The step up from node `id`, none when there is no such node. One lookup by
// id through a cached statement, so that a walk up the tree builds nothing
// on the way; every walk bounds its steps, so a damaged tree whose parents
// loop still ends.
SvcResult<std::optional<ParentLink>> parent_link(sqlite::Database& db, std::string_view id);

// Refuses with NodeIsArchived (and a failure audit under `op`, kind
// "<archived>", reason "node_is_archived") when the node or one of its first
// 64 ancestors is archived. An id that names no node passes.
SvcResult<void> check_not_archived(sqlite::Database& db, std::string_view id, std::string_view op);

// `op` on the success target with the row's `node_id`, `kind` and
// `parent_id` (empty for a root).
void audit_success(std::string_view op, const NodeRow& row);
// `op` on the failure target with `node_id`, `kind` and `reason`.
void audit_failure(std::string_view op, std::string_view node_id, std::string_view kind,
                   std::string_view reason);

// A failed write as SQLite reported it: ConstraintViolation with its
// extended code and message, whatever the code.
SvcFileError map_write_error(const sqlite::Error& error);

// Creates the bundle's `.archive` folder (with missing parents) and answers
// its canonical path. ArchiveIo "create_dir: {}" or "canonicalize: {}", and
// "sidecar_escapes_archive_dir" when the folder is a link or resolves
// anywhere but inside the bundle (a notebook copied from elsewhere may hold
// one), before anything is created.
SvcResult<std::filesystem::path> prepare_archive_dir(const std::filesystem::path& bundle_root);

// The bundle's existing `.archive` folder, canonical, checked as above
// without creating anything: "sidecar_escapes_archive_dir" or
// "canonicalize: {}".
SvcResult<std::filesystem::path> own_archive_dir(const std::filesystem::path& bundle_root);

}  // namespace qm::nodes
