// The tag upkeep on a real notebook: the items a subtree or a canvas takes
// with it, in their order; the purge of their rows (and only theirs) with
// its one event; the re-index of one item's tag row; the kind check. Rows
// are planted with SQL so that every kind of item is present; the commands
// that call these run end to end in desktop/tag_headless_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "api-host/tag_sync.h"
#include "api-host/tag_sync_hooks.h"
#include "svc-search/search_index.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::tag_sync {
namespace {

using testing::exec_sql;
using testing::query_text;

// id(3) ends in `000000000003`. The zero padding makes text order equal number order, which the
// sorted comparisons below depend on. The 36 characters and the terminator fit the 40 bytes.
std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012d", n);
  return buf;
}
// The same id as an SQL literal; it holds only digits and hyphens, so nothing needs escaping.
std::string q(int n) { return "'" + id(n) + "'"; }

// Each test gets a notebook folder of its own, so planted rows and fixed ids cannot clash between
// tests.
class TagUpkeepTest : public ::testing::Test {
 protected:
  TagUpkeepTest() {
    folder_.create_bundle();
    notebook_.emplace(folder_.open_bundle());
    conn_ = *notebook_->connection();
  }

  std::string sql(std::string_view statement) const { return query_text(conn_, statement); }
  void run(const std::string& statements) const { exec_sql(conn_, statements); }

  // Notebook 1 with group 2 holding pages 3 and 4; on page 3 canvases 10 and
  // 11, canvas 11 with dataset 12 and rows 13, 14, 15; canvas 16 on page 4.
  void plant_tree() const {
    // Rows go in parents first: nodes, the blob, canvases, the dataset, its rows, then the tags,
    // so that each reference names a row already there. The three canvases share the single blob.
    // Tags 90 and 91 are planted but put on no item; the tests do that with tag_item.
    run("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES "
        "(" +
        q(1) + ", 'notebook', NULL, 'N', '10', 1, 1), (" + q(2) + ", 'group', " + q(1) +
        ", 'G', '10', 1, 1), (" + q(3) + ", 'page', " + q(2) + ", 'P', '10', 1, 1), (" + q(4) +
        ", 'page', " + q(2) +
        ", 'Q', '20', 1, 1);"
        "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES "
        "(printf('%064d', 0), 1, 1, 1);"
        "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
        "settings, schema_version, created_at, updated_at) VALUES (" +
        q(10) + ", " + q(3) + ", 'picture', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1), (" +
        q(11) + ", " + q(3) + ", 'database', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1), (" +
        q(16) + ", " + q(4) +
        ", 'picture', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1);"
        "INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
        "updated_at) VALUES (" +
        q(12) + ", " + q(11) +
        ", 'csv', 1, 1, 1);"
        "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES (" +
        q(13) + ", " + q(12) + ", 0, '{}', 1, 1), (" + q(14) + ", " + q(12) +
        ", 1, '{}', 1, 1), (" + q(15) + ", " + q(12) +
        ", 2, '{}', 1, 1);"
        "INSERT INTO tags (id, name, name_folded, created_at, updated_at) VALUES (" +
        q(90) + ", 'Blue', 'blue', 1, 1), (" + q(91) + ", 'Green', 'green', 1, 1);");
  }
  // Tag `tag` on the item, by its application row alone.
  void tag_item(int tag, std::string_view kind, std::string_view source_id, int row) const {
    // `row` becomes the id of the application itself and must differ between calls in one test.
    // The texts are pasted in without escaping, so they must hold no quote. No search row is
    // written, which leaves the index to the code under test.
    run("INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) VALUES (" + q(row) +
        ", " + q(tag) + ", '" + std::string(kind) + "', '" + std::string(source_id) + "', 1);");
  }

  // Declaration order matters: members are destroyed in reverse, so the connection goes before the
  // notebook and the notebook before its folder.
  testing::NotebookFolder folder_;
  std::optional<NotebookBundle> notebook_;
  BundleConnection conn_;
};

// Flattens the items to `kind:id` in their given order, so that expectations can be written as
// plain strings.
std::vector<std::string> keys_of(const std::vector<TaggableItem>& items) {
  std::vector<std::string> out;
  for (const TaggableItem& item : items) out.push_back(item.kind + ":" + item.id);
  return out;
}

