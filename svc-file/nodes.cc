#include "svc-file/nodes.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "platform/uuid.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/node_row_codec.h"
#include "svc-file/nodes_siblings.h"
#include "svc-file/position_key.h"

namespace qm::nodes {
namespace nodes_detail {

// What one insert attempt came to, short of a failure.
struct Attempt {
  enum class Outcome {
    Inserted,     // `row` is the row written
    Collided,     // a sibling holds the key: try again
    KindRefused,  // the parent-kind trigger refused the row
  };
  Outcome outcome;
  std::optional<NodeRow> row;
};

// Resolves the key among the siblings as they are now and writes the row
// under a new id, both inside one immediate transaction, so no other
// connection can take the key in between.
SvcResult<Attempt> attempt_insert(sqlite::Database& db, const NewNode& node) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  SiblingQueries siblings(db, node.parent_id);
  auto key = position_key::resolve(node.position, siblings);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto valid = position_key::validate(*key); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const std::string id = new_uuid_v7();
  auto stmt = db.cached(
      "INSERT INTO nodes (id, kind, parent_id, name, position, child_count, is_template, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, unixepoch(), unixepoch())");
  if (!stmt) return std::unexpected(map_write_error(stmt.error()));
  (*stmt)->bind(1, id).bind(2, node_kind_word(node.kind)).bind(3, node.parent_id);
  (*stmt)->bind(4, node.name).bind(5, *key);
  if (auto ran = (*stmt)->run(); !ran) {
    const sqlite::Error& e = ran.error();
    if (e.extended_code == SQLITE_CONSTRAINT_UNIQUE) {
      return Attempt{Attempt::Outcome::Collided, std::nullopt};
    }
    if (e.extended_code == SQLITE_CONSTRAINT_TRIGGER &&
        e.message.find(kParentKindMarker) != std::string::npos) {
      return Attempt{Attempt::Outcome::KindRefused, std::nullopt};
    }
    return std::unexpected(map_write_error(e));
  }
  auto row = read_back(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(map_write_error(done.error()));
  return Attempt{Attempt::Outcome::Inserted, std::move(*row)};
}

// The insert under the connection mutex: the archived parent check, then
// the attempts.
SvcResult<NodeRow> insert_locked(sqlite::Database& db, const NewNode& node) {
  if (node.parent_id) {
    if (auto open = check_not_archived(db, *node.parent_id, "node_inserted"); !open) {
      return std::unexpected(std::move(open.error()));
    }
  }
  for (int attempt = 1; attempt <= kInsertAttempts; ++attempt) {
    auto outcome = attempt_insert(db, node);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->outcome == Attempt::Outcome::Inserted) return std::move(*outcome->row);
    if (outcome->outcome == Attempt::Outcome::KindRefused) {
      return std::unexpected(svc_error::ParentKindViolation{
          std::string(node_kind_word(node.kind)),
          node.parent_id ? read_kind(db, *node.parent_id) : std::nullopt});
    }
  }
  return std::unexpected(svc_error::PositionCollisionUnresolvable{
      node.parent_id.value_or("<root>"), static_cast<std::uint32_t>(kInsertAttempts - 1)});
}

// The cascade takes the subtree; the triggers correct the parent's count.
SvcResult<void> delete_row(sqlite::Database& db, std::string_view id) {
  auto del = db.prepare("DELETE FROM nodes WHERE id = ?1");
  if (!del) return std::unexpected(sqlite_error(del.error()));
  del->bind(1, id);
  if (auto ran = del->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

// The rename under the connection mutex, from the archive check to the
// read-back.
SvcResult<NodeRow> rename_locked(sqlite::Database& db, std::string_view id,
                                 std::string_view new_name) {
  if (auto open = check_not_archived(db, id, "node_renamed"); !open) {
    return std::unexpected(std::move(open.error()));
  }
  auto stmt = db.prepare("UPDATE nodes SET name = ?1, updated_at = unixepoch() WHERE id = ?2");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, new_name).bind(2, id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  if (db.changes() == 0) return std::unexpected(svc_error::NodeNotFound{std::string(id)});
  return read_back(db, id);
}

// Hands each child of `parent_id` (the roots when none), in ascending
// position order, to `each` as the statement holds it.
template <class Each>
SvcResult<void> each_child(sqlite::Database& db, const std::optional<std::string>& parent_id,
                           Each&& each) {
  // IS matches the null parent of the roots too.
  static const std::string kSql =
      std::string(kSelectNodeColumns) + " WHERE parent_id IS ?1 ORDER BY position ASC";
  auto stmt = db.cached(kSql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  (*stmt)->bind(1, parent_id);
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) return {};
    auto row = NodeRowView::from_row(**stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    each(*row);
  }
}

// The children a listing of `parent_id` should expect, by the parent's
// stored count: only to size its text, so a count that is off costs a
// regrowth at most. None known for the roots, which have no parent row.
SvcResult<std::int64_t> expected_children(sqlite::Database& db,
                                          const std::optional<std::string>& parent_id) {
  if (!parent_id) return 0;
  auto count = db.cached_first_row(
      "SELECT child_count FROM nodes WHERE id = ?1",
      [](const sqlite::Statement& stmt) { return stmt.int64(0); }, *parent_id);
  if (!count) return std::unexpected(sqlite_error(count.error()));
  return count->value_or(0);
}

// The room for a listing's whole text once its first row is written (the
// bracket and that row make up `written`): each row about as long as the
// first, a quarter more for rows that differ. Capped, so that a damaged
// count cannot ask for more memory than a listing of a real notebook takes.
std::size_t listing_size(std::size_t written, std::int64_t expected) {
  constexpr std::int64_t kMostRows = 1'000'000;
  const auto rows = static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 1, kMostRows));
  return written * rows + written * rows / 4;
}

}  // namespace nodes_detail

