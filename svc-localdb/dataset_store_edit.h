// The edits of an editable table, one step each: add, delete, rename and
// move a column; append and delete a row; set one cell. Plus the size rule
// of one cell value.
//
// Every operation runs on the connection its caller has locked, refuses bad
// input before it touches the database (no transaction is opened then), and
// does all its reads and writes in one "BEGIN IMMEDIATE" transaction of its
// own, starting with the ownership lookup that admits only a dataset whose
// canvas is a `spreadsheet` (NotFound "dataset"/"row", NotEditable). Any
// failure after BEGIN rolls the transaction back, so a refused or failed
// edit leaves the table exactly as it was. Each successful edit sets the
// dataset's `updated_at`, and the `updated_at` of every row and column it
// changes; row insertions and deletions recount `row_count`.
//
// Keys are never renumbered or made here: the caller forms a new column's
// key. Positions are never renumbered either: a column keeps its position
// until it is itself moved; equal positions and gaps are allowed. A row's
// `seq` is one past the highest of its dataset (0 for the first), so the
// number of a deleted last row is given again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/json_node.h"
#include "svc-file/sqlite.h"
#include "svc-localdb/dataset_records.h"
#include "svc-localdb/localdb_error.h"

namespace qm::dataset_store {

// The most columns a dataset reaches through `add_column`.
inline constexpr std::int64_t kMaxColumns = 256;
// The largest cell value, in bytes.
inline constexpr std::size_t kCellLimit = 65'536;

// A string fits when its own UTF-8 text (no quotes, no escapes) is at most
// 65,536 bytes; any other value when its compact JSON text is.
bool cell_within_limit(const records::JsonNode& value);

// Adds the column `col_key` at `position`; no other column moves and no row
// gains a member. InvalidInput for a key outside the key pattern, a negative
// position, a dataset that has 256 columns already, a key it has.
LocaldbResult<void> add_column(sqlite::Database& db, std::string_view dataset_id,
                               std::string_view col_key, std::string_view name,
                               ColumnTypeHint type_hint, std::int64_t position);

// Deletes the column and its member from every row of the dataset (every
// row gets a new `updated_at`; `row_count` stays). NotFound "column" when
// the dataset has no such column, even when rows hold such a member.
LocaldbResult<void> delete_column(sqlite::Database& db, std::string_view dataset_id,
                                  std::string_view col_key);

// Changes the column's name only (any text, the empty one included).
LocaldbResult<void> rename_column(sqlite::Database& db, std::string_view dataset_id,
                                  std::string_view col_key, std::string_view new_name);

// Sets the column's position; refuses a negative one before BEGIN.
LocaldbResult<void> move_column(sqlite::Database& db, std::string_view dataset_id,
                                std::string_view col_key, std::int64_t new_position);

// Appends a row holding `cells`, which must be an object each of whose
// members fits (a key given twice keeps its first place and its last
// value); member names are not compared with the columns. Answers the new
// row's id.
LocaldbResult<std::string> append_row(sqlite::Database& db, std::string_view dataset_id,
                                      const records::JsonNode& cells);

// The row edits are addressed by row id, and the row must belong to the
// table of canvas `instance_id`: after the ownership lookup (NotFound "row",
// NotEditable for a row of a canvas that is not a `spreadsheet`), a row of
// another canvas's table is NotFound "row" too, inside the same
// transaction, so that no edit reaches a table its caller did not name.

// Deletes the row and recounts the dataset's rows.
LocaldbResult<void> delete_row(sqlite::Database& db, std::string_view instance_id,
                               std::string_view row_id);

// Sets the member `col_key` of the row's cells to `value` (null stays a
// member). InvalidInput for a key outside the pattern, a value that does
// not fit, a key that is no column of the row's dataset (even when the row
// holds such a member).
LocaldbResult<void> set_cell(sqlite::Database& db, std::string_view instance_id,
                             std::string_view row_id, std::string_view col_key,
                             const records::JsonNode& value);

}  // namespace qm::dataset_store
