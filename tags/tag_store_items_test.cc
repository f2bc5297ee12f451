#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags/tag_store.h"
#include "testing/tags/tag_store.h"

namespace qm::tag_store {
namespace {

using Items = std::vector<TaggableItem>;

TEST(CheckItemRef, TakesTheFiveKindsByteForByteAndANonBlankId) {
  const struct {
    const char* kind;
    const char* id;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"node", "n1", nullptr},
      {"canvas", "c1", nullptr},
      {"dataset", "d1", nullptr},
      {"instance", "i1", nullptr},
      {"dataset_row", "r1", nullptr},
      {"node", " n1", nullptr},
      {"Node", "n1", "unknown taggable source_kind: Node"},
      {"page", "p1", "unknown taggable source_kind: page"},
      {"node ", "n1", "unknown taggable source_kind: node "},
      {"", "n1", "unknown taggable source_kind: "},
      {"Node", "", "unknown taggable source_kind: Node"},  // the kind is checked first
      {"node", "   ", "invalid tag/metadata input: source_id is blank"},
      {"node", "\u3000\t", "invalid tag/metadata input: source_id is blank"},
      {"node", "", "invalid tag/metadata input: source_id is blank"},
  };
  for (const auto& c : cases) {
    const TagsResult<void> r = check_item_ref(c.kind, c.id);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.error ? c.error : "ok")
        << c.kind << "/" << c.id;
  }
}

using ItemTags = TagStoreTest;

TEST_F(ItemTags, ApplyingTwiceGivesTrueThenFalseAndOneRow) {
  const TagRecord tea = tag("tea");
  EXPECT_TRUE(must(apply(db(), tea.id, "node", "n1")));
  EXPECT_FALSE(must(apply(db(), tea.id, "node", "n1")));
  EXPECT_EQ(count("item_tags"), "1");
  EXPECT_EQ(query("SELECT length(id) = 36 AND created_at > 0 FROM item_tags"), "1");
}

TEST_F(ItemTags, ABadReferenceRunsNoStatement) {
  const TagRecord tea = tag("tea");
  testing::StatementTrace trace(db());
  EXPECT_EQ(failure(apply(db(), tea.id, "Node", "n1")), "unknown taggable source_kind: Node");
  EXPECT_EQ(failure(apply(db(), tea.id, "node", "   ")),
            "invalid tag/metadata input: source_id is blank");
  EXPECT_EQ(failure(remove(db(), tea.id, "Node", "n1")), "unknown taggable source_kind: Node");
  EXPECT_EQ(failure(tags_for_item(db(), "node", " ")),
            "invalid tag/metadata input: source_id is blank");
  EXPECT_TRUE(trace.texts().empty());
}

TEST_F(ItemTags, TheIdIsStoredAsGiven) {
  const TagRecord tea = tag("tea");
  EXPECT_TRUE(must(apply(db(), tea.id, "node", " n1")));
  EXPECT_TRUE(must(apply(db(), tea.id, "node", "n1")));
  EXPECT_EQ(must(items_for_tag(db(), tea.id)), (Items{{"node", " n1"}, {"node", "n1"}}));
  EXPECT_EQ(must(tags_for_item(db(), "node", " n1")), std::vector<TagRecord>{tea});
}

TEST_F(ItemTags, AnUnknownTagIsRefusedAndRolledBack) {
  EXPECT_EQ(failure(apply(db(), "no-such-tag", "node", "n1")), "tag not found: no-such-tag");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("item_tags"), "0");
}

TEST_F(ItemTags, RemovingAnswersWhetherTheItemHadTheTag) {
  const TagRecord tea = tag("tea");
  must(apply(db(), tea.id, "node", "n1"));
  EXPECT_FALSE(must(remove(db(), tea.id, "node", "n2")));
  EXPECT_FALSE(must(remove(db(), "no-such-tag", "node", "n1")));
  EXPECT_FALSE(must(remove(db(), tea.id, "instance", "n1")));
  EXPECT_TRUE(must(remove(db(), tea.id, "node", "n1")));
  EXPECT_FALSE(must(remove(db(), tea.id, "node", "n1")));
  EXPECT_EQ(count("item_tags"), "0");
}

