/*
 * Checks how per-item metadata is validated, stored, read back and removed. The first two tests
 * call plain functions on keys, while those named Meta use the TagStoreTest fixture and its
 * database behind db(). Most inputs sit in tables that one loop walks, printing the key when a row
 * fails. Error texts are compared whole, so a change to the store's wording has to be repeated
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tags/tag_store.h"
#include "testing/tags/tag_store.h"

namespace qm::tag_store {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Repeats whole pieces, not bytes: 255 times "é" is 255 characters but 510 bytes, which lets the
// tables tell a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Field is part of the text because a geo value names "lat" or "lon" while a datetime names
// "epoch_secs"; the tables use that to show which number was looked at first.
std::string not_finite(std::string_view key, std::string_view field) {
  return "metadata value out of range for key '" + std::string(key) + "': " + std::string(field) +
         " is not finite (NaN/inf would corrupt the row — SQLite stores NaN as NULL)";
}

// The lookup is case-sensitive: "Geo" falls back to text. A caller must therefore fold the key
// before asking, as the accepted "GEO" row in a later table shows set_meta doing.
TEST(WellKnownKind, FourKeysAreFixedEveryOtherTakesText) {
  EXPECT_EQ(well_known_kind("capture_time"), MetaKind::datetime);
  EXPECT_EQ(well_known_kind("geo"), MetaKind::geo);
  EXPECT_EQ(well_known_kind("place"), MetaKind::text);
  EXPECT_EQ(well_known_kind("camera"), MetaKind::text);
  EXPECT_EQ(well_known_kind("rating"), MetaKind::text);
  EXPECT_EQ(well_known_kind("Geo"), MetaKind::text);  // folded keys only
}

// A key of 255 two-byte characters passes and one of 256 single-byte characters fails, so the
// limit counts characters. Blank and "folds to empty" are separate outcomes: white space is
// trimmed away, whereas two combining accents survive trimming and vanish only in the fold. The
// key holding a NUL is built with an explicit length of 6, as a plain literal would end at "my".
TEST(ValidateMetaKey, TrimsFoldsAndRefusesBlankLongSpacedOrEmptyKeys) {
  const std::string bad = "invalid tag/metadata input: ";
  const struct {
    std::string key;
    std::string outcome;  // the folded key, or the error's display text
  } cases[] = {
      {" CAMERA\t", "camera"},
      {"Cámera", "camera"},
      {repeat("K", 255), repeat("k", 255)},
      {repeat("é", 255), repeat("e", 255)},
      {repeat("k", 256), bad + "metadata key exceeds 255 characters"},
      {"", bad + "metadata key is blank"},
      {" \u3000 ", bad + "metadata key is blank"},
      {"my key", bad + "metadata key contains whitespace or control characters"},
      {"my\u00A0key", bad + "metadata key contains whitespace or control characters"},
      {"my\x01key", bad + "metadata key contains whitespace or control characters"},
      {"my\u0085key", bad + "metadata key contains whitespace or control characters"},
      {std::string("my\0key", 6), bad + "metadata key contains whitespace or control characters"},
      {"\u0301\u0308", bad + "metadata key folds to empty"},
  };
  for (const auto& c : cases) {
    const TagsResult<std::string> r = validate_meta_key(c.key);
    // Success and failure share one string column, so a key that is wrongly accepted shows up as a
    // mismatch against the error text.
    EXPECT_EQ(r ? *r : r.error().display(), c.outcome) << c.key;
  }
}

using Meta = TagStoreTest;

// " Place " and "place" fold to the same key, so the second write takes over the row, its source
// included. The value is trimmed to "Paris" and stored beside its fold "paris".
TEST_F(Meta, ALaterWriteOfTheKeyReplacesItsRow) {
  must(set_meta(db(), "node", "N", " Place ", MetaText{"Lyon"}, "exif"));
  must(set_meta(db(), "node", "N", "place", MetaText{" Paris "}, "user"));
  EXPECT_EQ(must(get_meta(db(), "node", "N")),
            (std::vector<ItemMetaRecord>{
                {"place", "Paris", "paris", std::nullopt, std::nullopt, "user"}}));
  EXPECT_EQ(count("item_meta"), "1");
  // A length of 36 is a UUID as text: 32 hex digits and 4 hyphens. The two times must be equal
  // even though the key was written twice.
  EXPECT_EQ(query("SELECT length(id) = 36 AND created_at > 0 AND updated_at = created_at "
                  "FROM item_meta"),
            "1");
}

// Expected records list key, text, folded text, two numbers and source. Text fills both text
// fields; a datetime puts its seconds in the first number and leaves its text unfolded; a geo
// value has numbers only, latitude first. The limits themselves are accepted, as latitude 90,
// longitude -180 and a 64-character source show. "yesterday" passes, so the datetime's text need
// not be a real date.
TEST_F(Meta, EachAcceptedKindFillsItsColumns) {
  // With the two spaces and the newline added below, the value is 1003 characters long and still
  // accepted, so the limit of 1000 applies after trimming.
  const std::string text_1000 = repeat("é", 1000);
  const struct {
    std::string key;
    MetaValueDto value;
    std::string source;
    ItemMetaRecord stored;
  } cases[] = {
      {"rating", MetaText{"5"}, "user", {"rating", "5", "5", std::nullopt, std::nullopt, "user"}},
      {"note",
       MetaText{"  " + text_1000 + "\n"},
       "user",
       {"note", text_1000, repeat("e", 1000), std::nullopt, std::nullopt, "user"}},
      {"Note2",
       MetaText{"A\tB\nC\r\nD\x01"},
       " exif ",
       {"note2", "A\tB\nC\r\nD\x01", "a\tb\nc\r\nd\x01", std::nullopt, std::nullopt, "exif"}},
      {"Capture_Time",
       MetaDatetime{1.5, " yesterday "},
       "user",
       {"capture_time", "yesterday", std::nullopt, 1.5, std::nullopt, "user"}},
      {"GEO", MetaGeo{90, -180}, "user", {"geo", std::nullopt, std::nullopt, 90, -180, "user"}},
      {"camera",
       MetaText{"X"},
       repeat("s", 64),
       {"camera", "X", "x", std::nullopt, std::nullopt, repeat("s", 64)}},
  };
  for (const auto& c : cases) {
    // The raw key doubles as the item id, which gives each row an item of its own; get_meta then
    // returns exactly one record.
    must(set_meta(db(), "canvas", c.key, c.key, c.value, c.source));
    EXPECT_EQ(must(get_meta(db(), "canvas", c.key)), std::vector<ItemMetaRecord>{c.stored})
        << c.key;
  }
}

// Many rows carry a later fault as well, which is what pins the order. The "page" row also has an
// empty key, a bool value and an empty source, yet only the source kind is reported.
TEST_F(Meta, RefusalsComeInOrderAndWriteNothing) {
  const std::string bad = "invalid tag/metadata input: ";
  const struct {
    std::string kind;
    std::string id;
    std::string key;
    // Within a value, finiteness comes before range: minus infinity is reported as not finite, not
    // as an epoch that must be > 0. For geo both numbers are tested for finiteness before either
    // range, so {500, infinity} complains about lon although the latitude is out of range too.
    MetaValueDto value;
    // White space around a source is trimmed, as " exif " in the accepted table shows, but a space
    // inside it is refused. The longest accepted source has 64 characters, so 65 is the first
    // length to fail.
    std::string source;
    std::string error;
  } cases[] = {
      // The item reference first.
      {"page", "p1", "", MetaBool{}, "", "unknown taggable source_kind: page"},
      {"node", "  ", "", MetaBool{}, "", bad + "source_id is blank"},
      // Then the key.
      {"node", "n1", "my key", MetaBool{}, "",
       bad + "metadata key contains whitespace or control characters"},
      // Then the value's kind against the key's.
      {"node", "n1", "rating", MetaNumber{5}, "user",
       "metadata key 'rating' expects text, got number"},
      {"node", "n1", "capture_time", MetaText{"x"}, "user",
       "metadata key 'capture_time' expects datetime, got text"},
      {"node", "n1", "geo", MetaDatetime{1, "x"}, "user",
       "metadata key 'geo' expects geo, got datetime"},
      {"node", "n1", "Place", MetaBool{true}, "user",
       "metadata key 'place' expects text, got bool"},
      {"node", "n1", "CAPTURE_TIME", MetaNumber{kNaN}, "",
       "metadata key 'capture_time' expects datetime, got number"},
      // Then the value's rules.
      {"node", "n1", "note", MetaText{" \t "}, "", bad + "metadata text value is blank"},
      {"node", "n1", "note", MetaText{repeat("x", 1001)}, "",
       bad + "metadata text value exceeds 1000 characters"},
      {"node", "n1", "note", MetaText{std::string("a\0b", 3)}, "",
       bad + "metadata text value contains NUL"},
      {"node", "n1", "capture_time", MetaDatetime{0, "x"}, "",
       "metadata value out of range for key 'capture_time': datetime epoch must be > 0"},
      {"node", "n1", "capture_time", MetaDatetime{-1, ""}, "",
       "metadata value out of range for key 'capture_time': datetime epoch must be > 0"},
      {"node", "n1", "capture_time", MetaDatetime{kNaN, ""}, "",
       not_finite("capture_time", "epoch_secs")},
      {"node", "n1", "capture_time", MetaDatetime{-kInf, ""}, "",
       not_finite("capture_time", "epoch_secs")},
      {"node", "n1", "capture_time", MetaDatetime{1, "  "}, "",
       bad + "datetime iso8601 text is blank or contains control characters"},
      {"node", "n1", "capture_time", MetaDatetime{1, "2024-01-01\x01"}, "",
       bad + "datetime iso8601 text is blank or contains control characters"},
      {"node", "n1", "geo", MetaGeo{90.0000001, 0}, "",
       "metadata value out of range for key 'geo': latitude outside [-90, 90]"},
      {"node", "n1", "geo", MetaGeo{-90, 180.5}, "",
       "metadata value out of range for key 'geo': longitude outside [-180, 180]"},
      {"node", "n1", "geo", MetaGeo{kNaN, 500}, "", not_finite("geo", "lat")},
      {"node", "n1", "geo", MetaGeo{500, kInf}, "", not_finite("geo", "lon")},
      // The provenance last.
      {"node", "n1", "place", MetaText{"Paris"}, repeat("s", 65),
       bad + "metadata source provenance is blank, over-length, or malformed"},
      {"node", "n1", "place", MetaText{"Paris"}, "ex if",
       bad + "metadata source provenance is blank, over-length, or malformed"},
      {"node", "n1", "place", MetaText{"Paris"}, " \t",
       bad + "metadata source provenance is blank, over-length, or malformed"},
      {"node", "n1", "place", MetaText{"Paris"}, "ex\x7f",
       bad + "metadata source provenance is blank, over-length, or malformed"},
  };
  // Opened before the loop so that it covers all the rows. An empty trace is stronger than an
  // empty table: a refusal may not even begin a transaction or read.
  testing::StatementTrace trace(db());
  for (const auto& c : cases) {
    EXPECT_EQ(failure(set_meta(db(), c.kind, c.id, c.key, c.value, c.source)), c.error) << c.key;
  }
  EXPECT_TRUE(trace.texts().empty());
}

TEST_F(Meta, AFailedWriteKeepsThePreviousRow) {
  must(set_meta(db(), "node", "n1", "place", MetaText{"Lyon"}, "user"));
  // Created after the first write, which it would otherwise refuse too. The text given to RAISE
  // becomes the database's error message, which the next check expects behind the store's prefix.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON item_meta "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  EXPECT_EQ(failure(set_meta(db(), "node", "n1", "place", MetaText{"Paris"}, "user")),
            "tags sqlite error: refused by the test");
  // ABORT undoes the failing statement but leaves an explicit transaction open, so one begun by
  // the store would still show here unless the store ended it.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(query("SELECT value_text FROM item_meta"), "Lyon");
}

// Keys are folded on the way in, but item ids are compared exactly: "I1" is a different item from
// "i1", and " i1" finds nothing.
TEST_F(Meta, ReadsAndRemovalsUseTheFoldedKeyAndTheExactItem) {
  must(set_meta(db(), "instance", "i1", "geo", MetaGeo{1, 2}, "exif"));
  must(set_meta(db(), "instance", "i1", "Capture_time", MetaDatetime{10, "t"}, "exif"));
  must(set_meta(db(), "instance", "i1", "camera", MetaText{"Leica"}, "exif"));
  must(set_meta(db(), "instance", "I1", "camera", MetaText{"Other"}, "exif"));
  std::vector<std::string> keys;
  for (const ItemMetaRecord& r : must(get_meta(db(), "instance", "i1"))) keys.push_back(r.key);
  // The rows were written as geo, capture_time, camera, so this order comes from the read, sorted
  // by key.
  EXPECT_EQ(keys, (std::vector<std::string>{"camera", "capture_time", "geo"}));
  EXPECT_TRUE(must(get_meta(db(), "instance", " i1")).empty());

  // Removing a key that the item lacks is a success with a count of 0, not an error; the repeated
  // removal of "camera" below behaves the same way.
  EXPECT_EQ(must(remove_meta(db(), "instance", "i1", "place")), 0u);
  EXPECT_EQ(must(remove_meta(db(), "instance", "i1", " CAMERA ")), 1u);
  EXPECT_EQ(must(remove_meta(db(), "instance", "i1", "camera")), 0u);
  EXPECT_EQ(failure(remove_meta(db(), "Instance", "i1", "camera")),
            "unknown taggable source_kind: Instance");
  EXPECT_EQ(failure(remove_meta(db(), "instance", "i1", "a b")),
            "invalid tag/metadata input: metadata key contains whitespace or control characters");
  EXPECT_EQ(failure(get_meta(db(), "page", "i1")), "unknown taggable source_kind: page");
  // Four rows were written and one removed. The camera row of "I1" is among the three left, so the
  // removal did not reach the other item.
  EXPECT_EQ(count("item_meta"), "3");
}

}  // namespace
}  // namespace qm::tag_store
