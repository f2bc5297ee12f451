// Query execution, the hits: the keys of a page, in the order the ranking
// gave them, each placed (notebook, page) and, when scored, given its score,
// field, excerpt and, for a table cell, the cell's place in its table.
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "svc-file/sqlite_first_text.h"
#include "svc-search/search_exec.h"
#include "svc-search/search_index.h"

namespace qm::search_exec {
namespace search_exec_hits_detail {

using sqlite::Database;
using sqlite::Result;

constexpr std::string_view kSnippetSql =
    "SELECT snippet(search_index_fts, 3, '[', ']', '\u2026', 10) FROM search_index_fts WHERE "
    "search_index_fts.rowid = ?1 AND search_index_fts MATCH ?2";

constexpr std::string_view kColumnSql =
    "SELECT name, position FROM dataset_columns WHERE dataset_id = ?1 AND col_key = ?2";
constexpr std::string_view kRowPlaceSql =
    "SELECT COUNT(*) FROM dataset_rows r WHERE r.dataset_id = ?1 AND ( r.seq < (SELECT seq FROM "
    "dataset_rows WHERE id = ?2) OR ( r.seq = (SELECT seq FROM dataset_rows WHERE id = ?2) AND "
    "r.id <= ?2 ) )";

// The page query of each item kind; ?1 is the item id.
struct PageQuery {
  std::string_view kind;
  std::string_view sql;
};
constexpr PageQuery kPageQueries[] = {
    {"node", "SELECT id FROM nodes WHERE id = ?1 AND kind = 'page'"},
    {"canvas", "SELECT page_id FROM canvas_instances WHERE id = ?1 AND kind = 'rich_text'"},
    {"instance", "SELECT page_id FROM canvas_instances WHERE id = ?1"},
    {"dataset",
     "SELECT ci.page_id FROM datasets d JOIN canvas_instances ci ON ci.id = d.instance_id WHERE "
     "d.id = ?1"},
    {"dataset_row",
     "SELECT ci.page_id FROM dataset_rows dr JOIN datasets d ON d.id = dr.dataset_id JOIN "
     "canvas_instances ci ON ci.id = d.instance_id WHERE dr.id = ?1"},
};

// The notebook and page of an item, the notebooks looked up through `notebooks`.
Result<HitPlace> place_item(Database& db, std::string_view item_kind, std::string_view item_id,
                            search_index::NotebookLookup& notebooks) {
  const auto query = std::ranges::find(kPageQueries, item_kind, &PageQuery::kind);
  if (query == std::end(kPageQueries)) return HitPlace{};
  auto page = sqlite::cached_first_text(db, query->sql, item_id);
  if (!page) return std::unexpected(std::move(page.error()));
  HitPlace place{.notebook_id = std::nullopt, .page_id = std::move(*page)};
  // A node has its notebook page or not; anything else only through its page.
  const bool is_node = item_kind == "node";
  if (!is_node && !place.page_id) return place;
  auto notebook = notebooks.of(db, is_node ? item_id : *place.page_id);
  if (!notebook) return std::unexpected(std::move(notebook.error()));
  place.notebook_id = std::move(*notebook);
  return place;
}

Result<SearchHit> assemble_hit(Database& db, std::string_view key,
                               search_index::NotebookLookup& notebooks) {
  const std::size_t colon = key.find(':');
  SearchHit hit;
  hit.item_kind = std::string(key.substr(0, colon));
  hit.item_id =
      colon == std::string_view::npos ? std::string() : std::string(key.substr(colon + 1));
  auto place = place_item(db, hit.item_kind, hit.item_id, notebooks);
  if (!place) return std::unexpected(std::move(place.error()));
  hit.notebook_id = std::move(place->notebook_id);
  hit.page_id = std::move(place->page_id);
  return hit;
}

// The details of a ranked hit from its best row and that row's excerpt.
Result<void> describe_scored(Database& db, SearchHit& hit, const ScoreEntry& entry,
                             std::optional<std::string> excerpt) {
  hit.score = entry.score;
  hit.matched_field = entry.field;
  hit.snippet = std::move(excerpt);
  if (auto cell = cell_of(entry.source_kind, entry.source_id)) {
    if (auto placed = cell_position(db, *cell); !placed) return placed;
    hit.cell = std::move(*cell);
  }
  return {};
}

// The excerpts of several rows, one statement per row: the full-text index
// seeks each row through its terms' doclists.
Result<std::unordered_map<std::int64_t, std::string>> snippets_by_row(
    Database& db, const std::vector<std::int64_t>& rowids, std::string_view match) {
  std::unordered_map<std::int64_t, std::string> out;
  for (std::int64_t id : rowids) {
    auto excerpt = snippet(db, id, match);
    if (!excerpt) return std::unexpected(std::move(excerpt.error()));
    if (*excerpt) out.emplace(id, std::move(**excerpt));
  }
  return out;
}

// Rows matched per excerpt above which a statement per row costs less than
// one walk of the match: each statement sets up the match again (tens of
// microseconds), while a walk reads every matching row between the wanted
// ones, checking a phrase's positions in each.
constexpr std::size_t kRowsPerExcerptByRow = 256;

// The excerpts of several rows of the `matched` rows of the match string.
// Few wanted among many matched: a statement per row, unless the match holds
// a prefix term (one longer than the index's prefix lengths is evaluated by
// merging the doclists of every term it starts, in every statement).
// Otherwise the rows between the least and the greatest wanted id are walked
// in one evaluation (ids only) and only the wanted ones excerpted. Either
// way each row's excerpt is the same.
Result<std::unordered_map<std::int64_t, std::string>> snippets(
    Database& db, const std::vector<std::int64_t>& rowids, std::string_view match,
    std::size_t matched) {
  std::unordered_map<std::int64_t, std::string> out;
  if (rowids.empty()) return out;
  const bool few = matched / rowids.size() > kRowsPerExcerptByRow;
  if (few && match.find('*') == std::string_view::npos) {
    return snippets_by_row(db, rowids, match);
  }
  std::string wanted = "[";
  for (std::int64_t id : rowids) wanted += (wanted.size() > 1 ? "," : "") + std::to_string(id);
  wanted += "]";
  const auto [lo, hi] = std::ranges::minmax(rowids);
  auto stmt = db.cached(
      "SELECT search_index_fts.rowid, iif(search_index_fts.rowid IN (SELECT value FROM "
      "json_each(?4)), snippet(search_index_fts, 3, '[', ']', '\u2026', 10), NULL) FROM "
      "search_index_fts WHERE search_index_fts MATCH ?1 AND search_index_fts.rowid >= ?2 AND "
      "search_index_fts.rowid <= ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, match).bind(2, lo).bind(3, hi).bind(4, wanted);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    if (!(*stmt)->is_null(1)) out.emplace((*stmt)->int64(0), std::string((*stmt)->text(1)));
  }
}

}  // namespace search_exec_hits_detail

sqlite::Result<std::optional<std::string>> snippet(sqlite::Database& db, std::int64_t rowid,
                                                   std::string_view match) {
  using namespace search_exec_hits_detail;
  auto stmt = db.cached(kSnippetSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, rowid).bind(2, match);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*stmt)->is_null(0)) return std::nullopt;
  return std::string((*stmt)->text(0));
}

