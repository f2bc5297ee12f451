/*
 * Answers position_key's questions about one sibling list, each with a single read of table nodes.
 * None stands for an empty list, no neighbour on that side or an id outside the list, never for a
 * failed read. Nothing is cached between calls except the statements, so each answer reflects the
 * rows as they are at that moment.
 */
#include "svc-file/nodes_siblings.h"

#include "svc-file/nodes_shared.h"

namespace qm::nodes {

using position_key::Direction;
using position_key::Edge;

// ?1 is the parent in every sibling query: IS matches the null parent of the
// roots too, so one statement serves both lists.

SvcResult<std::optional<std::string>> SiblingQueries::edge_sibling(Edge edge) {
  return first_text(
      db_,
      edge == Edge::First
          ? "SELECT position FROM nodes WHERE parent_id IS ?1 ORDER BY position ASC LIMIT 1"
          : "SELECT position FROM nodes WHERE parent_id IS ?1 ORDER BY position DESC LIMIT 1",
      parent_id_);
}

// The strict comparison leaves out `key` itself, and the sort puts the nearest sibling first: with
// keys a, c and f, the neighbours of c are f for Next and a the other way.
SvcResult<std::optional<std::string>> SiblingQueries::neighbour(std::string_view key,
                                                                Direction direction) {
  return first_text(db_,
                    direction == Direction::Next
                        ? "SELECT position FROM nodes WHERE parent_id IS ?1 AND position > ?2 "
                          "ORDER BY position ASC LIMIT 1"
                        : "SELECT position FROM nodes WHERE parent_id IS ?1 AND position < ?2 "
                          "ORDER BY position DESC LIMIT 1",
                    parent_id_, key);
}

SvcResult<std::optional<std::string>> SiblingQueries::sibling_position(
    std::string_view sibling_id) {
  // The parent is part of the match, so the id of a node elsewhere in the tree gives none.
  return first_text(db_, "SELECT position FROM nodes WHERE parent_id IS ?1 AND id = ?2", parent_id_,
                    sibling_id);
}

SvcResult<std::optional<std::string>> probe_collision(sqlite::Database& db,
                                                      const std::optional<std::string>& parent_id,
                                                      std::string_view key) {
  return first_text(db, "SELECT position FROM nodes WHERE parent_id IS ?1 AND position = ?2",
                    parent_id, key);
}

}  // namespace qm::nodes
