// The rows of an item's tags and metadata, read from the tag tables.
#include <string>
#include <utility>

#include "svc-search/extract.h"
#include "svc-search/extract_rows.h"

namespace qm::extract {
namespace extract_item_detail {

using search_index::Field;
using search_index::SourceKind;
using sqlite::Result;

constexpr std::string_view kMetaSql =
    "SELECT key, value_text FROM item_meta WHERE source_kind = ?1 AND source_id = ?2 "
    "AND value_folded IS NOT NULL ORDER BY key ASC, id ASC";
constexpr std::string_view kTagNamesSql =
    "SELECT t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id "
    "WHERE it.source_kind = ?1 AND it.source_id = ?2 ORDER BY t.name_folded ASC";

std::string item_key(std::string_view source_kind, std::string_view source_id) {
  return std::string(source_kind) + ":" + std::string(source_id);
}

// Runs a cached statement for one item and hands each row to `take`, which
// answers an error to stop.
template <class Take>
Result<void> each_item_row(sqlite::Database& db, std::string_view sql, std::string_view source_kind,
                           std::string_view source_id, Take&& take) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, source_kind).bind(2, source_id);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto taken = take(std::as_const(**stmt)); !taken) return taken;
  }
}

}  // namespace extract_item_detail

sqlite::Result<std::vector<IndexRow>> item_meta_text(sqlite::Database& db,
                                                     std::string_view source_kind,
                                                     std::string_view source_id,
                                                     std::string_view scope) {
  using namespace extract_item_detail;
  const std::string key_prefix = item_key(source_kind, source_id) + "#";
  std::vector<IndexRow> rows;
  auto ran = each_item_row(db, kMetaSql, source_kind, source_id,
                           [&](const sqlite::Statement& s) -> Result<void> {
                             auto key = s.checked_text(0);
                             if (!key) return std::unexpected(std::move(key.error()));
                             auto text = s.checked_text(1);
                             if (!text) return std::unexpected(std::move(text.error()));
                             if (is_blank(*text)) return {};
                             rows.push_back({SourceKind::meta, key_prefix + std::string(*key),
                                             std::string(scope), Field::meta, std::string(*text)});
                             return {};
                           });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return rows;
}

sqlite::Result<std::optional<IndexRow>> item_tag_names(sqlite::Database& db,
                                                       std::string_view source_kind,
                                                       std::string_view source_id,
                                                       std::string_view scope) {
  using namespace extract_item_detail;
  std::string names;
  bool any = false;
  auto ran = each_item_row(db, kTagNamesSql, source_kind, source_id,
                           [&](const sqlite::Statement& s) -> Result<void> {
                             auto name = s.checked_text(0);
                             if (!name) return std::unexpected(std::move(name.error()));
                             if (any) names += ' ';
                             names += *name;
                             any = true;
                             return {};
                           });
  if (!ran) return std::unexpected(std::move(ran.error()));
  RowList rows(SourceKind::tag, item_key(source_kind, source_id), scope);
  rows.add(Field::tag, names);
  auto made = std::move(rows).take();
  if (made.empty()) return std::nullopt;
  return std::move(made.front());
}

}  // namespace qm::extract
