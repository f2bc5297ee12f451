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
#include <algorithm>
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

// Every row matching `match`, with its bm25, in the index's order.
Result<std::vector<RowScore>> row_scores(Database& db, std::string_view match) {
  auto stmt = db.cached(
      "SELECT rowid, bm25(search_index_fts) FROM search_index_fts WHERE search_index_fts MATCH ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, match);
  std::vector<RowScore> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back({(*stmt)->real(1), (*stmt)->int64(0), out.size()});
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

}  // namespace best_first_detail

sqlite::Result<BestRanked> best_ranked(sqlite::Database& db, std::string_view match,
                                       std::size_t count) {
  using namespace best_first_detail;
  auto rows = row_scores(db, match);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::size_t matched = rows->size();
  Ranking ranking(db);
  std::vector<RowScore>& heap = *rows;
  std::ranges::make_heap(heap, scores_after);
  // The rows are read a batch at a time, best bm25 first and folded in that
  // order; a batch twice as large as the one before when it did not settle
  // enough (the rows read past the point where enough were settled change
  // nothing: they only settle items ranked after those).
  std::size_t batch = std::max<std::size_t>(2 * count, 32);
  std::vector<RowScore> next;
  while (!heap.empty() && ranking.settled_members() < count) {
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
      const double bound = i + 1 < next.size() ? floor_of(next[i + 1].bm25)
                           : heap.empty()      ? std::numeric_limits<double>::infinity()
                                               : floor_of(heap.front().bm25);
      if (auto settled = ranking.settle_below(bound); !settled) {
        return std::unexpected(std::move(settled.error()));
      }
    }
    batch *= 2;
  }
  return BestRanked{ranking.first(count), matched};
}

}  // namespace qm::search_exec
