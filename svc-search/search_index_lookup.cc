// The lookups of the search index: the tree walks that give a node's subtree
// and its notebook, a canvas's page, a dataset's rows, and the scope of a
// taggable item.
#include <algorithm>
#include <utility>

#include "svc-search/search_index.h"

namespace qm::search_index {
namespace {

using sqlite::Database;
using sqlite::Result;

constexpr std::string_view kSubtreeSql =
    "WITH RECURSIVE down(id, kind) AS ( SELECT id, kind FROM nodes WHERE id = ?1 UNION ALL "
    "SELECT n.id, n.kind FROM nodes n JOIN down ON n.parent_id = down.id ) "
    "SELECT id, kind FROM down";
constexpr std::string_view kParentAndKindSql = "SELECT parent_id, kind FROM nodes WHERE id = ?1";
constexpr std::string_view kNodeExistsSql = "SELECT 1 FROM nodes WHERE id = ?1";
constexpr std::string_view kInstancePageSql = "SELECT page_id FROM canvas_instances WHERE id = ?1";
constexpr std::string_view kDatasetPageSql =
    "SELECT ci.page_id FROM datasets d JOIN canvas_instances ci ON ci.id = d.instance_id "
    "WHERE d.id = ?1";
constexpr std::string_view kDatasetRowPageSql =
    "SELECT ci.page_id FROM dataset_rows dr JOIN datasets d ON d.id = dr.dataset_id "
    "JOIN canvas_instances ci ON ci.id = d.instance_id WHERE dr.id = ?1";
constexpr std::string_view kDatasetRowsSql = "SELECT id FROM dataset_rows WHERE dataset_id = ?1";
constexpr std::string_view kDatasetRowCellsSql =
    "SELECT cells FROM dataset_rows WHERE id = ?1 AND dataset_id = ?2";

// Runs `sql` with `id` bound to ?1 and hands each row to `take`, which
// answers an error to stop.
template <class Take>
Result<void> each_row(Database& db, std::string_view sql, std::string_view id, Take&& take) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto taken = take(std::as_const(*stmt)); !taken) return taken;
  }
}

// The first column of the first row as text, or nothing without a row.
// The statement comes from the connection's cache: a search places each of
// its hits with these lookups.
Result<std::optional<std::string>> first_text(Database& db, std::string_view sql,
                                              std::string_view id) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto text = (*stmt)->checked_text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<std::optional<std::string>> node_scope(Database& db, std::string_view node_id) {
  auto exists = db.first_row(
      kNodeExistsSql, [](const sqlite::Statement&) { return true; }, node_id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  auto notebook = notebook_of(db, node_id);
  if (!notebook) return notebook;
  return notebook->value_or(std::string(node_id));
}

}  // namespace

Result<SubtreeNodes> subtree_nodes(Database& db, std::string_view node_id) {
  SubtreeNodes out;
  auto ran = each_row(db, kSubtreeSql, node_id, [&](const sqlite::Statement& s) -> Result<void> {
    auto id = s.checked_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto kind = s.checked_text(1);
    if (!kind) return std::unexpected(std::move(kind.error()));
    out.nodes.emplace_back(*id);
    if (*kind == "page") out.pages.emplace_back(*id);
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}

Result<std::optional<std::string>> notebook_of(Database& db, std::string_view node_id) {
  return NotebookLookup().of(db, node_id);
}

Result<std::optional<std::string>> NotebookLookup::of(Database& db, std::string_view node_id) {
  std::vector<std::string> walked;
  std::optional<std::string> found;
  for (std::optional<std::string> at = std::string(node_id); at;) {
    if (auto known = known_.find(*at); known != known_.end()) {
      found = known->second;
      break;
    }
    // A parent chain that comes back to itself has no notebook.
    if (std::ranges::find(walked, *at) != walked.end()) break;
    auto step = db.cached(kParentAndKindSql);
    if (!step) return std::unexpected(std::move(step.error()));
    (*step)->bind(1, *at);
    auto row = (*step)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;  // no such node
    if ((*step)->text(1) == "notebook") {
      found = std::move(*at);
      break;
    }
    walked.push_back(std::move(*at));
    at = (*step)->optional_text(0);
  }
  for (std::string& id : walked) known_.insert_or_assign(std::move(id), found);
  return found;
}

Result<std::optional<std::string>> instance_page(Database& db, std::string_view instance_id) {
  return first_text(db, kInstancePageSql, instance_id);
}

Result<std::vector<std::string>> dataset_row_ids(Database& db, std::string_view dataset_id) {
  std::vector<std::string> out;
  auto ran =
      each_row(db, kDatasetRowsSql, dataset_id, [&](const sqlite::Statement& s) -> Result<void> {
        auto id = s.checked_text(0);
        if (!id) return std::unexpected(std::move(id.error()));
        out.emplace_back(*id);
        return {};
      });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}

Result<std::optional<std::string>> dataset_row_cells(Database& db, std::string_view dataset_id,
                                                     std::string_view row_id) {
  return db.cached_first_row(
      kDatasetRowCellsSql, [](const sqlite::Statement& s) { return std::string(s.text(0)); },
      row_id, dataset_id);
}

Result<std::optional<std::string>> resolve_item_scope(Database& db, std::string_view source_kind,
                                                      std::string_view source_id) {
  if (source_kind == "node") return node_scope(db, source_id);
  if (source_kind == "instance") return first_text(db, kInstancePageSql, source_id);
  if (source_kind == "dataset") return first_text(db, kDatasetPageSql, source_id);
  if (source_kind == "dataset_row") return first_text(db, kDatasetRowPageSql, source_id);
  return std::nullopt;  // `canvas` and every other word: not an item with a scope
}

}  // namespace qm::search_index
