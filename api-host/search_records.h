// The request and reply records of the search family (search_query,
// parse_search_query, search_capabilities, rebuild_search_index), with their
// JSON field names in declaration order. The query tree, the notices, the
// vocabulary's entries and the hits are search's own types with their codecs
// beside them (svc-search/search_ast.h, svc-search/query_reading.h,
// svc-search/query_vocab.h, svc-search/search_hit.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "svc-search/query_reading.h"
#include "svc-search/query_vocab.h"
#include "svc-search/search_ast.h"
#include "svc-search/search_hit.h"

namespace qm {

// --- requests -----------------------------------------------------------------

// A tree to run, and the page of results: `limit` entries (the service caps
// it at 200) after skipping `offset`.
struct SearchQueryRequest {
  SearchAstDto query;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  static constexpr auto kRecord = records::record<SearchQueryRequest>(
      "SearchQueryRequest", records::field("query", &SearchQueryRequest::query),
      records::field("limit", &SearchQueryRequest::limit),
      records::field("offset", &SearchQueryRequest::offset));
};

// Which language reads a typed text: the query language or free text.
enum class SearchMode { advanced, plain };
constexpr std::array<std::string_view, 2> record_words(SearchMode) { return {"advanced", "plain"}; }

struct ParseSearchQueryRequest {
  std::string text;
  SearchMode mode = SearchMode::advanced;
  static constexpr auto kRecord = records::record<ParseSearchQueryRequest>(
      "ParseSearchQueryRequest", records::field("text", &ParseSearchQueryRequest::text),
      records::field("mode", &ParseSearchQueryRequest::mode));
};

// No fields: any object and an empty array read.
struct SearchCapabilitiesRequest {
  static constexpr auto kRecord =
      records::record<SearchCapabilitiesRequest>("SearchCapabilitiesRequest");
};

struct RebuildSearchIndexRequest {
  static constexpr auto kRecord =
      records::record<RebuildSearchIndexRequest>("RebuildSearchIndexRequest");
};

// --- replies ------------------------------------------------------------------

// The reply of search_query: one page of hits; `returned` is their number.
struct SearchResultsDto {
  std::vector<SearchHit> hits;
  std::uint32_t returned = 0;
  static constexpr auto kRecord = records::record<SearchResultsDto>(
      "SearchResultsDto", records::field("hits", &SearchResultsDto::hits),
      records::field("returned", &SearchResultsDto::returned));
};

// The reply of parse_search_query: the tree (null when the text gives none)
// and the notices in the order they arose.
struct ParsedSearchQueryDto {
  std::optional<SearchAstDto> query;
  std::vector<SearchDiagnostic> diagnostics;
  static constexpr auto kRecord = records::record<ParsedSearchQueryDto>(
      "ParsedSearchQueryDto", records::optional("query", &ParsedSearchQueryDto::query),
      records::field("diagnostics", &ParsedSearchQueryDto::diagnostics));
};

// A tag name (`canonical` none) or an alias with the name of its tag.
struct SearchTagEntry {
  std::string name;
  std::optional<std::string> canonical;
  static constexpr auto kRecord = records::record<SearchTagEntry>(
      "SearchTagEntry", records::field("name", &SearchTagEntry::name),
      records::optional("canonical", &SearchTagEntry::canonical));
};

// The class of value a field prefix takes, as capabilities name it.
using SearchFieldDomain = FieldDomain;

// The reply of search_capabilities: the vocabulary of the query language and
// the names of the open notebook it may refer to.
struct SearchCapabilitiesDto {
  std::vector<SearchFieldDto> fields;
  std::vector<std::string> kinds;
  std::vector<std::string> date_forms;
  std::vector<SearchTagEntry> tags;
  std::vector<ScopeEntry> notebooks;
  std::vector<ScopeEntry> sections;
  bool tags_truncated = false;
  bool notebooks_truncated = false;
  bool sections_truncated = false;
  bool supports_glob = true;
  std::vector<std::string> glob_metachars;
  static constexpr auto kRecord = records::record<SearchCapabilitiesDto>(
      "SearchCapabilitiesDto", records::field("fields", &SearchCapabilitiesDto::fields),
      records::field("kinds", &SearchCapabilitiesDto::kinds),
      records::field("date_forms", &SearchCapabilitiesDto::date_forms),
      records::field("tags", &SearchCapabilitiesDto::tags),
      records::field("notebooks", &SearchCapabilitiesDto::notebooks),
      records::field("sections", &SearchCapabilitiesDto::sections),
      records::field("tags_truncated", &SearchCapabilitiesDto::tags_truncated),
      records::field("notebooks_truncated", &SearchCapabilitiesDto::notebooks_truncated),
      records::field("sections_truncated", &SearchCapabilitiesDto::sections_truncated),
      records::field("supports_glob", &SearchCapabilitiesDto::supports_glob),
      records::field("glob_metachars", &SearchCapabilitiesDto::glob_metachars));
};

// The reply of rebuild_search_index: how many index rows the rebuild wrote.
struct RebuildSearchIndexDto {
  std::uint64_t rows_indexed = 0;
  static constexpr auto kRecord = records::record<RebuildSearchIndexDto>(
      "RebuildSearchIndexDto",
      records::field("rows_indexed", &RebuildSearchIndexDto::rows_indexed));
};

}  // namespace qm
