// The node hooks: a node's name row, a deleted subtree's rows, a moved
// subtree's scopes.
#include <string>
#include <vector>

#include "api-host/search_sync.h"
#include "api-host/search_sync_write.h"
#include "svc-search/extract.h"

namespace qm::search_sync {

using namespace detail;
using search_index::SourceKind;

// Replaces the node's earlier rows, so it serves a new node and a renamed one alike. Without a
// scope nothing is written.
void index_node(sqlite::Database& db, std::string_view node_id, std::string_view name) {
  const auto scope = node_scope(db, node_id);
  if (!scope) return;
  const auto rows = extract::node_rows(node_id, *scope, name);
  audit_write(kIndexed, "node", node_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::replace_item(db, SourceKind::node, node_id, rows);
              }));
}

// Each node is read and written on its own, so one that fails is audited under its own id and the
// rest are still indexed.
void index_subtree(sqlite::Database& db, std::string_view node_id) {
  const auto listed =
      read_step(db, [&](sqlite::Database& db) { return search_index::subtree_nodes(db, node_id); });
  if (!listed) return audit_failed("node", node_id, "capture_subtree_failed");
  for (const std::string& id : listed->nodes) {
    const auto name = read_step(db, [&](sqlite::Database& db) {
      return db.first_row(
          "SELECT name FROM nodes WHERE id = ?1",
          [](const sqlite::Statement& s) { return std::string(s.text(0)); }, id);
    });
    // The outer optional is empty when the read failed, the inner one when the node has no row.
    if (!name || !*name) {
      audit_failed("node", id, "read_node_failed");
      continue;
    }
    index_node(db, id, **name);
  }
}

// Must run before the delete, while the subtree can still be listed. A failed listing gives an
// empty capture, which `remove_subtree` takes as nothing to do.
SubtreeCapture capture_subtree(sqlite::Database& db, std::string_view node_id) {
  auto listed =
      read_step(db, [&](sqlite::Database& db) { return search_index::subtree_nodes(db, node_id); });
  if (!listed) return {};
  return {std::move(listed->nodes), std::move(listed->pages)};
}

void remove_subtree(sqlite::Database& db, const SubtreeCapture& captured) {
  if (captured.nodes.empty() && captured.pages.empty()) return;
  audit_write(kRemoved, "node", "<subtree>", write_step(db, [&](sqlite::Database& db) {
                return search_index::remove_sources_and_scopes(db, captured.nodes, captured.pages);
              }));
}

// Runs after the move, as the scope is read from the node's new place and given to the whole
// subtree. If the listing fails, no row is changed.
void rescope_moved_subtree(sqlite::Database& db, std::string_view node_id) {
  const auto scope = node_scope(db, node_id);
  if (!scope) return;
  const auto listed =
      read_step(db, [&](sqlite::Database& db) { return search_index::subtree_nodes(db, node_id); });
  if (!listed) return audit_failed("node", node_id, "capture_subtree_failed");

  audit_write(kIndexed, "node", node_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::rescope_nodes(db, listed->nodes, *scope);
              }));

  // Annotation rows are found by item key, not by bare node id: node `a1` has the key `node:a1`.
  // This second write is tried even when the first one failed.
  std::vector<std::string> item_keys;
  item_keys.reserve(listed->nodes.size());
  for (const std::string& id : listed->nodes) item_keys.push_back("node:" + id);
  const auto annotations = write_step(db, [&](sqlite::Database& db) {
    return search_index::rescope_annotations(db, item_keys, *scope);
  });
  // The tag and metadata rows belong to their own upkeep: only a failure is told.
  if (!annotations) audit_failed("node", node_id, kWriteFailed);
}

}  // namespace qm::search_sync
