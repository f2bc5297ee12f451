// The edit frame's own parts (the edit target, the edit error table) and the
// row and cell edits: `insert_row`, `delete_row`, `update_cell`.
#include <algorithm>
#include <variant>

#include "api-host/dataset_dispatch.h"
#include "api-host/dataset_dispatch_edit_frame.h"
#include "api-host/search_sync_data.h"
#include "api-host/tag_sync_hooks.h"
#include "records/json_text.h"
#include "svc-file/instances.h"
#include "svc-localdb/dataset_store.h"
#include "svc-localdb/dataset_store_edit.h"
#include "toolkit/audit_emit.h"

namespace qm::dataset_dispatch {
namespace dataset_dispatch_edit_detail {

using namespace localdb_error;
using detail::Edited;
using detail::run_edit;

// Applies row and cell edits to an existing table and turns store errors into fixed answers. An
// edit that carries JSON parses and checks it first, then run_edit gets two callbacks: one does
// the store work and returns its result, the other follows a success with the audit and the search
// update, plus a tag purge for a deleted row. Refusals found here are audited on the spot through
// refuse_edit, while store errors are turned into a reason and message by edit_failure, which
// picks a failure_of overload by error type.
constexpr std::string_view kEditableKind = "spreadsheet";
constexpr std::string_view kInvalidInput = "invalid_input";

// Audits and refuses in one expression. The returned std::unexpected converts to an expected of
// any value type with a string error, so the JSON readers and resolve_edit_target can share it.
std::unexpected<std::string> refuse_edit(std::string_view reason, std::string_view message) {
  return std::unexpected(reject_edit(reason, message));
}

// The reason and message of each kind of store error.
command_failure::CommandFailure failure_of(const Sqlite&) {
  return {"internal", std::string(detail::kEditFailed)};
}
command_failure::CommandFailure failure_of(const InvalidInput&) {
  return {"invalid_input", "invalid edit input"};
}
command_failure::CommandFailure failure_of(const InstanceNotFound&) {
  return {"not_found", "edit target not found"};
}
command_failure::CommandFailure failure_of(const NotTabular&) {
  return {"not_editable", "instance is not editable"};
}
command_failure::CommandFailure failure_of(const NotEditable&) {
  return {"not_editable", "instance is not editable"};
}
command_failure::CommandFailure failure_of(const NotFound&) {
  // The NotFound that dataset_of makes ends here, so a spreadsheet canvas without a dataset gets
  // the same answer as a missing row.
  return {"not_found", "edit target not found"};
}
command_failure::CommandFailure failure_of(const DatasetExists&) {
  return {"dataset_exists", "a dataset already exists for this instance"};
}

// A cell is a scalar: never an array or an object.
bool all_scalars(const records::JsonNode& cells) {
  // Looking one level deep is enough, since a nested value needs a container as a direct member:
  // {"c0":1,"c1":[2]} fails on c1. An empty object passes.
  return std::ranges::none_of(cells.members(),
                              [](const records::JsonMember& m) { return m.value.is_container(); });
}

// The cells of `insert_row`: one JSON object of scalars.
std::expected<records::JsonNode, std::string> read_row_cells(std::string_view text) {
  auto cells = records::parse_json_text(text);
  if (!cells) return refuse_edit(kInvalidInput, "invalid row cells");
  // A key given twice counts once, with its last value.
  cells->merge_repeated_keys();
  if (!cells->is_object()) return refuse_edit(kInvalidInput, "row cells must be a JSON object");
  // The object test has to come first because this one walks members. It sees only merged keys:
  // {"c0":[1],"c0":2} keeps 2 and passes, while the reverse order keeps the array and is refused.
  if (!all_scalars(*cells)) return refuse_edit(kInvalidInput, "cell value must be a scalar");
  return std::move(*cells);
}

// The value of `update_cell`: one JSON scalar.
std::expected<records::JsonNode, std::string> read_cell_value(std::string_view text) {
  auto value = records::parse_json_text(text);
  if (!value) return refuse_edit(kInvalidInput, "invalid cell value");
  // A JSON null is no container, so it goes through like a number, string or boolean.
  if (value->is_container()) return refuse_edit(kInvalidInput, "cell value must be a scalar");
  return std::move(*value);
}

// The dataset of the canvas being edited; none is the store's NotFound.
LocaldbResult<DatasetRecord> dataset_of(sqlite::Database& db, std::string_view instance_id) {
  // Two layers come back: the outer result fails when the read fails, the inner optional is empty
  // when the canvas has no dataset. The outer one must be tested before it is dereferenced.
  auto dataset = dataset_store::dataset_for_instance(db, instance_id);
  if (!dataset) return std::unexpected(dataset.error());
  if (!*dataset) return std::unexpected(NotFound{Missing::Dataset, std::string(instance_id)});
  return std::move(**dataset);
}

void audit_edit(std::string_view op, std::string_view instance_id) {
  audit_emit::emit_success(kMutationTarget, op, {{"instance_id", instance_id}});
}

}  // namespace dataset_dispatch_edit_detail

std::expected<void, std::string> resolve_edit_target(const BundleConnection& conn,
                                                     std::string_view instance_id) {
  using namespace dataset_dispatch_edit_detail;
  auto canvas = instances::get_instance(conn, instance_id);
  if (!canvas) return refuse_edit("internal", "internal: instance read failed");
  if (!*canvas) return refuse_edit("not_found", "instance not found");
  if ((*canvas)->kind != kEditableKind)
    return refuse_edit("not_editable", "instance is not editable");
  return {};
}

command_failure::CommandFailure edit_failure(const LocaldbError& error) {
  using namespace dataset_dispatch_edit_detail;
  // The lambda is instantiated for each alternative of the error variant, so a new kind of store
  // error without a matching failure_of overload stops the build instead of going unanswered.
  return std::visit([](const auto& e) { return failure_of(e); }, error.value());
}

detail::Edited insert_row(NotebookHandle& handle, const InsertRowRequest& req) {
  using namespace dataset_dispatch_edit_detail;
  auto cells = read_row_cells(req.cells);
  if (!cells) return std::unexpected(std::move(cells.error()));
  // Carries the new id from the store callback to the success callback. It is filled only after
  // append_row succeeds, and must stay declared outside both lambdas, which capture it by
  // reference.
  std::string row_id;
  return run_edit(
      handle, req.instance_id,
      [&](sqlite::Database& db) -> LocaldbResult<void> {
        auto dataset = dataset_of(db, req.instance_id);
        if (!dataset) return std::unexpected(dataset.error());
        // The new row's id is of no use to the front end, which lists again;
        // the index takes the new row's cells alone.
        auto row = dataset_store::append_row(db, dataset->id, *cells);
        if (!row) return std::unexpected(row.error());
        row_id = std::move(*row);
        return {};
      },
      [&](sqlite::Database& db) {
        audit_edit("dataset_row_inserted", req.instance_id);
        search_sync::index_dataset_row_cells(db, req.instance_id, row_id);
      });
}

detail::Edited delete_row(NotebookHandle& handle, const DeleteRowRequest& req) {
  using namespace dataset_dispatch_edit_detail;
  return run_edit(
      handle, req.instance_id,
      [&](sqlite::Database& db) {
        return dataset_store::delete_row(db, req.instance_id, req.row_id);
      },
      [&](sqlite::Database& db) {
        audit_edit("dataset_row_deleted", req.instance_id);
        // The row is already gone from the store here, so search and tags are cleared by the ids
        // in the request. Doing this earlier would strip a row whose delete then failed.
        search_sync::remove_dataset_row(db, req.instance_id, req.row_id);
        tag_sync::purge_items(db, {{.kind = "dataset_row", .id = req.row_id}});
      });
}

detail::Edited update_cell(NotebookHandle& handle, const UpdateCellRequest& req) {
  using namespace dataset_dispatch_edit_detail;
  auto value = read_cell_value(req.value_json);
  if (!value) return std::unexpected(std::move(value.error()));
  return run_edit(
      handle, req.instance_id,
      [&](sqlite::Database& db) {
        return dataset_store::set_cell(db, req.instance_id, req.row_id, req.col_key, *value);
      },
      [&](sqlite::Database& db) {
        // Calls the emitter directly because audit_edit has no place for the column key. Neither
        // the row id nor the cell's value is put in the audit.
        audit_emit::emit_success(kMutationTarget, "dataset_cell_updated",
                                 {{"instance_id", req.instance_id}, {"col_key", req.col_key}});
        search_sync::index_dataset_row(db, req.instance_id, req.row_id, req.col_key, *value);
      });
}

}  // namespace qm::dataset_dispatch