TEST_F(TagUpkeepTest, ASubtreeListsItsNodesThenCanvasesDatasetsAndRows) {
  plant_tree();
  // The lambda ends the guard's life before the listing below takes the lock again, and returns a
  // copy of the capture that does not depend on the lock.
  auto subtree = [&] {
    auto guard = testing::lock_for_test(conn_);
    return *search_index::subtree_nodes(guard.db(), id(2));
  }();
  // The temporary guard lasts until the end of the full statement, so the lock is held for the
  // whole call.
  const std::vector<TaggableItem> items =
      subtree_items(testing::lock_for_test(conn_).db(),
                    search_sync::SubtreeCapture{subtree.nodes, subtree.pages});
  const std::vector<std::string> keys = keys_of(items);
  // Nodes 2, 3 and 4, canvases 10, 11 and 16, dataset 12 and rows 13 to 15 make ten. This is an
  // ASSERT because the fixed positions read below would run past a shorter list.
  ASSERT_EQ(keys.size(), 3u + 3u + 1u + 3u);
  EXPECT_EQ(keys[0], "node:" + id(2));  // the capture's order: the root first
  std::vector<std::string> pages(keys.begin() + 1, keys.begin() + 3);
  std::ranges::sort(pages);
  EXPECT_EQ(pages, (std::vector<std::string>{"node:" + id(3), "node:" + id(4)}));
  // Canvases, then the dataset, then its rows; the statements have no order
  // of their own, so each group is compared as a set.
  std::vector<std::string> canvases(keys.begin() + 3, keys.begin() + 6);
  std::ranges::sort(canvases);
  EXPECT_EQ(canvases, (std::vector<std::string>{"instance:" + id(10), "instance:" + id(11),
                                                "instance:" + id(16)}));
  EXPECT_EQ(keys[6], "dataset:" + id(12));
  std::vector<std::string> rows(keys.begin() + 7, keys.end());
  std::ranges::sort(rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"dataset_row:" + id(13), "dataset_row:" + id(14),
                                            "dataset_row:" + id(15)}));

  // A capture without pages lists its nodes only; an empty one nothing.
  EXPECT_EQ(keys_of(subtree_items(testing::lock_for_test(conn_).db(), {{id(2)}, {}})),
            (std::vector<std::string>{"node:" + id(2)}));
  EXPECT_TRUE(subtree_items(testing::lock_for_test(conn_).db(), {}).empty());
}

TEST_F(TagUpkeepTest, ACanvasListsItselfItsDatasetAndItsRows) {
  plant_tree();
  // Without a dataset id the listing stops after the canvas itself.
  EXPECT_EQ(keys_of(instance_items(testing::lock_for_test(conn_).db(), id(10), std::nullopt)),
            (std::vector<std::string>{"instance:" + id(10)}));
  std::vector<std::string> keys =
      keys_of(instance_items(testing::lock_for_test(conn_).db(), id(11), id(12)));
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], "instance:" + id(11));
  EXPECT_EQ(keys[1], "dataset:" + id(12));
  // Only the tail is sorted: the canvas and its dataset have fixed places, while the rows come in
  // whatever order the query gives.
  std::ranges::sort(keys.begin() + 2, keys.end());
  EXPECT_EQ(keys[2], "dataset_row:" + id(13));
  EXPECT_EQ(keys[4], "dataset_row:" + id(15));
}

TEST_F(TagUpkeepTest, APurgeTakesTheItemsRowsAndSparesAnIdThatMerelyStartsTheSame) {
  // Needed for tags 90 and 91, which the applications below refer to.
  plant_tree();
  // Item A carries both tags and AB only one. AB begins with A, so a purge that matched by a loose
  // prefix would take its rows as well.
  tag_item(90, "node", "A", 50);
  tag_item(90, "node", "AB", 51);
  tag_item(91, "node", "A", 52);
  // Index rows are planted by hand in the formats the upkeep builds, `node:A` for tags and
  // `node:A#place` for metadata, so the purge is tested without the re-index.
  run("INSERT INTO item_meta (id, source_kind, source_id, key, value_text, value_folded, "
      "created_at, updated_at) VALUES (" +
      q(60) +
      ", 'node', 'A', 'place', 'Rome', 'rome', 1, 1), "
      "(" +
      q(61) +
      ", 'node', 'AB', 'place', 'Oslo', 'oslo', 1, 1);"
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('tag', 'node:A', 's', 'tag', 'Blue Green'), ('tag', 'node:AB', 's', 'tag', 'Blue'), "
      "('meta', 'node:A#place', 's', 'meta', 'Rome'), ('meta', 'node:AB#place', 's', 'meta', "
      "'Oslo');");
  testing::LogCapture log;
  purge_items(testing::lock_for_test(conn_).db(), {{"node", "A"}});
  EXPECT_EQ(sql("SELECT group_concat(source_id) FROM item_tags"), "AB");
  EXPECT_EQ(sql("SELECT group_concat(source_id) FROM item_meta"), "AB");
  // group_concat joins rows as they reach it, so the inner query sorts them first to give the text
  // a fixed order.
  EXPECT_EQ(sql("SELECT group_concat(source_id, ' ') FROM (SELECT source_id FROM search_index "
                "ORDER BY source_id)"),
            "node:AB node:AB#place");
  const auto lines = log.lines_with("tag_items_purged");
  ASSERT_EQ(lines.size(), 1u);
  // Two tag rows are Blue and Green on A, one metadata row is its place, and the two index rows
  // are `node:A` and `node:A#place`. The item AB adds to none of the counts.
  EXPECT_TRUE(
      lines[0].ends_with("INFO quillmark.tag_mutation: op=\"tag_items_purged\" "
                         "fields=items=1 tag_rows=2 meta_rows=1 index_rows=2\n"))
      << lines[0];

  // Nothing left to delete: no event, and an empty list takes no lock at all.
  purge_items(testing::lock_for_test(conn_).db(), {{"node", "A"}});
  purge_items(testing::lock_for_test(conn_).db(), {});
  // Still the one line of the first purge: the capture has been open since before it, so an event
  // from either later call would make this 2 or more.
  EXPECT_EQ(log.lines_with("tag_items_purged").size(), 1u);
}

