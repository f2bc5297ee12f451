// The search family's records as the commands take and answer them: each
// request case is the value of `req` in a call's body, read through the
// argument taker, and either the record written back or the exact argument
// error the call would answer.
#include "api-host/search_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/arguments.h"
#include "svc-search/query_vocab.h"

namespace qm {
namespace {

struct Case {
  std::string req;   // JSON text of the argument `req`
  std::string want;  // the record written back, or "error: " and the reason
};

template <class T>
void check(std::string_view command, const std::vector<Case>& cases) {
  const std::string prefix = "invalid args `req` for command `" + std::string(command) + "`: ";
  for (const Case& c : cases) {
    auto body = records::CallBody::parse(R"({"req":)" + c.req + "}");
    ASSERT_TRUE(body) << body.error().to_string();
    const auto got = records::extract_argument<T>(command, "req", *body);
    std::string outcome;
    if (got) {
      outcome = records::to_text(*got);
    } else if (got.error().starts_with(prefix)) {
      outcome = "error: " + got.error().substr(prefix.size());
    } else {
      outcome = "unexpected: " + got.error();
    }
    EXPECT_EQ(outcome, c.want) << "req: " << c.req;
  }
}

// A request around `query`, and the same written back.
std::string request(const std::string& query) {
  return R"({"query":)" + query + R"(,"limit":10,"offset":0})";
}

const std::string kTextA = R"({"op":"leaf","leaf":{"kind":"text","token":"a","prefix":false}})";
const std::string kTagT = R"({"op":"leaf","leaf":{"kind":"tag","value":"t"}})";

std::string leaf(const std::string& leaf_json) {
  return R"({"op":"leaf","leaf":)" + leaf_json + "}";
}

TEST(SearchRecords, TreeNodes) {
  const std::string both = R"({"op":"and","left":)" + kTextA + R"(,"right":)" + kTagT + "}";
  check<SearchQueryRequest>(
      "search_query",
      {
          {request(kTextA), request(kTextA)},
          {request(both), request(both)},
          {request(R"({"op":"not","left":)" + kTextA + R"(,"right":)" + kTagT + "}"),
           request(R"({"op":"not","left":)" + kTextA + R"(,"right":)" + kTagT + "}")},
          // the tag anywhere, unknown keys ignored and not written back
          {request(R"({"right":)" + kTagT + R"(,"x":[1],"left":)" + kTextA + R"(,"op":"or"})"),
           request(R"({"op":"or","left":)" + kTextA + R"(,"right":)" + kTagT + "}")},
          {request(R"({"op":"and","left":)" + kTextA + "}"), "error: missing field `right`"},
          {request(R"({"op":"and"})"), "error: missing field `left`"},
          {request(R"({"op":"not","right":)" + kTagT + "}"), "error: missing field `left`"},
          {request(R"({"op":"leaf"})"), "error: missing field `leaf`"},
          {request(R"({"leaf":{"kind":"tag","value":"t"}})"), "error: missing field `op`"},
          {request(R"({"op":"And","left":1})"),
           "error: unknown variant `And`, expected one of `leaf`, `and`, `or`, `not`"},
          {request(R"({"op":" and"})"),
           "error: unknown variant ` and`, expected one of `leaf`, `and`, `or`, `not`"},
          {request(R"({"op":1,"left":1})"),
           "error: invalid type: integer `1`, expected variant identifier"},
          {request(R"({"op":"not","left":)" + kTextA + R"(,"right":{"op":0,"leaf":{}}})"),
           "error: invalid type: integer `0`, expected variant identifier"},
          {request(R"("a")"),
           "error: invalid type: string \"a\", expected internally tagged enum SearchAstDto"},
          {request("null"),
           "error: invalid type: unit value, expected internally tagged enum SearchAstDto"},
          {request(R"({"op":"and","left":)" + kTextA + R"(,"right":true})"),
           "error: invalid type: boolean `true`, expected internally tagged enum SearchAstDto"},
          {request("[]"), "error: missing field `op`"},
          {request(R"(["leaf"])"),
           "error: invalid length 0, expected struct variant SearchAstDto::Leaf with 1 element"},
          {request(R"(["and",["leaf",["text","a",false]]])"),
           "error: invalid length 1, expected struct variant SearchAstDto::And with 2 elements"},
          {request(R"(["and",["leaf",["text","a",false]],["leaf",{"kind":"tag","value":"t"}]])"),
           request(both)},
          {request(R"(["leaf",["tag","t"],"surplus"])"),
           "error: invalid length 2, expected fewer elements in array"},  // after the tag
      });
}

TEST(SearchRecords, Leaves) {
  const auto req = [](const std::string& leaf_json) { return request(leaf(leaf_json)); };
  check<SearchQueryRequest>(
      "search_query",
      {
          {req(R"({"kind":"glob","pattern":"a*"})"),
           req(R"({"kind":"glob","pattern":"a*","field":null})")},
          {req(R"({"kind":"glob","pattern":"a*","field":null})"),
           req(R"({"kind":"glob","pattern":"a*","field":null})")},
          {req(R"({"kind":"glob","pattern":"a*","field":"title"})"),
           req(R"({"kind":"glob","pattern":"a*","field":"title"})")},
          {req(R"({"kind":"glob","field":"title"})"), "error: missing field `pattern`"},
          {req(R"({"kind":"glob","pattern":"a*","field":5})"),
           "error: invalid type: integer `5`, expected a string"},
          {req(R"({"kind":"text","token":"a"})"), "error: missing field `prefix`"},
          {req(R"({"kind":"text","prefix":true})"), "error: missing field `token`"},
          {req(R"({"kind":"text","token":"a","prefix":"yes"})"),
           "error: invalid type: string \"yes\", expected a boolean"},
          {req(R"({"token":"a","prefix":true,"kind":"text"})"),
           req(R"({"kind":"text","token":"a","prefix":true})")},
          {req(R"({"kind":"phrase","words":["x","y"],"extra":{}})"),
           req(R"({"kind":"phrase","words":["x","y"]})")},
          {req(R"({"kind":"phrase","words":[]})"), req(R"({"kind":"phrase","words":[]})")},
          {req(R"({"kind":"phrase","words":"x y"})"),
           "error: invalid type: string \"x y\", expected a sequence"},
          {req(R"({"kind":"phrase","words":["x",1]})"),
           "error: invalid type: integer `1`, expected a string"},
          {req(R"({"kind":"kind","value":"photo"})"), req(R"({"kind":"kind","value":"photo"})")},
          {req(R"({"kind":"scope","node_id":"n1"})"), req(R"({"kind":"scope","node_id":"n1"})")},
          {req(R"({"kind":"scope"})"), "error: missing field `node_id`"},
          {req(R"({"kind":"date_range","lo_epoch":0,"hi_epoch":1.5})"),
           req(R"({"kind":"date_range","lo_epoch":0.0,"hi_epoch":1.5})")},
          {req(R"({"kind":"date_range","lo_epoch":-62135596800,"hi_epoch":253402300800})"),
           req(R"({"kind":"date_range","lo_epoch":-62135596800.0,"hi_epoch":253402300800.0})")},
          {req(R"({"kind":"date_range","lo_epoch":null,"hi_epoch":1})"),
           "error: invalid type: unit value, expected f64"},
          {req(R"({"kind":"date_range","lo_epoch":"0","hi_epoch":1})"),
           "error: invalid type: string \"0\", expected f64"},
          {req(R"({"kind":"date_range"})"), "error: missing field `lo_epoch`"},
          {req(R"({"kind":"geo_box","min_lat":1,"min_lon":-2,"max_lat":3.5,"max_lon":4e0})"),
           req(R"({"kind":"geo_box","min_lat":1.0,"min_lon":-2.0,"max_lat":3.5,"max_lon":4.0})")},
          {req(R"({"kind":"geo_box","min_lat":1,"min_lon":2,"max_lat":3})"),
           "error: missing field `max_lon`"},
          {req(R"({"kind":"Text","token":"a","prefix":true})"),
           "error: unknown variant `Text`, expected one of `text`, `phrase`, `tag`, `kind`, "
           "`date_range`, `scope`, `geo_box`, `glob`"},
          {req(R"({"kind":2,"value":"t"})"),
           "error: invalid type: integer `2`, expected variant identifier"},
          {req(R"({"value":"t"})"), "error: missing field `kind`"},
          {req("5"),
           "error: invalid type: integer `5`, expected internally tagged enum SearchLeafDto"},
          {req("[]"), "error: missing field `kind`"},
          {req(R"(["glob","p"])"),
           "error: invalid length 1, expected struct variant SearchLeafDto::Glob with 2 elements"},
          {req(R"(["glob","p",null])"), req(R"({"kind":"glob","pattern":"p","field":null})")},
          {req(R"(["text","a"])"),
           "error: invalid length 1, expected struct variant SearchLeafDto::Text with 2 elements"},
          {req(R"(["geo_box",1,2])"),
           "error: invalid length 2, expected struct variant SearchLeafDto::GeoBox with 4 "
           "elements"},
          {req(R"(["date_range",0,1])"),
           req(R"({"kind":"date_range","lo_epoch":0.0,"hi_epoch":1.0})")},
      });
}

TEST(SearchRecords, QueryRequest) {
  check<SearchQueryRequest>(
      "search_query",
      {
          {R"({"query":)" + kTextA + R"(,"limit":0,"offset":4294967295})",
           R"({"query":)" + kTextA + R"(,"limit":0,"offset":4294967295})"},
          {R"({"query":)" + kTextA + R"(,"limit":1000,"offset":0,"extra":1})",
           R"({"query":)" + kTextA + R"(,"limit":1000,"offset":0})"},
          {R"({"query":)" + kTextA + R"(,"limit":-1,"offset":0})",
           "error: invalid value: integer `-1`, expected u32"},
          {R"({"query":)" + kTextA + R"(,"limit":4294967296,"offset":0})",
           "error: invalid value: integer `4294967296`, expected u32"},
          {R"({"query":)" + kTextA + R"(,"limit":1.5,"offset":0})",
           "error: invalid type: floating point `1.5`, expected u32"},
          {R"({"query":)" + kTextA + R"(,"offset":0})", "error: missing field `limit`"},
          {R"({"limit":1,"offset":0})", "error: missing field `query`"},
          {"[" + kTextA + ",5,6]", R"({"query":)" + kTextA + R"(,"limit":5,"offset":6})"},
          {"[" + kTextA + ",5]",
           "error: invalid length 2, expected struct SearchQueryRequest with 3 elements"},
          {R"("x")", "error: invalid type: string \"x\", expected struct SearchQueryRequest"},
      });
}

TEST(SearchRecords, ParseRequestAndMode) {
  check<ParseSearchQueryRequest>(
      "parse_search_query",
      {
          {R"({"text":"a b","mode":"advanced"})", R"({"text":"a b","mode":"advanced"})"},
          {R"({"mode":"plain","text":""})", R"({"text":"","mode":"plain"})"},
          {R"({"text":"a","mode":{"plain":null}})", R"({"text":"a","mode":"plain"})"},
          {R"({"text":"a","mode":"Plain"})",
           "error: unknown variant `Plain`, expected `advanced` or `plain`"},
          {R"({"text":"a","mode":{"plain":null,"advanced":null}})",
           "error: invalid value: map, expected map with a single key"},
          {R"({"text":"a","mode":{}})",
           "error: invalid value: map, expected map with a single key"},
          {R"({"text":"a","mode":{"plain":1}})", "error: invalid type: integer `1`, expected unit"},
          {R"({"text":"a","mode":{"Plain":null}})",
           "error: unknown variant `Plain`, expected `advanced` or `plain`"},
          {R"({"text":"a","mode":0})", "error: invalid type: integer `0`, expected string or map"},
          {R"({"text":"a"})", "error: missing field `mode`"},
          {R"({"text":null,"mode":"plain"})", "error: invalid type: unit value, expected a string"},
          {R"(["a","plain"])", R"({"text":"a","mode":"plain"})"},
          {R"(["a"])",
           "error: invalid length 1, expected struct ParseSearchQueryRequest with 2 elements"},
          {"true", "error: invalid type: boolean `true`, expected struct ParseSearchQueryRequest"},
      });
}

TEST(SearchRecords, RequestsWithoutFields) {
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {R"({"anything":[1,{"x":null}]})", "{}"},
      {"[]", "{}"},
      {"[{}]", "error: invalid length 1, expected fewer elements in array"},
  };
  check<SearchCapabilitiesRequest>("search_capabilities", cases);
  check<RebuildSearchIndexRequest>("rebuild_search_index", cases);
  check<SearchCapabilitiesRequest>(
      "search_capabilities",
      {{"null", "error: invalid type: unit value, expected struct SearchCapabilitiesRequest"}});
  check<RebuildSearchIndexRequest>(
      "rebuild_search_index",
      {{"0", "error: invalid type: integer `0`, expected struct RebuildSearchIndexRequest"}});
}

// A chain of `depth` not-nodes around one leaf, as JSON text.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"op":"not","right":)" + kTagT + R"(,"left":)";
  text += kTextA;
  for (int i = 0; i < depth; ++i) text += "}";
  return text;
}

