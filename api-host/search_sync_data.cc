#include "api-host/search_sync_data.h"

#include <vector>

#include "api-host/search_sync_write.h"
#include "calendar/calendar_store.h"
#include "svc-localdb/dataset_store.h"
#include "svc-search/extract.h"

namespace qm::search_sync {

using namespace detail;
using search_index::IndexRow;
using search_index::SourceKind;

namespace {

void append(std::vector<IndexRow>& to, std::vector<IndexRow> rows) {
  for (IndexRow& row : rows) to.push_back(std::move(row));
}

std::optional<std::string> dataset_of(const BundleConnection& conn, std::string_view instance_id) {
  auto dataset = read_step(conn, [&](sqlite::Database& db) {
    return dataset_store::dataset_for_instance(db, instance_id);
  });
  if (!dataset || !*dataset) return std::nullopt;
  return (*dataset)->id;
}

// The column rows of a dataset; nothing when the listing fails.
std::optional<std::vector<IndexRow>> column_rows(const BundleConnection& conn,
                                                 const DatasetScope& at) {
  auto columns = read_step(
      conn, [&](sqlite::Database& db) { return dataset_store::list_columns(db, at.dataset_id); });
  if (!columns) return std::nullopt;
  std::vector<IndexRow> rows;
  for (const DatasetColumnRecord& column : *columns) {
    append(rows,
           extract::dataset_column_rows(at.dataset_id, at.page_id, column.col_key, column.name));
  }
  return rows;
}

// The cell rows of a dataset, cells taken as stored (a row whose cells are
// not an object gives none); nothing when the listing fails.
std::optional<std::vector<IndexRow>> cell_rows(const BundleConnection& conn,
                                               const DatasetScope& at) {
  auto listed = read_step(conn, [&](sqlite::Database& db) {
    return dataset_store::list_rows(db, at.dataset_id, std::nullopt, false);
  });
  if (!listed) return std::nullopt;
  std::vector<IndexRow> rows;
  for (const DatasetRowRecord& row : *listed) {
    append(rows, extract::dataset_row_rows(at.dataset_id, row.id, at.page_id, row.cells));
  }
  return rows;
}

}  // namespace

std::optional<std::string> instance_page_id(const BundleConnection& conn,
                                            std::string_view instance_id) {
  auto page = read_step(
      conn, [&](sqlite::Database& db) { return search_index::instance_page(db, instance_id); });
  if (!page || !*page) return std::nullopt;
  return std::move(**page);
}

std::optional<DatasetScope> dataset_scope(const BundleConnection& conn,
                                          std::string_view instance_id) {
  auto page = instance_page_id(conn, instance_id);
  if (!page) return std::nullopt;
  auto dataset = dataset_of(conn, instance_id);
  if (!dataset) return std::nullopt;
  return DatasetScope{std::move(*dataset), std::move(*page)};
}

void index_dataset(const BundleConnection& conn, std::string_view instance_id) {
  const auto at = dataset_scope(conn, instance_id);
  if (!at) return;
  auto columns = column_rows(conn, *at);
  auto cells = cell_rows(conn, *at);
  const bool complete = columns && cells;
  // A large table has hundreds of thousands of cell rows: moved, not copied.
  std::vector<IndexRow> rows = std::move(columns).value_or(std::vector<IndexRow>{});
  if (cells) append(rows, std::move(*cells));
  audit_write(kIndexed, "dataset_cell", at->dataset_id, write_step(conn, [&](sqlite::Database& db) {
                return complete ? search_index::replace_dataset(db, at->dataset_id, rows)
                                : search_index::upsert_rows(db, rows);
              }));
}

void index_dataset_columns(const BundleConnection& conn, std::string_view instance_id,
                           std::string_view col_key, std::string_view name) {
  const auto at = dataset_scope(conn, instance_id);
  if (!at) return;
  const std::string source_id = at->dataset_id + "#" + std::string(col_key);
  const auto rows = extract::dataset_column_rows(at->dataset_id, at->page_id, col_key, name);
  audit_write(kIndexed, "dataset_column", source_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::replace_item(db, SourceKind::dataset_column, source_id, rows);
              }));
}

void index_dataset_row(const BundleConnection& conn, std::string_view instance_id,
                       std::string_view row_id, std::string_view col_key,
                       const records::JsonNode& value) {
  const auto at = dataset_scope(conn, instance_id);
  if (!at) return;
  const auto rows = extract::dataset_cell_rows(at->dataset_id, row_id, at->page_id, col_key, value);
  const std::string source_id =
      at->dataset_id + "#" + std::string(row_id) + "#" + std::string(col_key);
  if (rows.empty()) {
    audit_write(kRemoved, "dataset_cell", source_id, write_step(conn, [&](sqlite::Database& db) {
                  return search_index::remove_item(db, SourceKind::dataset_cell, source_id);
                }));
    return;
  }
  audit_write(kIndexed, "dataset_cell", source_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::upsert_rows(db, rows);
              }));
}

void index_dataset_row_cells(const BundleConnection& conn, std::string_view instance_id,
                             std::string_view row_id) {
  const auto at = dataset_scope(conn, instance_id);
  if (!at) return;
  const auto cells = read_step(conn, [&](sqlite::Database& db) {
    return search_index::dataset_row_cells(db, at->dataset_id, row_id);
  });
  if (!cells) return;
  const auto stored = extract::read_json(cells->value_or(""));
  const auto rows = stored ? extract::dataset_row_rows(at->dataset_id, row_id, at->page_id, *stored)
                           : std::vector<IndexRow>{};
  audit_write(kIndexed, "dataset_cell", row_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::replace_dataset_row(db, at->dataset_id, row_id, rows);
              }));
}

void remove_dataset_row(const BundleConnection& conn, std::string_view instance_id,
                        std::string_view row_id) {
  const auto at = dataset_scope(conn, instance_id);
  if (!at) return;
  audit_write(kRemoved, "dataset_cell", row_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::remove_dataset_row(db, at->dataset_id, row_id);
              }));
}

void remove_dataset_column(const BundleConnection& conn, std::string_view instance_id,
                           std::string_view col_key) {
  const auto at = dataset_scope(conn, instance_id);
  if (!at) return;
  audit_write(kRemoved, "dataset_column", col_key, write_step(conn, [&](sqlite::Database& db) {
                return search_index::remove_dataset_column(db, at->dataset_id, col_key);
              }));
}

void index_calendar_events(const BundleConnection& conn, std::string_view instance_id) {
  const auto page = instance_page_id(conn, instance_id);
  if (!page) return;
  const auto events = read_step(
      conn, [&](sqlite::Database& db) { return calendar_store::list_events(db, instance_id); });
  std::vector<IndexRow> rows;
  for (const CalendarEventRecord& event : events.value_or(std::vector<CalendarEventRecord>{})) {
    append(rows, extract::calendar_event_rows(event.id, *page, event.summary, event.location,
                                              event.description));
  }
  audit_write(kIndexed, "calendar_event", instance_id, write_step(conn, [&](sqlite::Database& db) {
                return search_index::upsert_rows(db, rows);
              }));
}

}  // namespace qm::search_sync
