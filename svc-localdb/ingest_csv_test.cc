// The CSV reader: the tokenizer's records and leniency, the delimiter
// choice, then the table: header names, type inference and cells, and the
// row, column and cell limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/enum_words.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_csv_tokens.h"

namespace qm::ingest::ingest_csv_test {
namespace {

using Json = nlohmann::ordered_json;
using Records = std::vector<std::vector<std::string>>;

Records tokens_of(std::string_view text, char delimiter = ',') {
  CsvTokens tokens(text, delimiter);
  CsvRecords records;
  Records out;
  while (tokens.next(records)) {
    const std::size_t r = records.count() - 1;
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < records.fields(r); ++i) fields.emplace_back(records.field(r, i));
    out.push_back(fields);
  }
  return out;
}

TEST(CsvTokensTest, ReadsRecordsAsASpreadsheetDoes) {
  struct Case {
    std::string text;
    Records records;
  } cases[] = {
      {"", {}},
      {"\"a\"b,c\n1,2", {{"ab", "c"}, {"1", "2"}}},  // text after a closing quote joins the field
      {"\"a\"b\"c\",d", {{"ab\"c\"", "d"}}},         // ... quotes and all
      {"  \"abc\"  ", {{"\"abc\""}}},                // a quote that does not open a field
      {"a\"b,c", {{"a\"b", "c"}}},
      {"\"he said \"\"hi\"\"\"", {{"he said \"hi\""}}},
      {"\"x\ny\r\nz\",w", {{"x\ny\r\nz", "w"}}},  // line breaks inside quotes
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a\rb\nc", {{"a"}, {"b"}, {"c"}}},
      {"a,b\n   \n\n\r\n\nc", {{"a", "b"}, {""}, {"c"}}},  // blanks: a record; nothing: none
      {"\"\"", {{""}}},
      {",", {{"", ""}}},
      {"a,", {{"a", ""}}},
      {"\"abc,def\nghi", {{"abc,def\nghi"}}},  // quotes left open run to the end
      {"\"a\"\"", {{"a\""}}},
      {"\" x \",\t y\f\r", {{"x", "y"}}},  // trimmed after unquoting
      {"\va\v", {{"\va\v"}}},              // vertical tab is not a blank here
      {"a;b,c", {{"a;b", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.records) << c.text;
  EXPECT_EQ(tokens_of("a\tb,c\t\"d\te\"", '\t'), (Records{{"a", "b,c", "d\te"}}));
}

TEST(CsvTokensTest, ChoosesTheDelimiterFromTheFirst8192Bytes) {
  struct Case {
    std::string text;
    char delimiter;
  } cases[] = {
      {"a,b,c,d;e;f;g", ','},              // 3 commas, 3 semicolons
      {"a\tb\tc\td\te,f,g,h,i", ','},      // 4 tabs, 4 commas
      {"a\tb\tc\td\te\tf,g,h,i,j", '\t'},  // 5 tabs, 4 commas
      {"a;b;c;d;e,f,g,h", ';'},            // 4 semicolons, 3 commas
      {"a\tb;c;d", ';'},
      {"no delimiter at all", ','},
      {"\"a,b,c\";d", ','},  // quoted text counts too
      {std::string(8190, 'x') + ";;" + std::string(10, ','), ';'},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_delimiter(c.text), c.delimiter) << c.text;
}

// The names, hints and rows of a table, or the refusal's word.
struct Read {
  std::vector<std::string> names;
  std::vector<std::string> hints;
  std::vector<std::string> rows;  // each row's compact JSON
};

Read read_csv(std::string_view text, bool header_row = true) {
  auto table = csv_records(text, header_row);
  if (!table) throw std::runtime_error(std::string(word_of(table.error())));
  Read out;
  for (const auto& c : table->columns) {
    EXPECT_EQ(c.col_key, "c" + std::to_string(c.position));
    out.names.push_back(c.name);
    out.hints.push_back(std::string(c.type_hint.word()));
  }
  for (const auto& row : table->rows) out.rows.push_back(row.text());
  EXPECT_EQ(table->shape, "table");
  EXPECT_EQ(table->columns_truncated, 0u);
  return out;
}

std::string refusal_of(std::string_view text) {
  auto table = csv_records(text, true);
  return table ? "read" : std::string(word_of(table.error()));
}

using Texts = std::vector<std::string>;

TEST(CsvRecordsTest, NamesColumnsFromTheHeaderRow) {
  Read r = read_csv("a,b\n");
  EXPECT_EQ(r.names, (Texts{"a", "b"}));
  EXPECT_EQ(r.hints, (Texts{"unknown", "unknown"}));
  EXPECT_TRUE(r.rows.empty());

  r = read_csv("a,b\n1,2,3\n");
  EXPECT_EQ(r.names, (Texts{"a", "b", "Column 3"}));
  r = read_csv(",b\nx,y");
  EXPECT_EQ(r.names, (Texts{"Column 1", "b"}));
  r = read_csv("same, same \n1,2");
  EXPECT_EQ(r.names, (Texts{"same", "same"}));

  const std::string long_name(70'000, 'n');
  r = read_csv(long_name + ",\xFF\n");
  EXPECT_EQ(r.names, (Texts{long_name, "\xEF\xBF\xBD"}));  // whole, and decoded

  r = read_csv("a,b\n1,2", false);
  EXPECT_EQ(r.names, (Texts{"Column 1", "Column 2"}));
  EXPECT_EQ(r.rows, (Texts{R"({"c0":"a","c1":"b"})", R"({"c0":"1","c1":"2"})"}));
}

TEST(CsvRecordsTest, ALineOfBlanksIsARowWithoutCellsAndAnEmptyLineNoRow) {
  const Read r = read_csv("h\n  \t \n\n\r\nx\n,\n");
  EXPECT_EQ(r.rows, (Texts{"{}", R"({"c0":"x"})", "{}"}));
  EXPECT_EQ(r.names, (Texts{"h", "Column 2"}));
}

TEST(CsvRecordsTest, RefusesTextWithNothingInIt) {
  for (const std::string text : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n\r\n \t\f\n", " \n"}) {
    EXPECT_EQ(refusal_of(text), "empty_input") << text;
  }
  EXPECT_EQ(refusal_of("\v"), "read");  // vertical tab is not blank
  EXPECT_EQ(read_csv("\xEF\xBB\xBF"
                     "a\n1")
                .names,
            (Texts{"a"}));
}

TEST(CsvRecordsTest, InfersEachColumnsTypeAndWritesItsCells) {
  struct Case {
    std::string column;  // the data texts, one a line
    std::string hint;
    std::string cells;  // the rows' c0 cells, joined by spaces; - for none
  } cases[] = {
      {"1\n2.5\n-3", "number", "1 2.5 -3"},
      {"+5\n 7 \n-0", "number", "5 7 0"},
      {"9223372036854775807\n-9223372036854775808", "number",
       "9223372036854775807 -9223372036854775808"},
      {"9223372036854775808", "number", "9.223372036854776e+18"},
      {"1e5\n.5\n5.\n1E-2\n+2e+1", "number", "100000.0 0.5 5.0 0.01 20.0"},
      {"1e-400", "number", "0.0"},  // too small is zero, a finite value
      {"1e400", "text", "\"1e400\""},
      {"1\ninf", "text", "\"1\" \"inf\""},
      {"1\nNaN", "text", "\"1\" \"NaN\""},
      {"infinity", "text", "\"infinity\""},
      {"0x10\n1_000\n.\n1e\n--1", "text", "\"0x10\" \"1_000\" \".\" \"1e\" \"--1\""},
      {"TRUE\nfalse", "boolean", "true false"},
      {"true\nyes", "text", "\"true\" \"yes\""},
      {"2024-01-31\n2024-01-31T10:00\n2024-01-31 10:00", "date",
       "\"2024-01-31\" \"2024-01-31T10:00\" \"2024-01-31 10:00\""},
      {"2024-13-45", "date", "\"2024-13-45\""},  // month and day are not checked
      {"2024-1-31", "text", "\"2024-1-31\""},
      {"2024-01-31x", "text", "\"2024-01-31x\""},
      {"1\n\n2", "number", "1 2"},  // an empty line is no row
      {" \n1", "number", "- 1"},    // an empty field is no cell and no vote
      {" ", "unknown", "-"},
      {"a\xFF"
       "b",
       "text",
       "\"a\xEF\xBF\xBD"
       "b\""},
      // The text is decoded before its fields are found: a sequence cut by
      // a quote is two faults of the file, as any reader of it sees them.
      {"\"a\xE2\"\x82"
       "b",
       "text",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    const Read r = read_csv("h\n" + c.column);
    ASSERT_EQ(r.hints.size(), 1u) << c.column;
    EXPECT_EQ(r.hints[0], c.hint) << c.column;
    std::string cells;
    for (const auto& row : r.rows) {
      const Json cell = Json::parse(row);
      if (!cells.empty()) cells += ' ';
      cells += cell.contains("c0") ? cell["c0"].dump() : "-";
    }
    EXPECT_EQ(cells, c.cells) << c.column;
  }
  // Integers stay integers, others are floats.
  const auto table = csv_records("n\n1\n2.5\n9223372036854775808", true);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(Json::parse(table->rows[0].text())["c0"].is_number_integer());
  EXPECT_TRUE(Json::parse(table->rows[1].text())["c0"].is_number_float());
  EXPECT_TRUE(Json::parse(table->rows[2].text())["c0"].is_number_float());
}

TEST(CsvRecordsTest, CutsLongCellsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t kept;
    std::uint64_t cut;
  } cases[] = {
      {std::string(70'000, 'a'), 65'536, 1},
      {std::string(65'536, 'a'), 65'536, 0},
      {std::string(65'535, 'a') + "\xC3\xA9", 65'535, 1},
      {std::string(65'534, 'a') + "\xC3\xA9", 65'536, 0},
  };
  for (const auto& c : cases) {
    auto table = csv_records("h\n" + c.text + "\n" + c.text, true);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(Json::parse(table->rows[0].text())["c0"].get<std::string>().size(), c.kept);
    EXPECT_EQ(table->cells_truncated, 2 * c.cut);
  }
}

TEST(CsvRecordsTest, KeepsFiftyThousandRowsAndCountsTheRest) {
  std::string text = "n\n";
  for (int i = 0; i < 50'001; ++i) text += std::to_string(i) + "\n";
  auto table = csv_records(text, true);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->rows.size(), 50'000u);
  EXPECT_EQ(table->rows_truncated, 1u);
  EXPECT_EQ(Json::parse(table->rows.back().text())["c0"], 49'999);

  // Rows past the cap still widen the table and are held to the limit.
  const std::string wide = "\n" + std::string(255, ',');
  table = csv_records(text + wide, true);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->columns.size(), 256u);
  EXPECT_EQ(table->rows_truncated, 2u);
  EXPECT_EQ(refusal_of(text + wide + ","), "too_many_columns");
}

TEST(CsvRecordsTest, RefusesARecordOfMoreThan256Fields) {
  const std::string fields_256 = std::string(255, ',');
  EXPECT_EQ(refusal_of(fields_256), "read");
  EXPECT_EQ(refusal_of(fields_256 + ","), "too_many_columns");             // the header row
  EXPECT_EQ(refusal_of("h\n" + fields_256 + ",\nx"), "too_many_columns");  // a data row
}

}  // namespace
}  // namespace qm::ingest::ingest_csv_test
