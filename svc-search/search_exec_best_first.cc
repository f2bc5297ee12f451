// The best ranked items of a match string, found without keying every row:
// the rows are scored by the full-text index alone (row id and bm25, which it
// answers without reading the index table), then read from the index table
// best bm25 first, a batch at a time, for their field and item, until enough
// items are known to rank ahead of every row still unread.
//
// Why that is the same ranking as keying every row: an item's score is the
// lowest of bm25 times the field's weight over its rows, and no weight
// exceeds kMaxWeight. A row with bm25 b therefore scores at least
// floor_of(b), which grows with b; once the rows are read by ascending b, no
// unread row can score below floor_of(next b). An item whose best score
// lies below that is settled: no unread row can lower it or tie it, and
// every item not settled scores at least that much, so it ranks after every
// settled one. When `count` settled members are known, they are the first.
//
// A conjunction of terms (items holding every term, ranked by the terms'
// OR) is ranked the same way from the rows holding every term alone, which
// the index scores for the terms' AND exactly as for their OR. Every row it
// leaves out misses a term, and bm25 bounds what such a row can score; items
// are settled only below that bound too. When too few settle, the caller
// scores every row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "svc-search/search_exec.h"

namespace qm::search_exec {
namespace best_first_detail {

using sqlite::Database;
using sqlite::Result;
using sqlite::Statement;

// The largest field weight (name, title).
constexpr double kMaxWeight = 2.5;

// The lowest weighted score a row of this bm25 can have.
double floor_of(double bm25) { return std::min(bm25, bm25 * kMaxWeight); }

struct RowScore {
  double bm25 = 0;
  std::int64_t rowid = 0;
  std::size_t seq = 0;  // the row's place in the full-text index's order
};

// Best bm25 first, at the front of a std heap.
bool scores_after(const RowScore& a, const RowScore& b) { return b.bm25 < a.bm25; }

// Excerpts a scan of the match takes for its first rows: a match of no more
// rows needs no statement of its own for its page's excerpts, while a larger
// one spends this many excerpts (about ten microseconds each) to no use.
constexpr std::int64_t kExcerptsInScan = 20;

// Every row matching `match`, with its bm25, in the index's order, and the
// excerpts of its first `excerpts` rows (snippet's arguments as `snippet`).
struct Scan {
  std::vector<RowScore> rows;
  std::unordered_map<std::int64_t, std::string> excerpts;
};
Result<Scan> row_scores(Database& db, std::string_view match, std::int64_t excerpts) {
  auto stmt = db.cached(
      "SELECT rowid, bm25(search_index_fts), CASE WHEN qm_first_rows(?2) THEN "
      "snippet(search_index_fts, 3, '[', ']', '\u2026', 10) END FROM search_index_fts WHERE "
      "search_index_fts MATCH ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, match).bind(2, excerpts);
  Scan out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    const Statement& s = **stmt;
    out.rows.push_back({s.real(1), s.int64(0), out.rows.size()});
    if (!s.is_null(2)) out.excerpts.emplace(s.int64(0), std::string(s.text(2)));
  }
}

// An item's best row so far.
struct Best {
  ScoreEntry entry;
  std::size_t seq = 0;
  bool settled = false;
};

// An item waiting to be settled at the score it had when it was queued.
struct Pending {
  double score = 0;
  const std::string* key = nullptr;
};
struct PendingAfter {
  bool operator()(const Pending& a, const Pending& b) const { return b.score < a.score; }
};

// What the index table holds for one matching row.
struct IndexRow {
  std::string field;
  std::string source_kind;
  std::string source_id;
  std::optional<std::string> key;  // none: a row of no item
};

// The index rows of `rows` by row id (a row the table lacks is left out),
// read by one statement.
Result<std::unordered_map<std::int64_t, IndexRow>> index_rows(Database& db,
                                                              std::span<const RowScore> rows) {
  std::string ids = "[";
  for (const RowScore& row : rows) ids += (ids.size() > 1 ? "," : "") + std::to_string(row.rowid);
  ids += "]";
  auto stmt =
      db.cached("SELECT s.id, s.field, s.source_kind, s.source_id, (" + std::string(key_expr) +
                ") FROM search_index s WHERE s.id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, ids);
  std::unordered_map<std::int64_t, IndexRow> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    const Statement& s = **stmt;
    out.emplace(s.int64(0), IndexRow{std::string(s.text(1)), std::string(s.text(2)),
                                     std::string(s.text(3)), s.optional_text(4)});
  }
}

// The rows read so far, folded per item, and the items settled.
class Ranking {
 public:
  explicit Ranking(Database& db) : db_(db) {}

