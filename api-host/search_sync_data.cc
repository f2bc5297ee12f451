#include "api-host/search_sync_data.h"

#include <vector>

#include "api-host/search_sync_write.h"
#include "calendar/calendar_store.h"
#include "svc-localdb/dataset_store.h"
#include "svc-search/extract.h"
#include "svc-search/search_index_bulk.h"

namespace qm::search_sync {

using namespace detail;
using search_index::IndexRow;
using search_index::SourceKind;

namespace search_sync_data_detail {

void append(std::vector<IndexRow>& to, std::vector<IndexRow> rows) {
  for (IndexRow& row : rows) to.push_back(std::move(row));
}

std::optional<std::string> dataset_of(sqlite::Database& db, std::string_view instance_id) {
  auto dataset = read_step(db, [&](sqlite::Database& db) {
    return dataset_store::dataset_for_instance(db, instance_id);
  });
  if (!dataset || !*dataset) return std::nullopt;
  return (*dataset)->id;
}

}  // namespace search_sync_data_detail

std::optional<std::string> instance_page_id(sqlite::Database& db, std::string_view instance_id) {
  auto page = read_step(
      db, [&](sqlite::Database& db) { return search_index::instance_page(db, instance_id); });
  if (!page || !*page) return std::nullopt;
  return std::move(**page);
}

std::optional<DatasetScope> dataset_scope(sqlite::Database& db, std::string_view instance_id) {
  using namespace search_sync_data_detail;
  auto page = instance_page_id(db, instance_id);
  if (!page) return std::nullopt;
  auto dataset = dataset_of(db, instance_id);
  if (!dataset) return std::nullopt;
  return DatasetScope{std::move(*dataset), std::move(*page)};
}

void index_dataset(sqlite::Database& db, std::string_view instance_id) {
  const auto at = dataset_scope(db, instance_id);
  if (!at) return;
  audit_write(kIndexed, "dataset_cell", at->dataset_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::reindex_dataset(db, at->dataset_id, at->page_id);
              }));
}

void index_dataset_columns(sqlite::Database& db, std::string_view instance_id,
                           std::string_view col_key, std::string_view name) {
  const auto at = dataset_scope(db, instance_id);
  if (!at) return;
  const std::string source_id = at->dataset_id + "#" + std::string(col_key);
  const auto rows = extract::dataset_column_rows(at->dataset_id, at->page_id, col_key, name);
  audit_write(kIndexed, "dataset_column", source_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::replace_item(db, SourceKind::dataset_column, source_id, rows);
              }));
}

void index_dataset_row(sqlite::Database& db, std::string_view instance_id, std::string_view row_id,
                       std::string_view col_key, const records::JsonNode& value) {
  const auto at = dataset_scope(db, instance_id);
  if (!at) return;
  const auto rows = extract::dataset_cell_rows(at->dataset_id, row_id, at->page_id, col_key, value);
  const std::string source_id =
      at->dataset_id + "#" + std::string(row_id) + "#" + std::string(col_key);
  if (rows.empty()) {
    audit_write(kRemoved, "dataset_cell", source_id, write_step(db, [&](sqlite::Database& db) {
                  return search_index::remove_item(db, SourceKind::dataset_cell, source_id);
                }));
    return;
  }
  audit_write(kIndexed, "dataset_cell", source_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::upsert_rows(db, rows);
              }));
}

void index_dataset_row_cells(sqlite::Database& db, std::string_view instance_id,
                             std::string_view row_id) {
  const auto at = dataset_scope(db, instance_id);
  if (!at) return;
  const auto cells = read_step(db, [&](sqlite::Database& db) {
    return search_index::dataset_row_cells(db, at->dataset_id, row_id);
  });
  if (!cells) return;
  const auto stored = extract::read_json(cells->value_or(""));
  const auto rows = stored ? extract::dataset_row_rows(at->dataset_id, row_id, at->page_id, *stored)
                           : std::vector<IndexRow>{};
  audit_write(kIndexed, "dataset_cell", row_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::replace_dataset_row(db, at->dataset_id, row_id, rows);
              }));
}

void remove_dataset_row(sqlite::Database& db, std::string_view instance_id,
                        std::string_view row_id) {
  const auto at = dataset_scope(db, instance_id);
  if (!at) return;
  audit_write(kRemoved, "dataset_cell", row_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::remove_dataset_row(db, at->dataset_id, row_id);
              }));
}

void remove_dataset_column(sqlite::Database& db, std::string_view instance_id,
                           std::string_view col_key) {
  const auto at = dataset_scope(db, instance_id);
  if (!at) return;
  audit_write(kRemoved, "dataset_column", col_key, write_step(db, [&](sqlite::Database& db) {
                return search_index::remove_dataset_column(db, at->dataset_id, col_key);
              }));
}

void index_calendar_events(sqlite::Database& db, std::string_view instance_id) {
  using namespace search_sync_data_detail;
  const auto page = instance_page_id(db, instance_id);
  if (!page) return;
  const auto events = read_step(
      db, [&](sqlite::Database& db) { return calendar_store::list_events(db, instance_id); });
  std::vector<IndexRow> rows;
  for (const CalendarEventRecord& event : events.value_or(std::vector<CalendarEventRecord>{})) {
    append(rows, extract::calendar_event_rows(event.id, *page, event.summary, event.location,
                                              event.description));
  }
  audit_write(kIndexed, "calendar_event", instance_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::upsert_rows(db, rows);
              }));
}

void index_new_dataset(sqlite::Database& db, const CanvasInstance& canvas) {
  index_dataset(db, canvas.id);
}

void index_new_calendar(sqlite::Database& db, const CanvasInstance& canvas) {
  index_calendar_events(db, canvas.id);
}

}  // namespace qm::search_sync
