// The strict text reader: syntax faults with their positions, nesting,
// number classes, repeated keys, and records read straight from file text.
#include "records/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/records/test_records.h"

namespace qm::records {
namespace {

using namespace qm::records::testing;

std::string parse_outcome(std::string_view text) {
  auto node = parse_json_text(text);
  if (!node) return node.error().to_string();
  return to_json_text(to_ordered_json(*node));
}

TEST(JsonText, SyntaxFaultsAndTheirPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\n  ]", "trailing characters at line 3 column 3"},
      {"{} \t\r\n", "{}"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\n  \"a\": nul,\n}", "expected ident at line 2 column 11"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\xFF"
       "b\"",
       "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      // Faults after a run of plain text, and after an escape.
      {"\"abc\xE2\x82\xAC\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"\"ab\\ncd\xE2\x82\"", "invalid unicode code point at line 1 column 8"},
      {"\"ab\\n\xE2\x82\xAC", "EOF while parsing a string at line 1 column 8"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {"\xFF", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_outcome(text), want) << "text: " << text;
  }
}

TEST(JsonText, StringsAndNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\xF0\x9F\x98\x80\\u0000\""},
      {"\"caf\xC3\xA9 \xE2\x82\xAC\"", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      // Runs of plain text between escapes, a delete character among them.
      {"\"ab\\\"c\x7F\\\\\xC3\xA9"
       "d\\u0041\\ne\"",
       "\"ab\\\"c\x7F\\\\\xC3\xA9"
       "dA\\ne\""},
      // Containers inside containers, side by side at each depth.
      {R"([[1,[2,3]],[],[4],{"a":[5,{"b":[]}],"c":{},"d":[[6]]},{"e":{"f":7}}])",
       R"([[1,[2,3]],[],[4],{"a":[5,{"b":[]}],"c":{},"d":[[6]]},{"e":{"f":7}}])"},
      {"[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,1.5,1E2,1e-400]",
       "[0,0,18446744073709551615,1.8446744073709552e19,-9223372036854775808,1.5,100.0,0.0]"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_outcome(text), want) << "text: " << text;
  }
  // -0 has neither fraction nor exponent: the integer 0. -0.0 stays a float.
  const auto numbers = parse_json_text("[5,-5,5.0,-9223372036854775809,-0,-0.0]");
  ASSERT_TRUE(numbers);
  const std::vector<JsonType> types = {JsonType::unsigned_integer, JsonType::negative_integer,
                                       JsonType::floating,         JsonType::floating,
                                       JsonType::unsigned_integer, JsonType::floating};
  ASSERT_EQ(numbers->items().size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(numbers->items()[i].type(), types[i]);
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Long runs of each escape, far from the closing quote or right at it, read
// as nlohmann reads them. Each string is read into the one buffer reserved
// for the text between its quotes (the escaped text bounds what it reads
// to): a reader that grew its buffer, or reserved for more than that text,
// would leave another capacity.
TEST(JsonText, LongRunsOfEscapes) {
  const std::string plain(3000, 'p');
  const std::vector<std::string> strings = {
      repeated("\\u00e9", 3000),
      repeated("\\ud83d\\ude00", 1500),
      repeated("\\u4e2d", 2000) + plain,
      repeated("line\\n", 2000) + plain,
      repeated("cell\\t", 2000) + plain + repeated("\\n", 50),
      repeated("\\\\", 3000),
      repeated("\\\"", 3000) + plain,
      repeated("\\\\\\\"", 1000),  // an escaped backslash, then an escaped quote
      "\\\"" + plain + "\\\"",
      repeated("\\/\\b\\f\\r", 800) + "\\\\",
  };
  for (const std::string& inner : strings) {
    // Alone, and followed by more strings whose quotes are not its own.
    for (const std::string& text : {"\"" + inner + "\"", "[\"" + inner + "\",\"\\\"x\",\"\"]"}) {
      auto parsed = parse_json_text(text);
      ASSERT_TRUE(parsed) << parsed.error().to_string() << " in " << text.substr(0, 40);
      const JsonNode& node = parsed->is_string() ? *parsed : parsed->items()[0];
      const std::string want = nlohmann::json::parse(text).is_string()
                                   ? nlohmann::json::parse(text).get<std::string>()
                                   : nlohmann::json::parse(text)[0].get<std::string>();
      EXPECT_EQ(node.as_string(), want) << text.substr(0, 40);
      EXPECT_EQ(node.as_string().capacity(), inner.size()) << text.substr(0, 40);
    }
  }
}

// Escapes cut short by the end of the text, after long runs of them: each
// string is refused where the text ends.
TEST(JsonText, EscapesAtTheEndOfTheText) {
  const std::string run = repeated("\\u00e9\\n", 500);
  // The column `past` bytes after the run (its opening quote included).
  const auto at = [&](std::size_t past) {
    return " at line 1 column " + std::to_string(run.size() + past);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"" + run + "\\", "EOF while parsing a string" + at(2)},
      {"\"" + run + "\\\"", "EOF while parsing a string" + at(3)},
      {"\"" + run + "\\\\", "EOF while parsing a string" + at(3)},
      {"\"" + run + "\\u00", "EOF while parsing a string" + at(5)},
      {"\"" + run + "\\ud83d", "EOF while parsing a string" + at(7)},
      {"\"" + run + "\\ud83d\\", "EOF while parsing a string" + at(8)},
      {"\"" + run + "\\ud83d\\ude0", "EOF while parsing a string" + at(12)},
      {"[\"" + run + "\\\"]", "EOF while parsing a string" + at(5)},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_outcome(text), want) << "text ends: " << text.substr(text.size() - 12);
  }
}

TEST(JsonText, NestingIsBounded) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_text(nested(128)));
  EXPECT_EQ(parse_outcome(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_outcome(std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 129");
  std::string mixed;
  for (int i = 0; i < 65; ++i) mixed += R"([{"k":)";
  EXPECT_EQ(parse_outcome(mixed), "recursion limit exceeded at line 1 column 385");

  ParseOptions shallow;
  shallow.max_depth = 127;
  EXPECT_TRUE(parse_json_text(nested(127), shallow));
  EXPECT_FALSE(parse_json_text(nested(128), shallow));
}

TEST(JsonText, NlohmannValues) {
  const auto value = parse_json_value(R"({"b":[1,-2,2.5],"a":"x","b":null})");
  ASSERT_TRUE(value);
  EXPECT_EQ(to_json_text(*value), R"({"b":null,"a":"x"})");
  EXPECT_EQ(parse_json_value("\xEF\xBB\xBF{}").error().to_string(),
            "expected value at line 1 column 1");
}

TEST(JsonText, RepeatedKeys) {
  // Kept as written unless merging, which keeps the first place and the last
  // value, at any depth.
  const std::string text = R"({"a":1,"b":[{"c":1,"d":0,"c":2}],"a":3})";
  const auto kept = parse_json_text(text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->members().size(), 3u);
  EXPECT_EQ(kept->members()[1].value.items()[0].members().size(), 3u);
  EXPECT_EQ(to_json_text(to_ordered_json(*kept)), R"({"a":3,"b":[{"c":2,"d":0}]})");
  ParseOptions merge;
  merge.merge_repeated_keys = true;
  const auto merged = parse_json_text(text, merge);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->members().size(), 2u);
  EXPECT_EQ(merged->members()[1].value.items()[0].members().size(), 2u);
  EXPECT_EQ(to_json_text(to_ordered_json(*merged)), R"({"a":3,"b":[{"c":2,"d":0}]})");
  // An object of many keys, one of them repeated far from its first place.
  std::string many = "{";
  for (int k = 0; k < 40; ++k) many += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  many += R"("k3":"last"})";
  const auto merged_many = parse_json_text(many, merge);
  ASSERT_TRUE(merged_many);
  ASSERT_EQ(merged_many->members().size(), 40u);
  EXPECT_EQ(merged_many->members()[3].key, "k3");
  EXPECT_EQ(merged_many->members()[3].value.as_string(), "last");
}

template <class T>
std::string read_outcome(std::string_view text) {
  auto value = read_text<T>(text);
  if (!value) return "error: " + value.error().to_string();
  return to_text(*value);
}

TEST(JsonText, RecordsFromFileText) {
  const std::string manifest_head = "{\n  \"format_version\": 1,\n  \"entries\": [\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tag_id":"a","tag_id":"b"})", "error: duplicate field `tag_id` at line 1 column 22"},
      {R"({"x":1,"x":2,"tag_id":"a"})", R"({"tag_id":"a"})"},
      {R"({"tag_id":"a"} {})", "error: trailing characters at line 1 column 16"},
      {R"({"tag_id":[1]})", "error: invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"tag_id":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\n}", "error: missing field `tag_id` at line 2 column 1"},
      {"[\n]",
       "error: invalid length 0, expected struct DeleteTagRequest with 1 element at line 2 column "
       "1"},
      {"{\"tag_id\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       R"({"tag_id":"a"})"},
      {"{\"tag_id\":\"a\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "error: recursion limit exceeded at line 1 column 146"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_outcome<DeleteTagRequest>(text), want) << "text: " << text;
  }

  const std::vector<std::pair<std::string, std::string>> manifests = {
      {manifest_head + "    {\"path\": \"a\", \"size\": -1}\n  ]\n}",
       "error: invalid value: integer `-1`, expected u64 at line 4 column 28"},
      {manifest_head + "    {\"path\": \"a\", \"size\": 1.0}\n  ]\n}",
       "error: invalid type: floating point `1.0`, expected u64 at line 4 column 29"},
      {manifest_head + "  ]\n}", "error: missing field `freshness` at line 5 column 1"},
      {manifest_head +
           "  ],\n  \"freshness\": {\"expected_row_counts\": {\"nodes\": 3, \"nodes\": 5},"
           " \"max_updated_at\": 0}\n}",
       R"({"format_version":1,"notebook_title":null,"entries":[],)"
       R"("freshness":{"expected_row_counts":{"nodes":5},"max_updated_at":0},"encryption":null,"labels":{}})"},
      {manifest_head + "  ],\n  \"freshness\": {\"max_updated_at\": 0, \"max_updated_at\": 1}\n}",
       "error: duplicate field `max_updated_at` at line 5 column 53"},
  };
  for (const auto& [text, want] : manifests) {
    EXPECT_EQ(read_outcome<Manifest>(text), want) << "text: " << text;
  }

  EXPECT_EQ(read_outcome<NodePosition>(R"({"type":"after","type":"after","sibling_id":"s"})"),
            "error: duplicate field `type` at line 1 column 22");
  EXPECT_EQ(read_outcome<std::vector<ManifestEntry>>(R"([{"path":"a","size":1},["b",2]])"),
            R"([{"path":"a","size":1},{"path":"b","size":2}])");
  EXPECT_EQ(read_outcome<DeleteTagRequest>("\xEF\xBB\xBF{\"tag_id\":\"a\"}"),
            "error: expected value at line 1 column 1");
}

