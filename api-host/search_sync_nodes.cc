// The node hooks: a node's name row, a deleted subtree's rows, a moved
// subtree's scopes.
#include <string>
#include <vector>

#include "api-host/search_hooks.h"
#include "api-host/search_sync_write.h"
#include "svc-search/extract.h"

namespace qm::search_sync {

using namespace detail;
using search_index::SourceKind;

void index_node(const BundleConnection& conn, std::string_view node_id, std::string_view name) {
  const auto scope = node_scope(conn, node_id);
  if (!scope) return;
  const auto rows = extract::node_rows(node_id, *scope, name);
  audit_write(kIndexed, "node", node_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::replace_item(db, SourceKind::node, node_id, rows);
              }));
}

SubtreeCapture capture_subtree(const BundleConnection& conn, std::string_view node_id) {
  auto listed = read_step(
      conn, [&](sqlite::Database& db) { return search_index::subtree_nodes(db, node_id); });
  if (!listed) return {};
  return {std::move(listed->nodes), std::move(listed->pages)};
}

void remove_subtree(const BundleConnection& conn, const SubtreeCapture& captured) {
  if (captured.nodes.empty() && captured.pages.empty()) return;
  audit_write(kRemoved, "node", "<subtree>", write_step(conn, [&](sqlite::Database& db) {
                return search_index::remove_sources_and_scopes(db, captured.nodes, captured.pages);
              }));
}

void rescope_moved_subtree(const BundleConnection& conn, std::string_view node_id) {
  const auto scope = node_scope(conn, node_id);
  if (!scope) return;
  const auto listed = read_step(
      conn, [&](sqlite::Database& db) { return search_index::subtree_nodes(db, node_id); });
  if (!listed) return audit_failed("node", node_id, "capture_subtree_failed");

  audit_write(kIndexed, "node", node_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::rescope_nodes(db, listed->nodes, *scope);
              }));

  std::vector<std::string> item_keys;
  item_keys.reserve(listed->nodes.size());
  for (const std::string& id : listed->nodes) item_keys.push_back("node:" + id);
  const auto annotations = write_step(conn, [&](sqlite::Database& db) {
    return search_index::rescope_annotations(db, item_keys, *scope);
  });
  // The tag and metadata rows belong to their own upkeep: only a failure is told.
  if (!annotations) audit_failed("node", node_id, kWriteFailed);
}

}  // namespace qm::search_sync
