// The JSON reader over documents with more than one thing to decide: which
// refusal wins when a text has several faults, when a text falls back to
// JSON lines, number forms, repeated keys, nesting inside cells, the
// byte-order mark, and the row and column caps met part way through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/enum_words.h"
#include "svc-localdb/ingest.h"

namespace qm::ingest::ingest_json_forms_test {
namespace {

// A row's text, a long one as its start, its length and its FNV-1a digest.
std::string row_text(const CellsText& row) {
  const std::string& text = row.text();
  // A text of exactly 120 bytes still comes back whole, so the expected rows of most cases can be
  // read and compared as plain JSON; only longer ones are shortened.
  if (text.size() <= 120) return text;
  // The digest runs over the whole text, not only the part left out, so a change at any byte of a
  // long row alters the number that the cases compare. The multiplication wraps modulo 2^64, which
  // is defined for unsigned integers.
  std::uint64_t digest = 14'695'981'039'346'656'037ull;
  // The cast matters for bytes above 0x7F: where char is signed, such a byte would widen to a
  // value with all its upper bits set, and the digest of a text with é or U+FFFD would depend on
  // the platform.
  for (const char c : text)
    digest = (digest ^ static_cast<unsigned char>(c)) * 1'099'511'628'211ull;
  // The start is cut by bytes and the digest is reduced to its last six decimal digits without
  // zero padding, so a remainder of 049758 prints as 49758. For an array around nested(126), the
  // one cell holds 250 brackets; seven bytes before them and two after give the 259 bytes the case
  // expects.
  return text.substr(0, 40) + "...(" + std::to_string(text.size()) + " bytes, " +
         std::to_string(digest % 1'000'000) + ")";
}

// The texts one after the other; of many, the first three, their number and
// the last two.
std::string abridged(const std::vector<std::string>& texts, std::string_view what) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Six texts or fewer are listed in full; seven is the smallest number that gets shortened. The
    // marker takes the place of everything between the third text and the last two.
    if (texts.size() > 6 && i == 3) {
      out += " ... " + std::to_string(texts.size()) + " " + std::string(what) + " ...";
      // The loop's own increment still runs after the continue, so this lands on the second to
      // last text. With 8 rows, i becomes 5 here, then 6 and 7 are printed. As the size is above
      // 6, i never comes back to 3.
      i = texts.size() - 3;
      continue;
    }
    // The space goes in front of each text, so an empty list adds nothing: a table without rows
    // reads " value:unknown | | 0/0", and every expected table begins with a space.
    out += " " + texts[i];
  }
  return out;
}

// The refusal's word, or "name:hint" per column, then the rows and the two
// truncation counts, all on one line.
std::string summary(std::string_view text) {
  // The text goes in as raw bytes, so a case may hold invalid UTF-8, a byte-order mark or control
  // characters.
  const auto table = json_records(text);
  // A refusal is the bare word with no leading space, so it can't be confused with a table. Only
  // one word comes out, which is how a document with two faults shows which of them wins.
  if (!table) return std::string(word_of(table.error()));
  std::string out;
  std::vector<std::string> columns, rows;
  for (const auto& c : table->columns)
    columns.push_back(c.name + ":" + std::string(c.type_hint.word()));
  // Rows name their cells by column position, not by column name: a column ab that comes first
  // appears as c0. A null or absent cell has no member at all, so a row without cells prints as
  // {}.
  for (const auto& row : table->rows) rows.push_back(row_text(row));
  out += abridged(columns, "columns") + " |" + abridged(rows, "rows");
  // The first number counts rows past the cap, the second counts cells that were cut. 50,000
  // numbers followed by 300 objects give 300/0: the later elements are still parsed and counted
  // but never added, so their 300 names make no columns.
  return out + " | " + std::to_string(table->rows_truncated) + "/" +
         std::to_string(table->cells_truncated);
}

// The separator stands between items only, so the caller adds the brackets and any trailing comma
// that is meant to be a fault. With a line feed as separator the same items become JSON lines.
std::string repeat(int count, const std::string& item, const std::string& separator = ",") {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + item;
  return out;
}

// `count` objects, each with a member name of its own.
std::string distinct_objects(int count, const std::string& separator = ",") {
  // Since no two objects share a name, the number of objects is also the number of columns: 256
  // are accepted and 257 refused. For a count of 2 the text is {"n0":1},{"n1":1}.
  std::string out;
  for (int i = 0; i < count; ++i)
    out += (i ? separator : "") + "{\"n" + std::to_string(i) + "\":1}";
  return out;
}

