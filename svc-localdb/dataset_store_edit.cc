/*
 * Edits a stored dataset in place: columns are added, removed, renamed and moved, rows appended
 * and deleted, single cells set. What can be judged from the arguments alone (key pattern,
 * position, size) is refused before a transaction is opened. The rest runs in one immediate
 * transaction per edit, which first checks that the table is editable, and for an existing row
 * that it belongs to the named canvas, then writes and renews the dataset's `updated_at`; a
 * failure on the way undoes the whole edit. Cells are stored under the column key, so of the
 * column edits only removal rewrites rows.
 */
#include "svc-localdb/dataset_store_edit.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/uuid.h"
#include "records/json_writer.h"
#include "svc-localdb/dataset_store.h"

namespace qm::dataset_store {
namespace dataset_store_edit_detail {

using namespace localdb_error;

constexpr std::string_view kCountColumns =
    "SELECT COUNT(*) FROM dataset_columns WHERE dataset_id = ?1";

constexpr std::string_view kAddColumn =
    "INSERT INTO dataset_columns(id, dataset_id, col_key, name, type_hint,\n"
    "                                         position, created_at, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, unixepoch(), unixepoch())";

// `unixepoch()` counts whole seconds, so two edits within one second leave the same `updated_at`.
constexpr std::string_view kTouchDataset =
    "UPDATE datasets SET updated_at = unixepoch() WHERE id = ?1";

constexpr std::string_view kDeleteColumn =
    "DELETE FROM dataset_columns WHERE dataset_id = ?1 AND col_key = ?2";

// The member path is built from ?2, a checked key, so it cannot leave the
// quotes of the path.
constexpr std::string_view kRemoveMember =
    "UPDATE dataset_rows\n"
    "                SET cells = json_remove(cells, '$.\"' || ?2 || '\"'),\n"
    "                    updated_at = unixepoch()\n"
    "              WHERE dataset_id = ?1";

// Changes the shown name only. The key stays, and with it every cell stored under that key.
constexpr std::string_view kRenameColumn =
    "UPDATE dataset_columns SET name = ?3, updated_at = unixepoch()\n"
    "              WHERE dataset_id = ?1 AND col_key = ?2";

// Writes this one column and shifts no other, so positions may coincide: with a at 0 and b at 1,
// moving b to 0 leaves both at 0, and the listing puts a first by key.
constexpr std::string_view kMoveColumn =
    "UPDATE dataset_columns SET position = ?3, updated_at = unixepoch()\n"
    "              WHERE dataset_id = ?1 AND col_key = ?2";

// One past the highest `seq`, or 0 for a table without rows, where MAX is NULL and -1 + 1 is 0.
// With rows 0, 1, 2, deleting row 1 leaves a gap and the next row gets 3; deleting row 2 instead
// makes the next row 2 again.
constexpr std::string_view kNextSeq =
    "SELECT COALESCE(MAX(seq), -1) + 1 FROM dataset_rows WHERE dataset_id = ?1";

constexpr std::string_view kAppendRow =
    "INSERT INTO dataset_rows(id, dataset_id, seq, cells, created_at, updated_at)\n"
    "             VALUES (?1, ?2, ?3, json(?4), unixepoch(), unixepoch())";

// The count is taken afresh from the rows, never stepped: a count that went
// wrong (a write from outside, an older build) is right again after the next
// row edit.
constexpr std::string_view kRecountRows =
    "UPDATE datasets\n"
    "                SET row_count = (SELECT COUNT(*) FROM dataset_rows WHERE dataset_id = ?1),\n"
    "                    updated_at = unixepoch()\n"
    "              WHERE id = ?1";

// Addresses the row by id alone, so the ownership lookup has to come first.
constexpr std::string_view kDeleteRow = "DELETE FROM dataset_rows WHERE id = ?1";

constexpr std::string_view kDatasetOfInstance =
    "SELECT 1 FROM datasets WHERE id = ?1 AND instance_id = ?2";

constexpr std::string_view kHasColumn =
    "SELECT 1 FROM dataset_columns WHERE dataset_id = ?1 AND col_key = ?2";

// `json(?3)` makes the bound text a JSON value: 36 is stored as a number, where the bare parameter
// would store the string "36". An existing member is replaced, a missing one added, and null is
// stored as a null member. The path is built from ?2 as in the removal above, so the key must have
// passed `check_key`.
constexpr std::string_view kSetMember =
    "UPDATE dataset_rows\n"
    "                SET cells = json_set(cells, '$.\"' || ?2 || '\"', json(?3)),\n"
    "                    updated_at = unixepoch()\n"
    "              WHERE id = ?1";

// Returns the bare `std::unexpected`, which converts to a `LocaldbResult` of any value type, so
// functions answering nothing and functions answering a string can both return it directly.
std::unexpected<LocaldbError> invalid_input(std::string sentence) {
  return std::unexpected(LocaldbError(InvalidInput{std::move(sentence)}));
}

std::string quoted_key(std::string_view key) { return "col_key '" + std::string(key) + "'"; }

LocaldbResult<void> check_key(std::string_view key) {
  if (is_valid_key(key)) return {};
  return invalid_input(quoted_key(key) + " must match " + std::string(kKeyPattern));
}

LocaldbResult<void> check_position(std::string_view key, std::int64_t position) {
  if (position >= 0) return {};
  return invalid_input(quoted_key(key) + " position must be >= 0");
}

// Runs one statement with `params` bound to ?1, ?2, … and answers how many
// rows it changed.
template <class... Params>
LocaldbResult<std::int64_t> run(sqlite::Database& db, std::string_view sql,
                                const Params&... params) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  // The fold below runs over the comma operator, which goes from left to right, so the first
  // argument is bound to ?1, the second to ?2 and so on. The order of arguments at the call must
  // follow the numbers in the SQL.
  int index = 0;
  ((*stmt)->bind(++index, params), ...);
  if (auto r = (*stmt)->run(); !r) return std::unexpected(sqlite_failure(r.error()));
  // SQLite reports the count of the latest completed INSERT, UPDATE or DELETE on the connection,
  // so it has to be read before another one runs. An UPDATE counts the rows it matched, even if
  // the new value equals the old.
  return db.changes64();
}

// The one integer a query answers.
template <class... Params>
LocaldbResult<std::int64_t> integer(sqlite::Database& db, std::string_view sql,
                                    const Params&... params) {
  auto value =
      db.cached_first_row(sql, [](const sqlite::Statement& s) { return s.int64(0); }, params...);
  if (!value) return std::unexpected(sqlite_failure(value.error()));
  // The outer result is the failure, the inner optional a missing row. Both queries used here are
  // aggregates without grouping, which yield one row even for an empty table.
  return value->value_or(0);
}

// Whether a query yields a row.
template <class... Params>
LocaldbResult<bool> exists(sqlite::Database& db, std::string_view sql, const Params&... params) {
  auto row = db.cached_first_row(sql, [](const sqlite::Statement&) { return true; }, params...);
  if (!row) return std::unexpected(sqlite_failure(row.error()));
  // The value from the callback does not matter; only whether there was a first row at all.
  return row->has_value();
}

// NotFound "column" when a statement addressed by key changed nothing.
LocaldbResult<void> changed_column(LocaldbResult<std::int64_t> changed, std::string_view key) {
  // Works because matched rows count as changed: renaming a column to the name it already has
  // gives 1 and succeeds, and 0 means that the dataset has no such key.
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(NotFound{Missing::Column, std::string(key)});
  return {};
}

// Runs `work` (-> LocaldbResult<T>) inside one immediate transaction
// (sqlite::in_transaction): BEGIN or COMMIT failing is Sqlite, a failure of
// `work` rolls back.
template <class Work>
auto immediate(sqlite::Database& db, Work&& work) -> std::invoke_result_t<Work&> {
  // BEGIN IMMEDIATE takes SQLite's write lock at the start, so no other connection can write
  // between an edit's checks and its changes.
  return sqlite::in_transaction(db, sqlite::Begin::immediate, work, sqlite_failure);
}

// The ownership lookup of the row edits: the row's dataset, which must be
// an editable table's and the one of canvas `instance_id`.
LocaldbResult<std::string> owned_row_dataset(sqlite::Database& db, std::string_view instance_id,
                                             std::string_view row_id) {
  // Editability is judged before ownership: a row in another canvas's `database` table is refused
  // as NotEditable, while a row in another canvas's spreadsheet is NotFound, the same as a row
  // that does not exist.
  auto dataset_id = editable_row_dataset(db, row_id);
  if (!dataset_id) return dataset_id;
  auto owned = exists(db, kDatasetOfInstance, *dataset_id, instance_id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return std::unexpected(NotFound{Missing::Row, std::string(row_id)});
  return dataset_id;
}

LocaldbResult<void> touch_dataset(sqlite::Database& db, std::string_view dataset_id) {
  if (auto r = run(db, kTouchDataset, dataset_id); !r) return std::unexpected(r.error());
  return {};
}

// Renews `updated_at` in the same statement, so the row edits that call this do not need
// `touch_dataset` as well.
LocaldbResult<void> recount_rows(sqlite::Database& db, std::string_view dataset_id) {
  if (auto r = run(db, kRecountRows, dataset_id); !r) return std::unexpected(r.error());
  return {};
}

LocaldbResult<void> insert_column(sqlite::Database& db, std::string_view dataset_id,
                                  std::string_view key, std::string_view name,
                                  ColumnTypeHint type_hint, std::int64_t position) {
  // Counted in the same transaction as the insert, so the limit holds against other writers. A
  // table with one column less than `kMaxColumns` takes another; one that has reached it refuses.
  auto count = integer(db, kCountColumns, dataset_id);
  if (!count) return std::unexpected(count.error());
  if (*count >= kMaxColumns) {
    return invalid_input("column count would exceed " + std::to_string(kMaxColumns));
  }
  auto stmt = db.prepare(kAddColumn);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  stmt->bind(1, new_uuid_v7())
      .bind(2, dataset_id)
      .bind(3, key)
      .bind(4, name)
      .bind(5, type_hint.word())
      .bind(6, position);
  if (auto r = stmt->run(); !r) {
    // A repeated key is found by the table's own uniqueness rule, not by a query beforehand. Only
    // the UNIQUE code is turned into this sentence; other constraint failures carry other extended
    // codes and stay Sqlite errors.
    if (r.error().extended_code == SQLITE_CONSTRAINT_UNIQUE) {
      return invalid_input("duplicate " + quoted_key(key));
    }
    return std::unexpected(sqlite_failure(r.error()));
  }
  return touch_dataset(db, dataset_id);
}

// A string fits by its own text, any other value by its compact JSON text.
bool fits(const nlohmann::ordered_json& value) {
  // Sizes are bytes, not characters, and a string counts without its quotes and escapes: the three
  // characters a"b count 3, although their JSON text takes 6, and é in UTF-8 counts 2. Exactly
  // `kCellLimit` bytes still fit.
  if (value.is_string()) return value.get_ref<const std::string&>().size() <= kCellLimit;
  // Our writer never fails (see records/json_writer.h).
  return records::to_json_text(value).size() <= kCellLimit;
}

}  // namespace dataset_store_edit_detail

// The same size rule that `append_row` and `set_cell` apply, for callers who want the answer
// before they write.
bool cell_within_limit(const records::JsonNode& value) {
  using namespace dataset_store_edit_detail;
  return fits(records::to_ordered_json(value));
}

// Existing rows are not touched: they have no member under the new key, which reads as a missing
// cell. Other columns keep their positions, even when one already has this position.
LocaldbResult<void> add_column(sqlite::Database& db, std::string_view dataset_id,
                               std::string_view col_key, std::string_view name,
                               ColumnTypeHint type_hint, std::int64_t position) {
  using namespace dataset_store_edit_detail;
  if (auto r = check_key(col_key); !r) return r;
  if (auto r = check_position(col_key, position); !r) return r;
  return immediate(db, [&]() -> LocaldbResult<void> {
    if (auto r = require_editable_dataset(db, dataset_id); !r) return r;
    return insert_column(db, dataset_id, col_key, name, type_hint, position);
  });
}

LocaldbResult<void> delete_column(sqlite::Database& db, std::string_view dataset_id,
                                  std::string_view col_key) {
  using namespace dataset_store_edit_detail;
  if (auto r = check_key(col_key); !r) return r;
  return immediate(db, [&]() -> LocaldbResult<void> {
    if (auto r = require_editable_dataset(db, dataset_id); !r) return r;
    // The column goes first, so an unknown key ends as NotFound before any row is rewritten.
    if (auto r = changed_column(run(db, kDeleteColumn, dataset_id, col_key), col_key); !r) {
      return r;
    }
    // Runs over all rows of the dataset, also those without the member, so each row gets a new
    // `updated_at`. Without this step the old values would reappear if a column with the same key
    // were added later.
    if (auto r = run(db, kRemoveMember, dataset_id, col_key); !r) {
      return std::unexpected(r.error());
    }
    return touch_dataset(db, dataset_id);
  });
}

LocaldbResult<void> rename_column(sqlite::Database& db, std::string_view dataset_id,
                                  std::string_view col_key, std::string_view new_name) {
  using namespace dataset_store_edit_detail;
  if (auto r = check_key(col_key); !r) return r;
  return immediate(db, [&]() -> LocaldbResult<void> {
    if (auto r = require_editable_dataset(db, dataset_id); !r) return r;
    if (auto r = changed_column(run(db, kRenameColumn, dataset_id, col_key, new_name), col_key);
        !r) {
      return r;
    }
    return touch_dataset(db, dataset_id);
  });
}

LocaldbResult<void> move_column(sqlite::Database& db, std::string_view dataset_id,
                                std::string_view col_key, std::int64_t new_position) {
  using namespace dataset_store_edit_detail;
  if (auto r = check_key(col_key); !r) return r;
  if (auto r = check_position(col_key, new_position); !r) return r;
  return immediate(db, [&]() -> LocaldbResult<void> {
    if (auto r = require_editable_dataset(db, dataset_id); !r) return r;
    if (auto r = changed_column(run(db, kMoveColumn, dataset_id, col_key, new_position), col_key);
        !r) {
      return r;
    }
    return touch_dataset(db, dataset_id);
  });
}

LocaldbResult<std::string> append_row(sqlite::Database& db, std::string_view dataset_id,
                                      const records::JsonNode& node) {
  using namespace dataset_store_edit_detail;
  // As the library's value, a repeated key is merged before anything is checked.
  const nlohmann::ordered_json cells = records::to_ordered_json(node);
  if (!cells.is_object()) return invalid_input("cells must be a JSON object");
  // The limit is for each cell, not for the row as a whole, and the first cell over it ends the
  // call with its name.
  for (const auto& [name, value] : cells.items()) {
    if (!fits(value)) {
      return invalid_input("cell '" + name + "' exceeds " + std::to_string(kCellLimit) + " bytes");
    }
  }
  // Our writer keeps the members in their order and never fails.
  const std::string text = records::to_json_text(cells);
  std::string row_id = new_uuid_v7();
  return immediate(db, [&]() -> LocaldbResult<std::string> {
    if (auto r = require_editable_dataset(db, dataset_id); !r) return std::unexpected(r.error());
    // Read under the write lock that also covers the insert, so two appends cannot get the same
    // number.
    auto seq = integer(db, kNextSeq, dataset_id);
    if (!seq) return std::unexpected(seq.error());
    if (auto r = run(db, kAppendRow, row_id, dataset_id, *seq, text); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = recount_rows(db, dataset_id); !r) return std::unexpected(r.error());
    return row_id;
  });
}

LocaldbResult<void> delete_row(sqlite::Database& db, std::string_view instance_id,
                               std::string_view row_id) {
  using namespace dataset_store_edit_detail;
  return immediate(db, [&]() -> LocaldbResult<void> {
    // The dataset is found through the row, so its id must be fetched before the delete;
    // afterwards the recount could no longer learn which dataset to correct. The remaining rows
    // keep their `seq`.
    auto dataset_id = owned_row_dataset(db, instance_id, row_id);
    if (!dataset_id) return std::unexpected(dataset_id.error());
    if (auto r = run(db, kDeleteRow, row_id); !r) return std::unexpected(r.error());
    return recount_rows(db, *dataset_id);
  });
}

LocaldbResult<void> set_cell(sqlite::Database& db, std::string_view instance_id,
                             std::string_view row_id, std::string_view col_key,
                             const records::JsonNode& node) {
  using namespace dataset_store_edit_detail;
  if (auto r = check_key(col_key); !r) return r;
  const nlohmann::ordered_json value = records::to_ordered_json(node);
  if (!fits(value)) {
    return invalid_input("cell value exceeds " + std::to_string(kCellLimit) + " bytes");
  }
  const std::string text = records::to_json_text(value);
  return immediate(db, [&]() -> LocaldbResult<void> {
    auto dataset_id = owned_row_dataset(db, instance_id, row_id);
    if (!dataset_id) return std::unexpected(dataset_id.error());
    // `json_set` would add a member under any key, so a key without a column is refused here;
    // otherwise the row would keep a value that no column shows.
    auto is_column = exists(db, kHasColumn, *dataset_id, col_key);
    if (!is_column) return std::unexpected(is_column.error());
    if (!*is_column) {
      return invalid_input(quoted_key(col_key) + " is not a column of this dataset");
    }
    if (auto r = run(db, kSetMember, row_id, col_key, text); !r) {
      return std::unexpected(r.error());
    }
    // Setting a cell leaves the number of rows as it is, so renewing `updated_at` is enough and no
    // recount is needed.
    return touch_dataset(db, *dataset_id);
  });
}

}  // namespace qm::dataset_store
