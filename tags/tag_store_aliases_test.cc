/*
 * Runs the alias and merge functions against the database of the TagStoreTest fixture, which both
 * suites share under their own names. Successful calls are unwrapped with must, and failing ones
 * are compared by their full message through failure. Failure cases also compare a snapshot taken
 * before the call with one taken after, or check that no transaction stays open, since a wrong
 * message is not the only way a failed call could go wrong.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tags/tag_store.h"
#include "testing/tags/tag_store.h"

namespace qm::tag_store {
namespace {

using Aliases = TagStoreTest;
using Aliased = std::vector<TagAliasRecord>;

TEST_F(Aliases, AreStoredTrimmedAndListedByFold) {
  const TagRecord tea = tag("Tea");
  must(create_alias(db(), "  Thé ", tea.id));
  must(create_alias(db(), "Chá", tea.id));
  must(create_alias(db(), "Zhōng", tea.id));
  EXPECT_EQ(must(list_aliases(db(), tea.id)),
            (Aliased{{"Chá", "cha"}, {"Thé", "the"}, {"Zhōng", "zhong"}}));
  // 36 is the length of a UUID written with its hyphens.
  EXPECT_EQ(query("SELECT count(*) FROM tag_aliases WHERE length(id) = 36 AND created_at > 0"),
            "3");
  EXPECT_TRUE(must(list_aliases(db(), "no-such-tag")).empty());
}

TEST_F(Aliases, CollideWithAnyNameOrAlias) {
  const TagRecord tea = tag("Tea");
  const TagRecord cafe = tag("Café");
  must(create_alias(db(), "Chá", tea.id));
  must(create_alias(db(), "Kaffee", cafe.id));
  const struct {
    const char* alias;
    const std::string* tag_id;
    const char* error;
  } cases[] = {
      {"TEA", &tea.id, "folded-name collision: tea"},        // its own name
      {"cafe", &tea.id, "folded-name collision: cafe"},      // another tag's name
      {"cha\u0301", &tea.id, "folded-name collision: cha"},  // its own alias
      {"KAFFEE", &tea.id, "folded-name collision: kaffee"},  // another tag's alias
      {"x", nullptr, "tag not found: no-such-tag"},
      {"a//b", nullptr, "invalid tag/metadata input: empty '/' path segment"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    // A null tag_id stands for a missing tag. "x" is a free name, so only the tag can fail; "a//b"
    // names the missing tag too, so its message shows that the name check comes first.
    const std::string id = c.tag_id ? *c.tag_id : "no-such-tag";
    EXPECT_EQ(failure(create_alias(db(), c.alias, id)), c.error) << c.alias;
    EXPECT_FALSE(db().in_transaction());
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Aliases, AreDeletedByTheirFoldAndNothingElse) {
  const TagRecord tea = tag("Tea");
  must(create_alias(db(), "Thé", tea.id));
  EXPECT_FALSE(must(delete_alias(db(), "Tea")));  // a tag's name is no alias
  // The trimmed text is a lone combining acute accent, whose fold is empty.
  EXPECT_FALSE(must(delete_alias(db(), " \u0301 ")));
  EXPECT_FALSE(must(delete_alias(db(), "")));
  // Trimmed to "THE" and folded to "the", which is also the fold of "Thé".
  EXPECT_TRUE(must(delete_alias(db(), "  THE ")));
  EXPECT_FALSE(must(delete_alias(db(), "Thé")));
  EXPECT_TRUE(must(list_aliases(db(), tea.id)).empty());
  EXPECT_EQ(count("tags"), "1");
}

using Merge = TagStoreTest;

TEST_F(Merge, IntoItselfFailsBeforeLookingTheIdUp) {
  testing::StatementTrace trace(db());
  EXPECT_EQ(failure(merge(db(), "no-such-tag", "no-such-tag")), "cannot merge a tag into itself");
  // An empty trace means not even a BEGIN was run.
  EXPECT_TRUE(trace.texts().empty());
  // Ids differ in their bytes: letter case makes another id.
  const TagRecord tea = tag("tea");
  std::string upper = tea.id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure(merge(db(), upper, tea.id)), "tag not found: " + upper);
  EXPECT_EQ(failure(merge(db(), tea.id, "no-such-tag")), "tag not found: no-such-tag");
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Merge, MovesApplicationsAndAliasesAndKeepsTheLosersName) {
  const TagRecord loser = tag("Café");
  const TagRecord winner = tag("Coffee");
  must(create_alias(db(), "Kaffee", loser.id));
  must(create_alias(db(), "Koffie", loser.id));
  must(create_alias(db(), "Java", winner.id));
  must(apply(db(), loser.id, "node", "both"));
  must(apply(db(), winner.id, "node", "both"));
  must(apply(db(), loser.id, "instance", "loser-only"));

  // "loser-only" moves; "both" is skipped by the update because the winner has it, then dropped.
  // Kaffee and Koffie make the two aliases; the new alias Café is not counted.
  EXPECT_EQ(must(merge(db(), loser.id, winner.id)),
            (MergeCounts{.applications_repointed = 1,
                         .duplicate_applications_dropped = 1,
                         .aliases_repointed = 2,
                         .redundant_aliases_dropped = 0}));

  EXPECT_EQ(must(find_by_id(db(), loser.id)), std::nullopt);
  EXPECT_EQ(must(items_for_tag(db(), winner.id)),
            (std::vector<TaggableItem>{{"instance", "loser-only"}, {"node", "both"}}));
  EXPECT_EQ(count("item_tags"), "2");
  EXPECT_EQ(
      must(list_aliases(db(), winner.id)),
      (Aliased{{"Café", "cafe"}, {"Java", "java"}, {"Kaffee", "kaffee"}, {"Koffie", "koffie"}}));
  // "CAFE" folds to "cafe", now the winner's alias, so asking for that tag gives the winner and
  // creates none.
  EXPECT_EQ(tag("CAFE"), winner);
  EXPECT_EQ(count("tags"), "1");
}

TEST_F(Merge, ALosersAliasEqualToTheWinnersNameIsDropped) {
  // A state the store never makes (a fold both a name and an alias), written
  // behind its back: the merge still leaves one of each fold.
  const TagRecord loser = tag("Tea");
  const TagRecord winner = tag("Chai");
  exec(
      "INSERT INTO tag_aliases(id, alias_name, alias_folded, tag_id, created_at) VALUES "
      "('00000000-0000-7000-8000-000000000001', 'CHAI', 'chai', '" +
      loser.id + "', 1)");
  // The "chai" alias is dropped before the repointing, which then finds no alias left to move and
  // counts 0.
  EXPECT_EQ(must(merge(db(), loser.id, winner.id)),
            (MergeCounts{.applications_repointed = 0,
                         .duplicate_applications_dropped = 0,
                         .aliases_repointed = 0,
                         .redundant_aliases_dropped = 1}));
  EXPECT_EQ(must(list_aliases(db(), winner.id)), (Aliased{{"Tea", "tea"}}));
}

TEST_F(Merge, TheSameLoserAgainFailsAndChangesNothing) {
  const TagRecord loser = tag("Café");
  const TagRecord winner = tag("Coffee");
  must(apply(db(), loser.id, "node", "n1"));
  must(merge(db(), loser.id, winner.id));
  const std::string before = snapshot();
  // The loser's name lives on as an alias, but merge looks tags up by id, so the deleted id is not
  // found.
  EXPECT_EQ(failure(merge(db(), loser.id, winner.id)), "tag not found: " + loser.id);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Merge, AFailingStatementRollsTheWholeMergeBack) {
  const TagRecord loser = tag("Café");
  const TagRecord winner = tag("Coffee");
  must(apply(db(), loser.id, "node", "n1"));
  must(create_alias(db(), "Kaffee", loser.id));
  // The merge deletes the tag only after moving applications and aliases, so there is work to
  // undo. RAISE(ABORT) undoes just its own statement and leaves the transaction open; the equal
  // snapshots therefore depend on the rollback of the whole transaction.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON tags "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const std::string before = snapshot();
  EXPECT_EQ(failure(merge(db(), loser.id, winner.id)), "tags sqlite error: refused by the test");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace qm::tag_store
