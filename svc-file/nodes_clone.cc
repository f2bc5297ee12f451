/*
 * Copies a node and everything below it in three steps: read the subtree into memory, give every
 * row a new id, then insert the copies from the top down. clone_subtree holds the connection lock
 * around clone_locked, which owns the transaction and does the checks. The source's copy goes
 * through insert_clone_root, which has to find a free key among existing siblings; the rows below
 * go through insert_descendants, which hands out fresh keys. Refusals travel out through an
 * optional, so that the audit line is written after the transaction and the lock are gone.
 */
#include "svc-file/nodes_clone.h"

#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/uuid.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes_name.h"
#include "svc-file/nodes_shared.h"
#include "svc-file/nodes_siblings.h"
#include "svc-file/position_key.h"
#include "toolkit/audit_emit.h"

namespace qm::nodes {
namespace nodes_clone_detail {

constexpr std::string_view kClonedOp = "node_cloned";

// One row of the subtree to copy.
struct SubtreeRow {
  // Ids here are still those of the source tree; clone_locked's map turns them into the copies'
  // ids at insert time.
  std::string id;
  std::string kind;
  std::optional<std::string> parent_id;
  std::string name;
  std::string position;
  std::uint32_t depth = 0;  // 0 for the source
};

// Returns the raw SQLite error, unlike its callers, because insert_clone_root must see the
// extended code to recognise a taken key. child_count starts at 0 rather than the source's count,
// since the copy has no children yet when its row goes in.
sqlite::Result<void> insert_copy(sqlite::Database& db, std::string_view new_id,
                                 std::string_view kind, const std::optional<std::string>& parent,
                                 std::string_view name, std::string_view key) {
  auto stmt = db.prepare(
      "INSERT INTO nodes(id, kind, parent_id, name, position, child_count, is_template, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, unixepoch(), unixepoch())");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, new_id).bind(2, kind).bind(3, parent).bind(4, name).bind(5, key);
  return stmt->run();
}

// The source and every node below it, parents before their children and
// siblings in key order. The walk stops one level past the deepest one
// copied: that is enough to refuse, and a damaged tree whose parents loop
// still ends.
SvcResult<std::vector<SubtreeRow>> read_subtree(sqlite::Database& db, std::string_view source_id) {
  auto stmt = db.prepare(
      "WITH RECURSIVE subtree(id, kind, parent_id, name, position, depth) AS (SELECT id, kind, "
      "parent_id, name, position, 0 FROM nodes WHERE id = ?1 UNION ALL SELECT n.id, n.kind, "
      "n.parent_id, n.name, n.position, s.depth + 1 FROM nodes n JOIN subtree s ON n.parent_id = "
      "s.id WHERE s.depth < ?2) SELECT id, kind, parent_id, name, position, depth FROM subtree "
      "ORDER BY depth ASC, position ASC");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // The bound is 64: a row at depth 63 is still expanded, so a row at depth 64 can appear and be
  // refused, but a row at depth 64 is not expanded further.
  stmt->bind(1, source_id).bind(2, static_cast<std::int64_t>(kMaxCloneDepth) + 1);
  std::vector<SubtreeRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) return rows;
    rows.push_back(SubtreeRow{std::string(stmt->text(0)), std::string(stmt->text(1)),
                              stmt->optional_text(2), std::string(stmt->text(3)),
                              std::string(stmt->text(4)),
                              static_cast<std::uint32_t>(stmt->int64(5))});
  }
}

