// A row's cells text: only objects become one, and the writer the CSV reader
// uses writes each value exactly as the JSON object's own text would.
#include "svc-localdb/cells_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "records/json_node.h"

namespace qm::cells_text_test {
namespace {

using Json = nlohmann::ordered_json;

std::optional<CellsText> from_json(const Json& value) {
  return CellsText::from_json(*records::from_ordered_json(value));
}

TEST(CellsTextTest, OnlyAnObjectIsACellsText) {
  EXPECT_EQ(CellsText().text(), "{}");
  EXPECT_EQ(from_json(Json::object())->text(), "{}");
  EXPECT_EQ(from_json(Json::parse(R"({"b": 1, "a": [true, null]})"))->text(),
            R"({"b":1,"a":[true,null]})");
  for (const Json& other : {Json(), Json(5), Json("x"), Json::array()}) {
    EXPECT_FALSE(from_json(other).has_value()) << other.dump();
  }
}

TEST(CellsTextTest, TheWriterWritesWhatTheObjectWould) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    void (*write)(CellsTextWriter&, const Json&);
  };
  const auto integer = [](CellsTextWriter& w, const Json& v) {
    w.integer("k", v.get<std::int64_t>());
  };
  const auto floating = [](CellsTextWriter& w, const Json& v) { w.floating("k", v.get<double>()); };
  const auto boolean = [](CellsTextWriter& w, const Json& v) { w.boolean("k", v.get<bool>()); };
  const auto string = [](CellsTextWriter& w, const Json& v) {
    w.string("k", v.get_ref<const std::string&>());
  };
  const Case cases[] = {
      {0, integer},
      {-9223372036854775807LL - 1, integer},
      {9223372036854775807LL, integer},
      {2.5, floating},
      {1e300, floating},
      {-0.0, floating},
      {1e-7, floating},
      {inf, floating},  // not finite: null
      {true, boolean},
      {false, boolean},
      {"", string},
      {"plain", string},
      {"quote \" back \\ slash / tab \t line \n nul " + std::string(1, '\0') + " \x1f", string},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80", string},
      {"bad \xFF byte", string},  // not UTF-8: U+FFFD, as the object's writer does
  };
  for (const Case& c : cases) {
    CellsTextWriter one;
    c.write(one, c.value);
    Json object = Json::object();
    object["k"] = c.value;
    EXPECT_EQ(std::move(one).take(), *from_json(object))
        << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // Members in the order written, keys escaped as texts are.
  CellsTextWriter many;
  many.integer("c1", 7);
  many.string("c0", "x");
  many.boolean("a\"b", true);
  EXPECT_EQ(std::move(many).take().text(), R"({"c1":7,"c0":"x","a\"b":true})");
  EXPECT_EQ(CellsTextWriter().take().text(), "{}");
}

}  // namespace
}  // namespace qm::cells_text_test
