// Reading a node's place from request text: each tag word with and without
// the sibling, the tag anywhere in the object, the array form, and the
// refusals worded as the front end receives them.
#include "svc-file/position_key_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json_text.h"

namespace qm {
namespace {

using Type = NodePosition::Type;

TEST(NodePositionCodec, ReadsEachPlacement) {
  const struct {
    std::string text;
    Type type;
    std::string sibling_id;
  } cases[] = {
      {R"({"type":"append"})", Type::Append, ""},
      {R"({"type":"prepend"})", Type::Prepend, ""},
      {R"({"type":"after","sibling_id":"s1"})", Type::After, "s1"},
      {R"({"sibling_id":"s2","type":"before"})", Type::Before, "s2"},
      // Entries the placement does not use are ignored.
      {R"({"type":"append","sibling_id":"s3"})", Type::Append, ""},
      {R"({"type":"prepend","extra":[1]})", Type::Prepend, ""},
      // The array form: the tag word first, then the sibling's id.
      {R"(["append"])", Type::Append, ""},
      {R"(["after","s4"])", Type::After, "s4"},
      {R"(["before","s5"])", Type::Before, "s5"},
  };
  for (const auto& c : cases) {
    const auto read = records::read_text<NodePosition>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->type, c.type) << c.text;
    EXPECT_EQ(read->sibling_id, c.sibling_id) << c.text;
  }
}

TEST(NodePositionCodec, RefusesWithTheReadersReasons) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"type":"after"})", "missing field `sibling_id`"},
      {R"({})", "missing field `type`"},
      {R"({"sibling_id":"s"})", "missing field `type`"},
      {R"({"type":"last"})",
       "unknown variant `last`, expected one of `append`, `prepend`, `after`, `before`"},
      {R"({"type":"Append"})",
       "unknown variant `Append`, expected one of `append`, `prepend`, `after`, `before`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"before","sibling_id":7})", "invalid type: integer `7`, expected a string"},
      {R"("append")",
       "invalid type: string \"append\", expected internally tagged enum NodePosition"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum NodePosition"},
      {R"(["after"])",
       "invalid length 0, expected struct variant NodePosition::After with 1 element"},
      {R"(["before"])",
       "invalid length 0, expected struct variant NodePosition::Before with 1 element"},
      {R"([])", "missing field `type`"},
  };
  for (const auto& c : cases) {
    const auto read = records::read_text<NodePosition>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.reason) << c.text;
  }
}

}  // namespace
}  // namespace qm
