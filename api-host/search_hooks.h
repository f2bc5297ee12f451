// The calls the notebook session and the health commands make into the
// search subsystem, in one place until that subsystem lands and takes them
// over:
//
//   search_index::check_fts_integrity  the full-text tables' integrity check
//   search_sync::rebuild_fts_tables    rebuild of both full-text tables
//   search_sync::open_maintenance      the index maintenance run at open;
//                                      does nothing yet (no index rows are
//                                      written before the search hooks exist)
//
// The two full-text operations are complete: they only run FTS5's own
// commands on the tables the schema creates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api-host/notebook_state.h"
#include "svc-file/connection.h"
#include "svc-file/error.h"

namespace qm::search_index {

// The two full-text tables, in the order they are checked and rebuilt.
inline constexpr std::string_view kFtsTable = "search_index_fts";
inline constexpr std::string_view kTrigramTable = "search_index_trgm";

// Runs FTS5's integrity check on each table under the connection lock.
// Nothing when both pass; the name of the first table whose check reports
// corruption; an error (a lock failure, any other SQLite failure) otherwise.
SvcResult<std::optional<std::string>> check_fts_integrity(const BundleConnection& conn);

}  // namespace qm::search_index

namespace qm::search_sync {

// Rebuilds both full-text tables from the stored index rows in one
// immediate transaction under the connection lock. ReadOnlyBundle on a
// read-only notebook; a SQLite failure rolls back and is the Sqlite variant.
SvcResult<void> rebuild_fts_tables(const BundleConnection& conn);

// The search maintenance run when a notebook opens (integrity probe, rebuild
// when needed, backfill inline or on a thread of its own above `threshold`
// source rows, in batches of `batch`). Call it with no lock held.
void open_maintenance(const BundleConnection& conn, NotebookHandle& handle, std::uint64_t threshold,
                      std::size_t batch, std::atomic<std::uint64_t>* progress);

}  // namespace qm::search_sync
