// Running a query tree on the open notebook: compilation into one SELECT of
// item keys, execution into a page of hits (ranked best first when the tree
// has a full-text term, else in item-key order), the glob matcher behind the
// SQL function `pk_glob`, and the listings the query vocabulary offers
// (notebooks, sections, tag names and aliases).
//
// Every function takes the notebook's connection, locked by the caller, and
// only reads. No text of a tree ever becomes SQL: statements are joined from
// fixed fragments, and every value of a tree is bound. Database failures
// come back as SQLite's error; the commands word them.
//
// Item keys: "<kind>:<id>", the kinds being node, canvas, instance, dataset
// and dataset_row. An index row counts for the item its source describes:
//   node n            node:n            canvas c            canvas:c
//   picture_caption p instance:p        calendar_event e    instance:<e's canvas>
//   dataset_column d#k dataset:d        dataset_cell d#r#k  dataset_row:r
//   tag <key>         <key>             meta <key>#m        <key>
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "svc-file/sqlite.h"
#include "svc-search/glob_pattern.h"
#include "svc-search/query_tree.h"
#include "svc-search/query_vocab.h"
#include "svc-search/search_ast.h"
#include "svc-search/search_hit.h"

namespace qm::search_exec {

// ---- compilation ----

// A value bound to one `?` of a compiled statement.
using BoundValue = std::variant<std::int64_t, double, std::string>;

// A SELECT whose only column is `ikey`, and its values in placeholder order.
struct CompiledQuery {
  std::string sql;
  std::vector<BoundValue> params;
};

// Why a tree does not compile: a verdict of the tree check's table
// (`unsupported_feature` for a GeoBox, `unknown_kind` for a kind word no
// kind answers to), or the database error of a lookup.
struct CompileError : std::variant<query_tree::TreeVerdict, sqlite::Error> {
  using variant::variant;
};

// The item key of the search_index row aliased `s`, as an SQL expression:
// the same key as `item_key_of`, NULL for a row that belongs to no item
// (a malformed dataset id included, rather than a key with an empty id).
inline constexpr std::string_view key_expr =
    "CASE s.source_kind WHEN 'node' THEN 'node:' || s.source_id "
    "WHEN 'canvas' THEN 'canvas:' || s.source_id "
    "WHEN 'picture_caption' THEN 'instance:' || s.source_id "
    "WHEN 'calendar_event' THEN 'instance:' || "
    "(SELECT ce.instance_id FROM calendar_events ce WHERE ce.id = s.source_id) "
    "WHEN 'dataset_column' THEN iif(instr(s.source_id, '#') > 0, "
    "'dataset:' || substr(s.source_id, 1, instr(s.source_id, '#') - 1), NULL) "
    "WHEN 'dataset_cell' THEN "
    "iif(instr(substr(s.source_id, instr(s.source_id, '#') + 1), '#') > 0, "
    "'dataset_row:' || substr(substr(s.source_id, instr(s.source_id, '#') + 1), 1, "
    "instr(substr(s.source_id, instr(s.source_id, '#') + 1), '#') - 1), NULL) "
    "WHEN 'tag' THEN s.source_id "
    "WHEN 'meta' THEN iif(instr(s.source_id, '#') > 0, "
    "substr(s.source_id, 1, instr(s.source_id, '#') - 1), s.source_id) ELSE NULL END";

// The statement of the tree's items. The tree has passed the tree check (its
// depth bounds the recursion here). Tag leaves read `tags` and `tag_aliases`;
// `pk_glob` must be registered before the statement is prepared. The
// leftmost failure of the walk is answered.
std::expected<CompiledQuery, CompileError> compile_query(sqlite::Database& db,
                                                         const SearchAstDto& tree);

// The item key of an index row, in process; nothing for a row of no item (a
// calendar event whose row is gone, a malformed dataset id, an unknown kind).
sqlite::Result<std::optional<std::string>> item_key_of(sqlite::Database& db,
                                                       std::string_view source_kind,
                                                       std::string_view source_id);

// ---- execution ----

// The most candidates ranked, and the most hits on a page.
inline constexpr std::size_t kMaxCandidates = 5000;
inline constexpr std::size_t kMaxPageSize = 200;

// The weight of an index field: name and title 2.5, tag 2.0, caption 1.5,
// every other 1.0.
double field_weight(std::string_view field);

// The best full-text row of one item.
struct ScoreEntry {
  std::string field;
  std::string source_kind;
  std::string source_id;
  double score = 0;  // bm25 times the field's weight; lower is better
  std::int64_t rowid = 0;
};

// Every index row matching `match` (an FTS5 expression), folded to the best
// (lowest) weighted score per item; on a tie the earlier row stays.
sqlite::Result<std::unordered_map<std::string, ScoreEntry>> fts_scores(sqlite::Database& db,
                                                                       std::string_view match);

// An item of a ranked page with its best full-text row.
struct RankedItem {
  std::string key;
  ScoreEntry entry;
};

// The first `count` items of the rows matching `match`, in the ranked way's
// order (best weighted score first, ties by key), the rows of hidden tables
// left out: the same items, entries and order as `fts_scores` with every
// scored item sorted, but the index table is read only for the rows that can
// decide the first `count` (best bm25 first), not for every matching row.
struct BestRanked {
  std::vector<RankedItem> items;
  std::size_t rows = 0;  // how many rows the match string matched
  // Excerpts (as `snippet` makes them) of some rows, taken with the scores.
  std::unordered_map<std::int64_t, std::string> excerpts;
};
sqlite::Result<BestRanked> best_ranked(sqlite::Database& db, std::string_view match,
                                       std::size_t count);

// The same first `count` items for the match string of `terms` (FTS5 terms)
// joined by OR, among the items holding every term (each in some row of
// theirs): the ranking of a conjunction of terms. They are found from the
// rows holding every term, when those decide them: such a row's item is a
// member and scores alike under either expression, while a row missing a
// term has a score bounded by the terms' statistics. Nothing when they do
// not decide (the caller scores every row); no items when a term matches no
// row. `rows` is then the most rows any one term matches.
sqlite::Result<std::optional<BestRanked>> best_ranked_all_of(sqlite::Database& db,
                                                             std::span<const std::string> terms,
                                                             std::size_t count);

// The keys of the rows of tables whose canvas is hidden: only these drop out
// of every search, the dataset and its canvas stay findable.
sqlite::Result<std::unordered_set<std::string>> hidden_row_keys(sqlite::Database& db);

// The excerpt of row `rowid` with the terms of `match` in "[" "]", cut text
// marked "…", at most 10 tokens; nothing when the row does not match.
sqlite::Result<std::optional<std::string>> snippet(sqlite::Database& db, std::int64_t rowid,
                                                   std::string_view match);

struct HitPlace {
  std::optional<std::string> notebook_id;
  std::optional<std::string> page_id;
};

// The notebook and the page holding an item: a node's own notebook (and
// itself when it is a page); for the other kinds the page of their canvas
// and that page's notebook, neither when the page cannot be found.
sqlite::Result<HitPlace> hit_pages(sqlite::Database& db, std::string_view item_kind,
                                   std::string_view item_id);

// The cell of a `dataset_cell` row's source id ("dataset#row#column", each
// piece non-empty, the column taking the rest); nothing for any other.
std::optional<SearchHitCell> cell_of(std::string_view source_kind, std::string_view source_id);

// Fills the column's name and 1-based place and the row's 1-based place by
// `seq` (rows of equal seq by id); what cannot be found stays empty or 0.
sqlite::Result<void> cell_position(sqlite::Database& db, SearchHitCell& cell);

// A member on a page, in its ranked place.
struct Candidate {
  const std::string* key;
  const ScoreEntry* entry;  // null: the member matched no full-text row
};

// The hits of a page's members, in order: each placed as `hit_pages` places
// it; a scored one also given its entry's score and field, the excerpt of its
// row (from `known`, else taken now from `match`, which `matched` rows
// match) and its cell. The tree's Glob leaves are not scanned here.
sqlite::Result<std::vector<SearchHit>> page_hits(
    sqlite::Database& db, std::span<const Candidate> page, std::string_view match,
    std::size_t matched, std::unordered_map<std::int64_t, std::string> known);

// One page of the tree's hits: `page_size` (at most kMaxPageSize) after
// `offset`. A tree with a full-text term to rank by is ranked: its members,
// best weighted score first, then the unscored by key, the best
// kMaxCandidates of them paged; every other tree (one whose terms all stand
// right of a Not included) pages its keys in byte order. Rows of tables
// whose canvas is hidden never hit; the table itself still can.
sqlite::Result<std::vector<SearchHit>> execute(sqlite::Database& db, const SearchAstDto& tree,
                                               const CompiledQuery& compiled, std::size_t page_size,
                                               std::size_t offset);

// The same page computed the way every tree can take: every matching row
// scored and keyed, every member ordered. `execute` takes it for trees that
// are neither a union nor a conjunction of terms (a Not, any other leaf),
// and for a conjunction whose rows holding every term do not decide the
// page; the tests compare the faster ways with it.
sqlite::Result<std::vector<SearchHit>> execute_scoring_all(sqlite::Database& db,
                                                           const SearchAstDto& tree,
                                                           const CompiledQuery& compiled,
                                                           std::size_t page_size,
                                                           std::size_t offset);

// ---- glob patterns ----

// Whether `text` matches `pattern`, both compared as Unicode scalar values:
// "*" any run, "?" one character, "[...]" a class ("^" first negates, "]"
// may be its first member, "a-z" a range; an unclosed "[" is itself), every
// other character itself, letter case ignored. No escape character. Both
// must be valid UTF-8 (pk_glob checks).
bool glob_match(std::u32string_view pattern, std::u32string_view text);

// `pk_glob(pattern, text)` in SQL: 1 on a match, 0 otherwise and whenever an
// argument is not valid UTF-8 text.
int pk_glob(sqlite3_value* pattern, sqlite3_value* text);
// The same with the pattern read beforehand by glob_pattern_of (none: not
// valid UTF-8 text), so that a statement reads its pattern once for all rows.
std::optional<GlobPattern> glob_pattern_of(sqlite3_value* pattern);
int pk_glob(const std::optional<GlobPattern>& pattern, sqlite3_value* text);

// Registers pk_glob (2 arguments, UTF-8, deterministic), replacing any
// earlier registration. Registering expires the connection's prepared
// statements, so searches call `ensure_functions`.
sqlite::Result<void> register_glob(sqlite::Database& db);

// Registers the search's SQL functions unless the connection has them all:
// pk_glob, and `qm_first_rows(n)`, 1 for the first n rows of a statement's
// run and 0 after (never in a trigger or a view), with which the ranked scan
// takes the excerpts of its first rows. Every search calls it first.
sqlite::Result<void> ensure_functions(sqlite::Database& db);

// For each hit without a matched field whose item has an index row matching
// one of the tree's Glob leaves (tree order; the first matching row by
// source decides): that row's field and cell. Adds and removes no hit.
sqlite::Result<void> glob_scan(sqlite::Database& db, std::vector<SearchHit>& hits,
                               const SearchAstDto& tree);

// ---- vocabulary listings ----

// The most entries of each listing.
inline constexpr std::size_t kMaxListed = 2000;

struct ScopeListing {
  std::vector<ScopeEntry> entries;  // by name, in byte order
  bool truncated = false;           // more than kMaxListed exist
};

// The nodes of `kind` ("notebook", "group"), at most kMaxListed.
sqlite::Result<ScopeListing> list_scopes(sqlite::Database& db, std::string_view kind);

// A tag name (no canonical) or an alias with its tag's name.
struct TagTerm {
  std::string name;
  std::optional<std::string> canonical;
};

struct TagTermListing {
  std::vector<TagTerm> terms;  // tag names by folded name, then aliases by folded alias
  bool truncated = false;      // names and aliases together exceed kMaxListed
};

sqlite::Result<TagTermListing> list_tag_terms(sqlite::Database& db);

}  // namespace qm::search_exec
