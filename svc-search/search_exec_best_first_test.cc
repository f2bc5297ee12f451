// The best-first ranking against the way that scores and keys every row:
// on a generated notebook (a small vocabulary, so that many rows tie on
// bm25, with every kind of index row, rows of no item and a hidden table),
// every page of every union and every conjunction of terms is the same, hit
// for hit and byte for byte as the reply writes it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "records/record.h"
#include "svc-search/search_exec.h"
#include "testing/notebook/sql.h"

namespace qm::search_exec::best_first_test {

using testing::exec_sql;

class BestFirstTest : public ::testing::Test {
 protected:
  BestFirstTest() : guard_(testing::lock_for_test(notebook_.conn())) {
    EXPECT_TRUE(ensure_functions(db()));
  }
  sqlite::Database& db() { return guard_.db(); }

  // The id of number n.
  static std::string id(int n) {
    std::string digits = std::to_string(n);
    return "00000000-0000-7000-8000-" + std::string(12 - digits.size(), '0') + digits;
  }
  // `sql` with each "$n" (one digit) written as id n's literal.
  static std::string with_ids(std::string_view sql) {
    std::string out;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] != '$') {
        out += sql[i];
        continue;
      }
      out += "'" + id(sql[++i] - '0') + "'";
    }
    return out;
  }

  // Two tables on page 2 of notebook 1: dataset 5 (rows 100..109, columns
  // c1 and c2) on a visible canvas (3), dataset 6 (rows 200..209) on a
  // hidden one (4).
  void add_tables() {
    exec_sql(db(), with_ids(R"sql(
      INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES
        ($1, 'notebook', NULL, 'N', '80', 1, 1), ($2, 'page', $1, 'P', '80', 1, 1);
      INSERT INTO blobs (hash, size_bytes, created_at, updated_at)
        VALUES (printf('%064d', 0), 1, 1, 1);
      INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height,
                                    settings, schema_version, created_at, updated_at) VALUES
        ($3, $2, 'database', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1),
        ($4, $2, 'database', printf('%064d', 0), 0, 0, 1, 1, '{"hidden":true}', 1, 1, 1);
      INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, updated_at)
        VALUES ($5, $3, 'csv', 1, 1, 1), ($6, $4, 'csv', 1, 1, 1);
      INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, created_at,
                                   updated_at) VALUES
        ($7, $5, 'c1', 'One', 0, 1, 1), ($8, $5, 'c2', 'Two', 1, 1, 1),
        ($9, $6, 'c1', 'One', 0, 1, 1);
      INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
        SELECT printf('00000000-0000-7000-8000-%012d', 100 + i), $5, 9 - i, '{}', 1, 1 FROM n
        UNION ALL
        SELECT printf('00000000-0000-7000-8000-%012d', 200 + i), $6, i, '{}', 1, 1 FROM n;
    )sql"));
  }

  // `items` items' index rows, texts of one to six words of a vocabulary of
  // twelve drawn with falling weights, each row written twice as often as
  // its text is new (equal texts, equal bm25).
  void add_rows(int items) {
    std::mt19937_64 random(109);
    std::discrete_distribution<int> word({40, 25, 18, 14, 11, 9, 8, 7, 6, 5, 4, 3});
    std::vector<std::string> texts;
    const auto text = [&] {
      if (!texts.empty() && random() % 3 == 0) return texts[random() % texts.size()];
      std::string out;
      const int n = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < n; ++i) out += (i > 0 ? " w" : "w") + std::to_string(word(random));
      texts.push_back(out);
      return out;
    };
    auto insert = db().prepare(
        "INSERT OR IGNORE INTO search_index (source_kind, source_id, scope, field, text) "
        "VALUES (?1, ?2, 's', ?3, ?4)");
    ASSERT_TRUE(insert);
    const auto row = [&](std::string kind, std::string id, std::string field) {
      insert->bind(1, kind).bind(2, id).bind(3, field).bind(4, text());
      ASSERT_TRUE(insert->run());
      insert->reset();
    };
    for (int i = 0; i < items; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 8) {
        case 0:
          row("node", "p" + n, "name");
          row("tag", "node:p" + n, "tag");
          break;
        case 1:
          row("canvas", "c" + n, "title");
          row("canvas", "c" + n, "body");
          row("meta", "canvas:c" + n + "#lens", "meta");
          row("meta", "canvas:c" + n + "#mode", "meta");
          break;
        case 2:
          row("picture_caption", "i" + n, "caption");
          row("calendar_event", "gone" + n, "title");  // an event whose row is gone: no item
          break;
        case 3: {
          const int r = i % 10;
          row("dataset_cell", id(5) + "#" + id(100 + r) + "#c1", "cell");
          row("dataset_cell", id(5) + "#" + id(100 + r) + "#c2", "cell");
          row("dataset_cell", id(6) + "#" + id(200 + r) + "#c1", "cell");
          break;
        }
        case 4:
          row("dataset_column", id(5) + "#c" + n, "name");
          row("dataset_cell", "broken" + n, "cell");  // a malformed id: no item
          break;
        default:
          row("node", "g" + n, "name");
          row("node", "g" + n, "body");
      }
    }
  }

  // `rows` long rows of no term (a hundred words each): they lengthen the
  // average row, so that the short rows holding several terms score well.
  void add_long_rows(int rows) {
    exec_sql(db(),
             "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows - 1) +
                 ") SELECT 'node', 'long' || i, 's', 'body', "
                 "trim(replace(printf('%100s', ''), ' ', 'filler ')) FROM n");
  }

  // Each hit as the reply writes it.
  static std::vector<std::string> written(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const SearchHit& hit : hits) out.push_back(records::to_text(hit));
    return out;
  }

  // The page both ways; fails the test when they differ.
  std::vector<std::string> same_both_ways(const SearchAstDto& tree, std::size_t size,
                                          std::size_t offset) {
    auto compiled = compile_query(db(), tree);
    EXPECT_TRUE(compiled);
    if (!compiled) return {};
    auto fast = execute(db(), tree, *compiled, size, offset);
    auto full = execute_scoring_all(db(), tree, *compiled, size, offset);
    EXPECT_TRUE(fast && full);
    if (!fast || !full) return {};
    EXPECT_EQ(written(*fast), written(*full)) << "size " << size << " offset " << offset;
    return written(*fast);
  }

  testing::NotebookDir notebook_;
  ConnectionGuard guard_;
};

