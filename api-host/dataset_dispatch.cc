// The imports of a table (a dropped or picked file, pasted text) and the
// routines every table creator shares.
#include "api-host/dataset_dispatch.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "api-host/canvas_content.h"
#include "api-host/dataset_dispatch_internal.h"
#include "api-host/file_import.h"
#include "api-host/file_pick.h"
#include "api-host/instance_dispatch.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync_data.h"
#include "platform/enum_words.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "records/count_field.h"
#include "svc-file/blob_store.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/import_source.h"
#include "svc-localdb/dataset_store.h"
#include "toolkit/audit_emit.h"

namespace qm::dataset_dispatch {

namespace detail {

std::string_view hash_prefix(std::string_view hash) { return hash.substr(0, kHashPrefix); }

std::optional<command_failure::CommandFailure> placement_refusal(std::size_t settings_bytes,
                                                                 std::int64_t width,
                                                                 std::int64_t height) {
  if (settings_bytes > kSettingsCap) {
    return command_failure::CommandFailure{
        "payload_too_large",
        "dataset settings exceed " + std::to_string(kSettingsCap) + " byte cap"};
  }
  if (width < 1 || height < 1) {
    return command_failure::CommandFailure{"invalid_geometry", "dataset width/height must be > 0"};
  }
  return std::nullopt;
}

command_failure::CommandFailure creation_failure(const canvas_content::CreationFailure& failure) {
  if (const auto* refused = std::get_if<SvcFileError>(&failure)) {
    return map_instance_error(*refused);
  }
  return {std::string(kStoreFailedReason), std::string(kStoreFailed)};
}

}  // namespace detail

namespace dataset_dispatch_detail {

namespace fs = std::filesystem;
using detail::kBlobStoreFailed;
using Imported = std::expected<DatasetImportDto, std::string>;

constexpr std::string_view kInvalidPath = "invalid dataset path";

// The table family's words for the steps every file import shares.
constexpr file_import::ImportWording kWording{
    .failed_target = kMutationFailedTarget,
    .rejected_op = "dataset_rejected",
    .invalid_path = kInvalidPath,
    .unavailable = "dataset source unavailable",
    .not_dropped = "dataset not from a drop event",
    .inside_bundle = "dataset source inside bundle",
    .content_failed = detail::kStoreFailed,
    .content_reason = detail::kStoreFailedReason,
};

// Audits a refused import and answers its message.
std::unexpected<std::string> reject(std::string_view reason, std::string_view message) {
  audit_rejected(reason);
  return std::unexpected(std::string(message));
}

std::unexpected<std::string> reject(const command_failure::CommandFailure& failure) {
  return reject(failure.reason, failure.message);
}

// A refused source read or reader: "dataset rejected: <word>".
template <class E>
std::unexpected<std::string> reject_word(E error) {
  const std::string_view word = word_of(error);
  return reject(word, "dataset rejected: " + std::string(word));
}

// From the source bytes on: blob, canvas, dataset, audit, index.
Imported store_import(const BlobStore& store, const BundleConnection& conn,
                      std::string_view source_kind, std::string_view bytes,
                      const ingest::IngestedTable& table, const PagePlacement& at) {
  auto blob = blob_store::put(store, bytes);
  if (!blob) return reject("internal", kBlobStoreFailed);
  auto canvas = canvas_content::create_with_content(
      conn, instance_dispatch::placed_instance(at, "database", blob->hash),
      [&](sqlite::Database& db, const CanvasInstance& created) {
        return dataset_store::create_dataset(db, created.id, table.shape, source_kind,
                                             table.columns, table.rows)
            .has_value();
      },
      search_sync::index_new_dataset);
  if (!canvas) return reject(detail::creation_failure(canvas.error()));
  DatasetImportDto reply = finish_import(at.page_id, blob->hash, source_kind, *canvas, table);
  return reply;
}

ingest::IngestResult<ingest::IngestedTable> read_table(std::string_view source_kind,
                                                       std::string_view bytes) {
  if (source_kind == "json") return ingest::json_records(bytes);
  return ingest::csv_records(bytes, /*header_row=*/true);
}

// From the notebook guard on, for a file that passed the request checks.
Imported import_into(const NotebookBundle& notebook, const BundleConnection& conn,
                     const fs::path& canonical, std::string_view source_kind,
                     const PagePlacement& at) {
  auto store = detail::open_blob_store(notebook, conn);
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto outside = file_import::refuse_inside_notebook(kWording, notebook, canonical); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  // Never waits (no FIFO, no lock), so it may run under NotebookHandle.
  auto bytes = svc_file::read_import_source(canonical);
  if (!bytes) return reject_word(bytes.error());
  auto table = read_table(source_kind, *bytes);
  if (!table) return reject_word(table.error());
  return store_import(*store, conn, source_kind, *bytes, *table, at);
}

}  // namespace dataset_dispatch_detail

// ---- shared routines ----

std::expected<void, std::string> check_placement(std::size_t settings_bytes, std::int64_t width,
                                                 std::int64_t height) {
  if (auto refused = detail::placement_refusal(settings_bytes, width, height)) {
    return std::unexpected(reject_edit(refused->reason, refused->message));
  }
  return {};
}

command_failure::CommandFailure map_instance_error(const SvcFileError& error) {
  using namespace command_failure;
  static constexpr FailureRule kRules[] = {
      when<svc_error::NodeNotFound>("page_missing", display_text()),
      when<svc_error::ReadOnlyBundle>("internal", sentence("notebook is open read-only")),
      when<svc_error::UnknownInstanceKind>("unknown_kind", display_text()),
      when<svc_error::InstanceSourceMissing>("source_missing", display_text()),
  };
  static constexpr FailureTable kTable{kRules, internal_failure("dataset import")};
  return describe_failure(error, kTable);
}

std::string reject_edit(std::string_view reason, std::string_view message) {
  audit_emit::emit_failure(kMutationFailedTarget, "dataset_edit_rejected", {{"reason", reason}});
  return std::string(message);
}

void audit_rejected(std::string_view reason) {
  audit_emit::emit_failure(kMutationFailedTarget, "dataset_rejected", {{"reason", reason}});
}

DatasetImportDto finish_import(std::string_view page_id, std::string_view source_hash,
                               std::string_view source_kind, const CanvasInstance& canvas,
                               const ingest::IngestedTable& table) {
  using namespace dataset_dispatch_detail;
  const std::uint32_t rows = records::count_field(table.rows.size());
  const std::uint32_t columns = records::count_field(table.columns.size());
  audit_emit::emit_success(kMutationTarget, "dataset_imported",
                           {{"page_id", page_id},
                            {"sha256_prefix", detail::hash_prefix(source_hash)},
                            {"source_kind", source_kind},
                            {"row_count", rows},
                            {"column_count", columns}});
  return {
      .instance = instance_dispatch::instance_reply(canvas),
      .row_count = rows,
      .column_count = columns,
      .rows_truncated = records::count_field(table.rows_truncated),
      .columns_truncated = records::count_field(table.columns_truncated),
      .cells_truncated = records::count_field(table.cells_truncated),
  };
}

std::optional<std::string> source_kind_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  std::string word = ascii_lower(extension);
  if (word != "csv" && word != "json") return std::nullopt;
  return word;
}

