// The lookups of a taggable item in the notebook's own tables.
#include <utility>

#include "svc-file/sqlite_first_text.h"
#include "tags/tag_store.h"

namespace qm::tag_store {
namespace tag_store_targets_detail {

// Selects a constant because only the row's presence matters; the id in the answer comes from the
// caller.
constexpr std::string_view kNodeExistsSql = "SELECT 1 FROM nodes WHERE id = ?1";
constexpr std::string_view kInstancePageSql = "SELECT page_id FROM canvas_instances WHERE id = ?1";
// The inner join yields no row when the dataset's canvas is missing, so such a dataset has no
// target even though its own row exists.
constexpr std::string_view kDatasetPageSql =
    "SELECT ci.page_id FROM datasets d JOIN canvas_instances ci ON ci.id = d.instance_id "
    "WHERE d.id = ?1";
// Two links must hold here, row to dataset and dataset to canvas; a break in either gives no row.
constexpr std::string_view kDatasetRowPageSql =
    "SELECT ci.page_id FROM dataset_rows dr JOIN datasets d ON d.id = dr.dataset_id "
    "JOIN canvas_instances ci ON ci.id = d.instance_id WHERE dr.id = ?1";

// A node is its own target, so this only confirms that it exists. A database failure stays an
// error, while an absent node is a successful empty answer.
sqlite::Result<std::optional<std::string>> existing_node(sqlite::Database& db,
                                                         std::string_view node_id) {
  auto exists =
      db.first_row(kNodeExistsSql, [](const sqlite::Statement&) { return true; }, node_id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  return std::string(node_id);
}

}  // namespace tag_store_targets_detail

// Callers must check two layers: the outer result fails only when a lookup does, and the inner
// optional is empty both for a missing item and for an unhandled kind. Kind words match exactly,
// case included.
sqlite::Result<std::optional<std::string>> find_target(sqlite::Database& db,
                                                       std::string_view source_kind,
                                                       std::string_view source_id) {
  using namespace tag_store_targets_detail;
  using sqlite::cached_first_text;
  if (source_kind == "node") return existing_node(db, source_id);
  if (source_kind == "instance") return cached_first_text(db, kInstancePageSql, source_id);
  if (source_kind == "dataset") return cached_first_text(db, kDatasetPageSql, source_id);
  if (source_kind == "dataset_row") return cached_first_text(db, kDatasetRowPageSql, source_id);
  return std::nullopt;  // `canvas` and every other word: not an item with a place
}

}  // namespace qm::tag_store