SearchAstDto text(std::string token, bool prefix = false) {
  return search_ast::leaf(SearchLeafText{std::move(token), prefix});
}
SearchAstDto phrase(std::vector<std::string> words) {
  return search_ast::leaf(SearchLeafPhrase{std::move(words)});
}

TEST_F(BestFirstTest, EveryPageOfAUnionOfTermsIsTheSame) {
  add_tables();
  add_rows(1200);
  const SearchAstDto trees[] = {
      text("w0"),        // in most rows
      text("w7"),        // in some
      text("w1", true),  // w1, w10 and w11
      phrase({"w0", "w1"}),
      search_ast::either(text("w3"), phrase({"w2", "w4"})),
      search_ast::either(text("w9"), search_ast::either(text("w1", true), text("w11"))),
      text("absent"),
  };
  const struct {
    std::size_t size, offset;
  } pages[] = {{20, 0}, {200, 0}, {7, 13}, {200, 150}, {0, 0}, {1, 0}, {20, 1190}, {20, 5000}};
  for (const SearchAstDto& tree : trees) {
    for (const auto& page : pages) same_both_ways(tree, page.size, page.offset);
  }
  // The hidden table's rows never hit, the visible one's do, with their cells.
  std::string joined;
  for (std::size_t offset = 0;; offset += 200) {
    const std::vector<std::string> page = same_both_ways(text("w0"), 200, offset);
    if (page.empty()) break;
    for (const std::string& hit : page) joined += hit;
  }
  const std::string row_hit =
      R"("item_kind":"dataset_row","item_id":"00000000-0000-7000-8000-0000000)";
  EXPECT_EQ(joined.find(row_hit + "002"), std::string::npos);
  EXPECT_NE(joined.find(row_hit + "001"), std::string::npos);
  EXPECT_NE(joined.find("\"column_name\":\"One\""), std::string::npos);
}

