#include "svc-file/node_siblings.h"

#include "svc-file/connection.h"
#include "svc-file/node_shared.h"

namespace qm {
namespace {

// The position the statement yields, or none. ?1 is the parent; IS matches
// the null parent of the roots too, so one statement serves both lists. ?2,
// when given, is the statement's second value (a key or an id).
SvcResult<std::optional<std::string>> first_position(
    sqlite::Database& db, std::string_view sql, const std::optional<std::string>& parent_id,
    std::optional<std::string_view> second = std::nullopt) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, parent_id);
  if (second) stmt->bind(2, *second);
  return nodes::first_text(*stmt);
}

}  // namespace
}  // namespace qm

namespace qm::nodes {

using position_key::Direction;
using position_key::Edge;

SvcResult<std::optional<std::string>> SiblingQueries::edge_sibling(Edge edge) {
  return first_position(
      db_,
      edge == Edge::First
          ? "SELECT position FROM nodes WHERE parent_id IS ?1 ORDER BY position ASC LIMIT 1"
          : "SELECT position FROM nodes WHERE parent_id IS ?1 ORDER BY position DESC LIMIT 1",
      parent_id_);
}

SvcResult<std::optional<std::string>> SiblingQueries::neighbour(std::string_view key,
                                                                Direction direction) {
  return first_position(db_,
                        direction == Direction::Next
                            ? "SELECT position FROM nodes WHERE parent_id IS ?1 AND position > ?2 "
                              "ORDER BY position ASC LIMIT 1"
                            : "SELECT position FROM nodes WHERE parent_id IS ?1 AND position < ?2 "
                              "ORDER BY position DESC LIMIT 1",
                        parent_id_, key);
}

SvcResult<std::optional<std::string>> SiblingQueries::sibling_position(
    std::string_view sibling_id) {
  return first_position(db_, "SELECT position FROM nodes WHERE parent_id IS ?1 AND id = ?2",
                        parent_id_, sibling_id);
}

}  // namespace qm::nodes

namespace qm::position_key {

SvcResult<std::optional<std::string>> probe_collision(sqlite::Database& db,
                                                      const std::optional<std::string>& parent_id,
                                                      std::string_view key) {
  return first_position(db, "SELECT position FROM nodes WHERE parent_id IS ?1 AND position = ?2",
                        parent_id, key);
}

}  // namespace qm::position_key