TEST_F(ItemTags, ListsAreOrderedByFoldAndByKindThenId) {
  const TagRecord b = tag("b");
  const TagRecord upper_z = tag("Z");
  const TagRecord upper_a = tag("Ä");
  for (const TagRecord* t : {&b, &upper_z, &upper_a}) must(apply(db(), t->id, "node", "n1"));
  must(apply(db(), b.id, "dataset_row", "r2"));
  must(apply(db(), b.id, "dataset_row", "r10"));
  must(apply(db(), b.id, "canvas", "c1"));
  // By fold (a, b, z), not by name (Z, b, Ä).
  EXPECT_EQ(must(tags_for_item(db(), "node", "n1")), (std::vector<TagRecord>{upper_a, b, upper_z}));
  EXPECT_EQ(
      must(items_for_tag(db(), b.id)),
      (Items{{"canvas", "c1"}, {"dataset_row", "r10"}, {"dataset_row", "r2"}, {"node", "n1"}}));
  EXPECT_TRUE(must(tags_for_item(db(), "node", "n2")).empty());
  EXPECT_TRUE(must(tags_for_item(db(), "canvas", "n1")).empty());
  EXPECT_TRUE(must(items_for_tag(db(), "no-such-tag")).empty());
}

TEST_F(ItemTags, CountsListEveryTagOnceInFoldOrder) {
  EXPECT_TRUE(must(list_with_counts(db())).empty());
  const TagRecord b = tag("b");
  const TagRecord upper_z = tag("Z");
  const TagRecord a = tag("Ä");
  must(apply(db(), b.id, "node", "n1"));
  must(apply(db(), b.id, "node", "n2"));
  must(apply(db(), a.id, "node", "n1"));
  EXPECT_EQ(must(list_with_counts(db())),
            (std::vector<TagWithCount>{{a, 1}, {b, 2}, {upper_z, 0}}));
}

TEST_F(ItemTags, DeletingATagTakesItsApplicationsAndAliases) {
  const TagRecord tea = tag("tea");
  const TagRecord cafe = tag("cafe");
  must(create_alias(db(), "chai", tea.id));
  must(apply(db(), tea.id, "node", "n1"));
  must(apply(db(), cafe.id, "node", "n1"));
  must(delete_tag(db(), tea.id));
  EXPECT_EQ(count("tags"), "1");
  EXPECT_EQ(count("tag_aliases"), "0");
  EXPECT_EQ(must(tags_for_item(db(), "node", "n1")), std::vector<TagRecord>{cafe});
  EXPECT_EQ(failure(delete_tag(db(), tea.id)), "tag not found: " + tea.id);
  EXPECT_FALSE(db().in_transaction());
}

// 451 items, each with one application and one metadata row, and a few rows
// of other items that must stay.
class Purge : public TagStoreTest {
 protected:
  void SetUp() override {
    tea_ = tag("tea");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 451) "
        "INSERT INTO item_tags(id, tag_id, source_kind, source_id, created_at) "
        "SELECT printf('it-%033d', i), '" +
        tea_.id + "', 'node', 'n' || i, 1 FROM n");
    exec(
        "INSERT INTO item_meta(id, source_kind, source_id, key, value_text, source, created_at, "
        "updated_at) SELECT 'im' || substr(id, 3), source_kind, source_id, 'place', 'x', 'user', "
        "1, 1 FROM item_tags");
    for (int i = 0; i < 451; ++i) items_.push_back({"node", "n" + std::to_string(i)});
  }

  TagRecord tea_;
  Items items_;
};

TEST_F(Purge, AnEmptyListRunsNothing) {
  testing::StatementTrace trace(db());
  EXPECT_EQ(must(purge_items(db(), {})), (PurgeCounts{0, 0}));
  EXPECT_TRUE(trace.texts().empty());
}

TEST_F(Purge, RunsChunksOf450InOneTransaction) {
  testing::StatementTrace trace(db());
  EXPECT_EQ(must(purge_items(db(), items_)), (PurgeCounts{451, 451}));
  std::vector<int> tag_params;
  for (const auto& s : trace.starting_with("DELETE FROM item_tags"))
    tag_params.push_back(s.parameters);
  std::vector<int> meta_params;
  for (const auto& s : trace.starting_with("DELETE FROM item_meta"))
    meta_params.push_back(s.parameters);
  EXPECT_EQ(tag_params, (std::vector<int>{900, 2}));
  EXPECT_EQ(meta_params, (std::vector<int>{900, 2}));
  EXPECT_EQ(trace.starting_with("BEGIN").size(), 1u);
  EXPECT_EQ(trace.starting_with("COMMIT").size(), 1u);
  EXPECT_EQ(trace.texts().front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(trace.texts().back(), "COMMIT");
  // n451 was not in the list.
  EXPECT_EQ(must(items_for_tag(db(), tea_.id)), (Items{{"node", "n451"}}));
  EXPECT_EQ(query("SELECT source_id FROM item_meta"), "n451");
}

TEST_F(Purge, AFailureInTheSecondChunkKeepsTheFirstChunksRows) {
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON item_meta WHEN OLD.source_id = 'n450' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const std::string before = snapshot();
  EXPECT_EQ(failure(purge_items(db(), items_)), "tags sqlite error: refused by the test");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("item_tags"), "452");
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace qm::tag_store