// The copies of the rows below the source, each under its copied parent,
// keyed 80, then each after the one before under the same new parent.
SvcResult<void> insert_descendants(sqlite::Database& db, std::span<const SubtreeRow> rows,
                                   const std::unordered_map<std::string, std::string>& new_ids) {
  // Kept per parent because the rows are sorted by depth and then position, so the children of
  // different parents at one depth come interleaved.
  std::unordered_map<std::string, std::string> last_key;  // new parent -> key given
  for (const SubtreeRow& row : rows) {
    if (!row.parent_id) return sqlite_text<void>("descendant has NULL parent_id");
    // Found for each row of an intact subtree: the map was filled from the same rows, the source
    // included.
    const auto parent = new_ids.find(*row.parent_id);
    if (parent == new_ids.end()) return sqlite_text<void>("descendant parent not in clone map");
    // The source's keys are not carried over, just their order: children keyed bf80, c080 and c180
    // become 80, c080 and c180.
    std::string key(position_key::kFirstKey);
    if (const auto before = last_key.find(parent->second); before != last_key.end()) {
      auto next = position_key::after(before->second);
      if (!next) return std::unexpected(std::move(next.error()));
      key = std::move(*next);
    }
    if (auto ok = insert_clone_row(db, new_ids.at(row.id), row.kind, parent->second, row.name, key);
        !ok) {
      return ok;
    }
    // Moved only after the insert, which still reads the key.
    last_key[parent->second] = std::move(key);
  }
  return {};
}

