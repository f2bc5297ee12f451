// The writes of the search index and the range and list building blocks they
// share. Each write runs its body inside `in_write_transaction`.
#include "svc-search/search_index.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace qm::search_index {
namespace search_index_detail {

using sqlite::Database;
using sqlite::Result;

// Rows upserted by one statement. Each statement that writes the index ends
// with the full-text tables writing out what it added (their savepoint), so
// a statement of many rows costs one such write where one a row cost many.
constexpr std::size_t kUpsertChunk = 64;

// The upsert of `rows` rows, in list order: a later row of the same source,
// kind and field updates the one before it, as separate statements would.
std::string upsert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO search_index(source_kind, source_id, scope, field, text) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
  sql +=
      " ON CONFLICT(source_kind, source_id, field) DO UPDATE SET scope = excluded.scope, "
      "text = excluded.text";
  return sql;
}
constexpr std::string_view kDeleteItemSql =
    "DELETE FROM search_index WHERE source_kind = ?1 AND source_id = ?2";

// The rows of one kind whose source id starts with a prefix: from the prefix
// up to its bound, or, for a prefix of U+10FFFF only, up to the end.
struct IdRange {
  std::string low;
  std::optional<std::string> high;
};

std::optional<IdRange> range_of(std::string_view prefix) {
  if (prefix.empty() || !is_valid_utf8(prefix)) return std::nullopt;
  return IdRange{std::string(prefix), prefix_upper_bound(prefix)};
}

// "<head> AND source_id >= ?N[ AND source_id < ?N+1]", the range taking the
// parameters after the head's `head_params`.
std::string range_sql(std::string_view head, int head_params, const IdRange& range) {
  std::string sql(head);
  sql += " AND source_id >= ?" + std::to_string(head_params + 1);
  if (range.high) sql += " AND source_id < ?" + std::to_string(head_params + 2);
  return sql;
}

void bind_range(sqlite::Statement& stmt, int head_params, const IdRange& range) {
  stmt.bind(head_params + 1, range.low);
  if (range.high) stmt.bind(head_params + 2, *range.high);
}

// Runs a statement whose parameters are bound and answers the rows it changed.
Result<Count> run_counted(Database& db, sqlite::Statement& stmt) {
  if (auto ran = stmt.run(); !ran) return std::unexpected(std::move(ran.error()));
  return static_cast<Count>(db.changes64());
}

Result<Count> delete_item(Database& db, SourceKind kind, std::string_view source_id) {
  auto stmt = db.cached(kDeleteItemSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, word_of(kind)).bind(2, source_id);
  return run_counted(db, **stmt);
}

// Deletes the rows of `kind` in `range`; `extra` narrows them further with
// its own parameters from ?4 on, bound by `bind_extra`.
template <class BindExtra>
Result<Count> delete_range(Database& db, SourceKind kind, const IdRange& range,
                           std::string_view extra, BindExtra&& bind_extra) {
  std::string sql = range_sql("DELETE FROM search_index WHERE source_kind = ?1", 1, range);
  sql += extra;
  auto stmt = db.cached(sql);  // one text per range form and narrowing
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, word_of(kind));
  bind_range(**stmt, 1, range);
  bind_extra(**stmt);
  return run_counted(db, **stmt);
}

Result<Count> delete_range(Database& db, SourceKind kind, const IdRange& range) {
  return delete_range(db, kind, range, "", [](sqlite::Statement&) {});
}

// The cells of one column among a dataset's cells ("<dataset>#<row>#<col_key>"
// in the range of "<dataset>#"): after the range's prefix, the row id runs to
// the first "#" and the column key is the rest, compared exactly. The prefix
// is bound at ?2 as the range's low end; the column key at ?4.
constexpr std::string_view kCellOfColumn =
    " AND instr(substr(source_id, length(?2) + 1), '#') > 0"
    " AND substr(source_id, length(?2) + instr(substr(source_id, length(?2) + 1), '#') + 1) = ?4";

