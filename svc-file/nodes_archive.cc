/*
 * Marks a node as archived or clears that mark in the database, and keeps a compressed copy of its
 * subtree beside it as a sidecar file. The public entry points check their arguments, lock the
 * shared connection, run a helper that does the reads and writes, and emit audit events once the
 * lock's scope has closed. Helpers cannot audit while the lock is held, so they describe a refusal
 * in an optional RefusalEvent that the entry point reads afterwards. Archive and migrate share one
 * path: list the subtree, bound its depth, serialise it, store the file. In archive the file comes
 * before the commit, in retrieve its removal comes after, so an archived row is not left without
 * its sidecar by a failed transaction.
 */
#include "svc-file/nodes_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/fs.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes_shared.h"
#include "toolkit/audit_emit.h"

namespace qm::nodes {
namespace nodes_archive_detail {

// The operation words serve both outcomes: the same word goes into the success event and into the
// failure event, which is told apart by its reason.
constexpr std::string_view kArchivedOp = "node_archived";
constexpr std::string_view kRetrievedOp = "node_retrieved";
constexpr std::string_view kMigratedOp = "node_migrated";
// Stands in the audit where no kind was read, either because the node does not exist or because
// the request failed before the database was asked.
constexpr std::string_view kUnknownKind = "<unknown>";

// The stored kind word and archive flag of a node.
struct NodeState {
  std::string kind;
  bool is_archived = false;
};

// Two layers of result: the outer error is a failed query, the inner empty optional is a query
// that ran and found no row. Callers must test both before using the state.
SvcResult<std::optional<NodeState>> select_state(sqlite::Database& db, std::string_view id) {
  auto state = db.first_row(
      "SELECT kind, is_archived FROM nodes WHERE id = ?1",
      [](const sqlite::Statement& s) { return NodeState{std::string(s.text(0)), s.int64(1) != 0}; },
      id);
  if (!state) return std::unexpected(sqlite_error(state.error()));
  return std::move(*state);
}

// The node's state; NodeNotFound, with its refusal, when there is none.
SvcResult<NodeState> existing_state(sqlite::Database& db, std::string_view id,
                                    std::optional<RefusalEvent>& refusal) {
  auto state = select_state(db, id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    // Only recorded here, because the caller still holds the connection; the entry point emits it
    // after release.
    refusal = RefusalEvent{std::string(kUnknownKind), "not_found"};
    return std::unexpected(svc_error::NodeNotFound{std::string(id)});
  }
  return std::move(**state);
}

// Builds one listing entry from the current row. The column numbers follow the final SELECT of
// list_subtree, 0 for id up to 9 for depth, so a change to that column list must be made here too.
// A kind word that does not parse fails the whole listing instead of dropping the row.
SvcResult<SubtreeNode> subtree_node(const sqlite::Statement& s) {
  auto kind = node_kind_from_word(s.text(1));
  if (!kind) return sqlite_text<SubtreeNode>(std::move(kind.error()));
  return SubtreeNode{
      node_archive::ArchivedNode{std::string(s.text(0)), *kind, s.optional_text(2),
                                 std::string(s.text(3)), std::string(s.text(4)), s.int64(5) != 0,
                                 s.int64(6) != 0, s.int64(7), s.int64(8)},
      static_cast<std::uint32_t>(s.int64(9))};
}

// Scans every entry, so it does not depend on the listing's order; an empty span gives 0.
std::uint32_t deepest(std::span<const SubtreeNode> subtree) {
  std::uint32_t depth = 0;
  for (const SubtreeNode& n : subtree) depth = std::max(depth, n.depth);
  return depth;
}

// Copies the rows without their depth, keeping the listing's order; the sidecar writer gets the
// root's id separately.
std::vector<node_archive::ArchivedNode> snapshot_rows(std::span<const SubtreeNode> subtree) {
  std::vector<node_archive::ArchivedNode> rows;
  rows.reserve(subtree.size());
  for (const SubtreeNode& n : subtree) rows.push_back(n.node);
  return rows;
}

// The name depends on the id alone, which is how retrieve finds the file that archive wrote and
// why archiving again reuses the same name.
std::string sidecar_name(std::string_view id) {
  return std::string(id) + std::string(node_archive::kSidecarSuffix);
}

// The subtree of an existing node, refused past the deepest level kept.
SvcResult<std::vector<SubtreeNode>> bounded_subtree(sqlite::Database& db, std::string_view id,
                                                    std::string_view kind,
                                                    std::optional<RefusalEvent>& refusal) {
  auto subtree = list_subtree(db, id);
  if (!subtree) return subtree;
  // Callers have already seen the node, so an empty listing is an error here. Passing this point
  // also guarantees a first element, which archived_descendant relies on.
  if (subtree->empty()) return sqlite_text<std::vector<SubtreeNode>>("query returned no rows");
  // The listing reaches one level past the limit, so a subtree with a node at level 64 shows 64 >
  // 63 and is refused. A tree of 200 levels also reports 64, since the walk goes no further.
  if (const std::uint32_t depth = deepest(*subtree); depth > kMaxArchiveDepth) {
    refusal = RefusalEvent{std::string(kind), "exceeds_max_depth"};
    return std::unexpected(svc_error::CloneDepthExceeded{depth});
  }
  return subtree;
}

// The first node below the root that is archived itself.
const SubtreeNode* archived_descendant(std::span<const SubtreeNode> subtree) {
  // Skips the root at index 0, so the span must not be empty. The listing is ordered by depth, so
  // the node found is one of the shallowest archived ones.
  for (const SubtreeNode& n : subtree.subspan(1)) {
    if (n.node.is_archived) return &n;
  }
  return nullptr;
}

// Writes the subtree's sidecar under `name` in the bundle's own `.archive`.
SvcResult<std::filesystem::path> store_snapshot(const std::filesystem::path& bundle_root,
                                                std::span<const SubtreeNode> subtree,
                                                std::string_view root_id, std::string_view name) {
  const auto rows = snapshot_rows(subtree);
  // Serialised in full before the folder is prepared, so a subtree that cannot be written leaves
  // the disk untouched.
  auto bytes = node_archive::write_sidecar(rows, root_id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto folder = prepare_archive_dir(bundle_root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return node_archive::store_sidecar(*folder, name, *bytes);
}

// Does the database half of archive_node; the caller must hold the connection. Each early return
// destroys the open transaction and so rolls it back, and a refusal set on the way out survives
// for the caller to audit.
SvcResult<NodeRow> archive_locked(sqlite::Database& db, const std::filesystem::path& bundle_root,
                                  std::string_view id, const Lifecycle& lifecycle,
                                  std::optional<RefusalEvent>& refusal) {
  auto tx = sqlite::Transaction::begin_immediate(db);  // rolled back unless committed
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto state = existing_state(db, id, refusal);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string& kind = state->kind;
  // The node's own mark is tested before its ancestors', so archiving the same node twice answers
  // AlreadyArchived and not the more general NodeIsArchived.
  if (state->is_archived) {
    refusal = RefusalEvent{kind, "already_archived"};
    return std::unexpected(svc_error::AlreadyArchived{std::string(id)});
  }
  if (auto open = check_not_archived(db, id, kArchivedOp); !open) {
    return std::unexpected(std::move(open.error()));
  }
  auto subtree = bounded_subtree(db, id, kind, refusal);
  if (!subtree) return std::unexpected(std::move(subtree.error()));
  // A notebook root may be archived over subtrees archived already.
  if (kind != node_kind_word(NodeKind::notebook)) {
    // Outside a notebook root, one archived node anywhere below is enough to refuse, and the error
    // names that inner node, not the one requested.
    if (const SubtreeNode* inner = archived_descendant(*subtree)) {
      refusal = RefusalEvent{kind, "scope_contains_archived"};
      return std::unexpected(svc_error::ScopeContainsArchived{inner->node.id});
    }
  }
  // Stored before the row is marked: a failure below leaves the file, and
  // the next archive of the node replaces it.
  if (auto stored = store_snapshot(bundle_root, *subtree, id, sidecar_name(id)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // SQLite keeps the current time fixed within one statement, so archived_at and updated_at get
  // the same second.
  auto stmt = db.prepare(
      "UPDATE nodes SET is_archived = 1, archive_reason = ?2, archive_note = ?3, "
      "archived_at = unixepoch(), updated_at = unixepoch() WHERE id = ?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // The reason is dereferenced without a test: archive_node passes only a lifecycle made by
  // Lifecycle::archived, which carries one.
  stmt->bind(1, id).bind(2, lifecycle.reason()->word()).bind(3, lifecycle.note());
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  // Read before the commit: a failed read rolls the archive back, so the
  // error answered never stands for a change that was made.
  auto row = read_back(db, id);
  if (!row) return row;
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  return row;
}

// What retrieve found of the sidecar: sound, missing, or the detail of the
// damage.
struct SidecarState {
  enum class Kind : std::uint8_t { sound, missing, corrupt };
  // Missing is the default, so each bare return in inspect_sidecar reports the file as missing.
  Kind kind = Kind::missing;
  std::string detail;
};

// Turns a verification error into the text that follows "sidecar_corrupt: " in the audit. An
// observed format 2 with 1 supported gives "format_too_new 2>1"; errors of other types fall back
// to their display text.
std::string damage_detail(const SvcFileError& error) {
  if (const auto* corrupt = error.get<svc_error::ArchiveCorrupt>()) return corrupt->reason;
  if (const auto* newer = error.get<svc_error::ArchiveFormatTooNew>()) {
    return "format_too_new " + std::to_string(newer->observed) + ">" +
           std::to_string(newer->supported);
  }
  return error.display();
}

// The records of a sidecar that retrieve checks: only whether they read
// matters, so none is kept, and a sidecar of any size is checked in the
// verifier's own bounded memory.
class DiscardNodes final : public node_archive::NodeSink {
 public:
  void restart() override {}
  void add(node_archive::ArchivedNode) override {}
};

// Opens the sidecar without following a link and without blocking (a FIFO
// of that name cannot hang the command); anything but a regular file counts
// as missing.
SidecarState inspect_sidecar(const std::filesystem::path& bundle_root, std::string_view id) {
  auto path = node_archive::sidecar_path(bundle::archive_dir(bundle_root), sidecar_name(id));
  if (!path) return {};
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  // The type is read from the open descriptor, not from the path, so the file tested is the same
  // one that is then verified.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  node_archive::FdSource source(fd.get());
  DiscardNodes records;
  auto verified = node_archive::verify_sidecar(source, records);
  if (verified) return {SidecarState::Kind::sound, {}};
  return {SidecarState::Kind::corrupt, damage_detail(verified.error())};
}

// Deletes a sound sidecar from the bundle's own `.archive` folder; a folder
// that is not its own, or a failed delete, leaves the file.
void remove_sidecar(const std::filesystem::path& bundle_root, std::string_view id) {
  // Every failure here is silent by design of the signature: the row is already committed when
  // this runs, and a leftover file does not change the answer.
  auto folder = own_archive_dir(bundle_root);
  if (!folder) return;
  auto path = node_archive::sidecar_path(*folder, sidecar_name(id));
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

// Does the locked half of retrieve_node. Besides the row it fills `sidecar` and `kind`, which the
// caller needs for the second audit event once the connection is free.
SvcResult<NodeRow> retrieve_locked(sqlite::Database& db, const std::filesystem::path& bundle_root,
                                   std::string_view id, std::optional<RefusalEvent>& refusal,
                                   SidecarState& sidecar, std::string& kind) {
  auto tx = sqlite::Transaction::begin_immediate(db);  // rolled back unless committed
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto state = existing_state(db, id, refusal);
  if (!state) return std::unexpected(std::move(state.error()));
  kind = state->kind;
  if (!state->is_archived) {
    refusal = RefusalEvent{kind, "not_archived"};
    return std::unexpected(svc_error::NotArchived{std::string(id)});
  }
  // The finding is only recorded and does not stop the update. Check and removal both happen while
  // the caller holds the connection, so an archive through that same connection cannot replace the
  // file between them.
  sidecar = inspect_sidecar(bundle_root, id);
  auto stmt = db.prepare(
      "UPDATE nodes SET is_archived = 0, archive_reason = NULL, archive_note = NULL, "
      "archived_at = NULL, updated_at = unixepoch() WHERE id = ?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  auto row = read_back(db, id);  // before the commit, as in the archive
  if (!row) return row;
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  // Must stay after the commit: removed earlier, a failed commit would leave the node archived
  // with its snapshot gone.
  if (sidecar.kind == SidecarState::Kind::sound) remove_sidecar(bundle_root, id);
  return row;
}

// Meant for a sidecar that is not sound; the caller tests that first, as a sound one would fall
// through to the corrupt text.
std::string sidecar_failure_reason(const SidecarState& sidecar) {
  if (sidecar.kind == SidecarState::Kind::missing) return "sidecar_missing";
  return "sidecar_corrupt: " + sidecar.detail;
}

// What migrate reads under the connection: the kind word and the subtree.
struct MigrateSource {
  std::string kind;
  std::vector<SubtreeNode> subtree;
};

// Plain reads with no transaction. The archive mark is loaded with the state but not consulted, so
// archived nodes can be migrated as well.
SvcResult<MigrateSource> read_migrate_source(sqlite::Database& db, std::string_view id,
                                             std::optional<RefusalEvent>& refusal) {
  auto state = existing_state(db, id, refusal);
  if (!state) return std::unexpected(std::move(state.error()));
  auto subtree = bounded_subtree(db, id, state->kind, refusal);
  if (!subtree) return std::unexpected(std::move(subtree.error()));
  return MigrateSource{std::move(state->kind), std::move(*subtree)};
}

std::string migrate_name(std::string_view id) {
  // Whole seconds, fractions cut off: id "n1" at 100.9 seconds after the epoch gives
  // "migrate-n1-100" plus the suffix.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock().now_utc().time_since_epoch())
          .count();
  return "migrate-" + std::string(id) + "-" + std::to_string(seconds) +
         std::string(node_archive::kSidecarSuffix);
}

}  // namespace nodes_archive_detail

// The recursive query starts with the root at depth 0 and joins children by parent_id. UNION ALL
// does not drop repeats, so in a loop of parents the depth test alone ends the walk, and the same
// node appears at several depths. Rows of equal depth are sorted by position across all their
// parents, so children of different parents can interleave.
SvcResult<std::vector<SubtreeNode>> list_subtree(sqlite::Database& db, std::string_view root_id) {
  using namespace nodes_archive_detail;
  auto stmt = db.prepare(
      "WITH RECURSIVE subtree(id, kind, parent_id, name, position, is_archived, is_template, "
      "created_at, updated_at, depth) AS (SELECT id, kind, parent_id, name, position, "
      "is_archived, is_template, created_at, updated_at, 0 FROM nodes WHERE id = ?1 UNION ALL "
      "SELECT n.id, n.kind, n.parent_id, n.name, n.position, n.is_archived, n.is_template, "
      "n.created_at, n.updated_at, s.depth + 1 FROM nodes n JOIN subtree s ON n.parent_id = s.id "
      "WHERE s.depth < ?2) SELECT id, kind, parent_id, name, position, is_archived, "
      "is_template, created_at, updated_at, depth FROM subtree ORDER BY depth ASC, position ASC");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // Binds 64: a row at depth 63 passes 63 < 64 and yields children at 64, while a row at 64 yields
  // none.
  stmt->bind(1, root_id).bind(2, static_cast<std::int64_t>(kMaxArchiveDepth) + 1);
  std::vector<SubtreeNode> nodes;
  for (;;) {
    auto more = stmt->step();
    // An error part way discards the rows gathered so far; callers never get a partial subtree.
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) return nodes;
    auto node = subtree_node(*stmt);
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
  }
}

SvcResult<std::optional<NodeRow>> find_node(sqlite::Database& db, std::string_view id) {
  return select_row(db, id);
}

SvcResult<NodeRow> archive_node(const BundleConnection& conn,
                                const std::filesystem::path& bundle_root, std::string_view id,
                                ArchiveReason reason, std::optional<std::string_view> note) {
  using namespace nodes_archive_detail;
  // Checked before the read-only test and before any lock, so a bad reason and note pair is
  // audited even on a read-only notebook.
  auto lifecycle = Lifecycle::archived(reason, note);
  if (!lifecycle) {
    audit_failure(kArchivedOp, id, kUnknownKind, "invalid_lifecycle");
    return std::unexpected(svc_error::InvalidLifecycle{lifecycle.error().display()});
  }
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  std::optional<RefusalEvent> refusal;
  SvcResult<NodeRow> row;
  {
    // The guard lives only in this block, so the audit calls below run with the connection
    // released.
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    row = archive_locked(guard->db(), bundle_root, id, *lifecycle, refusal);
  }
  // Empty after a database or sidecar failure, so those errors are returned without a failure
  // event from here.
  if (refusal) audit_failure(kArchivedOp, id, refusal->kind, refusal->reason);
  if (row) audit_archived(*row, reason);
  return row;
}

SvcResult<NodeRow> retrieve_node(const BundleConnection& conn,
                                 const std::filesystem::path& bundle_root, std::string_view id) {
  using namespace nodes_archive_detail;
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  std::optional<RefusalEvent> refusal;
  SidecarState sidecar;
  std::string kind;
  SvcResult<NodeRow> row;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    row = retrieve_locked(guard->db(), bundle_root, id, refusal, sidecar, kind);
  }
  if (refusal) audit_failure(kRetrievedOp, id, refusal->kind, refusal->reason);
  if (!row) return row;
  audit_success(kRetrievedOp, *row);
  // The retrieve has succeeded by now, so a bad sidecar adds a failure event after the success
  // event and the row is still returned.
  if (sidecar.kind != SidecarState::Kind::sound) {
    audit_failure(kRetrievedOp, id, kind, sidecar_failure_reason(sidecar));
  }
  return row;
}

SvcResult<std::filesystem::path> migrate_node(const BundleConnection& conn,
                                              const std::filesystem::path& bundle_root,
                                              std::string_view id) {
  using namespace nodes_archive_detail;
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  std::optional<RefusalEvent> refusal;
  SvcResult<MigrateSource> source;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Copies everything the snapshot needs out of the database, so nothing below touches the
    // connection.
    source = read_migrate_source(guard->db(), id, refusal);
  }
  if (refusal) audit_failure(kMigratedOp, id, refusal->kind, refusal->reason);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string name = migrate_name(id);
  // Compressing and writing run unlocked, so a large subtree does not hold up other users of the
  // connection; the file shows the tree as it was when read.
  auto stored = store_snapshot(bundle_root, source->subtree, id, name);
  if (!stored) return stored;
  audit_migrated(id, source->kind, name);
  return stored;
}

// Puts a fixed word in front of the errors that a front end tells apart, keeping the display text
// after it: "already_archived: already archived: n1". Other errors pass through unprefixed.
std::string archive_error_message(const SvcFileError& error) {
  if (error.is<svc_error::ReadOnlyBundle>()) return "read_only: notebook is open read-only";
  if (error.is<svc_error::AlreadyArchived>()) return "already_archived: " + error.display();
  if (error.is<svc_error::NotArchived>()) return "not_archived: " + error.display();
  if (error.is<svc_error::InvalidLifecycle>()) return "invalid_lifecycle: " + error.display();
  return error.display();
}

void audit_archived(const NodeRow& row, ArchiveReason reason) {
  using namespace nodes_archive_detail;
  audit_emit::emit_success(kAuditTarget, kArchivedOp,
                           {{"node_id", row.id},
                            {"kind", node_kind_word(row.kind)},
                            {"parent_id", row.parent_id.value_or("")},
                            {"reason", reason.word()}});
}

// Takes the bare file name, which keeps the notebook's folder path out of the event.
void audit_migrated(std::string_view node_id, std::string_view kind, std::string_view basename) {
  using namespace nodes_archive_detail;
  audit_emit::emit_success(kAuditTarget, kMigratedOp,
                           {{"node_id", node_id}, {"kind", kind}, {"basename", basename}});
}

}  // namespace qm::nodes