// An object of `count` members "0", "1", … each holding 1.
std::string numbered_members(int count) {
  // The braces are left to the caller, who can then append repeated names. With 50,001 members the
  // names run from 0 to 50000, one past the row cap; a later "0" replaces the value of the first
  // row, while "50000" again and a new "50001" leave two distinct names truncated.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  return out;
}

// Members "k0", "k1", … each holding `value`.
std::string named_members(int count, const std::string& value) {
  // The value is pasted in as JSON, so a string must bring its own quotes. Two calls in one object
  // repeat the names from k0 on: 200 members followed by 100 more make 200 columns, the first 100
  // holding the later values.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return out;
}

// The depth includes the innermost, empty array, so nested(2) is [[]]. The limit shows at 127
// levels in all: nested(126) inside one more array is read, nested(127) inside one is refused.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  std::string text;
  // Compared byte for byte with what summary() returns, including its leading space.
  std::string summary;
};

std::vector<Case> cases() {
  // Longer than the longest cell kept, so it is cut when it lands in a value: a row of 65,554
  // bytes is 18 bytes of JSON around a cell of 65,536. As a member name it stays whole, which is
  // why one row reaches 135,554 bytes.
  const std::string long_text(70'000, 'x');
  // Column names tell which reading produced a table. [1] read whole gives a column "value", but
  // with a form feed beside it the strict reading fails, the line is trimmed, and the same array
  // becomes a positional record with "Column 1". Invalid UTF-8 also leads to the line reading,
  // where it turns into U+FFFD; a document that is spread over several lines then fails, because
  // each line must be a value by itself.
  return {
      {R"([{"a":1},{"a":2.7},{"a":-1},{"a":2}])",
       " a:number | {\"c0\":1} {\"c0\":2.7} {\"c0\":-1} {\"c0\":2} | 0/0"},
      {R"([2.7,2,-1,-0,1e2,1E-400,-1e-400,0.5e+1])",
       " value:number | {\"c0\":2.7} {\"c0\":2} {\"c0\":-1} ... 8 rows ... {\"c0\":-0.0} "
       "{\"c0\":5.0} | 0/0"},
      {R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
       " value:number | {\"c0\":18446744073709551615} {\"c0\":1.8446744073709552e19} "
       "{\"c0\":-9223372036854775808} {\"c0\":-9.223372036854776e18} | 0/0"},
      {R"([1e999])", "json_malformed"},
      {R"([01])", "json_malformed"},
      {R"([1.])", "json_malformed"},
      {R"([-])", "json_malformed"},
      {R"([{"a":1,"b":2,"a":"x"}])", " a:text b:number | {\"c0\":\"x\",\"c1\":2} | 0/0"},
      {R"([{"a":{"b":1,"c":2,"b":[3,{"d":1,"d":2}]}}])",
       " a:text | {\"c0\":\"{\\\"b\\\":[3,{\\\"d\\\":2}],\\\"c\\\":2}\"} | 0/0"},
      {R"([{"a":[1.50, 2E1, -0.0, "\u002F\u00e9\n"] , "b" : { } }])",
       " a:text b:text | {\"c0\":\"[1.5,20.0,-0.0,\\\"/\303\251\\\\n\\\"]\",\"c1\":\"{}\"} | 0/0"},
      {R"({"a":"x","b":1,"a":2})",
       " Key:text Value:number | {\"c0\":\"a\",\"c1\":2} {\"c0\":\"b\",\"c1\":1} | 0/0"},
      {R"({"ab":1,"a\u0062":2,"c":"2024-01-01"})",
       " Key:text Value:text | {\"c0\":\"ab\",\"c1\":2} {\"c0\":\"c\",\"c1\":\"2024-01-01\"} | "
       "0/0"},
      {R"([{"a\u0062":"\u00e9\n","ab":3}])", " ab:number | {\"c0\":3} | 0/0"},
      {R"([{"a":"],\"}{[","b":"\\"}])",
       " a:text b:text | {\"c0\":\"],\\\"}{[\",\"c1\":\"\\\\\"} | 0/0"},
      {R"([1,[2,3],{"a":1}])", " a:number | {} {} {\"c0\":1} | 0/0"},
      {R"([1,[2,3]])", " Column 1:number Column 2:number | {} {\"c0\":2,\"c1\":3} | 0/0"},
      {R"([[1,2,3],{"a":1},null])", " a:number | {} {\"c0\":1} {} | 0/0"},
      {R"(["x",true,null,"2024-01-31 10:00"])",
       " value:text | {\"c0\":\"x\"} {\"c0\":true} {} {\"c0\":\"2024-01-31 10:00\"} | 0/0"},
      {R"("x")", " value:text | {\"c0\":\"x\"} | 0/0"},
      {R"(  5  )", " value:number | {\"c0\":5} | 0/0"},
      {"null", " value:unknown | {} | 0/0"},
      {"true", " value:boolean | {\"c0\":true} | 0/0"},
      {" [ ] ", " value:unknown | | 0/0"},
      {R"({ })", " Key:unknown Value:unknown | | 0/0"},
      {"[ ]x", "json_malformed"},
      {"[1}", "json_malformed"},
      {"[1,2,]", "json_malformed"},
      {"[1,,2]", "json_malformed"},
      {"[,1]", "json_malformed"},
      {"[1 2]", "json_malformed"},
      {R"({"a" 1})", "json_malformed"},
      {R"({"a":})", "json_malformed"},
      {R"({,})", "json_malformed"},
      {R"({"a":1,})", "json_malformed"},
      {R"({"a":1]})", "json_malformed"},
      {R"({a:1})", "json_malformed"},
      {R"({"a":1}})", "json_malformed"},
      {R"([{"a":1}]])", "json_malformed"},
      {"[1,2]\n[3]", " Column 1:number Column 2:number | {\"c0\":1,\"c1\":2} {\"c0\":3} | 0/0"},
      {"{\"a\":1}\n{\"b\":2}", " a:number b:number | {\"c0\":1} {\"c1\":2} | 0/0"},
      {"\n\t {\"a\":1}\r\n", " Key:text Value:number | {\"c0\":\"a\",\"c1\":1} | 0/0"},
      {"[{\"a\":1}]   \r\n", " a:number | {\"c0\":1} | 0/0"},
      {"\f[1]", " Column 1:number | {\"c0\":1} | 0/0"},
      {"[1]\f", " Column 1:number | {\"c0\":1} | 0/0"},
      {"\xEF\xBB\xBF{\"a\":1}", " Key:text Value:number | {\"c0\":\"a\",\"c1\":1} | 0/0"},
      {"\xEF\xBB\xBF \r\n[1]", " value:number | {\"c0\":1} | 0/0"},
      {"[\"a\x01\"]", "json_malformed"},
      {"[\"\\x\"]", "json_malformed"},
      {"[\"\\udc00\"]", "json_malformed"},
      {"[\"\\ud800\"]", "json_malformed"},
      {"[\"\\ud83d\\ude00\"]", " value:text | {\"c0\":\"\360\237\230\200\"} | 0/0"},
      {"[\"x\xFFy\",\n1]", "json_malformed"},
      {"{\"x\xFFy\":1}", " x\357\277\275y:number | {\"c0\":1} | 0/0"},
      {"[{\"a\":1}]\n[{\"a\":\"x\xFF\"}]",
       " Column 1:text | {\"c0\":\"{\\\"a\\\":1}\"} {\"c0\":\"{\\\"a\\\":\\\"x\357\277\275\\\"}\"} "
       "| 0/0"},
      {"[\"\xC0\xAF\"]", " Column 1:text | {\"c0\":\"\357\277\275\357\277\275\"} | 0/0"},
      {"[\"\xED\xA0\x80\"]",
       " Column 1:text | {\"c0\":\"\357\277\275\357\277\275\357\277\275\"} | 0/0"},
      {"{\"a\":[1]}\n{\"a\":[1],}", "json_malformed"},
      {"[\"unterminated]", "json_malformed"},
      {"{\"unterminated:1}", "json_malformed"},
      {"[" + nested(126) + "]",
       " Column 1:text | {\"c0\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[...(259 bytes, 49758) | 0/0"},
      {"[" + nested(127) + "]", "json_malformed"},
      {"[{\"a\":" + nested(125) + "}]",
       " a:text | {\"c0\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[...(259 bytes, 49758) | 0/0"},
      {"[{\"a\":" + nested(126) + "}]", "json_malformed"},
      {"{\"a\":[{\"b\":" + nested(124) + "}]}",
       " Key:text Value:text | {\"c0\":\"a\",\"c1\":\"[{\\\"b\\\":[[[[[[[[[[[[[[[[...(276 bytes, "
       "562281) | 0/0"},
      {"{\"a\":[{\"b\":" + nested(125) + "}]}", "json_malformed"},
      {nested(127) + "\n" + nested(1),
       " Column 1:text | {\"c0\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[...(261 bytes, 272034) {} | "
       "0/0"},
      {nested(128) + "\n" + nested(1), "json_malformed"},
      {"[" + distinct_objects(256) + "]",
       " n0:number n1:number n2:number ... 256 columns ... n254:number n255:number | {\"c0\":1} "
       "{\"c1\":1} {\"c2\":1} ... 256 rows ... {\"c254\":1} {\"c255\":1} | 0/0"},
      {"[" + distinct_objects(257) + "]", "too_many_columns"},
      {"[" + distinct_objects(257) + ",]", "json_malformed"},
      {"[" + distinct_objects(257) + "] x", "json_malformed"},
      {"[" + distinct_objects(257) + ",{\"a\":" + nested(127) + "}]", "json_malformed"},
      {distinct_objects(257, "\n"), "too_many_columns"},
      {distinct_objects(257, "\n") + "\n{", "json_malformed"},
      {"[[" + repeat(257, "1") + "],1,", "json_malformed"},
      {"[[" + repeat(257, "1") + "],{}]", "no_columns"},
      {"[[" + repeat(257, "1") + "]]\n[1]",
       " Column 1:text | {\"c0\":\"[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,...(524 bytes, 190927) "
       "{\"c0\":1} | 0/0"},
      {"[" + repeat(50'000, "1") + "," + distinct_objects(300) + "]",
       " value:number | {\"c0\":1} {\"c0\":1} {\"c0\":1} ... 50000 rows ... {\"c0\":1} {\"c0\":1} "
       "| 300/0"},
      {"[" + repeat(50'000, "1") + ",[" + repeat(257, "1") + "]]",
       " value:number | {\"c0\":1} {\"c0\":1} {\"c0\":1} ... 50000 rows ... {\"c0\":1} {\"c0\":1} "
       "| 1/0"},
      {"[" + repeat(50'000, "1") + ",{\"a\":1]", "json_malformed"},
      {repeat(50'000, "1", "\n") + "\n" + distinct_objects(300, "\n"),
       " value:number | {\"c0\":1} {\"c0\":1} {\"c0\":1} ... 50000 rows ... {\"c0\":1} {\"c0\":1} "
       "| 300/0"},
      {repeat(50'001, "[1]", "\n") + "\nnot json", "json_malformed"},
      {"{\"a\":\"" + long_text + "\",\"a\":\"x\"}",
       " Key:text Value:text | {\"c0\":\"a\",\"c1\":\"x\"} | 0/0"},
      {"{\"a\":\"x\",\"a\":\"" + long_text + "\"}",
       " Key:text Value:text | {\"c0\":\"a\",\"c1\":\"xxxxxxxxxxxxxxxxxxxxxxxx...(65554 bytes, "
       "354925) | 0/1"},
      {"[{\"a\":\"" + long_text + "\",\"a\":1}]", " a:number | {\"c0\":1} | 0/0"},
      {"[{\"a\":{\"b\":\"" + long_text + "\"}}]",
       " a:text | {\"c0\":\"{\\\"b\\\":\\\"xxxxxxxxxxxxxxxxxxxxxxxx...(65548 bytes, 948847) | 0/1"},
      {"{\"" + long_text + "\":[\"" + long_text + "\"]}",
       " Key:text Value:text | {\"c0\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...(135554 bytes, "
       "487341) | 0/1"},
      {"{" + numbered_members(50'001) + ",\"0\":5,\"50000\":2,\"50001\":3,\"7\":\"" + long_text +
           "\",\"7\":\"2024-01-01\"}",
       " Key:text Value:text | {\"c0\":\"0\",\"c1\":5} {\"c0\":\"1\",\"c1\":1} "
       "{\"c0\":\"2\",\"c1\":1} ... 50000 rows ... {\"c0\":\"49998\",\"c1\":1} "
       "{\"c0\":\"49999\",\"c1\":1} | 2/0"},
      {"{" + numbered_members(3) + ",\"1\":\"" + long_text + "\"}",
       " Key:text Value:text | {\"c0\":\"0\",\"c1\":1} "
       "{\"c0\":\"1\",\"c1\":\"xxxxxxxxxxxxxxxxxxxxxxxx...(65554 bytes, 195805) "
       "{\"c0\":\"2\",\"c1\":1} | 0/1"},
  };
}

// Elements longer than what the reader parses whole: their rows, cells and
// faults as those of short ones.
std::vector<Case> long_element_cases() {
  // These are 79,999 bytes of digits and commas, so an array of them overflows a cell as well as
  // being a long element. Taken as a positional record, the same array is refused for its 40,000
  // columns.
  const std::string items = repeat(40'000, "1");
  // At 400 bytes no cell made from this string is cut; only many of them together make the element
  // long, which keeps the count of cut cells at 0.
  const std::string long_string = "\"" + std::string(400, 'y') + "\"";
  // A cut is counted only for a value that survives: when a long "a" is replaced by another long
  // "a", the count is 1, not 2.
  return {
      {"[{\"a\":[" + items + "]}]",
       " a:text | {\"c0\":\"[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,...(65545 bytes, 757749) | 0/1"},
      {"[{\"a\":{" + named_members(20'000, "1") + ",\"k0\":2}}]",
       " a:text | {\"c0\":\"{\\\"k0\\\":2,\\\"k1\\\":1,\\\"k2\\\":1,\\\"k3\\...(78874 bytes, "
       "304653) | 0/1"},
      {"[{\"a\":[" + items + "]},{\"a\":[" + items + ",]}]", "json_malformed"},
      {"[[" + repeat(257, long_string) + "]]", "too_many_columns"},
      {"[[" + repeat(256, long_string) + "],[1]]",
       " Column 1:text Column 2:text Column 3:text ... 256 columns ... Column 255:text Column "
       "256:text | {\"c0\":\"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy...(104851 bytes, 626505) {\"c0\":1} "
       "| 0/0"},
      {"[{" + named_members(257, long_string) + "}]", "too_many_columns"},
      {"[{" + named_members(200, long_string) + "," + named_members(100, "[1, 2]") + "}]",
       " k0:text k1:text k2:text ... 200 columns ... k198:text k199:text | "
       "{\"c0\":\"[1,2]\",\"c1\":\"[1,2]\",\"c2\":\"[1,2]\",...(42391 bytes, 982801) | 0/0"},
      {"[" + std::string(126, '[') + items + std::string(126, ']') + "]",
       " Column 1:text | {\"c0\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[...(65545 bytes, 454089) | "
       "0/1"},
      {"[" + std::string(127, '[') + items + std::string(127, ']') + "]", "json_malformed"},
      {"{\"a\":[" + items + "],\"b\":1,\"a\":{\"c\":[" + items + "],\"d\":{\"e\":1,\"e\":2}}}",
       " Key:text Value:text | {\"c0\":\"a\",\"c1\":\"{\\\"c\\\":[1,1,1,1,1,1,1,1,...(65556 bytes, "
       "924645) {\"c0\":\"b\",\"c1\":1} | 0/1"},
      {"[" + items + "]\n[1]", "too_many_columns"},
      {"{\"a\":[" + items + "]}\n{\"a\":[" + items + "}", "json_malformed"},
      {"[{\"a\":[[" + items + "],{\"b\":[" + items + "],\"b\":2}]}]",
       " a:text | {\"c0\":\"[[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1...(65545 bytes, 535685) | 0/1"},
      {"[{\"a\":[\"\\u00e9\\n\", 1.50, -0, 1E2, null, true, {}, [], " + items + "]}]",
       " a:text | {\"c0\":\"[\\\"\303\251\\\\n\\\",1.5,0,100.0,null,true,...(65548 bytes, 265751) "
       "| 0/1"},
      {"[[" + items + "], 7]", "too_many_columns"},
      {"[{\"a\":[" + items + ",\"x\xFF\"]}]",
       " Column 1:text | {\"c0\":\"{\\\"a\\\":[1,1,1,1,1,1,1,1,1,1,1,1,1...(65547 bytes, 540532) | "
       "0/1"},
  };
}

TEST(JsonFormsTest, GivesEachDocumentItsTableOrRefusal) {
  // A failed expectation does not stop the loop, so one run reports every differing case. The
  // message holds only the first 200 bytes of the document, as some run to several hundred
  // thousand.
  for (const auto& c : cases()) EXPECT_EQ(summary(c.text), c.summary) << c.text.substr(0, 200);
}

TEST(JsonFormsTest, ReadsALongElementAsAShortOne) {
  for (const auto& c : long_element_cases()) {
    EXPECT_EQ(summary(c.text), c.summary) << c.text.substr(0, 200);
  }
}

}  // namespace
}  // namespace qm::ingest::ingest_json_forms_test
