// The column edits: `add_column` (which forms the new key), `delete_column`,
// `rename_column`, `reorder_column`. Each reads the canvas's dataset and
// calls one store operation in the edit frame; a canvas without a dataset is
// "edit target not found".
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "api-host/dataset_dispatch.h"
#include "api-host/dataset_dispatch_edit_frame.h"
#include "api-host/search_sync_data.h"
#include "svc-localdb/dataset_store.h"
#include "svc-localdb/dataset_store_edit.h"
#include "toolkit/audit_emit.h"

namespace qm::dataset_dispatch {
namespace dataset_dispatch_edit_columns_detail {

using namespace localdb_error;
using detail::Edited;
using detail::run_edit;

// The number a key counts for: "c" then one or more decimal digits whose
// value fits a signed 64-bit number; none for any other key.
std::optional<std::int64_t> key_number(std::string_view key) {
  if (key.size() < 2 || key[0] != 'c') return std::nullopt;
  const std::string_view digits = key.substr(1);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// The dataset of the canvas being edited; none is the store's NotFound.
LocaldbResult<std::string> dataset_id_of(sqlite::Database& db, std::string_view instance_id) {
  auto dataset = dataset_store::dataset_for_instance(db, instance_id);
  if (!dataset) return std::unexpected(dataset.error());
  if (!*dataset) return std::unexpected(NotFound{Missing::Dataset, std::string(instance_id)});
  return std::move((*dataset)->id);
}

// The store work of `add_column`, all under one hold of the connection lock
// so that no other writer takes the key between the listing and the
// insert; answers the new key.
LocaldbResult<std::string> add_keyed_column(sqlite::Database& db, const AddColumnRequest& req,
                                            ColumnTypeHint type_hint) {
  auto dataset_id = dataset_id_of(db, req.instance_id);
  if (!dataset_id) return std::unexpected(dataset_id.error());
  auto columns = dataset_store::list_columns(db, *dataset_id);
  if (!columns) return std::unexpected(columns.error());
  std::optional<std::string> key = next_column_key(*columns);
  if (!key) return std::unexpected(InvalidInput{"no column key is left"});
  if (auto added =
          dataset_store::add_column(db, *dataset_id, *key, req.name, type_hint, req.position);
      !added) {
    return std::unexpected(added.error());
  }
  return std::move(*key);
}

// The store work of the three edits of an existing column: `op` on the
// canvas's dataset.
template <class Op>
auto on_dataset(std::string_view instance_id, Op op) {
  return [instance_id, op](sqlite::Database& db) -> LocaldbResult<void> {
    auto dataset_id = dataset_id_of(db, instance_id);
    if (!dataset_id) return std::unexpected(dataset_id.error());
    return op(db, *dataset_id);
  };
}

void audit_column(std::string_view op, std::string_view instance_id, std::string_view col_key) {
  audit_emit::emit_success(kMutationTarget, op,
                           {{"instance_id", instance_id}, {"col_key", col_key}});
}

}  // namespace dataset_dispatch_edit_columns_detail

std::optional<std::string> next_column_key(std::span<const DatasetColumnRecord> columns) {
  using namespace dataset_dispatch_edit_columns_detail;
  std::optional<std::int64_t> largest;
  for (const DatasetColumnRecord& column : columns) {
    const auto number = key_number(column.col_key);
    if (number && (!largest || *number > *largest)) largest = number;
  }
  if (!largest) return "c0";
  if (*largest == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return "c" + std::to_string(*largest + 1);
}

detail::Edited add_column(NotebookHandle& handle, const AddColumnRequest& req) {
  using namespace dataset_dispatch_edit_columns_detail;
  const ColumnTypeHint type_hint =
      ColumnTypeHint::parse(req.type_hint).value_or(ColumnTypeHint::unknown);
  return run_edit(
      handle, req.instance_id,
      [&](sqlite::Database& db) { return add_keyed_column(db, req, type_hint); },
      [&](sqlite::Database& db, const std::string& key) {
        audit_column("dataset_column_added", req.instance_id, key);
        search_sync::index_dataset_columns(db, req.instance_id, key, req.name);
      });
}

detail::Edited delete_column(NotebookHandle& handle, const DeleteColumnRequest& req) {
  using namespace dataset_dispatch_edit_columns_detail;
  return run_edit(handle, req.instance_id,
                  on_dataset(req.instance_id,
                             [&](sqlite::Database& db, const std::string& dataset_id) {
                               return dataset_store::delete_column(db, dataset_id, req.col_key);
                             }),
                  [&](sqlite::Database& db) {
                    audit_column("dataset_column_removed", req.instance_id, req.col_key);
                    search_sync::remove_dataset_column(db, req.instance_id, req.col_key);
                  });
}

detail::Edited rename_column(NotebookHandle& handle, const RenameColumnRequest& req) {
  using namespace dataset_dispatch_edit_columns_detail;
  return run_edit(
      handle, req.instance_id,
      on_dataset(req.instance_id,
                 [&](sqlite::Database& db, const std::string& dataset_id) {
                   return dataset_store::rename_column(db, dataset_id, req.col_key, req.new_name);
                 }),
      [&](sqlite::Database& db) {
        audit_column("dataset_column_renamed", req.instance_id, req.col_key);
        search_sync::index_dataset_columns(db, req.instance_id, req.col_key, req.new_name);
      });
}

detail::Edited reorder_column(NotebookHandle& handle, const ReorderColumnRequest& req) {
  using namespace dataset_dispatch_edit_columns_detail;
  return run_edit(handle, req.instance_id,
                  on_dataset(req.instance_id,
                             [&](sqlite::Database& db, const std::string& dataset_id) {
                               return dataset_store::move_column(db, dataset_id, req.col_key,
                                                                 req.new_position);
                             }),
                  [&](sqlite::Database&) {
                    audit_column("dataset_column_reordered", req.instance_id, req.col_key);
                  });
}

}  // namespace qm::dataset_dispatch
