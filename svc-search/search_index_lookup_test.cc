#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "svc-search/search_index.h"
#include "testing/notebook/sql.h"

namespace qm::search_index {
namespace {

// Ids of the fixture's rows: 36 characters, as the schema wants them.
std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012d", n);
  return buf;
}

// A notebook "Notebook" (1) holding a group (2) with a page (3) and a page
// (4) of its own; a group (7) with a page (5) left under no notebook, its
// notebook (6) deleted behind the foreign keys' back. On page 3: a table
// canvas (10) with its dataset (11) and two rows (12, 13), and a picture (14).
class SearchLookupTest : public ::testing::Test {
 protected:
  SearchLookupTest() {
    testing::exec_sql(db_, with_ids(R"sql(
      INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES
        ({1}, 'notebook', NULL, 'Notebook', '80', 1, 1),
        ({2}, 'group', {1}, 'Group', '80', 1, 1),
        ({3}, 'page', {2}, 'Page', '80', 1, 1),
        ({4}, 'page', {1}, 'Top page', '90', 1, 1),
        ({6}, 'notebook', NULL, 'Gone', '90', 1, 1),
        ({7}, 'group', {6}, 'Loose group', '80', 1, 1),
        ({5}, 'page', {7}, 'Loose page', '80', 1, 1);
      PRAGMA foreign_keys = OFF;
      DELETE FROM nodes WHERE id = {6};
      PRAGMA foreign_keys = ON;
      INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES ({H}, 1, 1, 1);
      INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height,
                                    schema_version, created_at, updated_at) VALUES
        ({10}, {3}, 'database', {H}, 0, 0, 1, 1, 1, 1, 1),
        ({14}, {3}, 'picture', {H}, 0, 0, 1, 1, 1, 1, 1);
      INSERT INTO datasets (id, instance_id, source_kind, row_count, schema_version, created_at,
                            updated_at) VALUES ({11}, {10}, 'csv', 2, 1, 1, 1);
      INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES
        ({12}, {11}, 0, '{}', 1, 1),
        ({13}, {11}, 1, '{}', 1, 1);
    )sql"));
  }

  // `sql` with each {N} written as the quoted id(N), and {H} as a blob hash.
  static std::string with_ids(std::string sql) {
    static const std::regex kPlaceholder(R"(\{(\d+|H)\})");
    std::string out;
    auto last = sql.cbegin();
    for (std::sregex_iterator it(sql.begin(), sql.end(), kPlaceholder), end; it != end; ++it) {
      out.append(last, (*it)[0].first);
      const std::string key = (*it)[1];
      out += "'" + (key == "H" ? std::string(64, 'a') : id(std::stoi(key))) + "'";
      last = (*it)[0].second;
    }
    return out.append(last, sql.cend());
  }

