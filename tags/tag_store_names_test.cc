/*
 * Checks name validation, then creation, renaming and lookup of tags against a database. The
 * validation table needs no database; the other tests use TagStoreTest under the names CreateOrGet
 * and Rename, which only group them in the test output. Within them, must() yields the value of a
 * successful call and failure() the error's display text.
 */
#include <gtest/gtest.h>

#include <string>

#include "tags/tag_store.h"
#include "testing/tags/tag_store.h"

namespace qm::tag_store {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct NameCase {
  std::string text;
  std::string outcome;  // "ok <name>|<fold>" or the error's display text
};

// Puts name, fold or error into one string, so a single comparison covers both outcomes; the "ok "
// prefix keeps a success from being mistaken for an error text.
std::string outcome_of(const TagsResult<ValidatedName>& r) {
  return r ? "ok " + r->name + "|" + r->folded : r.error().display();
}

// A tab is allowed inside a name while NUL, LF and CR are not. An accent, a space and an accent
// fold to a single space, which is not empty, so that row fails as a blank path segment and not as
// "folds to empty".
TEST(ValidateName, ChecksInOrderAndStopsAtTheFirstFault) {
  // Exactly at the limit in characters but 510 bytes long, so a limit counted in bytes would
  // refuse it.
  const std::string e255 = repeat("é", 255);
  const std::string bad = "invalid tag/metadata input: ";
  const NameCase cases[] = {
      {"", bad + "name is blank"},
      {" \t\u3000\u00A0 ", bad + "name is blank"},
      {"  Café ", "ok Café|cafe"},
      {e255, "ok " + e255 + "|" + repeat("e", 255)},
      {e255 + "é", bad + "name exceeds 255 characters"},
      {" " + e255 + " ", "ok " + e255 + "|" + repeat("e", 255)},
      {"a\tb", "ok a\tb|a\tb"},
      {"a\nb", bad + "name contains control characters"},
      {"a\rb", bad + "name contains control characters"},
      {std::string("a\0b", 3), bad + "name contains control characters"},
      {"\u0301\u0308", bad + "name folds to empty"},
      {"a/b", "ok a/b|a/b"},
      {"A / B", "ok A / B|a / b"},
      {"/a", bad + "empty '/' path segment"},
      {"a/", bad + "empty '/' path segment"},
      {"a//b", bad + "empty '/' path segment"},
      {"a/ /b", bad + "empty '/' path segment"},
      {"a/\u0301/b", bad + "empty '/' path segment"},
      {"\u0301 \u0301", bad + "empty '/' path segment"},
      // The length is checked before the control characters.
      {repeat("x", 256) + "\n", bad + "name exceeds 255 characters"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(outcome_of(validate_name(c.text)), c.outcome) << c.text;
}

using CreateOrGet = TagStoreTest;

TEST_F(CreateOrGet, MakesANewTagWithATimeOrderedId) {
  const TagRecord made = tag("  Café ");
  EXPECT_EQ(made.name, "Café");
  EXPECT_EQ(made.name_folded, "cafe");
  EXPECT_EQ(made.color, std::nullopt);
  EXPECT_EQ(made.description, std::nullopt);
  ASSERT_EQ(made.id.size(), 36u);
  // Index 14 is the version digit of a UUID as text: 8 digits, a hyphen, 4 digits and a hyphen
  // come before it.
  EXPECT_EQ(made.id[14], '7');
  EXPECT_EQ(must(find_by_id(db(), made.id)), made);
  EXPECT_EQ(query("SELECT created_at > 0 AND updated_at = created_at FROM tags"), "1");
  // 255 characters of two bytes each are within the schema's limit too.
  EXPECT_EQ(tag(repeat("é", 255)).name, repeat("é", 255));
}

TEST_F(CreateOrGet, ANameOfTheSameFoldReturnsTheTagUnchanged) {
  const TagRecord cafe = tag("cafe");
  // Setting the times far back makes a stray update visible, since a write of the current time
  // would replace the 1000 read at the end.
  exec("UPDATE tags SET created_at = 1000, updated_at = 1000");
  // The last spelling uses a separate combining accent after the "e", so composed and decomposed
  // forms must reach the same fold.
  for (const char* name : {"Café", "CAFE", "cafe\u0301"}) {
    EXPECT_EQ(tag(name), cafe) << name;
  }
  EXPECT_EQ(count("tags"), "1");
  EXPECT_EQ(query("SELECT updated_at FROM tags"), "1000");
}

TEST_F(CreateOrGet, ANameEqualToAnAliasReturnsTheAliasesTag) {
  const TagRecord coffee = tag("Coffee");
  must(create_alias(db(), "Kaffee", coffee.id));
  EXPECT_EQ(tag("KAFFEE"), coffee);
  EXPECT_EQ(count("tags"), "1");
}

TEST_F(CreateOrGet, AnInvalidNameRunsNoStatement) {
  testing::StatementTrace trace(db());
  // Trimming leaves "/", which splits into two empty pieces.
  EXPECT_EQ(failure(create_or_get(db(), " / ")),
            "invalid tag/metadata input: empty '/' path segment");
  EXPECT_TRUE(trace.texts().empty());
}

TEST_F(CreateOrGet, ADatabaseFailureIsReportedAndRolledBack) {
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON tags "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  EXPECT_EQ(failure(create_or_get(db(), "tea")), "tags sqlite error: refused by the test");
  // The trigger's ABORT cancels only the insert, so the transaction is closed here because the
  // store rolled it back.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("tags"), "0");
}

using Rename = TagStoreTest;

TEST_F(Rename, ACaseOrAccentChangeKeepsIdAndFold) {
  const TagRecord cafe = tag("cafe");
  // The lookup for collisions finds this same tag under "cafe"; it has to accept its own id.
  const TagRecord renamed = must(rename(db(), cafe.id, " Café "));
  EXPECT_EQ(renamed.id, cafe.id);
  EXPECT_EQ(renamed.name, "Café");
  EXPECT_EQ(renamed.name_folded, "cafe");
  EXPECT_EQ(must(find_by_id(db(), cafe.id)), renamed);
}

TEST_F(Rename, UpdatesTheTimeAndLeavesNoAliasOfTheOldName) {
  const TagRecord tea = tag("tea");
  exec("UPDATE tags SET created_at = 1000, updated_at = 1000");
  EXPECT_EQ(must(rename(db(), tea.id, "Chai")).name_folded, "chai");
  EXPECT_EQ(query("SELECT updated_at > 1000 FROM tags"), "1");
  EXPECT_TRUE(must(list_aliases(db(), tea.id)).empty());
  // The old name is free again after the rename, so asking for it creates a second tag instead of
  // finding the renamed one.
  EXPECT_NE(tag("tea").id, tea.id);
}

TEST_F(Rename, CollidesWithAnotherTagsNameOrAlias) {
  const TagRecord cafe = tag("cafe");
  const TagRecord tea = tag("Tea");
  must(create_alias(db(), "Chá", tea.id));
  // Taken after the setup and compared after both refusals: "TEA" meets the other tag's name,
  // "cha" its alias.
  const std::string before = snapshot();
  EXPECT_EQ(failure(rename(db(), cafe.id, "TEA")), "folded-name collision: tea");
  EXPECT_EQ(failure(rename(db(), cafe.id, "cha")), "folded-name collision: cha");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Rename, ToItsOwnAliasTheAliasBecomesTheName) {
  const TagRecord tea = tag("Tea");
  must(create_alias(db(), "Chá", tea.id));
  must(create_alias(db(), "Thé", tea.id));
  const TagRecord renamed = must(rename(db(), tea.id, "CHA"));
  EXPECT_EQ(renamed.name, "CHA");
  // Only the alias whose fold became the name is gone; "Thé" stays with the tag.
  EXPECT_EQ(must(list_aliases(db(), tea.id)), (std::vector<TagAliasRecord>{{"Thé", "the"}}));
}

TEST_F(Rename, AnUnknownIdAfterAValidNameTheNameErrorOtherwise) {
  tag("cafe");
  // The trailing space returns in the message because ids are neither trimmed nor folded.
  EXPECT_EQ(failure(rename(db(), "no-such-tag ", "Tea")), "tag not found: no-such-tag ");
  EXPECT_EQ(failure(rename(db(), "no-such-tag", "a//b")),
            "invalid tag/metadata input: empty '/' path segment");
  EXPECT_FALSE(db().in_transaction());
}

// Each lookup takes its text literally and searches one place: a name is no id, "Cafe" is not
// folded first, and find_alias does not look at tag names.
TEST_F(CreateOrGet, LookupsAnswerNoneForUnknownTexts) {
  tag("cafe");
  EXPECT_EQ(must(find_by_id(db(), "cafe")), std::nullopt);
  EXPECT_EQ(must(find_by_folded_name(db(), "Cafe")), std::nullopt);
  EXPECT_FALSE(must(find_alias(db(), "cafe")).has_value());
}

TEST_F(CreateOrGet, ARowThatIsNoTagIsADatabaseError) {
  // Selecting literals imitates a tag row without a table, which allows a number where the fold
  // belongs. Columns count from 0, hence index 2, and SQLite names an unaliased expression after
  // its text, hence name 7.
  auto stmt = db().prepare("SELECT 'id', 'name', 7, NULL, 'd'");
  // The row mapper reads the current row, so the statement has to be stepped onto one first.
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(map_tag_row(*stmt).error().display(),
            "tags sqlite error: Invalid column type Integer at index: 2, name: 7");
  stmt = db().prepare("SELECT 'id', 'name', 'fold', NULL, 'd'");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(must(map_tag_row(*stmt)), (TagRecord{"id", "name", "fold", std::nullopt, "d"}));
}

}  // namespace
}  // namespace qm::tag_store
