// The request and reply records of the table family (importing a dropped,
// picked or pasted table, placing a blank editable table, listing a table,
// copying a table into an editable one or a form's answer table), with
// their JSON field names in declaration order. Numbers are signed 64-bit
// integers; `settings` travels as a string holding the JSON text. No field is
// trimmed or checked while it is read: the handlers check them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-host/instance_records.h"
#include "records/record.h"
#include "svc-localdb/dataset_records.h"

namespace qm {

// The `req` of `add_dataset`: the path as the page got it from a drop event
// (an absolute path, or a "file:" URI for a name that is not UTF-8).
struct AddDatasetRequest {
  std::string path;
  PagePlacement at;
  static constexpr auto kRecord = records::record<AddDatasetRequest>(
      "AddDatasetRequest", records::field("path", &AddDatasetRequest::path),
      records::flat(&AddDatasetRequest::at));
};

// The `req` of `pick_dataset`: the file comes from the dialog.
struct PickDatasetRequest {
  PagePlacement at;
  static constexpr auto kRecord = records::record<PickDatasetRequest>(
      "PickDatasetRequest", records::flat(&PickDatasetRequest::at));
};

// The `req` of `paste_dataset`: the pasted text, read as CSV.
struct PasteDatasetRequest {
  std::string text;
  PagePlacement at;
  static constexpr auto kRecord = records::record<PasteDatasetRequest>(
      "PasteDatasetRequest", records::field("text", &PasteDatasetRequest::text),
      records::flat(&PasteDatasetRequest::at));
};

// The `req` of `create_editable_table`.
struct CreateEditableTableRequest {
  PagePlacement at;
  static constexpr auto kRecord = records::record<CreateEditableTableRequest>(
      "CreateEditableTableRequest", records::flat(&CreateEditableTableRequest::at));
};

// The `req` of `list_dataset`: `sort_col_key` absent or null sorts by row
// order; `descending` must be given all the same.
struct ListDatasetRequest {
  std::string instance_id;
  std::optional<std::string> sort_col_key;
  bool descending = false;
  static constexpr auto kRecord = records::record<ListDatasetRequest>(
      "ListDatasetRequest", records::field("instance_id", &ListDatasetRequest::instance_id),
      records::optional("sort_col_key", &ListDatasetRequest::sort_col_key),
      records::field("descending", &ListDatasetRequest::descending));
};

// The reply of an import: the new canvas, the table's size and what the
// reader left out (rows past its cap, cells cut; columns are never dropped).
struct DatasetImportDto {
  CanvasInstanceDto instance;
  std::uint32_t row_count = 0;
  std::uint32_t column_count = 0;
  std::uint32_t rows_truncated = 0;
  std::uint32_t columns_truncated = 0;
  std::uint32_t cells_truncated = 0;
  static constexpr auto kRecord = records::record<DatasetImportDto>(
      "DatasetImportDto", records::field("instance", &DatasetImportDto::instance),
      records::field("row_count", &DatasetImportDto::row_count),
      records::field("column_count", &DatasetImportDto::column_count),
      records::field("rows_truncated", &DatasetImportDto::rows_truncated),
      records::field("columns_truncated", &DatasetImportDto::columns_truncated),
      records::field("cells_truncated", &DatasetImportDto::cells_truncated));
};

// One column of a listing.
struct DatasetColumnDto {
  std::string col_key;
  std::string name;
  std::string type_hint;
  std::int64_t position = 0;
  friend bool operator==(const DatasetColumnDto&, const DatasetColumnDto&) = default;
  static constexpr auto kRecord = records::record<DatasetColumnDto>(
      "DatasetColumnDto", records::field("col_key", &DatasetColumnDto::col_key),
      records::field("name", &DatasetColumnDto::name),
      records::field("type_hint", &DatasetColumnDto::type_hint),
      records::field("position", &DatasetColumnDto::position));
};

// One row of a listing; its cells object as compact JSON text.
struct DatasetRowDto {
  std::string id;
  std::int64_t seq = 0;
  std::string cells;
  friend bool operator==(const DatasetRowDto&, const DatasetRowDto&) = default;
  static constexpr auto kRecord = records::record<DatasetRowDto>(
      "DatasetRowDto", records::field("id", &DatasetRowDto::id),
      records::field("seq", &DatasetRowDto::seq), records::field("cells", &DatasetRowDto::cells));
};

// The reply of `list_dataset`: the dataset whole, every column, the first
// rows in the asked order.
struct DatasetListing {
  DatasetRecord dataset;
  std::vector<DatasetColumnDto> columns;
  std::vector<DatasetRowDto> rows;
  friend bool operator==(const DatasetListing&, const DatasetListing&) = default;
  static constexpr auto kRecord = records::record<DatasetListing>(
      "DatasetListing", records::field("dataset", &DatasetListing::dataset),
      records::field("columns", &DatasetListing::columns),
      records::field("rows", &DatasetListing::rows));
};

// ---- editing a table: the `req` of the seven edit commands ----

// The `req` of `insert_row`: `cells` holds the JSON text of the row's cells
// object, keyed by column key.
struct InsertRowRequest {
  std::string instance_id;
  std::string cells;
  static constexpr auto kRecord = records::record<InsertRowRequest>(
      "InsertRowRequest", records::field("instance_id", &InsertRowRequest::instance_id),
      records::field("cells", &InsertRowRequest::cells));
};

// The `req` of `delete_row`.
struct DeleteRowRequest {
  std::string instance_id;
  std::string row_id;
  static constexpr auto kRecord = records::record<DeleteRowRequest>(
      "DeleteRowRequest", records::field("instance_id", &DeleteRowRequest::instance_id),
      records::field("row_id", &DeleteRowRequest::row_id));
};

// The `req` of `update_cell`: `value_json` holds the JSON text of the cell's
// new value.
struct UpdateCellRequest {
  std::string instance_id;
  std::string row_id;
  std::string col_key;
  std::string value_json;
  static constexpr auto kRecord = records::record<UpdateCellRequest>(
      "UpdateCellRequest", records::field("instance_id", &UpdateCellRequest::instance_id),
      records::field("row_id", &UpdateCellRequest::row_id),
      records::field("col_key", &UpdateCellRequest::col_key),
      records::field("value_json", &UpdateCellRequest::value_json));
};

// The `req` of `add_column`: the key is formed by the command.
struct AddColumnRequest {
  std::string instance_id;
  std::string name;
  std::string type_hint;
  std::int64_t position = 0;
  static constexpr auto kRecord = records::record<AddColumnRequest>(
      "AddColumnRequest", records::field("instance_id", &AddColumnRequest::instance_id),
      records::field("name", &AddColumnRequest::name),
      records::field("type_hint", &AddColumnRequest::type_hint),
      records::field("position", &AddColumnRequest::position));
};

// The `req` of `delete_column`.
struct DeleteColumnRequest {
  std::string instance_id;
  std::string col_key;
  static constexpr auto kRecord = records::record<DeleteColumnRequest>(
      "DeleteColumnRequest", records::field("instance_id", &DeleteColumnRequest::instance_id),
      records::field("col_key", &DeleteColumnRequest::col_key));
};

// The `req` of `rename_column`.
struct RenameColumnRequest {
  std::string instance_id;
  std::string col_key;
  std::string new_name;
  static constexpr auto kRecord = records::record<RenameColumnRequest>(
      "RenameColumnRequest", records::field("instance_id", &RenameColumnRequest::instance_id),
      records::field("col_key", &RenameColumnRequest::col_key),
      records::field("new_name", &RenameColumnRequest::new_name));
};

// The `req` of `reorder_column`.
struct ReorderColumnRequest {
  std::string instance_id;
  std::string col_key;
  std::int64_t new_position = 0;
  static constexpr auto kRecord = records::record<ReorderColumnRequest>(
      "ReorderColumnRequest", records::field("instance_id", &ReorderColumnRequest::instance_id),
      records::field("col_key", &ReorderColumnRequest::col_key),
      records::field("new_position", &ReorderColumnRequest::new_position));
};

// ---- the table copies: an editable copy of a table, and a form's answer table ----

// The `req` of `convert_to_editable`: the table to copy, and where its
// editable copy goes.
struct ConvertToEditableRequest {
  std::string source_instance_id;
  PagePlacement at;
  static constexpr auto kRecord = records::record<ConvertToEditableRequest>(
      "ConvertToEditableRequest",
      records::field("source_instance_id", &ConvertToEditableRequest::source_instance_id),
      records::flat(&ConvertToEditableRequest::at));
};

// The `req` of `create_form_target`: the table whose columns the answer
// table takes, and where the answer table goes.
struct CreateFormTargetRequest {
  std::string source_instance_id;
  PagePlacement at;
  static constexpr auto kRecord = records::record<CreateFormTargetRequest>(
      "CreateFormTargetRequest",
      records::field("source_instance_id", &CreateFormTargetRequest::source_instance_id),
      records::flat(&CreateFormTargetRequest::at));
};

// The `req` of `create_blank_form_target`: where the empty answer table goes.
struct CreateBlankFormTargetRequest {
  PagePlacement at;
  static constexpr auto kRecord = records::record<CreateBlankFormTargetRequest>(
      "CreateBlankFormTargetRequest", records::flat(&CreateBlankFormTargetRequest::at));
};

}  // namespace qm
