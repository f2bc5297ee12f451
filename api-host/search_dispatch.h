// The search commands: `search_query` runs a query tree on the open notebook
// and answers one page of hits, best first; `parse_search_query` reads a
// typed text in either language into a tree and notices; and
// `search_capabilities` answers the query vocabulary with the tag names,
// aliases, notebooks and sections of the open notebook; and
// `rebuild_search_index` empties the index and fills it again from the
// notebook's sources.
//
// The three search commands only read (a notebook open read-only answers the same), write no
// audit event, and hold the NotebookHandle mutex for their whole body (the
// notebook guard), the connection mutex inside it. Their refusals are plain
// texts: the guard's two, the tree check's four, the display text of a
// connection that cannot be locked, "search query failed" for any database
// error of a search (SQLite's own message is dropped), and "sqlite error:
// ..." for a listing that fails.
//
// `rebuild_search_index` first stops and joins a running background
// backfill, then claims the search-maintenance slot ("search maintenance in
// progress" when another maintenance holds it; no event) and, under the
// notebook guard and one connection hold, runs the full rebuild as one
// transaction (a failure keeps the index as it was). Refusals after the
// claim: the guard's two texts, the read-only text, a connection that cannot
// be locked, "sqlite error: ..."; each audited "rebuild_failed" once the slot
// is given up. Success audits "search_rebuilt" with the rows and the orphaned
// tag and metadata rows (0 when that count fails) and answers the rows.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "api-host/notebook_state.h"
#include "api-host/search_records.h"

namespace qm::search_dispatch {

inline constexpr std::string_view kSearchFailed = "search query failed";
inline constexpr std::string_view kMaintenanceBusy = "search maintenance in progress";
// The full rebuild's batch size.
inline constexpr std::size_t kRebuildBatch = 200;

std::expected<SearchResultsDto, std::string> search_query(NotebookHandle& handle,
                                                          const SearchQueryRequest& req);
std::expected<ParsedSearchQueryDto, std::string> parse_search_query(
    NotebookHandle& handle, const ParseSearchQueryRequest& req);
std::expected<SearchCapabilitiesDto, std::string> search_capabilities(
    NotebookHandle& handle, const SearchCapabilitiesRequest& req);
std::expected<RebuildSearchIndexDto, std::string> rebuild_search_index(
    NotebookHandle& handle, const RebuildSearchIndexRequest& req);

}  // namespace qm::search_dispatch
