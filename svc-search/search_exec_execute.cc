// Query execution, the ranking: the membership of the compiled statement,
// ranked by the full-text scores of its items (best first where the tree
// allows, else every matching row scored) or paged in key order. The page's
// keys become hits in search_exec_hits.cc.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "svc-search/fts_syntax.h"
#include "svc-search/search_exec.h"

namespace qm::search_exec {
namespace search_exec_execute_detail {

using sqlite::Database;
using sqlite::Result;
using sqlite::Statement;

// The keys of the rows of tables whose canvas is hidden: only these drop out
// of every search, the dataset and its canvas stay findable.
constexpr std::string_view kHiddenRowsSql =
    "SELECT 'dataset_row:' || dr.id FROM dataset_rows dr JOIN datasets d ON "
    "d.id = dr.dataset_id JOIN canvas_instances ci ON ci.id = d.instance_id WHERE "
    "json_valid(ci.settings) AND json_extract(ci.settings, '$.hidden') = 1";

void bind_values(Statement& stmt, const std::vector<BoundValue>& values) {
  int index = 0;
  for (const BoundValue& value : values) {
    ++index;
    std::visit([&](const auto& v) { stmt.bind(index, v); }, value);
  }
}

// "WITH membership ... SELECT DISTINCT ikey ..." less the hidden rows, with
// `tail` after.
std::string membership_sql(const CompiledQuery& compiled, std::string_view tail) {
  std::string sql = "WITH membership(ikey) AS (" + compiled.sql +
                    ") SELECT DISTINCT ikey FROM membership WHERE ikey IS NOT NULL";
  sql += " AND ikey NOT IN (";
  sql += kHiddenRowsSql;
  sql += ")";
  sql += tail;
  return sql;
}

// Every text of column 0, in row order.
Result<std::vector<std::string>> column_texts(Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto text = stmt.checked_text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    out.emplace_back(*text);
  }
}

// Scored first, best (lowest) score first, then the unscored; ties and the
// unscored by key in byte order.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if ((a.entry != nullptr) != (b.entry != nullptr)) return a.entry != nullptr;
  if (a.entry != nullptr) {
    if (a.entry->score < b.entry->score) return true;
    if (b.entry->score < a.entry->score) return false;
  }
  return *a.key < *b.key;
}

using ScoreMap = std::unordered_map<std::string, ScoreEntry>;
// The item key of each scanned row, pointing into the ScoreMap (whose keys
// stay put while it lives).
using RowKeys = std::unordered_map<std::int64_t, const std::string*>;
using KeySet = std::unordered_set<const std::string*>;

// The score scan of fts_scores; with `row_keys`, also the key of each row.
Result<ScoreMap> scan_scores(Database& db, std::string_view match, RowKeys* row_keys) {
  // One scan: the index row and its item key come with each match.
  const std::string sql =
      "SELECT search_index_fts.rowid, bm25(search_index_fts), s.field, s.source_kind, "
      "s.source_id, (" +
      std::string(key_expr) +
      ") FROM search_index_fts JOIN search_index s ON s.id = search_index_fts.rowid WHERE "
      "search_index_fts MATCH ?1";
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, match);
  ScoreMap out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    const Statement& s = **stmt;
    if (s.is_null(5)) continue;  // a row of no item
    const double score = s.real(1) * field_weight(s.text(2));
    auto [it, fresh] = out.try_emplace(std::string(s.text(5)));
    if (row_keys != nullptr) row_keys->emplace(s.int64(0), &it->first);
    if (!fresh && !(score < it->second.score)) continue;  // the earlier row stays on a tie
    it->second = {std::string(s.text(2)), std::string(s.text(3)), std::string(s.text(4)), score,
                  s.int64(0)};
  }
}

// Whether every leaf is a Text or a Phrase and no Not stands in the tree:
// then every row a leaf matches is among the rows of the score scan (the
// match string joins all the leaves' terms), and the tree's items can be
// told from those rows' keys.
bool terms_only(const SearchAstDto& tree) {
  std::vector<const SearchAstDto*> pending{&tree};
  while (!pending.empty()) {
    const SearchAstDto* node = pending.back();
    pending.pop_back();
    if (const auto* leaf = std::get_if<SearchAstLeaf>(node)) {
      if (!std::holds_alternative<SearchLeafText>(leaf->leaf) &&
          !std::holds_alternative<SearchLeafPhrase>(leaf->leaf)) {
        return false;
      }
      continue;
    }
    if (std::holds_alternative<SearchAstNot>(*node)) return false;
    pending.push_back(&**search_ast::left_of(*node));
    pending.push_back(&**search_ast::right_of(*node));
  }
  return true;
}

