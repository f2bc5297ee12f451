// The lookups of the search index: the tree walks that give a node's subtree
// and its notebook, a canvas's page, a dataset's rows, and the scope of a
// taggable item.
#include <algorithm>
#include <utility>

#include "svc-search/search_index.h"
#include "tags/tag_store.h"

namespace qm::search_index {
namespace search_index_lookup_detail {

using sqlite::Database;
using sqlite::Result;

// The node's own row seeds the recursion, so it is the first row out, and an id that names no node
// gives no rows at all rather than an error.
constexpr std::string_view kSubtreeSql =
    "WITH RECURSIVE down(id, kind) AS ( SELECT id, kind FROM nodes WHERE id = ?1 UNION ALL "
    "SELECT n.id, n.kind FROM nodes n JOIN down ON n.parent_id = down.id ) "
    "SELECT id, kind FROM down";
constexpr std::string_view kParentAndKindSql = "SELECT parent_id, kind FROM nodes WHERE id = ?1";
constexpr std::string_view kDatasetRowsSql = "SELECT id FROM dataset_rows WHERE dataset_id = ?1";
// Both ids must match: a row id that belongs to another dataset finds nothing.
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
    // `take` gets the statement as const, to read the current row from. SQLite's column text lasts
    // only until the next step, so whatever is kept has to be copied out before `take` returns.
    if (auto taken = take(std::as_const(*stmt)); !taken) return taken;
  }
}

}  // namespace search_index_lookup_detail

// One walk fills both lists. A page goes into `nodes` and `pages` alike, so asking for a page
// itself gives its id in both; a node that is missing gives two empty lists and no error.
sqlite::Result<SubtreeNodes> subtree_nodes(sqlite::Database& db, std::string_view node_id) {
  using namespace search_index_lookup_detail;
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

sqlite::Result<std::optional<std::string>> notebook_of(sqlite::Database& db,
                                                       std::string_view node_id) {
  // A fresh lookup each time: nothing is remembered between calls, so each answer comes from the
  // database as it stands.
  return NotebookLookup().of(db, node_id);
}

// Climbs from the node to its parents until a remembered id, a notebook, a missing node, a loop or
// a root ends the walk, then gives every id passed the same answer. With page 3 in group 2 in
// notebook 1, asking for 3 remembers 3 and 2 as 1, and a later question about 2 runs no statement.
sqlite::Result<std::optional<std::string>> NotebookLookup::of(sqlite::Database& db,
                                                              std::string_view node_id) {
  using namespace search_index_lookup_detail;
  std::vector<std::string> walked;
  std::optional<std::string> found;
  for (std::optional<std::string> at = std::string(node_id); at;) {
    if (auto known = known_.find(*at); known != known_.end()) {
      // The remembered answer may itself be "no notebook", which also ends the walk.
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
    // A NULL parent leaves `at` empty and ends the loop with nothing found.
    at = (*step)->optional_text(0);
  }
  // Reached only without a database error, so a failed walk remembers nothing.
  for (std::string& id : walked) known_.insert_or_assign(std::move(id), found);
  return found;
}

sqlite::Result<std::optional<std::string>> instance_page(sqlite::Database& db,
                                                         std::string_view instance_id) {
  return tag_store::find_target(db, "instance", instance_id);
}

sqlite::Result<std::vector<std::string>> dataset_row_ids(sqlite::Database& db,
                                                         std::string_view dataset_id) {
  using namespace search_index_lookup_detail;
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

sqlite::Result<std::optional<std::string>> dataset_row_cells(sqlite::Database& db,
                                                             std::string_view dataset_id,
                                                             std::string_view row_id) {
  using namespace search_index_lookup_detail;
  // The values bind in the order of the SQL, row id to ?1 and dataset id to ?2, the reverse of
  // this function's parameters.
  return db.cached_first_row(
      kDatasetRowCellsSql, [](const sqlite::Statement& s) { return std::string(s.text(0)); },
      row_id, dataset_id);
}

sqlite::Result<std::optional<std::string>> resolve_item_scope(sqlite::Database& db,
                                                              std::string_view source_kind,
                                                              std::string_view source_id) {
  auto found = tag_store::find_target(db, source_kind, source_id);
  // Errors, items not found and kinds other than nodes are answered as they are. The check that
  // the node exists has to come first, because `notebook_of` answers nothing both for a missing
  // node and for one under no notebook, and only the latter is its own scope.
  if (!found || !*found || source_kind != "node") return found;
  // A node's scope is its nearest notebook, itself when it has none.
  auto notebook = notebook_of(db, source_id);
  if (!notebook) return notebook;
  return notebook->value_or(std::string(source_id));
}

}  // namespace qm::search_index
