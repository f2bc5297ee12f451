// The dataset store: the table behind a table canvas, written and read over
// the open notebook's connection. A canvas of kind `database` (read-only) or
// `spreadsheet` (editable) owns at most one dataset: a `datasets` row, its
// columns and its rows, each row holding its cells as one JSON object keyed
// by column key.
//
// These are plain functions: the caller holds the connection lock for the
// whole call and passes the connection in; nothing here locks, logs or
// audits. `create_for_instance` and the reads run inside whatever
// transaction the caller has open; `create_dataset` opens its own. Every id
// the store makes is a new version-7 UUID, one per inserted row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/sqlite.h"
#include "svc-localdb/cells_text.h"
#include "svc-localdb/dataset_records.h"
#include "svc-localdb/localdb_error.h"

namespace qm::dataset_store {

// Column keys are not empty and hold only ASCII letters, digits and "_";
// refusals print the pattern as this text.
inline constexpr std::string_view kKeyPattern = "^[A-Za-z0-9_]+$";
bool is_valid_key(std::string_view key);

// Writes the dataset of canvas `instance_id` with its columns and rows (each
// row a JSON object; its `seq` is its index) and answers the new record.
// Checks, in order, the first failure ending the call: the shape ("table",
// "list") and the source kind ("csv", "json", "paste"), exactly;
// InstanceNotFound; NotTabular for a canvas neither `database` nor
// `spreadsheet`; each column's key, position (>= 0) and uniqueness (a row
// is an object by its type). Then DatasetExists when the canvas has a dataset
// already. Opens no transaction: what it wrote before a failure stays for
// the caller's transaction (or the caller's cleanup) to undo.
LocaldbResult<DatasetRecord> create_for_instance(sqlite::Database& db, std::string_view instance_id,
                                                 std::string_view shape,
                                                 std::string_view source_kind,
                                                 std::span<const IngestedColumn> columns,
                                                 std::span<const CellsText> rows);

// The same inside a deferred transaction of its own: all or nothing.
LocaldbResult<DatasetRecord> create_dataset(sqlite::Database& db, std::string_view instance_id,
                                            std::string_view shape, std::string_view source_kind,
                                            std::span<const IngestedColumn> columns,
                                            std::span<const CellsText> rows);

// The dataset of the canvas; none when it has none (or there is no such
// canvas).
LocaldbResult<std::optional<DatasetRecord>> dataset_for_instance(sqlite::Database& db,
                                                                 std::string_view instance_id);

// The dataset's columns by position, equal positions by key (byte order);
// empty for an unknown dataset.
LocaldbResult<std::vector<DatasetColumnRecord>> list_columns(sqlite::Database& db,
                                                             std::string_view dataset_id);

// The dataset's rows: by `seq`, or by the value of the cell under
// `sort_col_key` by SQLite's rules for mixed values (a missing cell first,
// then numbers, then texts in byte order); ascending, or descending when
// asked; ties by ascending id in both directions. A sort key outside the
// key pattern is refused before any statement is built.
LocaldbResult<std::vector<DatasetRowRecord>> list_rows(sqlite::Database& db,
                                                       std::string_view dataset_id,
                                                       std::optional<std::string_view> sort_col_key,
                                                       bool descending);

// The dataset of row `row_id`, when that dataset belongs to a
// `spreadsheet`: NotFound (row) or NotEditable otherwise.
LocaldbResult<std::string> editable_row_dataset(sqlite::Database& db, std::string_view row_id);

// Success when dataset `dataset_id` belongs to a `spreadsheet`: NotFound
// (dataset) or NotEditable otherwise.
LocaldbResult<void> require_editable_dataset(sqlite::Database& db, std::string_view dataset_id);

// ---- copies of another canvas's dataset ----
//
// Each copy reads the source canvas's dataset and writes a new one for the
// target canvas through `create_for_instance`, so every rule of creation
// holds for it (the target must be a table canvas without a dataset). The
// new dataset takes the source's shape and source kind and one column per
// source column (key, name, position; a stored type word that is none of
// the five reads as "unknown"), in the source's column order; rows are
// numbered 0, 1, 2, ... in the source's row order, so gaps in the source's
// `seq` do not survive. None, and nothing written, when the source has no
// dataset. The source is only read. No copy opens a transaction: each runs
// in the caller's, and what it wrote before a failure stays for the
// caller's rollback (or the caller's removal of the target) to undo.

// How many of the source's rows a copy takes, and with what.
enum class CopiedRows : std::uint8_t {
  with_cells,  // every row with its cells
  blank,       // as many rows as the source, each "{}"
  none,        // no rows
};

// What a copy is made from: the source's shape and source kind, its columns
// as creation takes them, and its rows.
struct DatasetCopy {
  std::string shape;
  std::string source_kind;
  std::vector<IngestedColumn> columns;
  std::vector<CellsText> rows;
};

// Reads the source canvas's dataset as a copy takes it; none when it has
// none. A failed read is the reader's Sqlite error.
LocaldbResult<std::optional<DatasetCopy>> read_for_copy(sqlite::Database& db,
                                                        std::string_view source_instance_id,
                                                        CopiedRows rows);

// The source's columns and all its rows with their cells (page copies, and
// templates that keep a table's content).
LocaldbResult<std::optional<DatasetRecord>> copy_dataset(sqlite::Database& db,
                                                         std::string_view source_instance_id,
                                                         std::string_view target_instance_id);
// The source's columns and as many rows as it has, each with empty cells
// (templates that empty a table).
LocaldbResult<std::optional<DatasetRecord>> copy_dataset_blank_rows(
    sqlite::Database& db, std::string_view source_instance_id, std::string_view target_instance_id);
// The source's columns and no rows (the seed of a form's answer table).
LocaldbResult<std::optional<DatasetRecord>> copy_dataset_columns(
    sqlite::Database& db, std::string_view source_instance_id, std::string_view target_instance_id);

}  // namespace qm::dataset_store