// A record stored as an object refuses the array form where the reader
// stands before its bracket (as for a nested array), and
// otherwise reads as read_text does.
TEST(JsonText, RecordsStoredAsObjects) {
  const auto outcome = [](std::string_view text) {
    auto value = read_object_text<DeleteTagRequest>(text);
    return value ? to_text(*value) : "error: " + value.error().to_string();
  };
  EXPECT_EQ(outcome(R"({"tag_id":"a"})"), R"({"tag_id":"a"})");
  EXPECT_EQ(outcome("\n  [\"a\"]"),
            "error: invalid type: sequence, expected struct DeleteTagRequest at line 2 column 2");
  EXPECT_EQ(outcome("[\"a\""),
            "error: invalid type: sequence, expected struct DeleteTagRequest at line 1 column 0");
  EXPECT_EQ(outcome(R"({"tag_id":"a","tag_id":"b"})"),
            "error: duplicate field `tag_id` at line 1 column 22");
  EXPECT_EQ(
      outcome("5"),
      "error: invalid type: integer `5`, expected struct DeleteTagRequest at line 1 column 1");
}

// Text that is both refused by the record and broken as JSON reports whichever
// fault comes first in it, as a reader going through the text once meets it.
TEST(JsonText, FirstFaultInTheTextWins) {
  const std::string deep = std::string(129, '[');
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A refused value before the text breaks.
      {R"({"tag_id":5 x)",
       "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"tag_id":5)", "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"tag_id":[1,)", "error: invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"tag_id":5,"x":)" + deep,
       "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"tag_id":"a","tag_id":tru)", "error: duplicate field `tag_id` at line 1 column 22"},
      {R"({} x)", "error: missing field `tag_id` at line 1 column 2"},
      {R"([] x)",
       "error: invalid length 0, expected struct DeleteTagRequest with 1 element at line 1 column "
       "2"},
      // The text breaks first: a field missing from, or elements lacking in, a
      // value cut short are not reported.
      {R"({"x":1,"tag_id":)", "error: EOF while parsing a value at line 1 column 16"},
      {R"({"tag_id":"a")", "error: EOF while parsing an object at line 1 column 13"},
      {R"({"x":)" + deep, "error: recursion limit exceeded at line 1 column 133"},
      {R"([)", "error: EOF while parsing a list at line 1 column 1"},
      {R"(["a",)", "error: EOF while parsing a value at line 1 column 5"},
      {R"({"tag_id":"a")" + std::string("\n}\n}"), "error: trailing characters at line 3 column 1"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_outcome<DeleteTagRequest>(text), want) << "text: " << text;
  }
  // A tagged record's tag is met where it stands; its variant's fields only
  // once the whole value has been read.
  const std::vector<std::pair<std::string, std::string>> tagged = {
      {R"({"sibling_id":"s","type":"last",)",
       "error: unknown variant `last`, expected one of `append`, `prepend`, `after`, `before` at "
       "line 1 column 31"},
      {R"(["last",)",
       "error: unknown variant `last`, expected one of `append`, `prepend`, `after`, `before` at "
       "line 1 column 7"},
      {R"({"type":"after","sibling_id":5,)",
       "error: EOF while parsing a value at line 1 column 31"},
      {R"(["after",5,)", "error: EOF while parsing a value at line 1 column 11"},
      {R"({"type":"after")", "error: EOF while parsing an object at line 1 column 15"},
  };
  for (const auto& [text, want] : tagged) {
    EXPECT_EQ(read_outcome<NodePosition>(text), want) << "text: " << text;
  }
}

