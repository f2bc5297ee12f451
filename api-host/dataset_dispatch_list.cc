// `list_dataset`: a table read back for display, at most its first 1,000
// rows in the asked order.
#include <nlohmann/json.hpp>
#include <utility>

#include "api-host/dataset_dispatch.h"
#include "api-host/notebook_guard.h"
#include "records/record.h"
#include "svc-localdb/dataset_store.h"

namespace qm::dataset_dispatch {
namespace dataset_dispatch_list_detail {

using Listed = std::expected<std::optional<DatasetListing>, std::string>;

constexpr std::string_view kReadFailed = "internal: dataset read failed";

// Answers a failed lock and a failed read alike. The store's own error text is dropped here, so a
// caller cannot tell which step failed.
std::unexpected<std::string> read_failed() { return std::unexpected(std::string(kReadFailed)); }

DatasetColumnDto column_reply(DatasetColumnRecord column) {
  return {std::move(column.col_key), std::move(column.name), std::move(column.type_hint),
          column.position};
}

// The cells leave as one JSON text keyed by column key, not by column name; a row without values
// is sent as `{}`.
DatasetRowDto row_reply(DatasetRowRecord row) {
  return {std::move(row.id), row.seq, records::to_text(row.cells)};
}

// The three reads, under one hold of the connection lock.
Listed read_listing(sqlite::Database& db, const ListDatasetRequest& req) {
  // Two layers are unwrapped here: the outer one says whether the read worked, the inner one
  // whether the instance has a dataset at all.
  auto dataset = dataset_store::dataset_for_instance(db, req.instance_id);
  if (!dataset) return read_failed();
  // An instance without a dataset is a success holding nothing, not an error.
  if (!dataset->has_value()) return std::optional<DatasetListing>();
  auto columns = dataset_store::list_columns(db, (*dataset)->id);
  if (!columns) return read_failed();
  // The view points into `req`, which must outlive the read. An unset key means no sort column,
  // while an empty string is still passed on as a key.
  std::optional<std::string_view> sort_key;
  if (req.sort_col_key) sort_key = *req.sort_col_key;
  // The whole table is read in order and cut afterwards, so the kept rows are the first of the
  // full sort.
  auto rows = dataset_store::list_rows(db, (*dataset)->id, sort_key, req.descending);
  if (!rows) return read_failed();
  // The test keeps `resize` from padding a shorter table with default rows. The dataset's own
  // `row_count` is left at the full count.
  if (rows->size() > kListedRows) rows->resize(kListedRows);

  // Moves the dataset record out, so the reads that need its id have to come before this.
  DatasetListing listing{.dataset = std::move(**dataset), .columns = {}, .rows = {}};
  listing.columns.reserve(columns->size());
  for (auto& column : *columns) listing.columns.push_back(column_reply(std::move(column)));
  listing.rows.reserve(rows->size());
  for (auto& row : *rows) listing.rows.push_back(row_reply(std::move(row)));
  return std::optional<DatasetListing>(std::move(listing));
}

}  // namespace dataset_dispatch_list_detail

dataset_dispatch_list_detail::Listed list_dataset(NotebookHandle& handle,
                                                  const ListDatasetRequest& req) {
  using namespace dataset_dispatch_list_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) -> Listed {
        // The guard lives until the listing has been built, because `read_listing` works on the
        // database it gives out.
        auto guard = bundle::lock_connection(conn);
        if (!guard) return read_failed();
        return read_listing(guard->db(), req);
      });
}

}  // namespace qm::dataset_dispatch