sqlite::Result<HitPlace> hit_pages(sqlite::Database& db, std::string_view item_kind,
                                   std::string_view item_id) {
  using namespace search_exec_hits_detail;
  search_index::NotebookLookup notebooks;
  return place_item(db, item_kind, item_id, notebooks);
}

std::optional<SearchHitCell> cell_of(std::string_view source_kind, std::string_view source_id) {
  if (source_kind != "dataset_cell") return std::nullopt;
  const std::size_t first = source_id.find('#');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = source_id.find('#', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  SearchHitCell cell;
  cell.dataset_id = std::string(source_id.substr(0, first));
  cell.row_id = std::string(source_id.substr(first + 1, second - first - 1));
  cell.column = std::string(source_id.substr(second + 1));
  if (cell.dataset_id.empty() || cell.row_id.empty() || cell.column.empty()) return std::nullopt;
  return cell;
}

sqlite::Result<void> cell_position(sqlite::Database& db, SearchHitCell& cell) {
  using namespace search_exec_hits_detail;
  constexpr std::int64_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();
  {
    auto stmt = db.cached(kColumnSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->bind(1, cell.dataset_id).bind(2, cell.column);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && !(*stmt)->is_null(0)) {
      cell.column_name = std::string((*stmt)->text(0));
      const std::int64_t position = (*stmt)->int64(1);
      const bool fits = position >= -1 && position < kMaxIndex;
      cell.column_index = fits ? static_cast<std::uint32_t>(position + 1) : 0;
    }
  }
  auto stmt = db.cached(kRowPlaceSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, cell.dataset_id).bind(2, cell.row_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t count = *row ? (*stmt)->int64(0) : 0;
  cell.row_index = count >= 0 && count <= kMaxIndex ? static_cast<std::uint32_t>(count) : 0;
  return {};
}

sqlite::Result<std::vector<SearchHit>> page_hits(
    sqlite::Database& db, std::span<const Candidate> page, std::string_view match,
    std::size_t matched, std::unordered_map<std::int64_t, std::string> known) {
  using namespace search_exec_hits_detail;
  std::vector<std::int64_t> rows;
  for (const Candidate& candidate : page) {
    if (candidate.entry != nullptr && !known.contains(candidate.entry->rowid)) {
      rows.push_back(candidate.entry->rowid);
    }
  }
  auto excerpts = snippets(db, rows, match, matched);
  if (!excerpts) return std::unexpected(std::move(excerpts.error()));
  excerpts->merge(known);

  std::vector<SearchHit> hits;
  search_index::NotebookLookup notebooks;
  for (const Candidate& candidate : page) {
    auto hit = assemble_hit(db, *candidate.key, notebooks);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (const ScoreEntry* entry = candidate.entry) {
      auto excerpt = excerpts->find(entry->rowid);
      auto described = describe_scored(
          db, *hit, *entry,
          excerpt == excerpts->end() ? std::nullopt : std::optional(excerpt->second));
      if (!described) return std::unexpected(std::move(described.error()));
    }
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace qm::search_exec
