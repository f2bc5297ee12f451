// The table creators that start from another table or from nothing:
// `convert_to_editable` (an editable copy of a table, columns and rows),
// `create_form_target` (a form's answer table with a table's columns and no
// rows) and `create_blank_form_target` (an answer table with neither).
// Each places a new `spreadsheet` canvas and writes its dataset in a second
// step (api-host/canvas_content.h); the source table is only read.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api-host/canvas_content.h"
#include "api-host/dataset_dispatch.h"
#include "api-host/dataset_dispatch_internal.h"
#include "api-host/instance_dispatch.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync_data.h"
#include "svc-localdb/dataset_store.h"
#include "toolkit/audit_emit.h"

namespace qm::dataset_dispatch {
namespace dataset_dispatch_copy_detail {

using Created = std::expected<CanvasInstanceDto, std::string>;
using Source = std::expected<CanvasInstance, std::string>;

constexpr std::string_view kInstanceReadFailed = "internal: instance read failed";
constexpr std::string_view kSourceNotFound = "source instance not found";
constexpr std::string_view kNotTabular = "source is not a tabular canvas";
constexpr std::string_view kDatasetReadFailed = "internal: dataset read failed";
constexpr std::string_view kNoDataset = "source has no dataset";

std::unexpected<std::string> refuse(std::string_view reason, std::string_view message) {
  return std::unexpected(reject_edit(reason, message));
}

std::unexpected<std::string> refuse(const command_failure::CommandFailure& failure) {
  return refuse(failure.reason, failure.message);
}

bool is_table_kind(std::string_view kind) { return kind == "database" || kind == "spreadsheet"; }

// The source canvas: read, there, and a table.
Source read_source(const BundleConnection& conn, std::string_view source_id) {
  auto source = instances::get_instance(conn, source_id);
  if (!source) return refuse("internal", kInstanceReadFailed);
  if (!*source) return refuse("not_found", kSourceNotFound);
  if (!is_table_kind((*source)->kind)) return refuse("not_editable", kNotTabular);
  return std::move(**source);
}

// The source's whole table, read under one hold of the connection lock.
std::expected<dataset_store::DatasetCopy, std::string> read_source_table(
    const BundleConnection& conn, std::string_view source_id) {
  std::optional<dataset_store::DatasetCopy> table;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return refuse("internal", kDatasetReadFailed);
    auto read =
        dataset_store::read_for_copy(guard->db(), source_id, dataset_store::CopiedRows::with_cells);
    if (!read) return refuse("internal", kDatasetReadFailed);
    table = std::move(*read);
  }
  if (!table) return refuse("not_found", kNoDataset);
  return std::move(*table);
}

// A new table's success (indexed in its creation): audited, answered.
CanvasInstanceDto finish_converted(std::string_view page_id, const CanvasInstance& canvas) {
  audit_emit::emit_success(kMutationTarget, "dataset_converted",
                           {{"page_id", page_id}, {"instance_id", canvas.id}});
  return instance_dispatch::instance_reply(canvas);
}

Created convert(const BundleConnection& conn, const ConvertToEditableRequest& req) {
  auto source = read_source(conn, req.source_instance_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto table = read_source_table(conn, source->id);
  if (!table) return std::unexpected(std::move(table.error()));
  const PagePlacement& at = req.at;
  auto canvas = canvas_content::create_with_content(
      conn, instance_dispatch::placed_instance(at, "spreadsheet", source->source_hash),
      [&](sqlite::Database& db, const CanvasInstance& created) {
        return dataset_store::create_dataset(db, created.id, table->shape, table->source_kind,
                                             table->columns, table->rows)
            .has_value();
      },
      search_sync::index_new_dataset);
  if (!canvas) return refuse(detail::creation_failure(canvas.error()));
  return finish_converted(at.page_id, *canvas);
}

// The answer table is seeded in no transaction of its own: a seed that
// fails part way is taken out with its canvas.
Created seed_form_target(const BundleConnection& conn, const CreateFormTargetRequest& req) {
  auto source = read_source(conn, req.source_instance_id);
  if (!source) return std::unexpected(std::move(source.error()));
  const PagePlacement& at = req.at;
  auto canvas = canvas_content::create_with_content(
      conn, instance_dispatch::placed_instance(at, "spreadsheet", source->source_hash),
      [&](sqlite::Database& db, const CanvasInstance& created) {
        auto seeded = dataset_store::copy_dataset_columns(db, source->id, created.id);
        return seeded.has_value() && seeded->has_value();
      },
      search_sync::index_new_dataset);
  if (!canvas) return refuse(detail::creation_failure(canvas.error()));
  return finish_converted(at.page_id, *canvas);
}

}  // namespace dataset_dispatch_copy_detail

dataset_dispatch_copy_detail::Created convert_to_editable(NotebookHandle& handle,
                                                          const ConvertToEditableRequest& req) {
  using namespace dataset_dispatch_copy_detail;
  return detail::create_placed(handle, req.at, [&](const BlobStore&, const BundleConnection& conn) {
    return convert(conn, req);
  });
}

dataset_dispatch_copy_detail::Created create_form_target(NotebookHandle& handle,
                                                         const CreateFormTargetRequest& req) {
  using namespace dataset_dispatch_copy_detail;
  return detail::create_placed(handle, req.at, [&](const BlobStore&, const BundleConnection& conn) {
    return seed_form_target(conn, req);
  });
}

dataset_dispatch_copy_detail::Created create_blank_form_target(
    NotebookHandle& handle, const CreateBlankFormTargetRequest& req) {
  using namespace dataset_dispatch_copy_detail;
  const PagePlacement& at = req.at;
  return detail::create_placed(
      handle, at, [&](const BlobStore& store, const BundleConnection& conn) -> Created {
        auto canvas = detail::create_on_blank_marker(store, conn, at, "csv", {}, {},
                                                     search_sync::index_new_dataset);
        if (!canvas) return std::unexpected(std::move(canvas.error()));
        return finish_converted(at.page_id, *canvas);
      });
}

}  // namespace qm::dataset_dispatch
