#include "svc-file/node_siblings.h"

#include "svc-file/connection.h"

namespace qm {
namespace {

// The first column of the one row the statement yields, or none.
SvcResult<std::optional<std::string>> first_text(sqlite::Result<sqlite::Statement>& stmt) {
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return std::nullopt;
  return std::string(stmt->text(0));
}

}  // namespace
}  // namespace qm

namespace qm::nodes {

using position_key::Direction;
using position_key::Edge;

SvcResult<std::optional<std::string>> SiblingQueries::edge_sibling(Edge edge) {
  const bool first = edge == Edge::First;
  std::string_view sql;
  if (parent_id_) {
    sql = first ? "SELECT position FROM nodes WHERE parent_id = ?1 ORDER BY position ASC LIMIT 1"
                : "SELECT position FROM nodes WHERE parent_id = ?1 ORDER BY position DESC LIMIT 1";
  } else {
    sql = first
              ? "SELECT position FROM nodes WHERE parent_id IS NULL ORDER BY position ASC LIMIT 1"
              : "SELECT position FROM nodes WHERE parent_id IS NULL ORDER BY position DESC LIMIT 1";
  }
  auto stmt = db_.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  if (parent_id_) stmt->bind(1, *parent_id_);
  return first_text(stmt);
}

SvcResult<std::optional<std::string>> SiblingQueries::neighbour(std::string_view key,
                                                                Direction direction) {
  const bool next = direction == Direction::Next;
  std::string_view sql;
  if (parent_id_) {
    sql = next ? "SELECT position FROM nodes WHERE parent_id = ?2 AND position > ?1 "
                 "ORDER BY position ASC LIMIT 1"
               : "SELECT position FROM nodes WHERE parent_id = ?2 AND position < ?1 "
                 "ORDER BY position DESC LIMIT 1";
  } else {
    sql = next ? "SELECT position FROM nodes WHERE parent_id IS NULL AND position > ?1 "
                 "ORDER BY position ASC LIMIT 1"
               : "SELECT position FROM nodes WHERE parent_id IS NULL AND position < ?1 "
                 "ORDER BY position DESC LIMIT 1";
  }
  auto stmt = db_.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, key);
  if (parent_id_) stmt->bind(2, *parent_id_);
  return first_text(stmt);
}

SvcResult<std::optional<std::string>> SiblingQueries::sibling_position(
    std::string_view sibling_id) {
  auto stmt =
      db_.prepare(parent_id_ ? "SELECT position FROM nodes WHERE id = ?1 AND parent_id = ?2"
                             : "SELECT position FROM nodes WHERE id = ?1 AND parent_id IS NULL");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, sibling_id);
  if (parent_id_) stmt->bind(2, *parent_id_);
  return first_text(stmt);
}

}  // namespace qm::nodes

namespace qm::position_key {

SvcResult<std::optional<std::string>> probe_collision(sqlite::Database& db,
                                                      const std::optional<std::string>& parent_id,
                                                      std::string_view key) {
  // IS matches a null parent too, so one statement serves roots and children.
  auto stmt = db.prepare("SELECT position FROM nodes WHERE parent_id IS ?1 AND position = ?2");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, parent_id).bind(2, key);
  return first_text(stmt);
}

}  // namespace qm::position_key