TEST_F(TagUpkeepTest, AnItemsTagRowFollowsItsTags) {
  plant_tree();
  const std::string key = "node:" + id(3);
  // One query, read again after each change; joining scope and text checks both in a single
  // comparison.
  const std::string row =
      "SELECT scope || ' ' || text FROM search_index WHERE source_kind = 'tag' "
      "AND source_id = '" +
      key + "'";
  // Green goes on before Blue, so the expected `Blue Green` cannot come from the order of
  // insertion.
  tag_item(91, "node", id(3), 50);
  tag_item(90, "node", id(3), 51);
  ASSERT_TRUE(reindex_item_tags(testing::lock_for_test(conn_).db(), "node", id(3)));
  EXPECT_EQ(sql(row), id(1) + " Blue Green");  // scoped to the notebook, names by fold

  run("DELETE FROM item_tags WHERE id = " + q(51));
  ASSERT_TRUE(reindex_item_tags(testing::lock_for_test(conn_).db(), "node", id(3)));
  EXPECT_EQ(sql(row), id(1) + " Green");
  // With the last tag gone the item still resolves, but it has no text to index, so this covers
  // removal by an empty row rather than by a missing scope.
  run("DELETE FROM item_tags");
  ASSERT_TRUE(reindex_item_tags(testing::lock_for_test(conn_).db(), "node", id(3)));
  EXPECT_EQ(sql(row), "");

  // A missing item, and any "canvas" item, lose their row.
  run("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('tag', 'node:gone', 's', 'tag', 'x'), ('tag', 'canvas:" +
      id(10) + "', 's', 'tag', 'x');");
  // Removing the row of an item that does not exist counts as success, hence ASSERT_TRUE.
  ASSERT_TRUE(reindex_item_tags(testing::lock_for_test(conn_).db(), "node", "gone"));
  ASSERT_TRUE(reindex_item_tags(testing::lock_for_test(conn_).db(), "canvas", id(10)));
  // The count covers the whole index, so it also shows that the row of page 3, removed earlier,
  // has not come back.
  EXPECT_EQ(sql("SELECT count(*) FROM search_index WHERE source_kind = 'tag'"), "0");
}

// Needs no notebook, because the check reads only the kind word.
TEST(TagKindCheck, PassesTheTaggableKindsAndAuditsAnyOther) {
  testing::LogCapture log;
  // `canvas` passes here although the re-index above drops the row of such an item: being accepted
  // as a kind and having a tag row are separate matters.
  for (std::string_view kind : {"node", "canvas", "dataset", "instance", "dataset_row"}) {
    EXPECT_TRUE(check_source_kind("meta_set", kind)) << kind;
  }
  EXPECT_TRUE(log.lines_with("quillmark.tag_mutation").empty());
  // The match is exact, so a capital letter is enough to be refused.
  EXPECT_EQ(check_source_kind("meta_set", "Node").error(), "unknown taggable source_kind: Node");
  // The search text is also the start of `quillmark.tag_mutation_failed`, so it finds events of
  // both targets; that is why the empty result above rules out failures too.
  const auto lines = log.lines_with("quillmark.tag_mutation");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("WARN quillmark.tag_mutation_failed: op=\"meta_set\" "
                         "fields=source_kind=Node reason=unknown_source_kind\n"))
      << lines[0];
}

}  // namespace
}  // namespace qm::tag_sync
