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

}  // namespace
}  // namespace qm::ingest::json_top_elements_test