// The items of a terms-only tree: each leaf's rows (row ids only, which the
// full-text index answers without reading the rows) by their scanned keys,
// intersected for And and joined for Or.
Result<KeySet> term_items(Database& db, const SearchAstDto& tree, const RowKeys& row_keys) {
  if (const auto* leaf = std::get_if<SearchAstLeaf>(&tree)) {
    auto stmt = db.cached("SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->bind(1, fts_syntax::leaf_term(leaf->leaf).value_or("\"\""));
    KeySet out;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      if (auto it = row_keys.find((*stmt)->int64(0)); it != row_keys.end()) out.insert(it->second);
    }
  }
  auto left = term_items(db, **search_ast::left_of(tree), row_keys);
  if (!left) return left;
  auto right = term_items(db, **search_ast::right_of(tree), row_keys);
  if (!right) return right;
  if (std::holds_alternative<SearchAstOr>(tree)) {
    left->merge(*right);
    return left;
  }
  KeySet& small = left->size() <= right->size() ? *left : *right;
  const KeySet& large = &small == &*left ? *right : *left;
  std::erase_if(small, [&](const std::string* key) { return !large.contains(key); });
  return std::move(small);
}

// The keys less the rows of hidden tables (read only when a table row is
// among them at all).
Result<std::vector<std::string>> without_hidden(Database& db, std::vector<std::string> members) {
  const bool any_row = std::ranges::any_of(
      members, [](const std::string& key) { return key.starts_with("dataset_row:"); });
  if (!any_row) return members;
  auto drop = hidden_row_keys(db);
  if (!drop) return std::unexpected(std::move(drop.error()));
  std::erase_if(members, [&](const std::string& key) { return drop->contains(key); });
  return members;
}

// The compiled statement's members.
Result<std::vector<std::string>> compiled_members(Database& db, const CompiledQuery& compiled) {
  auto stmt = db.cached(membership_sql(compiled, ""));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind_values(**stmt, compiled.params);
  return column_texts(**stmt);
}

// The scores of the match string and the tree's members. A tree of terms
// alone is answered from the one score scan (a lone term's items are the
// scanned items themselves); any other runs its compiled statement.
Result<std::pair<ScoreMap, std::vector<std::string>>> scores_and_members(
    Database& db, const SearchAstDto& tree, const CompiledQuery& compiled,
    const std::string& match) {
  if (!terms_only(tree)) {
    auto scores = scan_scores(db, match, nullptr);
    if (!scores) return std::unexpected(std::move(scores.error()));
    auto members = compiled_members(db, compiled);
    if (!members) return std::unexpected(std::move(members.error()));
    return std::pair{std::move(*scores), std::move(*members)};
  }
  const bool lone = std::holds_alternative<SearchAstLeaf>(tree);
  RowKeys row_keys;
  auto scores = scan_scores(db, match, lone ? nullptr : &row_keys);
  if (!scores) return std::unexpected(std::move(scores.error()));
  std::vector<std::string> keys;
  if (lone) {
    keys.reserve(scores->size());
    for (const auto& [key, entry] : *scores) keys.push_back(key);
  } else {
    auto items = term_items(db, tree, row_keys);
    if (!items) return std::unexpected(std::move(items.error()));
    keys.reserve(items->size());
    for (const std::string* key : *items) keys.push_back(*key);
  }
  auto members = without_hidden(db, std::move(keys));
  if (!members) return std::unexpected(std::move(members.error()));
  return std::pair{std::move(*scores), std::move(*members)};
}

// The hits of a ranked page, its candidates in order; `known` holds the
// excerpts of some rows already.
Result<std::vector<SearchHit>> ranked_hits(Database& db, const SearchAstDto& tree,
                                           std::span<const Candidate> page,
                                           const std::string& match, std::size_t matched,
                                           std::unordered_map<std::int64_t, std::string> known) {
  auto hits = page_hits(db, page, match, matched, std::move(known));
  if (!hits) return hits;
  if (auto globbed = glob_scan(db, *hits, tree); !globbed) return std::unexpected(globbed.error());
  return hits;
}

