#include "api-host/search_dispatch.h"

#include <utility>
#include <variant>

#include "api-host/notebook_guard.h"
#include "api-host/search_sync.h"
#include "api-host/search_sync_maintenance.h"
#include "svc-file/bundle.h"
#include "svc-search/parse.h"
#include "svc-search/plain.h"
#include "svc-search/query_tree.h"
#include "svc-search/query_vocab.h"
#include "svc-search/search_exec.h"
#include "svc-search/search_index_backfill.h"
#include "toolkit/audit_emit.h"

namespace qm::search_dispatch {
namespace search_dispatch_detail {

using Failure = std::unexpected<std::string>;

// The refusal of a tree that does not compile: its verdict's text, or, for
// a database error, the search's own.
std::string compile_failure(const search_exec::CompileError& error) {
  if (const auto* verdict = std::get_if<query_tree::TreeVerdict>(&error)) {
    return std::string(query_tree::verdict_message(*verdict).value_or(kSearchFailed));
  }
  return std::string(kSearchFailed);
}

std::expected<SearchResultsDto, std::string> run_search(const BundleConnection& conn,
                                                        const SearchQueryRequest& req) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return Failure(guard.error().display());
  sqlite::Database& db = guard->db();
  if (!search_exec::ensure_functions(db)) return Failure(std::string(kSearchFailed));
  // One read transaction for the search's many statements: the file's read
  // lock is taken once, not once per statement, and every statement sees
  // the same committed state. It only reads, so it ends by rolling back.
  auto reading = sqlite::Transaction::begin_deferred(db);
  if (!reading) return Failure(std::string(kSearchFailed));
  auto compiled = search_exec::compile_query(db, req.query);
  if (!compiled) return Failure(compile_failure(compiled.error()));
  const std::size_t page_size = std::min<std::size_t>(req.limit, search_exec::kMaxPageSize);
  auto hits = search_exec::execute(db, req.query, *compiled, page_size, req.offset);
  if (!hits) return Failure(std::string(kSearchFailed));
  SearchResultsDto out;
  out.returned = static_cast<std::uint32_t>(hits->size());
  out.hits = std::move(*hits);
  return out;
}

// The vocabulary with the open notebook's notebooks and sections.
std::expected<QueryVocabulary, std::string> read_vocabulary(
    sqlite::Database& db, search_exec::ScopeListing* notebooks_out = nullptr,
    search_exec::ScopeListing* sections_out = nullptr) {
  QueryVocabulary vocabulary = query_vocab::build();
  auto notebooks = search_exec::list_scopes(db, "notebook");
  if (!notebooks) return Failure(sqlite_error(notebooks.error()).display());
  auto sections = search_exec::list_scopes(db, "group");
  if (!sections) return Failure(sqlite_error(sections.error()).display());
  vocabulary.notebooks = notebooks->entries;
  vocabulary.sections = sections->entries;
  if (notebooks_out != nullptr) *notebooks_out = std::move(*notebooks);
  if (sections_out != nullptr) *sections_out = std::move(*sections);
  return vocabulary;
}

std::expected<QueryVocabulary, std::string> locked_vocabulary(const BundleConnection& conn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return Failure(guard.error().display());
  return read_vocabulary(guard->db());
}

ParsedSearchQueryDto parsed(QueryReading reading) {
  return {std::move(reading.query), std::move(reading.diagnostics)};
}

std::expected<SearchCapabilitiesDto, std::string> read_capabilities(const BundleConnection& conn) {
  search_exec::ScopeListing notebooks;
  search_exec::ScopeListing sections;
  search_exec::TagTermListing tags;
  QueryVocabulary vocabulary;
  {
    // One lock for every list: they all come from one state of the notebook.
    auto guard = bundle::lock_connection(conn);
    if (!guard) return Failure(guard.error().display());
    auto read = read_vocabulary(guard->db(), &notebooks, &sections);
    if (!read) return Failure(std::move(read.error()));
    vocabulary = std::move(*read);
    auto terms = search_exec::list_tag_terms(guard->db());
    if (!terms) return Failure(sqlite_error(terms.error()).display());
    tags = std::move(*terms);
  }
  SearchCapabilitiesDto out;
  out.fields = std::move(vocabulary.fields);
  out.kinds = std::move(vocabulary.kinds);
  out.date_forms = std::move(vocabulary.date_forms);
  for (search_exec::TagTerm& term : tags.terms) {
    out.tags.push_back({std::move(term.name), std::move(term.canonical)});
  }
  out.notebooks = std::move(notebooks.entries);
  out.sections = std::move(sections.entries);
  out.tags_truncated = tags.truncated;
  out.notebooks_truncated = notebooks.truncated;
  out.sections_truncated = sections.truncated;
  out.supports_glob = vocabulary.supports_glob;
  out.glob_metachars = std::move(vocabulary.glob_metachars);
  return out;
}

// The rebuild's outcome: the rows written and the orphans counted after.
struct Rebuilt {
  search_index::Count rows = 0;
  search_index::Count orphans = 0;
};

// The orphaned tag and metadata rows after a rebuild; 0 when they cannot be
// counted.
search_index::Count orphans_after(const BundleConnection& conn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return 0;
  return search_index::count_orphan_tag_meta(guard->db()).value_or(0);
}

std::expected<Rebuilt, std::string> rebuild_locked(const BundleConnection& conn) {
  if (auto writable = notebook_guard::require_writable(conn); !writable) {
    return Failure(writable.error().display());
  }
  Rebuilt out;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return Failure(guard.error().display());
    auto rows = search_index::full_rebuild(guard->db(), kRebuildBatch);
    if (!rows) return Failure(sqlite_error(rows.error()).display());
    out.rows = *rows;
  }
  out.orphans = orphans_after(conn);
  return out;
}

}  // namespace search_dispatch_detail