// The clone inside its transaction, under the connection mutex. A refusal
// that is audited leaves its event in `refusal`.
SvcResult<NodeRow> clone_locked(sqlite::Database& db, std::string_view source_id,
                                std::optional<RefusalEvent>& refusal) {
  // Immediate mode takes SQLite's write lock before the first read, so no other connection can
  // change the subtree or the siblings between the reads and the inserts.
  auto tx = sqlite::Transaction::begin_immediate(db);  // rolled back unless committed
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto word = select_kind(db, source_id);
  if (!word) return std::unexpected(std::move(word.error()));
  // The outer result carries a failed read, the inner optional a missing node; without a row there
  // is no kind to audit, hence the placeholder.
  if (!*word) {
    refusal = RefusalEvent{"<unknown>", "not_found"};
    return std::unexpected(svc_error::NodeNotFound{std::string(source_id)});
  }
  auto kind = node_kind_from_word(**word);
  if (!kind) return std::unexpected(svc_error::Sqlite{std::move(kind.error())});
  // Comes before the archive check, so an archived notebook is answered with CannotCloneNotebook.
  if (*kind == NodeKind::notebook) {
    refusal = RefusalEvent{**word, "cannot_clone_notebook"};
    return std::unexpected(svc_error::CannotCloneNotebook{});
  }
  // Leaves `refusal` empty, so clone_subtree writes no failure event for this error.
  if (auto open = check_not_archived(db, source_id, kClonedOp); !open) {
    return std::unexpected(std::move(open.error()));
  }

  auto rows = read_subtree(db, source_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return sqlite_text<NodeRow>("query returned no rows");
  const std::uint32_t deepest = std::ranges::max(*rows, {}, &SubtreeRow::depth).depth;
  if (deepest > kMaxCloneDepth) {
    refusal = RefusalEvent{**word, "exceeds_max_depth"};
    // Reports 64 for a deeper tree as well, since the walk went no further. A loop of parents ends
    // here too, before any insert.
    return std::unexpected(svc_error::CloneDepthExceeded{deepest});
  }

  std::unordered_map<std::string, std::string> new_ids;
  // Every id is assigned before the first insert, so each child can look up its copied parent.
  for (const SubtreeRow& row : *rows) new_ids.emplace(row.id, new_uuid_v7());
  // The source is the one row at depth 0, so the sort puts it first.
  const SubtreeRow& source = rows->front();
  const std::string& root_id = new_ids.at(source.id);
  if (auto ok = insert_clone_root(db, root_id, source.kind, source.parent_id,
                                  copy_name(source.name), source.position);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Skips the source, whose copy must already exist as the parent of the next level.
  if (auto ok = insert_descendants(db, std::span(*rows).subspan(1), new_ids); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Read before the commit: a failed read rolls the copy back, so the error
  // answered never stands for a copy that exists (and a retry cannot
  // duplicate it).
  auto copy = select_row(db, root_id);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy) return sqlite_text<NodeRow>("query returned no rows");
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  return std::move(**copy);
}

}  // namespace nodes_clone_detail

SvcResult<NodeRow> clone_subtree(const BundleConnection& conn, std::string_view source_id,
                                 const bundle::AlsoCommit<NodeRow>& also) {
  using namespace nodes_clone_detail;
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  std::optional<RefusalEvent> refusal;
  SvcResult<NodeRow> copy;
  {
    // The inner scope releases the lock before the audit calls below.
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    copy = bundle::with_also(
        guard->db(), [&] { return clone_locked(guard->db(), source_id, refusal); }, also);
  }
  if (refusal) audit_failure(kClonedOp, source_id, refusal->kind, refusal->reason);
  // An error with no refusal, such as a failed write, gets neither event here.
  if (copy) audit_clone(*copy, source_id);
  return copy;
}

SvcResult<void> insert_clone_root(sqlite::Database& db, std::string_view new_id,
                                  std::string_view kind, const std::optional<std::string>& parent,
                                  std::string_view name, std::string_view source_key) {
  using namespace nodes_clone_detail;
  SiblingQueries siblings(db, parent);
  // Looks for the sibling right after the source; with none, the copy's key just has to follow the
  // source's.
  auto next = siblings.neighbour(source_key, position_key::Direction::Next);
  if (!next) return std::unexpected(std::move(next.error()));
  auto key = *next ? position_key::between(source_key, **next) : position_key::after(source_key);
  // Reached when the stored keys order differently as text and as bytes, as C080 and c080 do. The
  // key past the source may then be taken, which the loop below handles.
  if (!key && *next) key = position_key::after(source_key);  // no key fits between them
  if (!key) return std::unexpected(std::move(key.error()));

  // Each collision moves the key past the sibling that holds it, so the copy drifts later in the
  // list but stays near the source.
  for (int attempt = 1; attempt <= kCloneRootAttempts; ++attempt) {
    auto ran = insert_copy(db, new_id, kind, parent, name, *key);
    if (ran) return {};
    // Any other failure, such as a trigger's refusal, would not go away with another key.
    if (ran.error().extended_code != SQLITE_CONSTRAINT_UNIQUE) {
      return std::unexpected(map_write_error(ran.error()));
    }
    auto taken = probe_collision(db, parent, *key);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // With no sibling found holding the key there is nothing to step past, so the remaining
    // attempts are skipped.
    if (!*taken || attempt == kCloneRootAttempts) break;
    key = position_key::after(**taken);
    if (!key) return std::unexpected(std::move(key.error()));
  }

  // The key stays taken: the copy goes last among the siblings.
  auto last = siblings.edge_sibling(position_key::Edge::Last);
  if (!last) return std::unexpected(std::move(last.error()));
  key = *last ? position_key::after(**last)
              : SvcResult<std::string>(std::string(position_key::kFirstKey));
  if (!key) return std::unexpected(std::move(key.error()));
  // Tried once: a collision here is returned as a write error.
  if (auto ran = insert_copy(db, new_id, kind, parent, name, *key); !ran) {
    return std::unexpected(map_write_error(ran.error()));
  }
  return {};
}

// Needs no retry loop, because insert_descendants gives rising keys under a parent created in the
// same transaction.
SvcResult<void> insert_clone_row(sqlite::Database& db, std::string_view new_id,
                                 std::string_view kind, std::string_view parent,
                                 std::string_view name, std::string_view key) {
  using namespace nodes_clone_detail;
  if (auto ran = insert_copy(db, new_id, kind, std::string(parent), name, key); !ran) {
    return std::unexpected(map_write_error(ran.error()));
  }
  return {};
}

// A copy without a parent is logged with an empty parent_id.
void audit_clone(const NodeRow& copy, std::string_view source_id) {
  using namespace nodes_clone_detail;
  audit_emit::emit_success(kAuditTarget, kClonedOp,
                           {{"node_id", copy.id},
                            {"kind", node_kind_word(copy.kind)},
                            {"parent_id", copy.parent_id.value_or("")},
                            {"source_node_id", source_id}});
}

}  // namespace qm::nodes