// The hits of a page of keys in key order, none scored.
Result<std::vector<SearchHit>> key_ordered(Database& db, const SearchAstDto& tree,
                                           const CompiledQuery& compiled, std::size_t page_size,
                                           std::size_t offset) {
  // Trees of one shape share their text (every value is bound), so the
  // statement is kept in the connection's cache.
  auto stmt = db.cached(membership_sql(compiled, " ORDER BY ikey ASC LIMIT ? OFFSET ?"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind_values(**stmt, compiled.params);
  const int next = static_cast<int>(compiled.params.size());
  (*stmt)->bind(next + 1, static_cast<std::int64_t>(page_size));
  (*stmt)->bind(next + 2, static_cast<std::int64_t>(offset));
  auto keys = column_texts(**stmt);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<Candidate> page;
  page.reserve(keys->size());
  for (const std::string& key : *keys) page.push_back({&key, nullptr});
  return ranked_hits(db, tree, page, "", 0, {});
}

// The end of the page in the ranked order (the cap keeps the first
// kMaxCandidates), at most `members` when that many are known.
std::size_t page_end(std::size_t page_size, std::size_t offset,
                     std::size_t members = kMaxCandidates) {
  return std::min({members, kMaxCandidates, offset + std::min(page_size, kMaxPageSize)});
}

// The ranked way with every matching row scored and every member ordered.
Result<std::vector<SearchHit>> ranked_scoring_all(Database& db, const SearchAstDto& tree,
                                                  const CompiledQuery& compiled,
                                                  const std::string& match, std::size_t page_size,
                                                  std::size_t offset) {
  auto found = scores_and_members(db, tree, compiled, match);
  if (!found) return std::unexpected(std::move(found.error()));
  const ScoreMap& scores = found->first;
  const std::vector<std::string>& members = found->second;

  std::vector<Candidate> candidates;
  candidates.reserve(members.size());
  for (const std::string& key : members) {
    auto it = scores.find(key);
    candidates.push_back({&key, it == scores.end() ? nullptr : &it->second});
  }
  // All members are ordered before the cap, so the cap keeps the best.
  const std::size_t end = page_end(page_size, offset, candidates.size());
  if (offset >= end) return std::vector<SearchHit>{};
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(end),
                    candidates.end(), ranks_before);
  // Each scored item stands for at least one matched row.
  return ranked_hits(db, tree, std::span(candidates).subspan(offset, end - offset), match,
                     scores.size(), {});
}

// Whether the tree's members are exactly the items of the rows its match
// string matches: Text and Phrase leaves joined by Or alone (the match
// string joins the same terms with OR; every item of a matching row is
// scored, so none is ranked without a score).
bool union_of_terms(const SearchAstDto& tree) {
  if (const auto* leaf = std::get_if<SearchAstLeaf>(&tree)) {
    return std::holds_alternative<SearchLeafText>(leaf->leaf) ||
           std::holds_alternative<SearchLeafPhrase>(leaf->leaf);
  }
  const auto* either = std::get_if<SearchAstOr>(&tree);
  return either != nullptr && union_of_terms(*either->left) && union_of_terms(*either->right);
}

// The hits of the best-first items from `offset` on.
Result<std::vector<SearchHit>> page_of_ranked(Database& db, const SearchAstDto& tree,
                                              BestRanked ranked, const std::string& match,
                                              std::size_t offset) {
  std::vector<Candidate> page;
  for (std::size_t i = offset; i < ranked.items.size(); ++i) {
    page.push_back({&ranked.items[i].key, &ranked.items[i].entry});
  }
  return ranked_hits(db, tree, page, match, ranked.rows, std::move(ranked.excerpts));
}

// The ranked way of a union of terms: only the first items of the page's
// end are ranked, best first.
Result<std::vector<SearchHit>> ranked_best_first(Database& db, const SearchAstDto& tree,
                                                 const std::string& match, std::size_t page_size,
                                                 std::size_t offset) {
  const std::size_t end = page_end(page_size, offset);
  if (offset >= end) return std::vector<SearchHit>{};
  auto ranked = best_ranked(db, match, end);
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  return page_of_ranked(db, tree, std::move(*ranked), match, offset);
}

// The FTS5 terms of a tree of Text and Phrase leaves joined by And alone, in
// the match string's order; none for any other tree.
std::optional<std::vector<std::string>> conjunction_terms(const SearchAstDto& tree) {
  if (const auto* leaf = std::get_if<SearchAstLeaf>(&tree)) {
    if (!std::holds_alternative<SearchLeafText>(leaf->leaf) &&
        !std::holds_alternative<SearchLeafPhrase>(leaf->leaf)) {
      return std::nullopt;
    }
    return std::vector{*fts_syntax::leaf_term(leaf->leaf)};
  }
  const auto* both = std::get_if<SearchAstAnd>(&tree);
  if (both == nullptr) return std::nullopt;
  auto left = conjunction_terms(*both->left);
  if (!left) return left;
  auto right = conjunction_terms(*both->right);
  if (!right) return right;
  left->insert(left->end(), std::make_move_iterator(right->begin()),
               std::make_move_iterator(right->end()));
  return left;
}

// The ranked way of a conjunction of terms from the rows holding every term,
// when those decide the page; nothing when every row must be scored.
Result<std::optional<std::vector<SearchHit>>> ranked_all_of(Database& db, const SearchAstDto& tree,
                                                            std::span<const std::string> terms,
                                                            const std::string& match,
                                                            std::size_t page_size,
                                                            std::size_t offset) {
  const std::size_t end = page_end(page_size, offset);
  if (offset >= end) return std::vector<SearchHit>{};
  auto ranked = best_ranked_all_of(db, terms, end);
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  if (!*ranked) return std::nullopt;
  return page_of_ranked(db, tree, std::move(**ranked), match, offset);
}

Result<std::vector<SearchHit>> run(Database& db, const SearchAstDto& tree,
                                   const CompiledQuery& compiled, std::size_t page_size,
                                   std::size_t offset, bool best_first) {
  page_size = std::min(page_size, kMaxPageSize);
  // A tree whose terms all stand right of a Not has nothing to rank by (and
  // FTS5 refuses an empty match): it pages by key like a tree without terms.
  const std::optional<std::string> match =
      query_tree::has_text_leaf(tree) ? fts_syntax::highlight_expression(tree) : std::nullopt;
  if (!match) return key_ordered(db, tree, compiled, page_size, offset);
  if (best_first && union_of_terms(tree)) {
    return ranked_best_first(db, tree, *match, page_size, offset);
  }
  if (best_first) {
    if (const auto terms = conjunction_terms(tree)) {
      auto hits = ranked_all_of(db, tree, *terms, *match, page_size, offset);
      if (!hits) return std::unexpected(std::move(hits.error()));
      if (*hits) return std::move(**hits);
    }
  }
  return ranked_scoring_all(db, tree, compiled, *match, page_size, offset);
}

}  // namespace search_exec_execute_detail

