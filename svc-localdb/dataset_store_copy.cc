// The dataset copies of page copies. Until table copies are built, only a
// source without a dataset can be copied: anything else is refused rather
// than copied without its content.
#include <optional>
#include <string_view>

#include "svc-localdb/dataset_store.h"

namespace qm::dataset_store {
namespace {

inline constexpr std::string_view kNotAvailable = "table copies are not available yet";

LocaldbResult<std::optional<DatasetRecord>> refuse_unless_no_dataset(
    sqlite::Database& db, std::string_view source_instance_id) {
  auto source = dataset_for_instance(db, source_instance_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::nullopt;
  return std::unexpected(localdb_error::InvalidInput{std::string(kNotAvailable)});
}

}  // namespace

LocaldbResult<std::optional<DatasetRecord>> copy_dataset(sqlite::Database& db,
                                                         std::string_view source_instance_id,
                                                         std::string_view /*target_instance_id*/) {
  return refuse_unless_no_dataset(db, source_instance_id);
}

LocaldbResult<std::optional<DatasetRecord>> copy_dataset_blank_rows(
    sqlite::Database& db, std::string_view source_instance_id,
    std::string_view /*target_instance_id*/) {
  return refuse_unless_no_dataset(db, source_instance_id);
}

}  // namespace qm::dataset_store
