// The best ranked items of a match string, found without keying every row:
// the rows are scored by the full-text index alone (row id and bm25, which it
// answers without reading the index table), then read best bm25 first, each
// for its field and item, until enough items are known to rank ahead of
// every row still unread.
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

// The rows read so far, folded per item, and the items settled.
class Ranking {
 public:
  Ranking(Database& db, Statement& lookup) : db_(db), lookup_(lookup) {}

  // Reads row `row` (its field and item) and folds it into its item.
  Result<void> read(const RowScore& row) {
    lookup_.reset();
    lookup_.bind(1, row.rowid);
    auto found = lookup_.step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found || lookup_.is_null(3)) return {};  // no index row, or a row of no item
    const double score = row.bm25 * field_weight(lookup_.text(0));
    auto [it, fresh] = items_.try_emplace(std::string(lookup_.text(3)));
    Best& best = it->second;
    const bool lower = fresh || score < best.entry.score;
    // Of equal scores the earlier row in the index's order stays.
    if (!lower && !(score == best.entry.score && row.seq < best.seq)) return {};
    best.entry = {std::string(lookup_.text(0)), std::string(lookup_.text(1)),
                  std::string(lookup_.text(2)), score, row.rowid};
    best.seq = row.seq;
    if (lower) pending_.push({score, &it->first});
    return {};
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
  Statement& lookup_;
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
  auto lookup = db.cached("SELECT s.field, s.source_kind, s.source_id, (" + std::string(key_expr) +
                          ") FROM search_index s WHERE s.id = ?1");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  Ranking ranking(db, **lookup);
  std::vector<RowScore>& heap = *rows;
  std::ranges::make_heap(heap, scores_after);
  while (!heap.empty() && ranking.settled_members() < count) {
    std::ranges::pop_heap(heap, scores_after);
    const RowScore row = heap.back();
    heap.pop_back();
    if (auto read = ranking.read(row); !read) return std::unexpected(std::move(read.error()));
    const double bound =
        heap.empty() ? std::numeric_limits<double>::infinity() : floor_of(heap.front().bm25);
    if (auto settled = ranking.settle_below(bound); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
  }
  return BestRanked{ranking.first(count), matched};
}

}  // namespace qm::search_exec