// The reader takes trees as deep as the JSON limit allows (the tree check
// refuses them later); deeper text is refused before any record is read.
TEST(SearchRecords, ReadingIsBoundedByTheJsonDepthLimit) {
  const auto read = [](const std::string& query) {
    auto body = records::CallBody::parse(R"({"req":{"limit":1,"offset":0,"query":)" + query + "}}");
    if (!body) return body.error().message;
    const auto got = records::extract_argument<SearchQueryRequest>("search_query", "req", *body);
    return got ? std::string("read") : got.error();
  };
  EXPECT_EQ(read(nested(100)), "read");
  EXPECT_EQ(read(nested(130)), "recursion limit exceeded");

  nlohmann::ordered_json deep = nlohmann::ordered_json::parse(kTextA);
  for (int i = 0; i < 130; ++i) {
    nlohmann::ordered_json node;
    node["op"] = "not";
    node["left"] = std::move(deep);
    node["right"] = nlohmann::ordered_json::parse(kTagT);
    deep = std::move(node);
  }
  const auto from_bridge =
      records::CallBody::from_json({{"req", {{"query", deep}, {"limit", 1}, {"offset", 0}}}});
  ASSERT_FALSE(from_bridge);
  EXPECT_EQ(from_bridge.error(), "recursion limit exceeded");
}

