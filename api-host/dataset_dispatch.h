// The table commands: `add_dataset`, `pick_dataset` and `paste_dataset` turn
// a dropped or picked CSV or JSON file, or pasted text (always read as CSV),
// into a read-only table canvas (kind "database"); `create_editable_table`
// places a blank editable one (kind "spreadsheet"); `convert_to_editable`,
// `create_form_target` and `create_blank_form_target` place editable ones
// copied from another table or empty; `list_dataset` reads a table back.
// The routines the other table creators share are here too.
//
// An import checks the request first, with no notebook lock, each refusal
// audited as `dataset_rejected` on `quillmark.dataset_mutation_failed` with
// its reason:
//
//   path empty, or a NUL (also one escaped in a URI)   invalid_input
//     "invalid dataset path"
//   neither an absolute path nor a local file: URI     not_found
//     "dataset source unavailable"
//   extension of the path's bytes not csv/json        unsupported_extension
//   settings over 65,536 bytes, width or height < 1    payload_too_large,
//                                                      invalid_geometry
//   no such file (canonicalising fails)                not_found
//   not dropped or picked in the last 30 s, or         not_from_drop_event
//   already imported once
//
// (a paste: blank text "pasted data is empty", over 5,242,880 bytes, then the
// settings and size). Then the notebook guard ("no active notebook",
// "internal: notebook db unavailable", "internal: blob store unavailable",
// none audited); a source inside the notebook's folder; the source read and
// the reader, "dataset rejected: <word>"; the blob ("internal: blob store
// failed", a read-only notebook included); the canvas (`map_instance_error`);
// the dataset (api-host/canvas_content.h: "dataset store failed", the canvas
// going back with it). The canvas, its dataset and the dataset's search rows
// commit together; success then audits `dataset_imported`.
//
// `list_dataset` writes and audits nothing; any failed read is "internal:
// dataset read failed"; a canvas without a dataset (or no canvas) is null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api-host/command_failure.h"
#include "api-host/dataset_records.h"
#include "api-host/drop_allow_list.h"
#include "api-host/instance_records.h"
#include "api-host/notebook_state.h"
#include "api-host/shell_parts.h"
#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/canvas_instance.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/localdb_error.h"