// "?, ?, ..." with `n` placeholders.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Runs `head` + "(" + placeholders + ")" once per chunk of at most kMaxInList
// values, binding `fixed` first and then the chunk's values; each statement
// is prepared for its chunk. Sums the changed counts.
Result<Count> run_chunked(Database& db, std::string_view head,
                          std::span<const std::string_view> fixed,
                          std::span<const std::string> values) {
  Count count = 0;
  for (std::size_t start = 0; start < values.size(); start += kMaxInList) {
    const auto chunk = values.subspan(start, std::min(kMaxInList, values.size() - start));
    auto stmt = db.prepare(std::string(head) + "(" + placeholders(chunk.size()) + ")");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    int index = 0;
    for (const std::string_view value : fixed) stmt->bind(++index, value);
    for (const std::string& value : chunk) stmt->bind(++index, value);
    auto changed = run_counted(db, *stmt);
    if (!changed) return changed;
    count += *changed;
  }
  return count;
}

Result<Count> rescope_kind(Database& db, SourceKind kind, std::span<const std::string> ids,
                           std::string_view scope) {
  const std::string_view fixed[] = {scope, word_of(kind)};
  return run_chunked(
      db, "UPDATE search_index SET scope = ? WHERE source_kind = ? AND source_id IN ", fixed, ids);
}

// Sets the scope of the meta rows of each item key; the statement comes from
// the cache, one per range form.
Result<Count> rescope_meta(Database& db, std::span<const std::string> item_keys,
                           std::string_view scope) {
  Count count = 0;
  for (const std::string& key : item_keys) {
    const auto range = range_of(key + "#");
    if (!range) continue;  // not UTF-8: no row can carry it
    const std::string sql =
        range_sql("UPDATE search_index SET scope = ?1 WHERE source_kind = ?2", 2, *range);
    auto stmt = db.cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->bind(1, scope).bind(2, word_of(SourceKind::meta));
    bind_range(**stmt, 2, *range);
    auto changed = run_counted(db, **stmt);
    if (!changed) return changed;
    count += *changed;
  }
  return count;
}

}  // namespace search_index_detail

sqlite::Result<Count> upsert_each(sqlite::Database& db, std::span<const IndexRow> rows) {
  using namespace search_index_detail;
  Count count = 0;
  while (!rows.empty()) {
    const std::span<const IndexRow> chunk = rows.first(std::min(rows.size(), kUpsertChunk));
    rows = rows.subspan(chunk.size());
    auto stmt = db.cached(upsert_sql(chunk.size()));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->reset();
    int first = 1;  // of the row's five parameters
    for (const IndexRow& row : chunk) {
      (*stmt)
          ->bind(first, word_of(row.source_kind))
          .bind(first + 1, row.source_id)
          .bind(first + 2, row.scope)
          .bind(first + 3, word_of(row.field))
          .bind(first + 4, row.text);
      first += 5;
    }
    auto changed = run_counted(db, **stmt);
    if (!changed) return changed;
    count += *changed;
  }
  return count;
}

sqlite::Result<Count> upsert_rows(sqlite::Database& db, std::span<const IndexRow> rows) {
  if (rows.empty()) return 0;
  return in_write_transaction(db, [&] { return upsert_each(db, rows); });
}

sqlite::Result<Count> replace_item(sqlite::Database& db, SourceKind kind,
                                   std::string_view source_id, std::span<const IndexRow> rows) {
  using namespace search_index_detail;
  return in_write_transaction(db, [&]() -> Result<Count> {
    if (auto deleted = delete_item(db, kind, source_id); !deleted) return deleted;
    return upsert_each(db, rows);
  });
}

sqlite::Result<Count> remove_item(sqlite::Database& db, SourceKind kind,
                                  std::string_view source_id) {
  using namespace search_index_detail;
  return in_write_transaction(db, [&] { return delete_item(db, kind, source_id); });
}

sqlite::Result<Count> remove_id_range(sqlite::Database& db, SourceKind kind,
                                      std::string_view prefix) {
  using namespace search_index_detail;
  const auto range = range_of(prefix);
  if (!range) return 0;
  return in_write_transaction(db, [&] { return delete_range(db, kind, *range); });
}

sqlite::Result<Count> remove_dataset(sqlite::Database& db, std::string_view dataset_id) {
  using namespace search_index_detail;
  const auto range = range_of(std::string(dataset_id) + "#");
  if (!range) return 0;  // not UTF-8: no row can carry it
  return in_write_transaction(db, [&]() -> Result<Count> {
    auto columns = delete_range(db, SourceKind::dataset_column, *range);
    if (!columns) return columns;
    auto cells = delete_range(db, SourceKind::dataset_cell, *range);
    if (!cells) return cells;
    return *columns + *cells;
  });
}

