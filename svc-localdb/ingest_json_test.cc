// The JSON reader: the kinds of records and their columns, JSON lines and
// when the text falls back to them, the nesting limit, cells and their cut,
// type inference, and the row and column limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/enum_words.h"
#include "records/codec.h"
#include "records/json_text.h"
#include "records/json_writer.h"
#include "svc-localdb/ingest.h"

namespace qm::ingest::ingest_json_test {
namespace {

using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;

// "name:hint" per column, then each row's compact JSON; or the refusal's word.
struct Read {
  // A refusal is held as its word alone in this list. No described column can equal it, because
  // those contain a colon.
  Texts columns;
  Texts rows;
  std::uint64_t rows_truncated = 0;
  std::uint64_t cells_truncated = 0;
  friend bool operator==(const Read&, const Read&) = default;
};

// GoogleTest prints both sides with this when a comparison of two Reads fails.
std::ostream& operator<<(std::ostream& out, const Read& r) {
  out << "columns:";
  for (const auto& c : r.columns) out << " [" << c << "]";
  out << " rows:";
  for (const auto& row : r.rows) out << " " << row;
  return out << " truncated " << r.rows_truncated << "/" << r.cells_truncated;
}

Read describe(const IngestedTable& table) {
  Read out;
  for (const auto& c : table.columns) {
    // Checked here for every table described, so the expected values need not carry the column
    // keys.
    EXPECT_EQ(c.col_key, "c" + std::to_string(c.position));
    out.columns.push_back(c.name + ":" + std::string(c.type_hint.word()));
  }
  for (const auto& row : table.rows) out.rows.push_back(row.text());
  out.rows_truncated = table.rows_truncated;
  out.cells_truncated = table.cells_truncated;
  return out;
}

Read read_json(std::string_view text) {
  auto table = json_records(text);
  // The braces fill columns and rows and leave both counts at zero, just as refused does, so the
  // two compare equal.
  if (!table) return {{std::string(word_of(table.error()))}, {}};
  EXPECT_EQ(table->shape, "table");
  return describe(*table);
}

Read refused(std::string_view word) { return {{std::string(word)}, {}}; }

// Each case compares the whole result. One object anywhere turns the values that are not objects
// into "{}" rows; a null gives no cell although its name or position still makes a column; names
// that differ only in case stay apart; a lone value makes a table of one row; and an empty list
// has a column where empty records have none.
TEST(JsonRecordsTest, ReadsEachKindOfRecords) {
  struct Case {
    std::string text;
    Read read;
  } cases[] = {
      {R"([{"a":1},{"b":"x"}])", {{"a:number", "b:text"}, {R"({"c0":1})", R"({"c1":"x"})"}}},
      {R"([{"b":1,"a":2}])", {{"b:number", "a:number"}, {R"({"c0":1,"c1":2})"}}},
      {R"([{"a":1,"a":2,"b":3}])", {{"a:number", "b:number"}, {R"({"c0":2,"c1":3})"}}},
      {R"([1,{"a":2},[3],null])", {{"a:number"}, {"{}", R"({"c0":2})", "{}", "{}"}}},
      {R"([{"":1,"A":2,"a":3}])",
       {{":number", "A:number", "a:number"}, {R"({"c0":1,"c1":2,"c2":3})"}}},
      {R"([{"a":null}])", {{"a:unknown"}, {"{}"}}},
      {R"([[1,2],[3],"x"])",
       {{"Column 1:number", "Column 2:number"}, {R"({"c0":1,"c1":2})", R"({"c0":3})", "{}"}}},
      {R"([[null,true]])", {{"Column 1:unknown", "Column 2:boolean"}, {R"({"c1":true})"}}},
      {"[]", {{"value:unknown"}, {}}},
      {"5", {{"value:number"}, {R"({"c0":5})"}}},
      {R"("2024-01-31T10")", {{"value:date"}, {R"({"c0":"2024-01-31T10"})"}}},
      {R"([true,false,null])", {{"value:boolean"}, {R"({"c0":true})", R"({"c0":false})", "{}"}}},
      {R"([1,"1"])", {{"value:text"}, {R"({"c0":1})", R"({"c0":"1"})"}}},
      {R"({"x":1,"y":null})",
       {{"Key:text", "Value:number"}, {R"({"c0":"x","c1":1})", R"({"c0":"y"})"}}},
      {R"({"a":1,"b":2,"a":3})",
       {{"Key:text", "Value:number"}, {R"({"c0":"a","c1":3})", R"({"c0":"b","c1":2})"}}},
      {"{}", {{"Key:unknown", "Value:unknown"}, {}}},
      {R"([{}])", refused("no_columns")},
      {R"([[],[]])", refused("no_columns")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(c.text), c.read) << c.text;
}

// A nested value becomes a string cell, so its column is text whatever it contains. The 2.0 keeps
// its fraction, and the array around a date starts with a bracket, so it fails the date shape that
// the bare date beside it passes.
TEST(JsonRecordsTest, WritesArraysAndObjectsAsTheirCompactText) {
  EXPECT_EQ(read_json(R"([{"a":[1, {"b" : 2.0}]},{"a":{}}])"),
            (Read{{"a:text"}, {R"({"c0":"[1,{\"b\":2.0}]"})", R"({"c0":"{}"})"}}));
  EXPECT_EQ(read_json(R"([["2024-01-01", ["2024-01-01"]]])"),
            (Read{{"Column 1:date", "Column 2:text"},
                  {R"({"c0":"2024-01-01","c1":"[\"2024-01-01\"]"})"}}));
}

// Each line that is not blank gives one record, so the line `[1]` followed by `[2,3]` is a
// positional record, while `[1]` as the whole text is a list of one number. Two values on one line
// are refused, and so is the whole text when one of its lines is cut short.
TEST(JsonRecordsTest, FallsBackToJsonLines) {
  struct Case {
    std::string text;
    Read read;
  } cases[] = {
      {"{\"a\":1}\n\n  {\"a\":2}\r\n", {{"a:number"}, {R"({"c0":1})", R"({"c0":2})"}}},
      {"1\n2\n", {{"value:number"}, {R"({"c0":1})", R"({"c0":2})"}}},
      {"[1]\n[2,3]",
       {{"Column 1:number", "Column 2:number"}, {R"({"c0":1})", R"({"c0":2,"c1":3})"}}},
      // Unicode white space ends a line, not JSON's: an object read as a record.
      {"\xC2\xA0{\"a\":1}\xE2\x80\xA8", {{"a:number"}, {R"({"c0":1})"}}},
      {"{\"a\":1}\n{\"a\":", refused("json_malformed")},
      {"1 2", refused("json_malformed")},
      {"{\"a\":1} {\"a\":2}", refused("json_malformed")},
      {"\xC2\xA0\n\xE3\x80\x80", refused("json_malformed")},       // lines, but all blank
      {"\xEF\xBB\xBF\xEF\xBB\xBF[1]", refused("json_malformed")},  // one mark is dropped, not two
      {"\xEF\xBB\xBF[1]", {{"value:number"}, {R"({"c0":1})"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(c.text), c.read) << c.text;
}

TEST(JsonRecordsTest, ReadsInvalidUtf8OnlyAsAJsonLine) {
  // One line: a JSON line, whose value is one record.
  EXPECT_EQ(read_json("{\"a\":\"x\xFFy\"}"), (Read{{"a:text"}, {"{\"c0\":\"x\xEF\xBF\xBDy\"}"}}));
  // Read as a line, the array is itself a record and its column is "Column 1"; read as a whole
  // document it would be a list with the column "value". The byte FF comes out as U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(read_json("[\"x\xFFy\"]"), (Read{{"Column 1:text"}, {"{\"c0\":\"x\xEF\xBF\xBDy\"}"}}));
  // The same document over several lines.
  EXPECT_EQ(read_json("{\"a\":\"x\xFFy\",\n\"b\":1}"), refused("json_malformed"));
}

TEST(JsonRecordsTest, NestsArraysAndObjects127Deep) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const Read deepest = read_json(nested(127));
  ASSERT_EQ(deepest.columns, (Texts{"Column 1:text"}));
  // Of the 127 levels the outermost is the list and the next is the record, which leaves 125 for
  // the text of the cell.
  EXPECT_EQ(deepest.rows, (Texts{R"({"c0":")" + nested(125) + R"("})"}));
  EXPECT_EQ(read_json(nested(128)), refused("json_malformed"));
  // The object at the top is a level too: 126 arrays inside it reach the limit of 127, and one
  // more passes it.
  EXPECT_EQ(read_json("{\"a\":" + nested(126) + "}").columns, (Texts{"Key:text", "Value:text"}));
  EXPECT_EQ(read_json("{\"a\":" + nested(127) + "}"), refused("json_malformed"));
}

// A document cut before its closing brackets is refused as any text that
// is not JSON is, at every depth it was cut at, whether its deepest cell is
// short (parsed) or long (walked), under an array or an object at the top,
// with some of its brackets closed or none, or cut inside a string.
TEST(JsonRecordsTest, RefusesADocumentCutBeforeItsClosingBrackets) {
  std::string long_cell = "0";
  while (long_cell.size() < 80'000) long_cell += R"(,"abcdefghijklmnopqrstuvwxyz")";
  const struct Cell {
    std::string_view name;
    std::string text;
  } cells[] = {{"short", "0,1"}, {"long", long_cell}, {"cut in a string", long_cell + ",\"abc"}};
  for (const std::string top : {"[", "[{\"a\":", "{\"a\":"}) {
    // The longest opening adds two levels, so the deepest text has 122. That is under the limit of
    // 127, so the refusal comes from the cut and not from the nesting.
    for (const std::size_t depth : {1u, 8u, 64u, 120u}) {
      for (const Cell& cell : cells) {
        const std::string cut = top + std::string(depth, '[') + cell.text;
        SCOPED_TRACE(top + " then " + std::to_string(depth) + " levels, " + std::string(cell.name));
        EXPECT_EQ(read_json(cut), refused("json_malformed"));
        // Depth 120 closes 60 brackets, while depth 1 closes none and repeats the check above.
        // After a cut inside a string the brackets only lengthen that string.
        EXPECT_EQ(read_json(cut + std::string(depth / 2, ']')), refused("json_malformed"));
      }
    }
  }
}

TEST(JsonRecordsTest, RefusesTextWithNothingInIt) {
  // Only a byte-order mark and ASCII blanks count as nothing. Text made of other Unicode spaces is
  // refused as json_malformed instead, as the JSON lines cases show.
  for (const std::string text : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF \n\r\n\t\f"}) {
    EXPECT_EQ(read_json(text), refused("empty_input")) << text;
  }
}

TEST(JsonRecordsTest, CutsLongTextsButNotMemberNames) {
  const std::string long_text(70'000, 'a');
  // This is 65,537 bytes, one over the cap. A cut at 65,536 would split the two-byte character at
  // the end, so all of it goes and 65,535 bytes remain.
  const std::string cut = std::string(65'535, 'a') + "\xC3\xA9";
  auto table = json_records("[{\"a\":\"" + long_text + "\"},{\"a\":\"" + cut + "\"},{\"a\":[\"" +
                            long_text + "\"]}]");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(Json::parse(table->rows[0].text())["c0"].get<std::string>().size(), 65'536u);
  EXPECT_EQ(Json::parse(table->rows[1].text())["c0"].get<std::string>().size(), 65'535u);
  // The array is cut as text, its opening bracket and quote included, so what the cell holds is no
  // longer complete JSON.
  EXPECT_EQ(Json::parse(table->rows[2].text())["c0"].get<std::string>().size(), 65'536u);
  EXPECT_EQ(table->cells_truncated, 3u);

  // The name and the value are equally long, but only the value is cut, so the count is 1.
  table = json_records("{\"" + long_text + "\":\"" + long_text + "\"}");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(Json::parse(table->rows[0].text())["c0"].get<std::string>().size(), 70'000u);
  EXPECT_EQ(Json::parse(table->rows[0].text())["c1"].get<std::string>().size(), 65'536u);
  EXPECT_EQ(table->cells_truncated, 1u);
  EXPECT_EQ(table->columns[0].type_hint, ColumnTypeHint::text);
}

// A JSON array of `count` copies: values(2, "1") gives [1,1]. The caller decides whether it stands
// as the whole list or as one record in a list.
std::string values(int count, const std::string& value) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + value;
  return out + "]";
}

TEST(JsonRecordsTest, KeepsFiftyThousandRowsAndCountsTheRest) {
  Read r = read_json(values(50'001, "{\"a\":1}"));
  EXPECT_EQ(r.rows.size(), 50'000u);
  EXPECT_EQ(r.rows_truncated, 1u);

  std::string members = "{";
  for (int i = 0; i < 50'001; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  r = read_json(members + "}");
  EXPECT_EQ(r.rows.size(), 50'000u);
  EXPECT_EQ(r.rows_truncated, 1u);
  // The names run from 0 to 50000, so the last one with a row is 49999 and only the name 50000 is
  // counted.
  EXPECT_EQ(r.rows.back(), R"({"c0":"49999","c1":1})");

  // What a dropped value holds takes no part in the columns.
  std::string list = values(50'000, "[1]");
  // The closing bracket becomes a comma so that one more value can follow. That value is an array
  // of 300, which would be refused as too many columns if it were looked at.
  list.back() = ',';
  r = read_json(list + values(300, "1") + "]");
  EXPECT_EQ(r.columns, (Texts{"Column 1:number"}));
  EXPECT_EQ(r.rows_truncated, 1u);
}

TEST(JsonRecordsTest, RefusesMoreThan256Columns) {
  // The closing brace is left off here and added in the texts below.
  std::string names_256 = "{";
  for (int i = 0; i < 256; ++i) names_256 += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  EXPECT_EQ(read_json("[" + names_256 + "}]").columns.size(), 256u);
  // Neither record is too wide by itself; the limit applies to the distinct names of all records
  // together, and "more" is the 257th.
  EXPECT_EQ(read_json("[" + names_256 + "},{\"more\":1}]"), refused("too_many_columns"));
  // The added outer brackets make the 256 numbers one positional record. Without them they would
  // be 256 rows of one column.
  EXPECT_EQ(read_json("[" + values(256, "1") + "]").columns.size(), 256u);
  EXPECT_EQ(read_json("[" + values(257, "1") + "]"), refused("too_many_columns"));
}

// Null has no cell, arrays and objects become a string of their compact text, and the largest
// unsigned 64-bit number keeps all its digits. No value is long enough to be cut, so the count
// must stay 0.
TEST(JsonCellTest, GivesTheCellOfEachKindOfValue) {
  struct Case {
    Json value;
    std::string cell;  // its dump, or - for none
  } cases[] = {
      {nullptr, "-"},
      {"x", "\"x\""},
      {1.5, "1.5"},
      {-7, "-7"},
      {18446744073709551615ull, "18446744073709551615"},
      {true, "true"},
      {Json::parse(R"([1,"a",null])"), R"("[1,\"a\",null]")"},
      {Json::parse(R"({"a":{"b":[]}})"), R"("{\"a\":{\"b\":[]}}")"},
  };
  for (const auto& c : cases) {
    std::uint64_t cut = 0;
    const auto cell = json_cell(*records::from_ordered_json(c.value), cut);
    EXPECT_EQ(cell ? records::to_json_text(records::to_ordered_json(*cell)) : "-", c.cell);
    EXPECT_EQ(cut, 0u);
  }
}

// Column i takes its hint from the cells under "c<i>": c1 holds a boolean and a date, which gives
// text, and c2 has no cell, which gives unknown. The key c9 belongs to no column and is left in
// its row untouched, and the counts 3 and 4 pass through.
TEST(FinishJsonTableTest, InfersHintsFromTheCellsUnderEachKey) {
  auto table = finish_json_table({"n", "mixed", "none"},
                                 {*records::parse_json_text(R"({"c0":1,"c1":true,"c9":"ignored"})"),
                                  *records::parse_json_text(R"({"c0":2.5,"c1":"2024-01-01"})")},
                                 3, 4);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(describe(*table),
            (Read{{"n:number", "mixed:text", "none:unknown"},
                  {R"({"c0":1,"c1":true,"c9":"ignored"})", R"({"c0":2.5,"c1":"2024-01-01"})"},
                  3,
                  4}));
  EXPECT_EQ(finish_json_table({}, {}, 0, 0).error(), IngestError::NoColumns);
  // The limit counts names, not distinct names: these 257 are all alike.
  EXPECT_EQ(finish_json_table(std::vector<std::string>(257, "x"), {}, 0, 0).error(),
            IngestError::TooManyColumns);
}

}  // namespace
}  // namespace qm::ingest::ingest_json_test
