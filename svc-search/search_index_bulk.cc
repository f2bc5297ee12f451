// The whole-dataset re-index: old rows out and their full-text entries with
// them by one statement each, new rows in from the source tables a batch at
// a time, then the full-text entries of every new row by one statement each.
#include "svc-search/search_index_bulk.h"

#include <utility>
#include <vector>

#include "svc-search/extract.h"
#include "svc-search/search_index_backfill.h"

namespace qm::search_index {
namespace search_index_bulk_detail {

using sqlite::Database;
using sqlite::Result;

// The dataset rows whose index rows are written by one upsert pass.
constexpr std::size_t kRowsPerBatch = 256;

template <class T>
std::unexpected<sqlite::Error> failed(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// The column and cell rows of the dataset: "<dataset>#" up to its bound.
constexpr std::string_view kDatasetRows =
    " FROM search_index WHERE source_kind IN ('dataset_column', 'dataset_cell') "
    "AND source_id >= ?1 AND source_id < ?2";

// Takes the dataset's rows out of both full-text tables, then out of the
// index (the triggers are set aside: nothing fires per row).
Result<void> delete_old_rows(Database& db, const std::string& low, const std::string& high) {
  const std::string statements[] = {
      "INSERT INTO search_index_fts(search_index_fts, rowid, source_kind, scope, field, text) "
      "SELECT 'delete', id, source_kind, scope, field, text" +
          std::string(kDatasetRows),
      "INSERT INTO search_index_trgm(search_index_trgm, rowid, text) SELECT 'delete', id, text" +
          std::string(kDatasetRows),
      "DELETE" + std::string(kDatasetRows),
  };
  for (const std::string& sql : statements) {
    auto stmt = db.prepare(sql);
    if (!stmt) return failed(stmt);
    stmt->bind(1, low).bind(2, high);
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

// Gives every row of `sql` (bound to the dataset id) to `take`, which makes
// its index rows; upserts them a batch at a time.
template <class Take>
Result<Count> write_each(Database& db, std::string_view sql, std::string_view dataset_id,
                         Take&& take) {
  auto stmt = db.prepare(sql);
  if (!stmt) return failed(stmt);
  stmt->bind(1, dataset_id);
  Count written = 0;
  std::vector<IndexRow> pending;
  std::size_t sources = 0;
  const auto flush = [&]() -> Result<void> {
    auto count = upsert_each(db, pending);
    if (!count) return failed(count);
    written += *count;
    pending.clear();
    sources = 0;
    return {};
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) break;
    for (IndexRow& made : take(std::as_const(*stmt))) pending.push_back(std::move(made));
    if (++sources == kRowsPerBatch) {
      if (auto flushed = flush(); !flushed) return failed(flushed);
    }
  }
  if (auto flushed = flush(); !flushed) return failed(flushed);
  return written;
}

// The full-text entries of every index row above `last_id`.
Result<void> add_full_text(Database& db, std::int64_t last_id) {
  const std::string statements[] = {
      "INSERT INTO search_index_fts(rowid, source_kind, scope, field, text) "
      "SELECT id, source_kind, scope, field, text FROM search_index WHERE id > ?1",
      "INSERT INTO search_index_trgm(rowid, text) SELECT id, text FROM search_index WHERE id > ?1",
  };
  for (const std::string& sql : statements) {
    auto stmt = db.prepare(sql);
    if (!stmt) return failed(stmt);
    stmt->bind(1, last_id);
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

Result<Count> reindex_in_transaction(Database& db, std::string_view dataset_id,
                                     std::string_view page_id) {
  const std::string prefix = std::string(dataset_id) + "#";
  const std::optional<std::string> high = prefix_upper_bound(prefix);
  auto triggers = set_aside_triggers(db);
  if (!triggers) return failed(triggers);
  if (high) {  // text that is not UTF-8 has no rows to delete
    if (auto deleted = delete_old_rows(db, prefix, *high); !deleted) return failed(deleted);
  }
  // New rows take ids above the largest: those above it are this write's.
  auto last = db.first_row("SELECT coalesce(max(id), 0) FROM search_index",
                           [](const sqlite::Statement& s) { return s.int64(0); });
  if (!last) return failed(last);
  auto columns = write_each(
      db,
      "SELECT col_key, name FROM dataset_columns WHERE dataset_id = ?1 ORDER BY position, col_key",
      dataset_id, [&](const sqlite::Statement& s) {
        return extract::dataset_column_rows(dataset_id, page_id, s.text(0), s.text(1));
      });
  if (!columns) return columns;
  auto cells =
      write_each(db, "SELECT id, cells FROM dataset_rows WHERE dataset_id = ?1 ORDER BY seq, id",
                 dataset_id, [&](const sqlite::Statement& s) {
                   const auto stored = extract::read_json(s.text(1));
                   if (!stored) return std::vector<IndexRow>{};
                   return extract::dataset_row_rows(dataset_id, s.text(0), page_id, *stored);
                 });
  if (!cells) return cells;
  if (auto added = add_full_text(db, last->value_or(0)); !added) return failed(added);
  if (auto restored = restore_triggers(db, *triggers); !restored) return failed(restored);
  return *columns + *cells;
}

}  // namespace search_index_bulk_detail

sqlite::Result<Count> reindex_dataset(sqlite::Database& db, std::string_view dataset_id,
                                      std::string_view page_id) {
  return in_write_transaction(db, [&] {
    return search_index_bulk_detail::reindex_in_transaction(db, dataset_id, page_id);
  });
}

}  // namespace qm::search_index