  testing::NotebookDir notebook_;
  ConnectionGuard guard_ = testing::lock_for_test(notebook_.conn());
  sqlite::Database& db_ = guard_.db();
};

template <class T>
T ok(sqlite::Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result.has_value() ? std::move(*result) : T{};
}

TEST_F(SearchLookupTest, ResolveItemScopeGivesTheNotebookOrThePageOrNothing) {
  // Row 13's dataset loses its canvas behind the foreign keys' back.
  testing::exec_sql(db_, "PRAGMA foreign_keys = OFF; DELETE FROM canvas_instances WHERE id = '" +
                             id(10) + "'; PRAGMA foreign_keys = ON");
  const struct {
    const char* kind;
    std::string item;
    std::optional<std::string> scope;
  } cases[] = {
      {"node", id(1), id(1)},          // a notebook is its own scope
      {"node", id(3), id(1)},          // a page in a group of the notebook
      {"node", id(5), id(5)},          // a page under no notebook
      {"node", id(99), std::nullopt},  // a missing node
      {"instance", id(14), id(3)},
      {"instance", id(99), std::nullopt},
      {"dataset", id(11), std::nullopt},      // its canvas is gone
      {"dataset_row", id(13), std::nullopt},  // so is its row's
      {"canvas", id(14), std::nullopt},       // no scope for this kind
      {"page", id(3), std::nullopt},          // an unknown word
      {"", id(3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(resolve_item_scope(db_, c.kind, c.item)), c.scope) << c.kind << " " << c.item;
  }
}

TEST_F(SearchLookupTest, ResolveItemScopeFindsThePageOfTableItems) {
  EXPECT_EQ(ok(resolve_item_scope(db_, "dataset", id(11))), id(3));
  EXPECT_EQ(ok(resolve_item_scope(db_, "dataset_row", id(12))), id(3));
  EXPECT_EQ(ok(resolve_item_scope(db_, "dataset_row", id(99))), std::nullopt);
}

TEST_F(SearchLookupTest, SubtreeNodesListsTheNodeFirstAndItsPagesApart) {
  const SubtreeNodes all = ok(subtree_nodes(db_, id(1)));
  ASSERT_FALSE(all.nodes.empty());
  EXPECT_EQ(all.nodes.front(), id(1));
  EXPECT_EQ(std::set<std::string>(all.nodes.begin(), all.nodes.end()),
            (std::set<std::string>{id(1), id(2), id(3), id(4)}));
  EXPECT_EQ(std::set<std::string>(all.pages.begin(), all.pages.end()),
            (std::set<std::string>{id(3), id(4)}));

  const SubtreeNodes page = ok(subtree_nodes(db_, id(3)));
  EXPECT_EQ(page.nodes, std::vector<std::string>{id(3)});
  EXPECT_EQ(page.pages, std::vector<std::string>{id(3)});

  const SubtreeNodes missing = ok(subtree_nodes(db_, id(99)));
  EXPECT_TRUE(missing.nodes.empty());
  EXPECT_TRUE(missing.pages.empty());
}

// A parent chain that comes back to itself (only a damaged file has one)
// ends the walk with no notebook; the lookup that remembers its answers
// gives what the one-off lookup gives.
TEST_F(SearchLookupTest, ANotebookLookupEndsOnALoopAndRemembersWhatItWalked) {
  testing::exec_sql(db_, with_ids(R"sql(
      INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)
        VALUES ({8}, 'group', {7}, 'Inner group', '90', 1, 1);
      UPDATE nodes SET parent_id = {8} WHERE id = {7};
  )sql"));
  EXPECT_EQ(ok(notebook_of(db_, id(5))), std::nullopt);
  NotebookLookup lookup;
  for (const int n : {3, 2, 4, 1, 5, 7, 8, 99, 3}) {
    EXPECT_EQ(ok(lookup.of(db_, id(n))), ok(notebook_of(db_, id(n)))) << n;
  }
  EXPECT_EQ(ok(lookup.of(db_, id(2))), id(1));
}

TEST_F(SearchLookupTest, NotebookPageAndRowLookups) {
  EXPECT_EQ(ok(notebook_of(db_, id(3))), id(1));
  EXPECT_EQ(ok(notebook_of(db_, id(1))), id(1));
  EXPECT_EQ(ok(notebook_of(db_, id(5))), std::nullopt);
  EXPECT_EQ(ok(notebook_of(db_, id(99))), std::nullopt);
  EXPECT_EQ(ok(instance_page(db_, id(14))), id(3));
  EXPECT_EQ(ok(instance_page(db_, id(99))), std::nullopt);
  auto rows = ok(dataset_row_ids(db_, id(11)));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{id(12), id(13)}));
  EXPECT_EQ(ok(dataset_row_ids(db_, id(99))), std::vector<std::string>{});
}

TEST_F(SearchLookupTest, LookupsAnswerTheDatabasesError) {
  testing::exec_sql(db_, "ALTER TABLE canvas_instances RENAME TO canvases_elsewhere");
  const auto failed = resolve_item_scope(db_, "instance", id(14));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no such table: canvas_instances");
}

}  // namespace
}  // namespace qm::search_index