// ---- the imports ----

dataset_dispatch_detail::Imported import_file(NotebookHandle& handle, DropEventAllowList& drops,
                                              const std::filesystem::path& path,
                                              const PagePlacement& at) {
  using namespace dataset_dispatch_detail;
  if (path.empty()) return reject("invalid_input", kInvalidPath);
  const auto source_kind = source_kind_of(path);
  if (!source_kind) return reject("unsupported_extension", "dataset must be .csv or .json");
  if (auto refused =
          detail::placement_refusal(at.settings.size(), at.placement.width, at.placement.height)) {
    return reject(*refused);
  }
  auto canonical = file_import::admit(kWording, drops, path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return import_into(notebook, conn, *canonical, *source_kind, at);
      });
}

dataset_dispatch_detail::Imported add_dataset(NotebookHandle& handle, DropEventAllowList& drops,
                                              const AddDatasetRequest& req) {
  using namespace dataset_dispatch_detail;
  auto path = file_import::read_path_text(kWording, req.path);
  if (!path) return std::unexpected(std::move(path.error()));
  return import_file(handle, drops, *path, req.at);
}

std::expected<std::optional<DatasetImportDto>, std::string> pick_dataset(
    NotebookHandle& handle, DropEventAllowList& drops, const PickDatasetRequest& req,
    FilePicker& picker) {
  using namespace dataset_dispatch_detail;
  return file_pick::pick_and_import(
      picker, dataset_filter(), drops, {kMutationTarget, "table"},
      [&](const fs::path& path) { return import_file(handle, drops, path, req.at); },
      [](const DatasetImportDto& imported) { return imported.instance.id; });
}

dataset_dispatch_detail::Imported paste_dataset(NotebookHandle& handle,
                                                const PasteDatasetRequest& req) {
  using namespace dataset_dispatch_detail;
  if (trim_unicode_white_space(req.text).empty()) {
    return reject("empty_paste", "pasted data is empty");
  }
  if (req.text.size() > kPasteCap) {
    return reject("payload_too_large",
                  "pasted data exceeds " + std::to_string(kPasteCap) + " byte cap");
  }
  const PagePlacement& at = req.at;
  if (auto refused =
          detail::placement_refusal(at.settings.size(), at.placement.width, at.placement.height)) {
    return reject(*refused);
  }
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) -> Imported {
        auto store = detail::open_blob_store(notebook, conn);
        if (!store) return std::unexpected(std::move(store.error()));
        auto table = ingest::csv_records(req.text, /*header_row=*/true);
        if (!table) return reject_word(table.error());
        return store_import(*store, conn, "paste", req.text, *table, at);
      });
}

}  // namespace qm::dataset_dispatch