sqlite::Result<Count> replace_dataset(sqlite::Database& db, std::string_view dataset_id,
                                      std::span<const IndexRow> rows) {
  using namespace search_index_detail;
  const auto range = range_of(std::string(dataset_id) + "#");
  return in_write_transaction(db, [&]() -> Result<Count> {
    if (range) {  // text that is not UTF-8 has no rows to delete
      if (auto columns = delete_range(db, SourceKind::dataset_column, *range); !columns)
        return columns;
      if (auto cells = delete_range(db, SourceKind::dataset_cell, *range); !cells) return cells;
    }
    return upsert_each(db, rows);
  });
}

sqlite::Result<Count> replace_dataset_row(sqlite::Database& db, std::string_view dataset_id,
                                          std::string_view row_id, std::span<const IndexRow> rows) {
  using namespace search_index_detail;
  const auto range = range_of(std::string(dataset_id) + "#" + std::string(row_id) + "#");
  return in_write_transaction(db, [&]() -> Result<Count> {
    if (range) {  // text that is not UTF-8 has no rows to delete
      if (auto cells = delete_range(db, SourceKind::dataset_cell, *range); !cells) return cells;
    }
    return upsert_each(db, rows);
  });
}

sqlite::Result<Count> remove_dataset_column(sqlite::Database& db, std::string_view dataset_id,
                                            std::string_view col_key) {
  using namespace search_index_detail;
  const std::string prefix = std::string(dataset_id) + "#";
  const auto range = range_of(prefix);
  if (!range) return 0;  // not UTF-8: no row can carry it
  return in_write_transaction(db, [&]() -> Result<Count> {
    auto column = delete_item(db, SourceKind::dataset_column, prefix + std::string(col_key));
    if (!column) return column;
    auto cells = delete_range(db, SourceKind::dataset_cell, *range, kCellOfColumn,
                              [&](sqlite::Statement& stmt) { stmt.bind(4, col_key); });
    if (!cells) return cells;
    return *column + *cells;
  });
}

sqlite::Result<Count> remove_dataset_row(sqlite::Database& db, std::string_view dataset_id,
                                         std::string_view row_id) {
  return remove_id_range(db, SourceKind::dataset_cell,
                         std::string(dataset_id) + "#" + std::string(row_id) + "#");
}

sqlite::Result<Count> remove_sources_and_scopes(sqlite::Database& db,
                                                std::span<const std::string> source_ids,
                                                std::span<const std::string> scopes) {
  using namespace search_index_detail;
  if (source_ids.empty() && scopes.empty()) return 0;
  return in_write_transaction(db, [&]() -> Result<Count> {
    auto by_source = delete_where_in(db, ListColumn::source_id, source_ids);
    if (!by_source) return by_source;
    auto by_scope = delete_where_in(db, ListColumn::scope, scopes);
    if (!by_scope) return by_scope;
    return *by_source + *by_scope;
  });
}

sqlite::Result<Count> rescope_nodes(sqlite::Database& db, std::span<const std::string> node_ids,
                                    std::string_view scope) {
  using namespace search_index_detail;
  if (node_ids.empty()) return 0;
  return in_write_transaction(db,
                              [&] { return rescope_kind(db, SourceKind::node, node_ids, scope); });
}

sqlite::Result<Count> rescope_annotations(sqlite::Database& db,
                                          std::span<const std::string> item_keys,
                                          std::string_view scope) {
  using namespace search_index_detail;
  if (item_keys.empty()) return 0;
  return in_write_transaction(db, [&]() -> Result<Count> {
    auto tags = rescope_kind(db, SourceKind::tag, item_keys, scope);
    if (!tags) return tags;
    auto meta = rescope_meta(db, item_keys, scope);
    if (!meta) return meta;
    return *tags + *meta;
  });
}

sqlite::Result<Count> delete_where_in(sqlite::Database& db, ListColumn column,
                                      std::span<const std::string> values) {
  using namespace search_index_detail;
  const std::string head =
      "DELETE FROM search_index WHERE " + std::string(word_of(column)) + " IN ";
  return run_chunked(db, head, {}, values);
}

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  if (!is_valid_utf8(prefix)) return std::nullopt;
  std::u32string cps = code_points(prefix);
  // A last U+10FFFF has no next character: it goes, and the one before steps.
  while (!cps.empty() && cps.back() == 0x10FFFF) cps.pop_back();
  if (cps.empty()) return std::nullopt;
  cps.back() = cps.back() == 0xD7FF ? 0xE000 : cps.back() + 1;
  std::string out;
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

}  // namespace qm::search_index