  // Folds row `row`, whose index row is `found`, into its item.
  void fold(const RowScore& row, const IndexRow& found) {
    if (!found.key) return;
    const double score = row.bm25 * field_weight(found.field);
    auto [it, fresh] = items_.try_emplace(*found.key);
    Best& best = it->second;
    const bool lower = fresh || score < best.entry.score;
    // Of equal scores the earlier row in the index's order stays.
    if (!lower && !(score == best.entry.score && row.seq < best.seq)) return;
    best.entry = {found.field, found.source_kind, found.source_id, score, row.rowid};
    best.seq = row.seq;
    if (lower) pending_.push({score, &it->first});
  }

  // Settles every item scoring below `bound`; rows of hidden tables are
  // settled but are no members.
  Result<void> settle_below(double bound) {
    while (!pending_.empty() && pending_.top().score < bound) {
      const Pending next = pending_.top();
      pending_.pop();
      Best& best = items_.find(*next.key)->second;
      if (best.settled || best.entry.score != next.score) continue;  // settled, or lowered since
      best.settled = true;
      const bool table_row = next.key->starts_with("dataset_row:");
      if (table_row && !hidden_) {
        if (auto loaded = load_hidden(); !loaded) return loaded;
      }
      if (!table_row || !hidden_->contains(*next.key)) members_.push_back(next.key);
    }
    return {};
  }

  std::size_t settled_members() const { return members_.size(); }

  // The first `count` settled members in rank order.
  std::vector<RankedItem> first(std::size_t count) {
    const auto before = [&](const std::string* a, const std::string* b) {
      const double sa = items_.find(*a)->second.entry.score;
      const double sb = items_.find(*b)->second.entry.score;
      if (sa < sb) return true;
      if (sb < sa) return false;
      return *a < *b;
    };
    const std::size_t n = std::min(count, members_.size());
    std::partial_sort(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(n),
                      members_.end(), before);
    std::vector<RankedItem> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({*members_[i], items_.find(*members_[i])->second.entry});
    }
    return out;
  }

 private:
  // The hidden rows, read the first time a table row is settled.
  Result<void> load_hidden() {
    auto keys = hidden_row_keys(db_);
    if (!keys) return std::unexpected(keys.error());
    hidden_.emplace(std::move(*keys));
    return {};
  }

  Database& db_;
  std::unordered_map<std::string, Best> items_;  // keys stay put: members_ points into it
  std::priority_queue<Pending, std::vector<Pending>, PendingAfter> pending_;
  std::vector<const std::string*> members_;
  std::optional<std::unordered_set<std::string>> hidden_;
};

// Ranks `rows` best bm25 first, reading the index table for them a batch at
// a time, until `count` members are settled. `others_floor` is the lowest
// weighted score any row of the match outside `rows` can have: an item is
// settled only below it (+infinity when `rows` are all the match's rows).
Result<std::vector<RankedItem>> rank_rows(Database& db, std::vector<RowScore> rows,
                                          std::size_t count, double others_floor) {
  Ranking ranking(db);
  std::vector<RowScore>& heap = rows;
  std::ranges::make_heap(heap, scores_after);
  // The rows are read a batch at a time, best bm25 first and folded in that
  // order; a batch twice as large as the one before when it did not settle
  // enough (the rows read past the point where enough were settled change
  // nothing: they only settle items ranked after those).
  std::size_t batch = std::max<std::size_t>(2 * count, 32);
  std::vector<RowScore> next;
  // Rows that score no lower than `others_floor` settle nothing more.
  while (!heap.empty() && ranking.settled_members() < count &&
         floor_of(heap.front().bm25) < others_floor) {
    next.clear();
    while (!heap.empty() && next.size() < batch) {
      std::ranges::pop_heap(heap, scores_after);
      next.push_back(heap.back());
      heap.pop_back();
    }
    auto found = index_rows(db, next);
    if (!found) return std::unexpected(std::move(found.error()));
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (auto it = found->find(next[i].rowid); it != found->end())
        ranking.fold(next[i], it->second);
      const double unread = i + 1 < next.size() ? floor_of(next[i + 1].bm25)
                            : heap.empty()      ? std::numeric_limits<double>::infinity()
                                                : floor_of(heap.front().bm25);
      if (auto settled = ranking.settle_below(std::min(unread, others_floor)); !settled) {
        return std::unexpected(std::move(settled.error()));
      }
    }
    batch *= 2;
  }
  return ranking.first(count);
}

