// The upkeep hooks of the table and calendar canvases: the column and cell
// rows of a canvas's dataset and the rows of its calendar events. Like the
// tree and canvas hooks (search_sync.h) each runs on the locked connection
// inside the change's transaction, audits its own outcome on the search area
// and never fails the change that calls it. A canvas that is gone, or has no
// dataset, makes a dataset hook do nothing, with no event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/json_node.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/sqlite.h"

namespace qm::search_sync {

// The page holding a canvas; nothing when it is gone or the read fails.
std::optional<std::string> instance_page_id(sqlite::Database& db, std::string_view instance_id);

struct DatasetScope {
  std::string dataset_id;
  std::string page_id;
};

// The dataset of a table canvas and the page holding it; nothing when there
// is none or a read fails.
std::optional<DatasetScope> dataset_scope(sqlite::Database& db, std::string_view instance_id);

// Writes a row per column and per cell of the canvas's dataset in place of
// its earlier rows, reading the columns and rows inside the same
// transaction (search_index::reindex_dataset): a failed read leaves the
// index as it was.
void index_dataset(sqlite::Database& db, std::string_view instance_id);

// Replaces the row of one column (added or renamed).
void index_dataset_columns(sqlite::Database& db, std::string_view instance_id,
                           std::string_view col_key, std::string_view name);

// Writes the row of one cell, or removes it when its new value gives no text.
void index_dataset_row(sqlite::Database& db, std::string_view instance_id, std::string_view row_id,
                       std::string_view col_key, const records::JsonNode& value);

// Replaces the cell rows of one row (a new one) with those of its stored
// cells: the rows a re-index of the whole dataset writes for it, without
// reading the other rows.
void index_dataset_row_cells(sqlite::Database& db, std::string_view instance_id,
                             std::string_view row_id);

// Removes the cell rows of a deleted row, or the column row and every cell
// row of a deleted column.
void remove_dataset_row(sqlite::Database& db, std::string_view instance_id,
                        std::string_view row_id);
void remove_dataset_column(sqlite::Database& db, std::string_view instance_id,
                           std::string_view col_key);

// Writes the rows of every event of a calendar canvas; removes nothing.
void index_calendar_events(sqlite::Database& db, std::string_view instance_id);

// The same two as the follow-up of a new canvas's creation
// (canvas_content.h): its content indexed in the creation's transaction.
void index_new_dataset(sqlite::Database& db, const CanvasInstance& canvas);
void index_new_calendar(sqlite::Database& db, const CanvasInstance& canvas);

}  // namespace qm::search_sync
