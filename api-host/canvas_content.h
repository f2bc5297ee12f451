// Placing a canvas that owns content in tables of its own (a table's
// dataset, a calendar's events). The canvas store commits a new canvas in a
// transaction of its own, so the content is written in a second one, and a
// content that cannot be written takes the canvas out again:
//
//   1. `instances::create_instance` commits the canvas (its own lock and
//      transaction); its refusal is handed back as the store's error.
//   2. Under the connection lock, taken here and let go at once, the
//      caller's writer stores the content; it answers whether it did. A lock
//      that cannot be taken counts as a content not written.
//   3. A content not written: `instances::delete_instance` removes the
//      canvas again (what hangs off it goes by cascade). When that fails too
//      the canvas stays without content, for the health repair to reclaim,
//      and the failure says so (`cleaned_up` false).
//
// The caller holds NotebookHandle throughout and not the connection lock. It
// words and audits the failures itself; the content's own error text is
// never part of them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "svc-file/bundle_connection.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/error.h"
#include "svc-file/instances.h"

namespace qm::canvas_content {

// Appended to a content failure's message when the canvas could not be
// removed again.
inline constexpr std::string_view kCleanupFailedSuffix =
    "; cleanup failed (orphan reclaimable via reconcile)";

// The content was not written; the canvas was removed again, or not.
struct ContentNotWritten {
  bool cleaned_up = false;
};

// Step 1's refusal, or step 2's failure.
using CreationFailure = std::variant<SvcFileError, ContentNotWritten>;

// The answer of a content failure: `message`, followed by the clean-up
// suffix when the canvas stayed.
std::string failure_message(std::string_view message, ContentNotWritten failure);
// Its audit reason: `reason`, or `reason` + "_cleanup_failed".
std::string failure_reason(std::string_view reason, ContentNotWritten failure);

// Step 3: removes the canvas after its content failed.
ContentNotWritten remove_contentless(const BundleConnection& conn, std::string_view canvas_id);

// Steps 1 to 3. `write(db, canvas)` runs with the connection locked and
// answers true when the content is stored.
template <class Write>
std::expected<CanvasInstance, CreationFailure> create_with_content(
    const BundleConnection& conn, const instances::NewInstance& canvas, Write&& write) {
  auto created = instances::create_instance(conn, canvas);
  if (!created) return std::unexpected(CreationFailure(std::move(created.error())));
  bool written = false;
  if (auto guard = bundle::lock_connection(conn)) {
    written = std::forward<Write>(write)(guard->db(), std::as_const(*created));
  }
  if (!written) return std::unexpected(CreationFailure(remove_contentless(conn, created->id)));
  return std::move(*created);
}

}  // namespace qm::canvas_content
