/*
 * Reads a parent's children and their canvases with one left join, then folds the flat rows back
 * into nested records. A page with two canvases arrives as two rows, a node with none as one row
 * with null canvas columns. The ordering in the query is what lets the fold look no further back
 * than the last child it built.
 */
#include "svc-file/nodes_catalog_listing.h"

#include <utility>

#include "svc-file/bundle_connection.h"
#include "svc-file/errors/database.h"

namespace qm::nodes {

SvcResult<std::vector<CatalogChild>> list_catalog_children_tx(
    sqlite::Database& db, const std::optional<std::string>& parent_id) {
  // IS matches the null parent of the roots too. The canvases' order is the
  // stacking order of instances::list_by_page; a node's rows are adjacent,
  // since siblings' positions are unique.
  static const std::string kSql =
      "SELECT n.id, n.kind, n.name, n.is_archived, c.id, c.kind FROM nodes n"
      " LEFT JOIN canvas_instances c ON n.kind = 'page' AND c.page_id = n.id"
      " WHERE n.parent_id IS ?1"
      " ORDER BY n.position, c.z_index, c.z_minor, c.created_at, c.id";
  auto stmt = db.cached(kSql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  (*stmt)->bind(1, parent_id);
  std::vector<CatalogChild> children;
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) return children;
    const sqlite::Statement& row = **stmt;
    // A repeated id is the same page with its next canvas, so no second child is opened.
    if (children.empty() || children.back().id != row.text(0)) {
      auto kind = node_kind_from_word(row.text(1));
      if (!kind) {
        return std::unexpected(
            svc_error::Sqlite{"conversion error in column 1 (kind): " + kind.error()});
      }
      children.push_back(CatalogChild{
          std::string(row.text(0)), *kind, std::string(row.text(2)), row.int64(3) != 0, {}});
    }
    // Null when the join matched no canvas, as for a group; the list then stays empty.
    if (!row.is_null(4)) {
      children.back().canvases.push_back(
          notebook_catalog::CatalogCanvas{std::string(row.text(4)), std::string(row.text(5))});
    }
  }
}

}  // namespace qm::nodes
