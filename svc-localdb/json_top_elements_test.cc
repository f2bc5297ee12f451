// The walk over the elements at the top of a JSON text: where each element's
// text ends (strings and brackets within it), what lies between elements,
// and the faults met there.
#include "svc-localdb/json_top_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::ingest::json_top_elements_test {
namespace {

// Each element as "key=value" (or the value alone), then "fault" when the
// walk stopped at one.
std::vector<std::string> walk(std::string_view text) {
  TopElements elements(text);
  std::vector<std::string> out;
  while (const auto element = elements.next()) {
    out.push_back(element->key.empty()
                      ? std::string(element->value)
                      : std::string(element->key) + "=" + std::string(element->value));
  }
  if (elements.faulted()) out.push_back("fault");
  return out;
}

using Texts = std::vector<std::string>;

TEST(TopElementsTest, GivesEachElementAsItIsWritten) {
  struct Case {
    std::string text;
    Texts walk;
  } cases[] = {
      {" [ ] \r\n", {}},
      {"[1, \"a,]\\\"\" ,[2,{\"b\":[3]}]]", {"1", "\"a,]\\\"\" ", "[2,{\"b\":[3]}]"}},
      {"{\"a\" : 1 ,\"b\\\"\":{\"c\":[]}}", {"\"a\"= 1 ", "\"b\\\"\"={\"c\":[]}"}},
      {"\t{}", {}},
      // What is not JSON inside an element is the element's to refuse.
      {"[1 2,}x]", {"1 2", "}x"}},
      {"[[1},2]", {"[1}", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.text), c.walk) << c.text;
}

TEST(TopElementsTest, StopsAtAFaultBetweenElements) {
  struct Case {
    std::string text;
    Texts walk;
  } cases[] = {
      {"[", {"fault"}},
      {"[1", {"1", "fault"}},
      {"[1,", {"1", "fault"}},
      {"[1,]", {"1", "fault"}},
      {"[1] x", {"1", "fault"}},
      {"[1]]", {"1", "fault"}},
      {"[1]\f", {"1", "fault"}},
      {"{1:2}", {"fault"}},
      {"{\"a\"}", {"fault"}},
      {"{\"a\" 1}", {"fault"}},
      {"{\"a\":1,}", {"\"a\"=1", "fault"}},
      {"{\"a\":1,\"b\"", {"\"a\"=1", "fault"}},
      {"{\"a", {"fault"}},
      // A string left open runs to the end of the text.
      {"[{\"a]", {"{\"a]", "fault"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.text), c.walk) << c.text;
}

// The elements of `text` as views into it, stepping over `spans` when given.
std::vector<TopElement> elements_of(std::string_view text, const LongSpans* spans) {
  TopElements elements(text, spans);
  std::vector<TopElement> out;
  while (const auto element = elements.next()) out.push_back(*element);
  if (elements.faulted()) out.push_back({"fault", ""});
  return out;
}

// Walks `text` with and without `spans`, and then each element that is an
// array or object, at every depth.
void expect_the_same_walks(std::string_view text, const LongSpans& spans) {
  const auto plain = elements_of(text, nullptr);
  const auto stepping = elements_of(text, &spans);
  ASSERT_EQ(plain.size(), stepping.size()) << text;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].key, stepping[i].key) << text;
    EXPECT_EQ(plain[i].value, stepping[i].value) << text;
    const std::size_t first = plain[i].value.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos &&
        (plain[i].value[first] == '[' || plain[i].value[first] == '{')) {
      expect_the_same_walks(plain[i].value, spans);
    }
  }
}

// A walk that steps over the long spans found in the whole text gives each
// element as the plain walk does, however strings, brackets of the other
// kind or a text cut short fall around them.
TEST(TopElementsTest, SteppingOverLongSpansGivesTheSameElements) {
  const std::string items = "1,22,333,\"4]}\",[5,[6]],{\"7\":[8]}";
  const std::string texts[] = {
      "[" + items + ",[" + items + ",[" + items + ",[" + items + "]]]]",
      "[[[[" + items + "]," + items + "]," + items + "]," + items + "]",
      "{\"a\":[" + items + "],\"b\" : {\"c\":[" + items + "], \"d\":[" + items + "]}}",
      "[\"[[[[[[[[\",[" + items + "],\"]]]]\\\"]]]]\",{\"e\":[" + items + "]}]",
      "[[" + items + "},[" + items + "]],{" + items + "]]",
      "[[" + items + "],[" + items + ",[" + items,
      "[[" + items + "],\"[" + items + "]",
      "[ [" + items + "] ]] ,[" + items + "]",
  };
  for (const std::string& text : texts) {
    const auto spans = LongSpans::find(text, 127, 8);
    ASSERT_TRUE(spans.has_value()) << text;
    expect_the_same_walks(text, *spans);
  }
}

// Brackets nested deeper than the depth asked for, outside strings, find
// nothing: no JSON value nested at most that deep is written so.
TEST(TopElementsTest, LongSpansAreNotFoundPastTheDepthAsked) {
  struct Case {
    std::string text;
    int depth;
    bool found;
  } cases[] = {
      {"[[[]]]", 3, true},         {"[[[]]]", 2, false},    {"[{\"a\":[1]}]", 3, true},
      {"[{\"a\":[1]}]", 2, false}, {"[\"[[[[\"]", 1, true}, {"[]]][]", 1, true},
      {"[][[]", 1, false},         {"1", 0, true},          {"[1]", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LongSpans::find(c.text, c.depth, 0).has_value(), c.found)
        << c.text << " at " << c.depth;
  }
}

// A bracket opened outside strings and not closed by the end of the text
// is told, however deep it lies, what was closed before it and whether a
// string runs on to the end.
TEST(TopElementsTest, LongSpansTellABracketStillOpenAtTheEnd) {
  struct Case {
    std::string text;
    bool closed;
  } cases[] = {
      {"[[1],{\"a\":[2]}]", true},
      {"[\"[[[\"]", true},
      {"1", true},
      {"[]]", true},
      {"[", false},
      {"[[1],[2]", false},
      {"{\"a\":[[[[[[[[1", false},
      {"[[[[[[[[1]]]]]]]", false},
      {"[\"]]]", false},
      {"[1,\"abc\\\"]", false},
  };
  for (const Case& c : cases) {
    const auto spans = LongSpans::find(c.text, 127, 0);
    ASSERT_TRUE(spans.has_value()) << c.text;
    EXPECT_EQ(spans->closed(), c.closed) << c.text;
  }
}

}  // namespace
}  // namespace qm::ingest::json_top_elements_test