// An excerpt made for one row (as the page's excerpts are made unless the
// match holds a prefix) is the one a scan of the whole match makes for it.
TEST_F(BestFirstTest, ExcerptsByRowAreThoseOfAScan) {
  add_tables();
  add_rows(400);
  for (const std::string match : {"\"w0\"", "\"w0 w1\"", "\"w3\" OR \"w2 w4\"", "\"w1\" *"}) {
    auto scan = db().prepare(
        "SELECT rowid, snippet(search_index_fts, 3, '[', ']', '\u2026', 10) FROM "
        "search_index_fts WHERE search_index_fts MATCH ?1");
    ASSERT_TRUE(scan);
    scan->bind(1, match);
    int rows = 0;
    while (*scan->step()) {
      auto excerpt = snippet(db(), scan->int64(0), match);
      ASSERT_TRUE(excerpt);
      EXPECT_EQ(*excerpt, scan->optional_text(1)) << match << " row " << scan->int64(0);
      ++rows;
    }
    EXPECT_GT(rows, 20) << match;
  }
}

// A small match takes its excerpts with its scores: the same excerpts, each
// on its own hit, as the statements that make them one by one.
TEST_F(BestFirstTest, ExcerptsTakenWithTheScoresAreThoseOfTheirRows) {
  add_rows(200);
  exec_sql(db(), R"sql(
    INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES
      ('node', 'a', 's', 'name', 'solo'), ('node', 'b', 's', 'body', 'w1 w2 solo w3'),
      ('node', 'c', 's', 'body', 'solo at the start of a long text ' || printf('%.*c', 80, 'x')),
      ('canvas', 'd', 's', 'title', 'a title ending solo');
  )sql");
  for (std::size_t size : {1, 2, 20}) same_both_ways(text("solo"), size, 0);
  const std::vector<std::string> page = same_both_ways(text("solo"), 20, 0);
  ASSERT_EQ(page.size(), 4u);
  for (const std::string& hit : page) EXPECT_NE(hit.find("[solo]"), std::string::npos) << hit;
}

// qm_first_rows answers 1 for the first n rows of each run of a statement.
TEST_F(BestFirstTest, FirstRowsCountsEachRunAnew) {
  auto stmt = db().prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "SELECT qm_first_rows(?1) FROM n");
  ASSERT_TRUE(stmt);
  const auto run = [&](std::int64_t n) {
    stmt->reset();
    stmt->bind(1, n);
    std::string out;
    while (*stmt->step()) out += std::to_string(stmt->int64(0));
    return out;
  };
  EXPECT_EQ(run(3), "11100");
  EXPECT_EQ(run(3), "11100");
  EXPECT_EQ(run(0), "00000");
  EXPECT_EQ(run(9), "11111");
}

// The candidate cap keeps the best 5,000 both ways: the pages around it end
// at 5,000.
TEST_F(BestFirstTest, TheCapEndsThePagesAtFiveThousand) {
  exec_sql(db(), R"sql(
    INSERT INTO search_index (source_kind, source_id, scope, field, text)
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 6799)
    SELECT 'node', 'n' || i, 's', iif(i % 3 = 0, 'name', 'body'),
           substr('cap cap cap filler filler', 1 + 4 * (i % 4)) FROM n;
  )sql");
  EXPECT_EQ(same_both_ways(text("cap"), 20, 4990).size(), 10u);
  EXPECT_EQ(same_both_ways(text("cap"), 20, 5000).size(), 0u);
  EXPECT_EQ(same_both_ways(text("cap"), 200, 0).size(), 200u);
}

