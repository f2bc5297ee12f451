// Placing a canvas that owns content in tables of its own (a table's
// dataset, a calendar's events): the canvas, its content and what keeps the
// index in step commit together, so a kill or a failure never leaves a
// canvas without its content.
//
//   1. Under the connection lock, in one immediate transaction,
//      `instances::insert_instance` writes the canvas; its refusal is handed
//      back as the store's error.
//   2. The caller's writer stores the content in the same transaction; it
//      answers whether it did. A content not written rolls the canvas back
//      with it: no clean-up is needed, and none can fail.
//   3. `also` (the index rows of the content) runs before COMMIT and cannot
//      fail the creation.
//
// The caller holds NotebookHandle throughout and not the connection lock. It
// words and audits the failures itself; the content's own error text is
// never part of them.
#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "errors/error.h"
#include "platform/pause_point.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/errors/database.h"
#include "svc-file/instances.h"

namespace qm::canvas_content {

// The content was not written; nothing of the canvas stays.
struct ContentNotWritten {};

// Step 1's refusal, or step 2's failure.
using CreationFailure = std::variant<SvcFileError, ContentNotWritten>;

// The pause point (platform/pause_point.h) between the canvas row and its
// content, where a test kills an import.
inline constexpr std::string_view kCanvasWrittenPoint = "canvas_content.canvas_written";

// Steps 1 to 3. `write(db, canvas)` runs with the connection locked and
// answers true when the content is stored.
template <class Write>
std::expected<CanvasInstance, CreationFailure> create_with_content(
    const BundleConnection& conn, const instances::NewInstance& canvas, Write&& write,
    const bundle::AlsoCommit<CanvasInstance>& also = {}) {
  bool written = true;
  auto created = bundle::in_write_transaction(
      conn, bundle::Begin::immediate,
      [&](sqlite::Database& db) -> SvcResult<CanvasInstance> {
        auto row = instances::insert_instance(db, canvas);
        if (!row) return row;
        pause_point(kCanvasWrittenPoint);
        written = std::forward<Write>(write)(db, std::as_const(*row));
        // Any error rolls the canvas back; this one is never shown.
        if (!written) return std::unexpected(svc_error::Sqlite{"content not written"});
        return row;
      },
      also);
  if (!written) return std::unexpected(CreationFailure(ContentNotWritten{}));
  if (!created) return std::unexpected(CreationFailure(std::move(created.error())));
  return std::move(*created);
}

}  // namespace qm::canvas_content