std::expected<RebuildSearchIndexDto, std::string> rebuild_search_index(
    NotebookHandle& handle, const RebuildSearchIndexRequest&) {
  using namespace search_dispatch_detail;
  SearchMaintenanceSlot& slot = *handle.maintenance;
  search_sync::request_backfill_stop(slot);
  search_sync::join_backfill_thread(slot);
  if (!search_sync::try_begin_maintenance(slot)) return Failure(std::string(kMaintenanceBusy));
  auto rebuilt = notebook_guard::with_open_notebook(
      handle,
      [](const NotebookBundle&, const BundleConnection& conn) { return rebuild_locked(conn); });
  search_sync::end_maintenance(slot);
  if (!rebuilt) {
    search_sync::audit_index_rebuild_failed();
    return Failure(std::move(rebuilt.error()));
  }
  audit_emit::emit_success(audit_emit::kSearchMutation, "search_rebuilt",
                           {{"rows", rebuilt->rows}, {"skipped_orphans", rebuilt->orphans}});
  return RebuildSearchIndexDto{rebuilt->rows};
}

std::expected<SearchResultsDto, std::string> search_query(NotebookHandle& handle,
                                                          const SearchQueryRequest& req) {
  using namespace search_dispatch_detail;
  // The tree check comes first: a tree too large or invalid is refused the
  // same way whether or not a notebook is open.
  if (auto refused = query_tree::check(req.query)) return Failure(std::string(*refused));
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) { return run_search(conn, req); });
}

std::expected<ParsedSearchQueryDto, std::string> parse_search_query(
    NotebookHandle& handle, const ParseSearchQueryRequest& req) {
  using namespace search_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<ParsedSearchQueryDto, std::string> {
        // The names are read on every call (a notebook made a moment ago is
        // found), then the text is read without the connection lock.
        auto vocabulary = locked_vocabulary(conn);
        if (!vocabulary) return Failure(std::move(vocabulary.error()));
        if (req.mode == SearchMode::plain) return parsed(plain::interpret_query(req.text));
        return parsed(parse::parse_query(req.text, *vocabulary));
      });
}

std::expected<SearchCapabilitiesDto, std::string> search_capabilities(
    NotebookHandle& handle, const SearchCapabilitiesRequest&) {
  using namespace search_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) { return read_capabilities(conn); });
}

}  // namespace qm::search_dispatch
