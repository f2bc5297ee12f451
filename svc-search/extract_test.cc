#include "svc-search/extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"

namespace qm::extract {
namespace {

using search_index::Field;
using search_index::SourceKind;

IndexRow row(SourceKind kind, std::string id, Field field, std::string text) {
  return {kind, std::move(id), "scope", field, std::move(text)};
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CellRows, WriteEachJsonValueAsItsText) {
  const struct {
    std::string json;
    std::optional<std::string> text;
  } cases[] = {
      {R"("two words")", "two words"},
      {R"("  ")", std::nullopt},
      {R"("\u3000\n")", std::nullopt},
      {R"(" kept ")", " kept "},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"-7", "-7"},
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"3.0", "3.0"},
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"2.5e20", "2.5e+20"},
      {"1e-7", "1e-7"},
      {"1e-5", "0.00001"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.5e-6", "1.5e-6"},
      {"1e300", "1e+300"},
      {"-0.0", "-0.0"},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {'"' + repeated("\u00E9", 1500) + '"', repeated("\u00E9", 1000)},
      {R"("日本")", "日本"},
      {'"' + repeated("a", 999) + "\U0001F600\U0001F600\"", repeated("a", 999) + "\U0001F600"},
  };
  for (const auto& c : cases) {
    const auto value = read_json(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    const auto rows = dataset_cell_rows("ds", "r1", "scope", "c_1", *value);
    if (!c.text) {
      EXPECT_TRUE(rows.empty()) << c.json;
      continue;
    }
    EXPECT_EQ(rows, std::vector{row(SourceKind::dataset_cell, "ds#r1#c_1", Field::cell, *c.text)})
        << c.json;
  }
}

TEST(EventRows, TakeTheSummaryAsTitleAndTheRestAsBody) {
  const struct {
    const char* summary;
    const char* location;
    const char* description;
    std::vector<IndexRow> rows;
  } cases[] = {
      {"Standup",
       "Room 4",
       "Daily",
       {row(SourceKind::calendar_event, "e1", Field::title, "Standup"),
        row(SourceKind::calendar_event, "e1", Field::body, "Room 4\nDaily")}},
      {"Standup",
       " ",
       "Daily",
       {row(SourceKind::calendar_event, "e1", Field::title, "Standup"),
        row(SourceKind::calendar_event, "e1", Field::body, "Daily")}},
      {"Standup", "", "\t", {row(SourceKind::calendar_event, "e1", Field::title, "Standup")}},
      {" ", "Room 4", "", {row(SourceKind::calendar_event, "e1", Field::body, "Room 4")}},
      {"", "", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar_event_rows("e1", "scope", c.summary, c.location, c.description), c.rows)
        << c.summary << "|" << c.location << "|" << c.description;
  }
}

TEST(CaptionRows, TakeCaptionAndAltWhenTheyAreText) {
  const struct {
    const char* settings;
    std::vector<IndexRow> rows;
  } cases[] = {
      {R"({"caption":"A cat","alt":"Cat on a mat","width":3})",
       {row(SourceKind::picture_caption, "i1", Field::caption, "A cat"),
        row(SourceKind::picture_caption, "i1", Field::alt, "Cat on a mat")}},
      {R"({"alt":"Only alt"})", {row(SourceKind::picture_caption, "i1", Field::alt, "Only alt")}},
      {R"({"caption":" ","alt":7})", {}},
      {R"(["caption","A cat"])", {}},
      {"{", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_caption_rows("i1", "scope", c.settings), c.rows) << c.settings;
  }
}

TEST(NameRows, TakeAnyNameThatIsNotBlank) {
  EXPECT_EQ(node_rows("n1", "scope", " Plans "),
            std::vector{row(SourceKind::node, "n1", Field::name, " Plans ")});
  EXPECT_EQ(node_rows("n1", "scope", "\u2003\u00A0"), std::vector<IndexRow>{});
  EXPECT_EQ(dataset_column_rows("ds", "scope", "a_b", "Amount"),
            std::vector{row(SourceKind::dataset_column, "ds#a_b", Field::name, "Amount")});
  EXPECT_EQ(dataset_column_rows("ds", "scope", "a_b", ""), std::vector<IndexRow>{});
}

// Tags and metadata of items in a migrated notebook.
class ItemRowsTest : public ::testing::Test {
 protected:
  void tag(const std::string& id, const std::string& name, const std::string& folded) {
    testing::exec_with(db_,
                       "INSERT INTO tags (id, name, name_folded, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, 1, 1)",
                       id, name, folded);
  }
  void apply(const std::string& id, const std::string& tag_id, const std::string& item) {
    testing::exec_with(db_,
                       "INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) "
                       "VALUES (?1, ?2, 'node', ?3, 1)",
                       id, tag_id, item);
  }
  void meta(const std::string& id, const std::string& item, const std::string& key,
            std::optional<std::string> text, std::optional<std::string> folded) {
    testing::exec_with(
        db_,
        "INSERT INTO item_meta (id, source_kind, source_id, key, value_text, "
        "value_folded, created_at, updated_at) VALUES (?1, 'node', ?2, ?3, ?4, ?5, 1, 1)",
        id, item, key, text, folded);
  }

  testing::NotebookDir notebook_;
  ConnectionGuard guard_ = testing::lock_for_test(notebook_.conn());
  sqlite::Database& db_ = guard_.db();
};

std::string uuid(char c) { return "00000000-0000-7000-8000-00000000000" + std::string(1, c); }

TEST_F(ItemRowsTest, TagNamesAreJoinedInFoldedOrder) {
  tag(uuid('1'), "b", "b");
  tag(uuid('2'), "A", "a");
  tag(uuid('3'), "Elsewhere", "elsewhere");
  apply(uuid('4'), uuid('1'), "n1");
  apply(uuid('5'), uuid('2'), "n1");
  apply(uuid('6'), uuid('3'), "n2");

  auto tags = item_tag_names(db_, "node", "n1", "scope");
  ASSERT_TRUE(tags.has_value()) << tags.error().message;
  EXPECT_EQ(*tags, row(SourceKind::tag, "node:n1", Field::tag, "A b"));

  auto none = item_tag_names(db_, "node", "n3", "scope");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(ItemRowsTest, MetaRowsSkipBlankTextsAndValuesWithoutAFold) {
  meta(uuid('1'), "n1", "title", "Plans", "plans");
  meta(uuid('2'), "n1", "blank", "  ", "");
  meta(uuid('3'), "n1", "count", std::nullopt, std::nullopt);  // a number: no folded text
  meta(uuid('4'), "n1", "author", "Ann", "ann");
  meta(uuid('5'), "n2", "title", "Other", "other");

  auto rows = item_meta_text(db_, "node", "n1", "scope");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector{row(SourceKind::meta, "node:n1#author", Field::meta, "Ann"),
                                row(SourceKind::meta, "node:n1#title", Field::meta, "Plans")}));

  // A folded value whose text is missing cannot be read as text.
  meta(uuid('6'), "n1", "broken", std::nullopt, "x");
  auto broken = item_meta_text(db_, "node", "n1", "scope");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "Invalid column type Null at index: 1, name: value_text");
}

}  // namespace
}  // namespace qm::extract