namespace qm::dataset_dispatch {

inline constexpr std::string_view kMutationTarget = "quillmark.dataset_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.dataset_mutation_failed";

inline constexpr std::size_t kSettingsCap = 65'536;
inline constexpr std::size_t kPasteCap = 5'242'880;
// Rows a listing sends at most.
inline constexpr std::size_t kListedRows = 1'000;
// The content every blank table names as its source: one shared blob.
inline constexpr std::string_view kBlankMarker = "pellark:spreadsheet:blank:v1";

// ---- commands ----

std::expected<DatasetImportDto, std::string> add_dataset(NotebookHandle& handle,
                                                         DropEventAllowList& drops,
                                                         const AddDatasetRequest& req);
// None when the dialog was cancelled.
std::expected<std::optional<DatasetImportDto>, std::string> pick_dataset(
    NotebookHandle& handle, DropEventAllowList& drops, const PickDatasetRequest& req,
    FilePicker& picker);
std::expected<DatasetImportDto, std::string> paste_dataset(NotebookHandle& handle,
                                                           const PasteDatasetRequest& req);
std::expected<std::optional<DatasetListing>, std::string> list_dataset(
    NotebookHandle& handle, const ListDatasetRequest& req);
std::expected<CanvasInstanceDto, std::string> create_editable_table(
    NotebookHandle& handle, const CreateEditableTableRequest& req);

// The creators that start from another table (its source canvas must be a
// `database` or `spreadsheet`) or from nothing; each answers the new
// `spreadsheet` canvas, whose dataset (and its search rows) it writes in
// the canvas's own transaction, and audits `dataset_converted` (page_id, instance_id). After the
// placement checks and the notebook guard: the source read ("internal: instance read failed"),
// "source instance not found" (not_found), "source is not a tabular canvas" (not_editable); the
// canvas (`map_instance_error`, a read-only notebook "notebook is open read-only"); the dataset
// ("dataset store failed", the canvas never staying without it). Every refusal is audited as
// `dataset_edit_rejected`.
//
// An editable copy of the source: its shape, source kind, columns and rows
// (new ids, `seq` from 0), on the source's blob. The whole source table is
// read first, under one hold of the connection lock ("internal: dataset
// read failed"; "source has no dataset", not_found).
std::expected<CanvasInstanceDto, std::string> convert_to_editable(
    NotebookHandle& handle, const ConvertToEditableRequest& req);
// A form's answer table with the source's columns and no rows, on the
// source's blob; a source without a dataset is a failed dataset store.
std::expected<CanvasInstanceDto, std::string> create_form_target(
    NotebookHandle& handle, const CreateFormTargetRequest& req);
// An answer table without columns or rows ("table", "csv") on the blank
// marker blob, refused as `create_editable_table` is ("internal: blob store
// failed" on a read-only notebook).
std::expected<CanvasInstanceDto, std::string> create_blank_form_target(
    NotebookHandle& handle, const CreateBlankFormTargetRequest& req);

// The import of a file given as its path's bytes (a dropped path read from
// its text, or a picked one): every check from the extension on.
std::expected<DatasetImportDto, std::string> import_file(NotebookHandle& handle,
                                                         DropEventAllowList& drops,
                                                         const std::filesystem::path& path,
                                                         const PagePlacement& at);

// "csv" or "json" for a file name whose extension is one of them in any
// letter case; none otherwise (no dot, only a leading dot, "..", a trailing
// dot, an extension that is not UTF-8, any other word).
std::optional<std::string> source_kind_of(const std::filesystem::path& path);

// ---- what the other table creators share ----

// The placement test of a creator: settings of at most 65,536 bytes, then a
// width and height of at least 1; a refusal is audited as
// `dataset_edit_rejected` and answered.
std::expected<void, std::string> check_placement(std::size_t settings_bytes, std::int64_t width,
                                                 std::int64_t height);

// A canvas store refusal as a table creator answers it: a missing page
// "page_missing" with the error's text, a read-only notebook "internal" with
// "notebook is open read-only", an unknown kind and a missing source blob
// with their texts, anything else "internal: dataset import failed".
command_failure::CommandFailure map_instance_error(const SvcFileError& error);

// Audits `dataset_edit_rejected` with `reason`; answers `message`.
std::string reject_edit(std::string_view reason, std::string_view message);
// Audits `dataset_rejected` with `reason`.
void audit_rejected(std::string_view reason);

// Audits `dataset_imported` and builds the reply of an import.
DatasetImportDto finish_import(std::string_view page_id, std::string_view source_hash,
                               std::string_view source_kind, const CanvasInstance& canvas,
                               const ingest::IngestedTable& table);

// ---- editing a table (dataset_dispatch_edit*.cc) ----
//
// The seven edits of an editable table run in one frame, in this order:
// the command's own request checks (audited, answered with no notebook
// open too); the notebook guard; the blob store ("internal: blob store
// unavailable"; these three unaudited); the edit target
// (`resolve_edit_target`); a read-only notebook, refused only here, and the
// connection lock ("internal: dataset edit failed", reason `internal`); the
// store work under that one lock, its error answered through the edit
// error table (`edit_failure`). Every refusal after the guard's writes one
// `dataset_edit_rejected` with its reason. On success the command audits
// its op on `quillmark.dataset_mutation`, then runs its search and tag
// hooks with the connection lock released and NotebookHandle still held,
// and answers null; a hook never changes the reply.
//
// A row named by id must belong to the table of the request's canvas: a row
// of another table is "edit target not found", changed in neither.

// The canvas being edited must exist and be a `spreadsheet`: reason
// `internal` "internal: instance read failed", `not_found` "instance not
// found", or `not_editable` "instance is not editable", each audited here.
// Takes the connection lock itself: call it without holding it.
std::expected<void, std::string> resolve_edit_target(const BundleConnection& conn,
                                                     std::string_view instance_id);

// The edit error table: a store error's reason and fixed message (the
// store's own text goes nowhere).
command_failure::CommandFailure edit_failure(const LocaldbError& error);

// The key of a new column: "c" and one more than the largest number among
// the keys that are "c" and decimal digits fitting a signed 64-bit number
// (c007 counts as 7), "c0" when none counts; none when that number is the
// largest there is.
std::optional<std::string> next_column_key(std::span<const DatasetColumnRecord> columns);

std::expected<void, std::string> insert_row(NotebookHandle& handle, const InsertRowRequest& req);
std::expected<void, std::string> delete_row(NotebookHandle& handle, const DeleteRowRequest& req);
std::expected<void, std::string> update_cell(NotebookHandle& handle, const UpdateCellRequest& req);
std::expected<void, std::string> add_column(NotebookHandle& handle, const AddColumnRequest& req);
std::expected<void, std::string> delete_column(NotebookHandle& handle,
                                               const DeleteColumnRequest& req);
std::expected<void, std::string> rename_column(NotebookHandle& handle,
                                               const RenameColumnRequest& req);
std::expected<void, std::string> reorder_column(NotebookHandle& handle,
                                                const ReorderColumnRequest& req);

}  // namespace qm::dataset_dispatch
