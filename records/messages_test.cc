// The descriptions of offending values and the word lists of messages.
#include "records/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "records/float_text.h"

namespace qm::records {
namespace {

// The two extreme floats show that messages write out all digits instead of an exponent. In the
// strings, a no-break space is escaped although it is valid text, and the invalid byte \xFF shows
// up as the escape of U+FFFD.
TEST(Messages, DescribeValues) {
  const std::vector<std::pair<JsonNode, std::string>> cases = {
      {JsonNode(), "unit value"},
      {JsonNode::boolean(true), "boolean `true`"},
      {JsonNode::boolean(false), "boolean `false`"},
      {JsonNode::unsigned_integer(5), "integer `5`"},
      {JsonNode::negative_integer(-1), "integer `-1`"},
      {JsonNode::floating(2.0), "floating point `2.0`"},
      {JsonNode::floating(-0.5), "floating point `-0.5`"},
      {JsonNode::floating(1e20), "floating point `100000000000000000000.0`"},
      {JsonNode::floating(1e-7), "floating point `0.0000001`"},
      {JsonNode::string("ab"), "string \"ab\""},
      {JsonNode::string("say \"hi\"\\\n\t\x01"), R"(string "say \"hi\"\\\n\t\u{1}")"},
      {JsonNode::string("a\u00a0\xFF"
                        "b"),
       R"(string "a\u{a0}\u{fffd}b")"},
      {JsonNode::array({}), "sequence"},
      {JsonNode::object({}), "map"},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(describe(node), want);
}

TEST(Messages, WordLists) {
  const std::array<std::string_view, 3> words = {"text", "number", "datetime"};
  // Taking the first one and two words of the same array reaches the two special forms; the whole
  // array reaches the list form.
  EXPECT_EQ(words_text(std::span(words).first(1)), "`text`");
  EXPECT_EQ(words_text(std::span(words).first(2)), "`text` or `number`");
  EXPECT_EQ(words_text(words), "one of `text`, `number`, `datetime`");
  // The word list is placed after "expected " unchanged, so both functions must agree on it.
  EXPECT_EQ(unknown_variant("x", words),
            "unknown variant `x`, expected one of `text`, `number`, `datetime`");
}

// Covers the singular and plural of the element count, and a message nested in another: the
// missing key text becomes the reason of the argument error, which is why the command's name
// appears twice.
TEST(Messages, RecordTexts) {
  EXPECT_EQ(struct_text("T", 1), "struct T with 1 element");
  EXPECT_EQ(struct_text("T", 2), "struct T with 2 elements");
  EXPECT_EQ(struct_variant_text("MetaValueDto", "Datetime", 2),
            "struct variant MetaValueDto::Datetime with 2 elements");
  EXPECT_EQ(
      invalid_args("req", "rename_tag", missing_required_key("rename_tag", "req")),
      "invalid args `req` for command `rename_tag`: command rename_tag missing required key req");
}

}  // namespace
}  // namespace qm::records
