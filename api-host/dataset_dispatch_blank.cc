// `create_editable_table`: a blank editable table, three untyped columns
// "Column 1" to "Column 3" (c0 to c2) and three empty rows, whose canvas
// names the one blank marker blob; and that canvas for every blank table.
#include <string>
#include <utility>
#include <vector>

#include "api-host/canvas_content.h"
#include "api-host/dataset_dispatch.h"
#include "api-host/dataset_dispatch_internal.h"
#include "api-host/instance_dispatch.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync_data.h"
#include "svc-file/blob_store.h"
#include "svc-localdb/cells_text.h"
#include "svc-localdb/dataset_store.h"
#include "toolkit/audit_emit.h"

namespace qm::dataset_dispatch {
namespace dataset_dispatch_blank_detail {

using Created = std::expected<CanvasInstanceDto, std::string>;

// Builds the starting columns and rows of a blank table in memory, then has a shared creator store
// the marker blob, place a canvas on its hash and write the dataset as part of that canvas's
// creation. The blob comes first because the canvas needs its hash. The shared creator audits its
// own refusals, so its callers only pass the error text on; auditing success is left to them,
// since they record different ops.
constexpr int kBlankColumns = 3;
constexpr int kBlankRows = 3;

std::vector<IngestedColumn> blank_columns() {
  std::vector<IngestedColumn> columns;
  for (int i = 0; i < kBlankColumns; ++i) {
    // Keys count from 0 and names from 1: i = 2 gives c2, "Column 3", position 2. The keys keep
    // the form next_column_key counts, so the first column added to an untouched blank table gets
    // c3.
    columns.push_back({.col_key = "c" + std::to_string(i),
                       .name = "Column " + std::to_string(i + 1),
                       .position = i,
                       .type_hint = ColumnTypeHint::unknown});
  }
  return columns;
}

std::vector<CellsText> blank_rows() { return std::vector<CellsText>(kBlankRows); }

Created create_blank(const BlobStore& store, const BundleConnection& conn,
                     const PagePlacement& at) {
  auto canvas = detail::create_on_blank_marker(store, conn, at, "paste", blank_columns(),
                                               blank_rows(), search_sync::index_new_dataset);
  // The refusal was audited where it arose; auditing it again here would record one failure twice.
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  audit_emit::emit_success(
      kMutationTarget, "dataset_created_blank",
      {{"page_id", at.page_id}, {"sha256_prefix", detail::hash_prefix(canvas->source_hash)}});
  return instance_dispatch::instance_reply(*canvas);
}

}  // namespace dataset_dispatch_blank_detail

namespace detail {

std::expected<BlobStore, std::string> open_blob_store(const NotebookBundle& notebook,
                                                      const BundleConnection& conn) {
  auto store = BlobStore::open(notebook.blobs_dir(), conn);
  // The cause of a failed open is dropped for one fixed message, and nothing is audited here.
  if (!store) return std::unexpected(std::string(kBlobStoreUnavailable));
  return std::move(*store);
}

std::expected<CanvasInstance, std::string> create_on_blank_marker(
    const BlobStore& store, const BundleConnection& conn, const PagePlacement& at,
    std::string_view source_kind, std::span<const IngestedColumn> columns,
    std::span<const CellsText> rows, const bundle::AlsoCommit<CanvasInstance>& also) {
  auto marker = blob_store::put(store, kBlankMarker);
  if (!marker) return std::unexpected(reject_edit("internal", kBlobStoreFailed));
  auto canvas = canvas_content::create_with_content(
      conn, instance_dispatch::placed_instance(at, "spreadsheet", marker->hash),
      [&](sqlite::Database& db, const CanvasInstance& created) {
        // The store's error is reduced to false here, which makes the canvas creation fail too.
        // Both spans can be empty, as create_blank_form_target passes them.
        return dataset_store::create_dataset(db, created.id, "table", source_kind, columns, rows)
            .has_value();
      },
      also);
  if (!canvas) {
    const command_failure::CommandFailure failure = creation_failure(canvas.error());
    // The reason goes to the audit; only the message goes back to the caller.
    return std::unexpected(reject_edit(failure.reason, failure.message));
  }
  return std::move(*canvas);
}

}  // namespace detail

dataset_dispatch_blank_detail::Created create_editable_table(
    NotebookHandle& handle, const CreateEditableTableRequest& req) {
  using namespace dataset_dispatch_blank_detail;
  const PagePlacement& at = req.at;
  return detail::create_placed(handle, at,
                               [&](const BlobStore& store, const BundleConnection& conn) {
                                 return create_blank(store, conn, at);
                               });
}

}  // namespace qm::dataset_dispatch