SvcResult<NodeRow> insert_node(const BundleConnection& conn, const NewNode& node,
                               const bundle::AlsoCommit<NodeRow>& also) {
  using namespace nodes_detail;
  if (auto named = check_name(node.name); !named) return std::unexpected(std::move(named.error()));
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  SvcResult<NodeRow> row;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    row = bundle::with_also(guard->db(), [&] { return insert_locked(guard->db(), node); }, also);
  }
  if (!row) {
    // A kind refusal is audited once the connection is free again.
    if (row.error().is<svc_error::ParentKindViolation>()) {
      audit_failure("move_rejected_parent_kind", "", node_kind_word(node.kind),
                    "parent_kind_violation");
    }
    return row;
  }
  audit_success("node_inserted", *row);
  return row;
}

SvcResult<std::optional<NodeRow>> get_node(const BundleConnection& conn, std::string_view id) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return select_row(guard->db(), id);
}

SvcResult<std::vector<NodeRow>> list_children(const BundleConnection& conn,
                                              const std::optional<std::string>& parent_id) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return list_children_tx(guard->db(), parent_id);
}

SvcResult<std::vector<NodeRow>> list_children_tx(sqlite::Database& db,
                                                 const std::optional<std::string>& parent_id) {
  using namespace nodes_detail;
  std::vector<NodeRow> rows;
  auto listed =
      each_child(db, parent_id, [&rows](const NodeRowView& row) { rows.push_back(row.to_row()); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return rows;
}

SvcResult<records::RawJson> list_children_reply(const BundleConnection& conn,
                                                const std::optional<std::string>& parent_id) {
  using namespace nodes_detail;
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto expected = expected_children(guard->db(), parent_id);
  if (!expected) return std::unexpected(std::move(expected.error()));
  records::RawJson reply;
  std::string& out = reply.text;
  out += '[';
  auto listed = each_child(guard->db(), parent_id, [&](const NodeRowView& row) {
    const bool first = out.size() == 1;
    if (!first) out += ',';
    records::append_node_row(out, row);
    if (first) out.reserve(listing_size(out.size(), *expected));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  out += ']';
  return reply;
}

SvcResult<NodeRow> rename_node(const BundleConnection& conn, std::string_view id,
                               std::string_view new_name, const bundle::AlsoCommit<NodeRow>& also) {
  using namespace nodes_detail;
  if (auto named = check_name(new_name); !named) return std::unexpected(std::move(named.error()));
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  SvcResult<NodeRow> row;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    sqlite::Database& db = guard->db();
    row = bundle::with_also(db, [&] { return rename_locked(db, id, new_name); }, also);
  }
  if (row) audit_success("node_renamed", *row);
  return row;
}

SvcResult<void> delete_node(const BundleConnection& conn, std::string_view id,
                            const bundle::AlsoCommit<void>& also) {
  using namespace nodes_detail;
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  NodeRow row;  // as it was before the delete, for the audit
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    sqlite::Database& db = guard->db();
    auto found = select_row(db, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      audit_failure("delete_rejected_not_found", id, "<unknown>", "not_found");
      return std::unexpected(svc_error::NodeNotFound{std::string(id)});
    }
    row = std::move(**found);
    if (auto open = check_not_archived(db, id, "node_deleted"); !open) {
      return std::unexpected(std::move(open.error()));
    }
    auto deleted = bundle::with_also(db, [&] { return delete_row(db, id); }, also);
    if (!deleted) return deleted;
  }
  audit_success("node_deleted", row);
  return {};
}

}  // namespace qm::nodes
