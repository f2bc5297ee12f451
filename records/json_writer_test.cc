// The JSON writer: float and text forms of replies, both layouts, and
// nlohmann values written in their key order.
#include "records/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/text.h"
#include "records/float_text.h"
#include "records/record.h"

namespace qm::records {
namespace {

// Fixes where the form changes: 1e15 is still written in digits and 1e16 is not, 0.00001 is and
// 1e-6 is not. Whole numbers keep a ".0", which tells them from integers. The smallest subnormal
// and the largest finite double mark the ends of the range.
TEST(JsonWriter, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {4096.0, "4096.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.5, "123456789.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e300, "1e300"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(float_json_text(value), want) << value;
    // Every finite form reads back to the same value.
    if (std::isfinite(value)) {
      double back = 0;
      std::from_chars(want.data(), want.data() + want.size(), back);
      // Compares numbers, and -0.0 equals 0.0, so the sign of zero is checked by the text
      // comparison above alone.
      EXPECT_EQ(back, value) << want;
    }
  }
}

// Ties the two float forms together: they must agree in digits and in the point where the exponent
// starts, and differ only in the plus sign of a positive exponent.
TEST(JsonWriter, SignedExponentFormWritesThePlusOnly) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3.0"},    {0.1, "0.1"},        {-7.5, "-7.5"},      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"}, {2.5e20, "2.5e+20"}, {-1e300, "-1e+300"}, {0.00001, "0.00001"},
      {1e-7, "1e-7"},  {1.5e-6, "1.5e-6"},  {0.0, "0.0"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(float_signed_exponent_text(value), want) << value;
    std::string json = float_json_text(value);
    // Derives the signed form from the reply form: 1e16 becomes 1e+16, while 1e-7 and texts
    // without an exponent stay as they are.
    if (const auto e = json.find('e'); e != std::string::npos && json[e + 1] != '-') {
      json.insert(e + 1, "+");
    }
    EXPECT_EQ(float_signed_exponent_text(value), json) << "the same digits as the reply form";
  }
}

TEST(JsonWriter, TextEscapes) {
  // The text with a zero byte is built with its length, since a plain C string would end at that
  // byte. The literal is split after \xFF because a hex escape takes in all hex digits that
  // follow, and the b would join it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 never stop the writer: each bad sequence is U+FFFD.
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      // A sequence cut by a plain byte: its start and its stray end are one
      // U+FFFD each, the plain byte between them kept.
      {"\xE2\x82x\xAC\"", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\\\"\""},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, want);
    // The size known in advance, for well-formed text.
    if (is_valid_utf8(text)) {
      // Ill-formed text is left out because its replacements are longer than the bytes counted:
      // the case with \xFF and \xC3 would count 6 bytes, but 10 are written.
      EXPECT_EQ(json_string_size(text), want.size()) << want;
    }
  }
}

// The key "z" ahead of "a" shows that stored order is kept and not sorted, and 2.0 that a float
// does not shrink to an integer. Empty containers stay on one line even in pretty layout, both
// nested and at the top level.
TEST(JsonWriter, Layouts) {
  const auto value = nlohmann::ordered_json::parse(
      R"({"z":1,"a":[true,null,{"k":"v"},[],{}],"m":{},"n":-3,"f":2.0})");
  EXPECT_EQ(to_json_text(value),
            R"({"z":1,"a":[true,null,{"k":"v"},[],{}],"m":{},"n":-3,"f":2.0})");
  EXPECT_EQ(to_json_text(value, Layout::pretty),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"m\": {},\n"
            "  \"n\": -3,\n"
            "  \"f\": 2.0\n"
            "}");
  EXPECT_EQ(to_json_text(nlohmann::ordered_json::array(), Layout::pretty), "[]");
}

TEST(JsonWriter, StreamsWithoutADocument) {
  // A blob's bytes as an array of numbers, straight into the reply text.
  std::vector<std::uint8_t> bytes = {137, 80, 78, 0, 255};
  std::string out;
  JsonWriter writer(out);
  writer.begin_object();
  writer.key("bytes");
  // The vector follows a key as one value, so its bracket must come straight after the colon, and
  // "mime" must still get its comma. The bytes cover one, two and three digits and both ends of
  // the range.
  write(writer, bytes);
  writer.key("mime");
  writer.string("image/png");
  writer.end_object();
  EXPECT_EQ(out, R"({"bytes":[137,80,78,0,255],"mime":"image/png"})");
}

// Compares byte_array's output with the plain route through integer(), which defines the right
// text. The empty vector matters on its own, as there is no trailing comma to remove there.
TEST(JsonWriter, ByteArraysMatchTheirNumbersOneByOne) {
  std::vector<std::uint8_t> every(256 * 3);
  // 7 is odd, so multiplying by it modulo 256 reaches each byte value once per 256 steps; the 768
  // entries go through all of them three times, with lengths mixed.
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{9}, every}) {
    for (const Layout layout : {Layout::compact, Layout::pretty}) {
      std::string fast, slow;
      JsonWriter fast_writer(fast, layout), slow_writer(slow, layout);
      fast_writer.begin_array();
      slow_writer.begin_array();
      // Values on both sides of the array show that the comma before it is written and that the
      // outer array's state survives it.
      fast_writer.string("x");
      slow_writer.string("x");
      write(fast_writer, bytes);
      slow_writer.begin_array();
      for (const std::uint8_t byte : bytes) slow_writer.integer(byte);
      slow_writer.end_array();
      fast_writer.integer(1);
      slow_writer.integer(1);
      fast_writer.end_array();
      slow_writer.end_array();
      EXPECT_EQ(fast, slow) << bytes.size();
    }
  }
}

}  // namespace
}  // namespace qm::records