double field_weight(std::string_view field) {
  if (field == "name" || field == "title") return 2.5;
  if (field == "tag") return 2.0;
  if (field == "caption") return 1.5;
  return 1.0;
}

sqlite::Result<std::unordered_map<std::string, ScoreEntry>> fts_scores(sqlite::Database& db,
                                                                       std::string_view match) {
  using namespace search_exec_execute_detail;
  return scan_scores(db, match, nullptr);
}

sqlite::Result<std::vector<SearchHit>> execute(sqlite::Database& db, const SearchAstDto& tree,
                                               const CompiledQuery& compiled, std::size_t page_size,
                                               std::size_t offset) {
  using namespace search_exec_execute_detail;
  return run(db, tree, compiled, page_size, offset, true);
}

sqlite::Result<std::vector<SearchHit>> execute_scoring_all(sqlite::Database& db,
                                                           const SearchAstDto& tree,
                                                           const CompiledQuery& compiled,
                                                           std::size_t page_size,
                                                           std::size_t offset) {
  using namespace search_exec_execute_detail;
  return run(db, tree, compiled, page_size, offset, false);
}

sqlite::Result<std::unordered_set<std::string>> hidden_row_keys(sqlite::Database& db) {
  using namespace search_exec_execute_detail;
  auto stmt = db.cached(kHiddenRowsSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto hidden = column_texts(**stmt);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  return std::unordered_set<std::string>(std::make_move_iterator(hidden->begin()),
                                         std::make_move_iterator(hidden->end()));
}

}  // namespace qm::search_exec
