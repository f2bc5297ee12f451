/*
 * Pins the exact strings of the tag store's errors: display text, kind word and debug form. One
 * test runs a table with a row per variant and checks that the table follows the variant list in
 * full and in order. The other feeds awkward payloads to show that display text carries them
 * unchanged.
 */
#include "tags/tags_error.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace qm {
namespace {

using namespace tags_error;

// The expected strings are spelled out in full rather than built from the error, so a changed
// wording shows up as a failure.
struct Case {
  TagsError error;
  std::string display;
  std::string kind;
  std::string debug;  // the name, then the fields
};

TEST(TagsError, EveryVariantHasItsTextAndKind) {
  const Case cases[] = {
      {Sqlite{"database is locked"}, "tags sqlite error: database is locked", "sqlite",
       R"(Sqlite { message: "database is locked" })"},
      {Invalid{"name is blank"}, "invalid tag/metadata input: name is blank", "validation",
       R"(Invalid { sentence: "name is blank" })"},
      {UnknownTaggableKind{"page"}, "unknown taggable source_kind: page", "unknown_source_kind",
       R"(UnknownTaggableKind { source_kind: "page" })"},
      {TagNotFound{"0190-x"}, "tag not found: 0190-x", "tag_not_found",
       R"(TagNotFound { id: "0190-x" })"},
      {FoldedCollision{"cafe"}, "folded-name collision: cafe", "folded_collision",
       R"(FoldedCollision { folded: "cafe" })"},
      {SelfMerge{}, "cannot merge a tag into itself", "self_merge", "SelfMerge"},
      {WrongValueType{"capture_time", "datetime", "text"},
       "metadata key 'capture_time' expects datetime, got text", "wrong_value_type",
       R"(WrongValueType { key: "capture_time", expected: "datetime", given: "text" })"},
      {ValueOutOfRange{"geo", "latitude outside [-90, 90]"},
       "metadata value out of range for key 'geo': latitude outside [-90, 90]",
       "value_out_of_range",
       R"(ValueOutOfRange { key: "geo", detail: "latitude outside [-90, 90]" })"},
  };
  // Counts rows and doubles as the expected variant index, so the rows must keep the order of the
  // TagsError list; TagNotFound, the fourth row, must have index 3.
  std::size_t covered = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(tag_error_kind(c.error), c.kind) << c.display;
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_TRUE(c.debug.starts_with(c.error.name())) << c.debug;
    EXPECT_EQ(c.error.value().index(), covered++) << c.display;
  }
  // Fails when a variant is added to the end of the list without a row here: a ninth variant would
  // leave the count at 8.
  EXPECT_EQ(covered, std::variant_size_v<TagsError::Value>);
}

TEST(TagsError, PayloadsAreWrittenAsTheyStand) {
  // No quoting or escaping: the texts of the user reach the message as typed.
  EXPECT_EQ(TagsError(FoldedCollision{"a'b \"c\""}).display(), "folded-name collision: a'b \"c\"");
  // An empty key leaves two adjacent quotes in the message instead of being dropped or replaced.
  EXPECT_EQ(TagsError(WrongValueType{"", "text", "bool"}).display(),
            "metadata key '' expects text, got bool");
}

}  // namespace
}  // namespace qm