TEST(JsonText, PrefixBeforeAFault) {
  // What was read before the fault is kept, cut-short containers marked.
  const auto parsed = parse_json_prefix(R"({"a":[1,{"b":2},)");
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->to_string(), "EOF while parsing a value at line 1 column 16");
  EXPECT_EQ(parsed.error_offset, 16u);
  EXPECT_TRUE(parsed.value.incomplete());
  const JsonNode* a = parsed.value.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->incomplete());
  EXPECT_EQ(to_json_text(to_ordered_json(*a)), R"([1,{"b":2}])");
  EXPECT_FALSE(a->items()[1].incomplete());
  EXPECT_FALSE(parse_json_prefix("[1]").error);
}

TEST(JsonText, StringsOnTheHeapMoveWithoutACopy) {
  // Short texts too, keys included; however the containers grow while the
  // text is read, each string keeps the one buffer it was read into.
  ParseOptions options;
  options.strings_on_heap = true;
  const std::string text = R"({"k":"ab","l":["\u00e9x",""],"m":1,"n":2,"o":"pq"})";
  auto parsed = parse_json_text(text, options);
  ASSERT_TRUE(parsed.has_value());
  std::vector<const char*> buffers;
  parsed->visit_strings([&](std::string& s) {
    EXPECT_GE(s.capacity(), sizeof(std::string)) << s;
    buffers.push_back(s.data());
  });
  EXPECT_EQ(buffers.size(), 9u);  // five keys, four string values

  JsonNode moved = std::move(*parsed);
  std::vector<const char*> after;
  moved.visit_strings([&](std::string& s) { after.push_back(s.data()); });
  EXPECT_EQ(after, buffers);
  EXPECT_EQ(moved.find("l")->items()[0].as_string(), "\xC3\xA9x");
  EXPECT_EQ(to_json_text(to_ordered_json(moved)),
            R"({"k":"ab","l":["éx",""],"m":1,"n":2,"o":"pq"})");
}

// Each buffer a string held is zeroed over its whole capacity, in place:
// what a released call leaves in memory is zeros.
TEST(JsonText, WipedStringsLeaveZerosInTheirOwnBuffers) {
  ParseOptions options;
  options.strings_on_heap = true;
  auto parsed = parse_json_text(R"({"passphrase":"correct horse","l":["x"]})", options);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::pair<const char*, std::size_t>> buffers;
  parsed->visit_strings([&](std::string& s) { buffers.emplace_back(s.data(), s.capacity()); });
  parsed->wipe_strings();
  std::vector<std::pair<const char*, std::size_t>> after;
  parsed->visit_strings([&](std::string& s) {
    EXPECT_TRUE(s.empty());
    after.emplace_back(s.data(), s.capacity());
    EXPECT_EQ(std::string(s.data(), s.capacity()), std::string(s.capacity(), '\0'));
  });
  EXPECT_EQ(after, buffers);
}

}  // namespace
}  // namespace qm::records