// A conjunction of terms ranked from the rows holding every term, where
// those decide the page, is ranked as when every row is scored; where they
// do not, the page comes from the full scoring.
TEST_F(BestFirstTest, EveryPageOfAConjunctionOfTermsIsTheSame) {
  add_tables();
  add_rows(1200);
  add_long_rows(400);
  const SearchAstDto trees[] = {
      search_ast::both(text("w3"), text("w5")),  // decided by the rows holding both
      search_ast::both(text("w4"), text("w4")),
      search_ast::both(text("w0"), text("w1")),  // not: w0 is in most rows
      search_ast::both(text("w3"), phrase({"w2", "w4"})),
      search_ast::both(search_ast::both(text("w4"), text("w1", true)), text("w6")),
      search_ast::both(text("w11"), text("w10")),
      search_ast::both(text("w0"), text("absent")),
  };
  const struct {
    std::size_t size, offset;
  } pages[] = {{20, 0}, {200, 0}, {7, 13}, {200, 150}, {0, 0}, {1, 0}, {20, 1190}, {20, 5000}};
  for (const SearchAstDto& tree : trees) {
    for (const auto& page : pages) same_both_ways(tree, page.size, page.offset);
  }
  // The rows holding both words decide the first page of w3 and w5, not of
  // w0 and w1.
  const std::vector<std::string> undecided = {"\"w0\"", "\"w1\""};
  auto scored = best_ranked_all_of(db(), undecided, 20);
  ASSERT_TRUE(scored);
  EXPECT_FALSE(scored->has_value());
  const std::vector<std::string> terms = {"\"w3\"", "\"w5\""};
  auto decided = best_ranked_all_of(db(), terms, 20);
  ASSERT_TRUE(decided);
  ASSERT_TRUE(decided->has_value());
  EXPECT_EQ((*decided)->items.size(), 20u);
  // A word in no row: no items, and nothing scored.
  const std::vector<std::string> with_absent = {"\"w0\"", "\"absent\""};
  auto none = best_ranked_all_of(db(), with_absent, 20);
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE((*none)->items.empty());
}

// An item holding one word in a weighty row and the other elsewhere can
// outrank an item holding both in one light row: such a row never settles
// the ranking alone.
TEST_F(BestFirstTest, ATermsRowOfItsOwnCanOutrankTheRowsHoldingEvery) {
  exec_sql(db(), R"sql(
    INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES
      ('node', 'x', 's', 'name', 'alpha'),
      ('tag', 'node:x', 's', 'tag', 'beta'),
      ('node', 'y', 's', 'body', 'alpha beta gamma'),
      ('node', 'z', 's', 'body', 'alpha beta alpha beta');
    INSERT INTO search_index (source_kind, source_id, scope, field, text)
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39)
    SELECT 'node', 'f' || i, 's', 'body', 'filler words ' || iif(i % 2, 'alpha', 'beta') FROM n;
  )sql");
  const SearchAstDto tree = search_ast::both(text("alpha"), text("beta"));
  for (std::size_t size : {1, 2, 3, 20}) {
    const std::vector<std::string> page = same_both_ways(tree, size, 0);
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page[0].find("\"item_id\":\"x\""), std::string::npos) << page[0];
  }
}

// Trees of other shapes take the full scoring: were one of them ranked best
// first, the members it must leave out (a Not, a kind) would show.
TEST_F(BestFirstTest, OtherTreesAnswerAsBefore) {
  add_tables();
  add_rows(300);
  const SearchAstDto trees[] = {
      search_ast::either(search_ast::both(text("w0"), text("w2")), text("w5")),
      search_ast::without(text("w0"), text("w1")),
      search_ast::both(text("w3"), search_ast::leaf(SearchLeafKind{"page"})),
  };
  for (const SearchAstDto& tree : trees) same_both_ways(tree, 50, 0);
}

}  // namespace qm::search_exec::best_first_test
