// What the files of dataset_dispatch share and no one else uses: the
// wording of the family's refusals, the placement test without its audit,
// the canvas a creator places, the answer of a failed two-step creation, the
// steps the canvas creators run first, and the blank tables' canvas on the
// one marker blob.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-host/canvas_content.h"
#include "api-host/command_failure.h"
#include "api-host/dataset_dispatch.h"
#include "api-host/dataset_records.h"
#include "api-host/instance_records.h"
#include "api-host/notebook_guard.h"
#include "svc-file/blob_store.h"
#include "svc-file/bundle.h"
#include "svc-file/instances.h"
#include "svc-localdb/cells_text.h"

namespace qm::dataset_dispatch::detail {

inline constexpr std::string_view kBlobStoreUnavailable = "internal: blob store unavailable";
inline constexpr std::string_view kBlobStoreFailed = "internal: blob store failed";
inline constexpr std::string_view kStoreFailedReason = "dataset_store_failed";
inline constexpr std::string_view kStoreFailed = "dataset store failed";
inline constexpr std::size_t kHashPrefix = 8;

// The first eight characters of a blob's hash, as the audits carry it.
std::string_view hash_prefix(std::string_view hash);

// Why a placement is refused (reason and message), before any audit; none
// when it passes.
std::optional<command_failure::CommandFailure> placement_refusal(std::size_t settings_bytes,
                                                                 std::int64_t width,
                                                                 std::int64_t height);

// The reason and message of a creation that failed at the canvas (mapped by
// `map_instance_error`) or at its dataset.
command_failure::CommandFailure creation_failure(const canvas_content::CreationFailure& failure);

// The notebook's blob store, which every creator opens (a failure answers
// "internal: blob store unavailable", not audited).
std::expected<BlobStore, std::string> open_blob_store(const NotebookBundle& notebook,
                                                      const BundleConnection& conn);

// What every creator that places a table from nothing or from another
// table runs first: the placement checks (`check_placement`, audited), the
// notebook guard, the blob store (`open_blob_store`, opened whether or not
// the creator writes a blob); then `work(store, conn)`.
template <class Work>
std::expected<CanvasInstanceDto, std::string> create_placed(NotebookHandle& handle,
                                                            const PagePlacement& at, Work&& work) {
  if (auto placed = check_placement(at.settings.size(), at.placement.width, at.placement.height);
      !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle& notebook,
          const BundleConnection& conn) -> std::expected<CanvasInstanceDto, std::string> {
        auto store = open_blob_store(notebook, conn);
        if (!store) return std::unexpected(std::move(store.error()));
        return std::forward<Work>(work)(*store, conn);
      });
}

// A blank table's canvas: the marker blob stored in `store` (a read-only
// notebook included, "internal: blob store failed"), then a `spreadsheet` canvas
// naming it whose dataset ("table" shaped) has `source_kind`, `columns` and
// `rows`, and `also` committed with them (canvas_content.h). Refusals are
// audited as `dataset_edit_rejected` and answered; the caller audits the
// success.
std::expected<CanvasInstance, std::string> create_on_blank_marker(
    const BlobStore& store, const BundleConnection& conn, const PagePlacement& at,
    std::string_view source_kind, std::span<const IngestedColumn> columns,
    std::span<const CellsText> rows, const bundle::AlsoCommit<CanvasInstance>& also = {});

}  // namespace qm::dataset_dispatch::detail