TEST(SearchRecords, Replies) {
  EXPECT_EQ(records::to_text(SearchResultsDto{}), R"({"hits":[],"returned":0})");

  SearchHit hit{"dataset_row", "r1",         "nb",
                std::nullopt,  "a <b>c</b>", std::numeric_limits<double>::quiet_NaN(),
                "cell",        std::nullopt, SearchHitCell{"d1", "r1", "c1", "Price", 2, 7}};
  SearchResultsDto results{{hit}, 1};
  EXPECT_EQ(records::to_text(results),
            R"({"hits":[{"item_kind":"dataset_row","item_id":"r1","notebook_id":"nb",)"
            R"("page_id":null,"snippet":"a <b>c</b>","score":null,"matched_field":"cell",)"
            R"("provenance":null,"cell":{"dataset_id":"d1","row_id":"r1","column":"c1",)"
            R"("column_name":"Price","column_index":2,"row_index":7}}],"returned":1})");
  results.hits[0].score = -1.25;
  results.hits[0].cell.reset();
  EXPECT_NE(records::to_text(results).find(R"("score":-1.25,)"), std::string::npos);
  EXPECT_NE(records::to_text(results).find(R"("cell":null})"), std::string::npos);

  ParsedSearchQueryDto none{
      std::nullopt,
      {{0, 5, "a negated query needs at least one positive term"}, {7, 5'000'000'000, "far"}}};
  EXPECT_EQ(records::to_text(none),
            R"({"query":null,"diagnostics":[{"start":0,"end":5,"message":"a negated query )"
            R"(needs at least one positive term"},{"start":7,"end":4294967295,"message":"far"}]})");
  ParsedSearchQueryDto tree{
      search_ast::leaf(SearchLeafDto::DateRange{0, std::numeric_limits<double>::infinity()}), {}};
  EXPECT_EQ(records::to_text(tree),
            R"({"query":{"op":"leaf","leaf":{"kind":"date_range","lo_epoch":0.0,"hi_epoch":null}},)"
            R"("diagnostics":[]})");

  EXPECT_EQ(records::to_text(RebuildSearchIndexDto{std::numeric_limits<std::uint64_t>::max()}),
            R"({"rows_indexed":18446744073709551615})");
}

TEST(SearchRecords, CapabilitiesCarryTheVocabulary) {
  const QueryVocabulary v = query_vocab::build();
  SearchCapabilitiesDto capabilities{v.fields,
                                     v.kinds,
                                     v.date_forms,
                                     {{"Urgent", std::nullopt}, {"asap", "Urgent"}},
                                     {{"n1", "Home"}},
                                     {},
                                     false,
                                     false,
                                     true,
                                     v.supports_glob,
                                     v.glob_metachars};
  const std::string text = records::to_text(capabilities);
  EXPECT_TRUE(text.starts_with(R"({"fields":[{"name":"kind","domain":"kind_word"},)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"("kinds":["picture","calendar","page","notebook","section","canvas","table"],)"
      R"("date_forms":["YYYY","YYYY-MM","YYYY-MM-DD"],)"
      R"("tags":[{"name":"Urgent","canonical":null},{"name":"asap","canonical":"Urgent"}],)"
      R"("notebooks":[{"id":"n1","name":"Home"}],"sections":[],"tags_truncated":false,)"
      R"("notebooks_truncated":false,"sections_truncated":true,"supports_glob":true,)"
      R"("glob_metachars":["*","?","[…]"]})"))
      << text;
}

}  // namespace
}  // namespace qm