// FTS5's bm25 with its constants k1 = 1.2 and b = 0.75: a term adds
// idf × f(k1 + 1) / (f + k1(1 - b + b·D/avgdl)) for its f occurrences in a
// row of D tokens, which stays below idf × (k1 + 1) whatever f and D are.
constexpr double kTermScoreCeiling = 1.2 + 1.0;

// A term's idf as bm25 computes it from the index's row count and the
// number of rows holding the term; never below 1e-6.
double idf_of(std::int64_t rows, std::int64_t holding) {
  const double idf =
      std::log((static_cast<double>(rows - holding) + 0.5) / (static_cast<double>(holding) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// The number of rows the full-text index holds: the first varint of its
// averages record (row id 1 of its data table), as bm25 reads it. Nothing
// when that record is missing or malformed.
Result<std::optional<std::int64_t>> index_row_count(Database& db) {
  auto stmt = db.cached("SELECT block FROM search_index_fts_data WHERE id = 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  const std::string_view block = (*stmt)->text(0);
  // SQLite's varint: big-endian groups of 7 bits, the high bit set on every
  // byte but the last; a ninth byte gives all 8 of its bits.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < block.size() && i < 9; ++i) {
    const auto byte = static_cast<unsigned char>(block[i]);
    if (i == 8) return static_cast<std::int64_t>((value << 8) | byte);
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// How many rows `term` matches.
Result<std::int64_t> rows_matching(Database& db, std::string_view term) {
  auto stmt = db.cached("SELECT count(*) FROM search_index_fts WHERE search_index_fts MATCH ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, term);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? (*stmt)->int64(0) : 0;
}

}  // namespace best_first_detail

sqlite::Result<BestRanked> best_ranked(sqlite::Database& db, std::string_view match,
                                       std::size_t count) {
  using namespace best_first_detail;
  auto scan = row_scores(db, match, kExcerptsInScan);
  if (!scan) return std::unexpected(std::move(scan.error()));
  const std::size_t matched = scan->rows.size();
  auto items = rank_rows(db, std::move(scan->rows), count, std::numeric_limits<double>::infinity());
  if (!items) return std::unexpected(std::move(items.error()));
  return BestRanked{std::move(*items), matched, std::move(scan->excerpts)};
}

sqlite::Result<std::optional<BestRanked>> best_ranked_all_of(sqlite::Database& db,
                                                             std::span<const std::string> terms,
                                                             std::size_t count) {
  using namespace best_first_detail;
  std::string all_of;
  double idf_sum = 0;
  double idf_least = std::numeric_limits<double>::infinity();
  std::int64_t most_rows = 0;
  auto index_rows_total = index_row_count(db);
  if (!index_rows_total) return std::unexpected(std::move(index_rows_total.error()));
  if (!*index_rows_total) return std::nullopt;
  for (const std::string& term : terms) {
    auto holding = rows_matching(db, term);
    if (!holding) return std::unexpected(std::move(holding.error()));
    // A term in no row leaves the conjunction without items.
    if (*holding == 0) return BestRanked{};
    // More rows than the index says it holds: its statistics are out of
    // step, and no bound can be trusted.
    if (*holding > **index_rows_total) return std::nullopt;
    const double idf = idf_of(**index_rows_total, *holding);
    idf_sum += idf;
    idf_least = std::min(idf_least, idf);
    most_rows = std::max(most_rows, *holding);
    all_of += (all_of.empty() ? "" : " AND ") + term;
  }
  // A row holding every term scores under the OR of the terms exactly as
  // under their AND (the same terms in the same order, the same statistics),
  // and its item holds every term: it is a member. A row missing a term
  // scores above -(k1 + 1) × (the idfs of the terms it holds), so no lower
  // than `others` once weighted (a hair lower, for rounding).
  const double others = -kMaxWeight * kTermScoreCeiling * (idf_sum - idf_least) * (1 + 1e-9);
  // (No excerpts here: they are the match string's, not the AND's.)
  auto scan = row_scores(db, all_of, 0);
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto items = rank_rows(db, std::move(scan->rows), count, others);
  if (!items) return std::unexpected(std::move(items.error()));
  // Fewer settled: the rest rank by rows that miss a term, which only a scan
  // of every row can order.
  if (items->size() < count) return std::nullopt;
  return BestRanked{std::move(*items), static_cast<std::size_t>(most_rows), {}};
}

}  // namespace qm::search_exec
