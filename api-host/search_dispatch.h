// The search commands: `search_query` runs a query tree on the open notebook
// and answers one page of hits, best first; `parse_search_query` reads a
// typed text in either language into a tree and notices; and
// `search_capabilities` answers the query vocabulary with the tag names,
// aliases, notebooks and sections of the open notebook.
//
// All three only read (a notebook open read-only answers the same), write no
// audit event, and hold the NotebookHandle mutex for their whole body (the
// notebook guard), the connection mutex inside it. Their refusals are plain
// texts: the guard's two, the tree check's four, the display text of a
// connection that cannot be locked, "search query failed" for any database
// error of a search (SQLite's own message is dropped), and "sqlite error:
// ..." for a listing that fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api-host/notebook_state.h"
#include "api-host/search_records.h"

namespace qm::search_dispatch {

inline constexpr std::string_view kSearchFailed = "search query failed";

std::expected<SearchResultsDto, std::string> search_query(NotebookHandle& handle,
                                                          const SearchQueryRequest& req);
std::expected<ParsedSearchQueryDto, std::string> parse_search_query(
    NotebookHandle& handle, const ParseSearchQueryRequest& req);
std::expected<SearchCapabilitiesDto, std::string> search_capabilities(
    NotebookHandle& handle, const SearchCapabilitiesRequest& req);

}  // namespace qm::search_dispatch
