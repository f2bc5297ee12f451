// The copies of one canvas's dataset onto another canvas: read the source
// whole, then write it through dataset creation.
#include <optional>
#include <string_view>
#include <utility>

#include "svc-localdb/dataset_store.h"

namespace qm::dataset_store {
namespace dataset_store_copy_detail {

// A source column as creation takes it; a stored type word outside the five
// reads as "unknown".
IngestedColumn column_copy(DatasetColumnRecord column) {
  // Only the type word is interpreted. Key, name and position pass through unchanged, so two
  // source columns that share position 1 still share it in the copy, and the listing again breaks
  // the tie by key.
  const ColumnTypeHint hint =
      ColumnTypeHint::parse(column.type_hint).value_or(ColumnTypeHint::unknown);
  return {.col_key = std::move(column.col_key),
          .name = std::move(column.name),
          .position = column.position,
          .type_hint = hint};
}

// The rows a copy writes, in the source's row order. A stored row whose
// cells are not an object (the table's CHECK keeps them so; a damaged file
// may not) refuses the copy.
LocaldbResult<std::vector<CellsText>> row_copies(const std::vector<DatasetRowRecord>& rows,
                                                 CopiedRows copied) {
  // Holds one entry per source row in both modes that reach this function; `CopiedRows::none` is
  // settled in `read_for_copy`, which then reads no rows.
  std::vector<CellsText> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (copied != CopiedRows::with_cells) {
      // A default `CellsText` is the empty object "{}". The stored cells are not looked at here,
      // so a damaged row that would refuse a copy with cells does not refuse a blank one.
      out.emplace_back();
      continue;
    }
    // The `i` in the refusal is the row's place in the list, not its stored `seq`: with rows left
    // at `seq` 3 and 7, a damaged second row is reported as "row 1".
    auto cells = CellsText::from_json(rows[i].cells);
    if (!cells) {
      return std::unexpected(
          localdb_error::InvalidInput{"row " + std::to_string(i) + " cells must be a JSON object"});
    }
    out.push_back(std::move(*cells));
  }
  return out;
}

// The shared body of the three copies, which differ only in the `CopiedRows` they pass. The source
// is read to the end before the first write, so a failed read or an unreadable row leaves the
// target untouched.
LocaldbResult<std::optional<DatasetRecord>> copy_onto(sqlite::Database& db,
                                                      std::string_view source_instance_id,
                                                      std::string_view target_instance_id,
                                                      CopiedRows rows) {
  auto copy = read_for_copy(db, source_instance_id, rows);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // Returns before creation has looked at the target, so a source without a dataset answers none
  // even for a target that creation would refuse.
  if (!*copy) return std::nullopt;
  auto created = create_for_instance(db, target_instance_id, (*copy)->shape, (*copy)->source_kind,
                                     (*copy)->columns, (*copy)->rows);
  if (!created) return std::unexpected(std::move(created.error()));
  return std::optional<DatasetRecord>(std::move(*created));
}

}  // namespace dataset_store_copy_detail

LocaldbResult<std::optional<DatasetCopy>> read_for_copy(sqlite::Database& db,
                                                        std::string_view source_instance_id,
                                                        CopiedRows rows) {
  using namespace dataset_store_copy_detail;
  auto source = dataset_for_instance(db, source_instance_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::nullopt;
  auto columns = list_columns(db, (*source)->id);
  if (!columns) return std::unexpected(std::move(columns.error()));

  // Moves only the shape and source kind out of the record. Its id has to stay, because the row
  // read below still uses it.
  DatasetCopy copy{.shape = std::move((*source)->shape),
                   .source_kind = std::move((*source)->source_kind),
                   .columns = {},
                   .rows = {}};
  copy.columns.reserve(columns->size());
  for (auto& column : *columns) copy.columns.push_back(column_copy(std::move(column)));
  if (rows != CopiedRows::none) {
    // Without a sort key the rows come by `seq`, ties by id. That order becomes the new numbering,
    // since creation gives each row its index as `seq`: 3 and 7 turn into 0 and 1.
    auto listed = list_rows(db, (*source)->id, std::nullopt, /*descending=*/false);
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto copied = row_copies(*listed, rows);
    if (!copied) return std::unexpected(std::move(copied.error()));
    copy.rows = std::move(*copied);
  }
  return std::optional<DatasetCopy>(std::move(copy));
}

LocaldbResult<std::optional<DatasetRecord>> copy_dataset(sqlite::Database& db,
                                                         std::string_view source_instance_id,
                                                         std::string_view target_instance_id) {
  using namespace dataset_store_copy_detail;
  return copy_onto(db, source_instance_id, target_instance_id, CopiedRows::with_cells);
}

LocaldbResult<std::optional<DatasetRecord>> copy_dataset_blank_rows(
    sqlite::Database& db, std::string_view source_instance_id,
    std::string_view target_instance_id) {
  using namespace dataset_store_copy_detail;
  return copy_onto(db, source_instance_id, target_instance_id, CopiedRows::blank);
}

LocaldbResult<std::optional<DatasetRecord>> copy_dataset_columns(
    sqlite::Database& db, std::string_view source_instance_id,
    std::string_view target_instance_id) {
  using namespace dataset_store_copy_detail;
  return copy_onto(db, source_instance_id, target_instance_id, CopiedRows::none);
}

}  // namespace qm::dataset_store
