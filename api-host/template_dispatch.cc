/*
 * Copies the canvases of one page to another in the open notebook and answers how many were made.
 * The form of both page ids is checked first, before the notebook is asked for. The copies and
 * their search rows then share one transaction, and the outcome is audited after it has ended. The
 * engine reaches the dataset store through the function pointers that table_copies hands out.
 */
#include "api-host/template_dispatch.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/errors/database.h"
#include "svc-localdb/dataset_store.h"
#include "toolkit/audit_emit.h"

namespace qm::template_dispatch {
namespace template_dispatch_detail {

constexpr std::string_view kCopiedOp = "page_canvases_copied";
constexpr std::string_view kCountOverflow = "internal: copy count overflow";

bool is_reference_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// A table store copy as the engine takes it: none (no dataset) is no error.
template <auto StoreCopy>
templates::CopyResult<void> table_copy(sqlite::Database& db, std::string_view source_id,
                                       std::string_view copy_id) {
  auto copied = StoreCopy(db, source_id, copy_id);
  // The engine's results carry text, so the store's own error is flattened here; what the store
  // answers on success is dropped.
  if (!copied) return std::unexpected(copied.error().display());
  return {};
}

// The copy in one transaction under the connection mutex, which is free
// again when this returns; a failure leaves the notebook as it was. The
// copies are indexed in the same transaction.
templates::CopyResult<std::uint32_t> copy_in_transaction(const BundleConnection& conn,
                                                         const CopyPageCanvasesRequest& req) {
  auto map = bundle::in_write_transaction_as(
      conn, bundle::Begin::deferred,
      [&](sqlite::Database& db) -> templates::CopyResult<templates::CanvasIdMap> {
        auto copies =
            templates::copy_page_canvases(db, req.source_page_id, req.dest_page_id,
                                          templates::CopyMode::plain, std::nullopt, table_copies());
        // Checked inside the transaction, so that refusing an oversized copy also undoes it. It
        // also keeps the narrowing cast below from losing digits.
        if (copies && copies->size() > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(std::string(kCountOverflow));
        }
        return copies;
      },
      command_failure::display_of,
      bundle::AlsoCommit<templates::CanvasIdMap>(search_sync::index_canvas_copies));
  if (!map) return std::unexpected(std::move(map.error()));
  return static_cast<std::uint32_t>(map->size());
}

}  // namespace template_dispatch_detail

// Looks at length and characters only, in either letter case. Where the hyphens stand, and whether
// such a page exists, is not decided here.
bool is_page_reference(std::string_view id) {
  using namespace template_dispatch_detail;
  if (id.size() != 36) return false;
  for (const char c : id) {
    if (!is_reference_byte(c)) return false;
  }
  return true;
}

templates::TableCopies table_copies() {
  using namespace template_dispatch_detail;
  // Both entries have the same signature, so swapping them would still compile; the order must
  // follow the fields of TableCopies.
  return {&table_copy<&dataset_store::copy_dataset>,
          &table_copy<&dataset_store::copy_dataset_blank_rows>};
}

std::expected<std::uint32_t, std::string> copy_page_canvases(NotebookHandle& handle,
                                                             const CopyPageCanvasesRequest& req) {
  using namespace template_dispatch_detail;
  // The event names only the reason; the rejected text itself is not logged.
  if (!is_page_reference(req.source_page_id) || !is_page_reference(req.dest_page_id)) {
    audit_emit::emit_failure(kMutationFailedTarget, kCopiedOp, {{"reason", "invalid_id"}});
    return std::unexpected(std::string(kInvalidPageReference));
  }
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<std::uint32_t, std::string> {
        // The transaction is over when this returns, so a success event is not written for a copy
        // that was rolled back. On failure the event gets a fixed word and the caller the full
        // text.
        auto copied = copy_in_transaction(conn, req);
        if (!copied) {
          audit_emit::emit_failure(kMutationFailedTarget, kCopiedOp, {{"reason", "copy_failed"}});
          return std::unexpected(std::move(copied.error()));
        }
        audit_emit::emit_success(kMutationTarget, kCopiedOp, {{"count", *copied}});
        return *copied;
      });
}

}  // namespace qm::template_dispatch
