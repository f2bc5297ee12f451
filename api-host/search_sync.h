// How the commands keep the search index (svc-search/) in step: the calls
// the notebook session and the health commands make
//
//   check_fts_integrity  the full-text tables' integrity check
//   rebuild_fts_tables   rebuild of both full-text tables
//   audit_index_rebuild_failed
//                        the audit of a failed rebuild of the whole index
//   open_maintenance     the index maintenance run at open
//                        (search_sync_maintenance.h)
//
// and the upkeep hooks the tree and canvas commands run as part of their
// changes. Each hook runs on the locked connection inside the change's own
// transaction, after the change's store work succeeded and before it
// commits (passed to the store as its follow-up, svc-file/bundle_write.h),
// so a kill leaves both the change and its index rows or neither. Each index
// write is a savepoint of that transaction: a failed one undoes only itself,
// and the change still commits. A hook audits its own outcome and never
// fails the change; its outcome is told on the search area's audit trail:
// "search_indexed" / "search_removed" with `source_kind`, `source_id` and
// `count`, or "search_index_failed" with a `reason` in place of the count.
// A failed write leaves the rows it would have changed as they were; a full
// rebuild rewrites them. The hooks live in search_sync_*.cc; the table and
// calendar canvases' hooks are declared in search_sync_data.h.
//
// The two full-text operations, the audit of a failed rebuild and the
// maintenance at open are defined in search_sync_maintenance.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/notebook_state.h"
#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/node_row.h"
#include "svc-file/templates.h"
#include "svc-search/search_index_backfill.h"

namespace qm::search_sync {

// Runs FTS5's integrity check on each table under the connection lock.
// Nothing when both pass; the name of the first table whose check reports
// corruption; an error (a lock failure, any other SQLite failure) otherwise.
SvcResult<std::optional<std::string>> check_fts_integrity(const BundleConnection& conn);

// Rebuilds both full-text tables from the stored index rows in one
// immediate transaction under the connection lock. ReadOnlyBundle on a
// read-only notebook; a SQLite failure rolls back and is the Sqlite variant.
SvcResult<void> rebuild_fts_tables(const BundleConnection& conn);

// A rebuild of the whole index (the rebuild command's) that failed, on the
// search area's audit trail: "search_index_failed" for source "<rebuild>"
// of kind "<maintenance>", reason "rebuild_failed".
void audit_index_rebuild_failed();

// The search maintenance run when a notebook opens, with no lock held; never
// fails, audits every failure. When the slot is free: probes the index (does
// it need a backfill? the source volume); at most `threshold` sources: the
// full-text tables checked (and both rebuilt when one fails), then an empty
// index backfilled inline; above it: an empty index backfilled on a thread
// of its own (search_sync_maintenance.h), the open returning at once.
// Batches of `batch`. `progress` is not used (pass nullptr).
void open_maintenance(const BundleConnection& conn, NotebookHandle& handle, std::uint64_t threshold,
                      std::size_t batch, std::atomic<std::uint64_t>* progress);

// ---- upkeep hooks of the tree and canvas commands ----

// (Re)writes the index entry of a node just inserted or renamed.
void index_node(sqlite::Database& db, std::string_view node_id, std::string_view name);

// (Re)writes the index entry of every node of a subtree just written (a
// copy), each as `index_node` writes one.
void index_subtree(sqlite::Database& db, std::string_view node_id);

// A subtree as a deletion sees it before the rows go: every node of it, the
// node itself included, and the pages among them.
struct SubtreeCapture {
  std::vector<std::string> nodes;
  std::vector<std::string> pages;
};

// The subtree under `node_id`; two empty lists when anything fails.
SubtreeCapture capture_subtree(sqlite::Database& db, std::string_view node_id);

// Deletes the index rows whose source is one of the captured nodes or whose
// page scope is one of the captured pages; nothing for an empty capture.
void remove_subtree(sqlite::Database& db, const SubtreeCapture& captured);

// Rewrites the page scope of the index rows of a subtree just moved.
void rescope_moved_subtree(sqlite::Database& db, std::string_view node_id);

// Stores the caption and alternative text found in a canvas's settings as
// its `picture_caption` row; called after every create and update of a
// canvas, whatever its kind.
void index_picture_caption(sqlite::Database& db, std::string_view page_id,
                           std::string_view instance_id, std::string_view settings);

// What a canvas's deletion takes out of the index besides its own rows:
// its calendar events and its dataset.
struct InstanceSources {
  std::vector<std::string> event_ids;
  std::optional<std::string> dataset_id;
};

// The sources of a canvas, read before it is deleted; a failed read gives an
// empty part.
InstanceSources collect_instance_sources(sqlite::Database& db, std::string_view instance_id);

// Removes the index rows of a deleted canvas and of its collected sources.
void remove_instance(sqlite::Database& db, std::string_view instance_id,
                     const InstanceSources& sources);

// Writes the index rows of a rich-text canvas from its document text.
void index_rich_text(sqlite::Database& db, std::string_view page_id, std::string_view canvas_id,
                     std::string_view document);

// Writes the index rows of canvases just copied (svc-file/templates.h), the
// values of `copies`, as their creation and the saves of their content wrote
// those of their sources: each one's caption, a rich-text canvas's document
// and a table's dataset (a copied calendar has no events of its own). A copy
// that cannot be read is audited and skipped.
void index_canvas_copies(sqlite::Database& db, const templates::CanvasIdMap& copies);

// The same for a page just made as a copy of another: its own entry, as an
// insert writes one, and the rows of every canvas on it.
void index_page_copy(sqlite::Database& db, const NodeRow& page);

}  // namespace qm::search_sync
