// The tree family's requests as the program takes them from a call's `req`:
// NewNode in its own field order (object and array forms, which missing
// field is named first), the optional parent of a listing, and the reasons
// the front end receives.
#include "api-host/tree_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm {
namespace {

using testing::args_error;
using testing::take_req;

// Accepted spellings of one request. A kind may be a word or an object such as {"group":null}, and
// a place may be an object or an array such as ["prepend"].
TEST(TreeRecords, NewNodeReadsItsFieldsInRequestOrder) {
  const struct {
    std::string call;
    std::optional<std::string> parent_id;
    NodeKind kind;
    // Names are kept as sent, with no trimming. In the raw string `\t` is a JSON escape, while the
    // expected name holds a real tab, so that case also covers the decoding.
    std::string name;
    NodePosition::Type type;
    // Empty for append and prepend, even when the call gives one: the last case sends "ignored"
    // and it is dropped.
    std::string sibling_id;
  } cases[] = {
      {R"({"req":{"kind":"page","parent_id":"g1","name":"Day 1","position":{"type":"append"}}})",
       "g1", NodeKind::page, "Day 1", NodePosition::Type::Append, ""},
      // Keys in any order; a parent absent or null is a root.
      {R"({"req":{"position":{"sibling_id":"n2","type":"after"},"name":"Trip","kind":"notebook"}})",
       std::nullopt, NodeKind::notebook, "Trip", NodePosition::Type::After, "n2"},
      {R"({"req":{"kind":{"group":null},"parent_id":null,"name":"G","position":["prepend"]}})",
       std::nullopt, NodeKind::group, "G", NodePosition::Type::Prepend, ""},
      // The array form follows the request order: kind, parent, name, place.
      {R"({"req":["group","n1","Tabs\tand spaces ",["before","n3"]]})", "n1", NodeKind::group,
       "Tabs\tand spaces ", NodePosition::Type::Before, "n3"},
      {R"({"req":["page",null,"P",{"type":"append","sibling_id":"ignored"}]})", std::nullopt,
       NodeKind::page, "P", NodePosition::Type::Append, ""},
  };
  // The call text goes into every message, since the cases share these lines and a failure would
  // not show which one it was.
  for (const auto& c : cases) {
    const auto node = take_req<NewNode>("insert_node", c.call);
    ASSERT_TRUE(node) << c.call << ": " << node.error();
    EXPECT_EQ(node->parent_id, c.parent_id) << c.call;
    EXPECT_EQ(node->kind, c.kind) << c.call;
    EXPECT_EQ(node->name, c.name) << c.call;
    EXPECT_EQ(node->position.type, c.type) << c.call;
    EXPECT_EQ(node->position.sibling_id, c.sibling_id) << c.call;
  }
}

// When several fields are missing, the earliest in request order is named: a call with just
// `parent_id` lacks kind, name and position, and the answer speaks of `kind`. The parent is never
// reported missing from an object, being optional.
TEST(TreeRecords, NewNodeRefusalsNameTheFirstFaultInRequestOrder) {
  const struct {
    std::string call;
    // The bare reason; args_error adds what the program puts around it for the command. In an
    // array the number is the count of elements found, so ["page",null,"n"] gives length 3 of 4.
    std::string reason;
  } cases[] = {
      {R"({"req":{"parent_id":"g"}})", "missing field `kind`"},
      {R"({"req":{"kind":"page"}})", "missing field `name`"},
      {R"({"req":{"kind":"page","name":"n"}})", "missing field `position`"},
      {R"({"req":{"kind":"Page","name":"n","position":{"type":"append"}}})",
       "unknown variant `Page`, expected one of `notebook`, `group`, `page`"},
      {R"({"req":{"kind":{"group":1},"name":"n","position":{"type":"append"}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"req":{"kind":"page","parent_id":5,"name":"n","position":{"type":"append"}}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"req":{"kind":"page","name":"n","position":{"type":"after"}}})",
       "missing field `sibling_id`"},
      {R"({"req":{"kind":"page","name":"n","position":{"type":"last"}}})",
       "unknown variant `last`, expected one of `append`, `prepend`, `after`, `before`"},
      // The array form must reach the optional parent too.
      {R"({"req":["page"]})", "invalid length 1, expected struct NewNode with 4 elements"},
      {R"({"req":["page",null,"n"]})", "invalid length 3, expected struct NewNode with 4 elements"},
      {R"({"req":"page"})", "invalid type: string \"page\", expected struct NewNode"},
      {R"({})", "command insert_node missing required key req"},
  };
  for (const auto& c : cases) {
    const auto node = take_req<NewNode>("insert_node", c.call);
    ASSERT_FALSE(node) << c.call;
    // The whole text is compared, because this is what the front end receives.
    EXPECT_EQ(node.error(), args_error("insert_node", c.reason)) << c.call;
  }
}

TEST(TreeRecords, TheOtherRequestsOfTheFamily) {
  // An absent parent and a null one must both come out as none, the listing of the roots.
  const auto roots = take_req<GetChildrenRequest>("get_children", R"({"req":{}})");
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(roots->parent_id, std::nullopt);
  const auto null_parent = take_req<GetChildrenRequest>("get_children", R"({"req":[null]})");
  ASSERT_TRUE(null_parent) << null_parent.error();
  EXPECT_EQ(null_parent->parent_id, std::nullopt);
  const auto parent = take_req<GetChildrenRequest>("get_children", R"({"req":{"parent_id":"g"}})");
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_EQ(parent->parent_id, "g");
  // In the array form an optional field still needs its element: [null] is read, [] is refused
  // with length 0.
  EXPECT_EQ(take_req<GetChildrenRequest>("get_children", R"({"req":[]})").error(),
            args_error("get_children",
                       "invalid length 0, expected struct GetChildrenRequest with 1 element"));

  // A record with a single field has an array form as well. The same NodeRef serves several
  // commands, and the command's name shows up only in the error text.
  const auto ref = take_req<NodeRef>("delete_node", R"({"req":["n1"]})");
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(ref->node_id, "n1");
  // The unknown key `id` is not what the refusal names; the missing `node_id` is.
  EXPECT_EQ(take_req<NodeRef>("get_node", R"({"req":{"id":"n1"}})").error(),
            args_error("get_node", "missing field `node_id`"));

  // The id comes first and the new name second. Both are strings, so swapped elements would be
  // read without complaint.
  const auto rename = take_req<RenameRequest>("rename_node", R"({"req":["n1","New"]})");
  ASSERT_TRUE(rename) << rename.error();
  EXPECT_EQ(rename->node_id, "n1");
  EXPECT_EQ(rename->new_name, "New");
  EXPECT_EQ(take_req<RenameRequest>("rename_node", R"({"req":{"node_id":"n1"}})").error(),
            args_error("rename_node", "missing field `new_name`"));
}

TEST(TreeRecords, MoveNodeRequestTakesAnOptionalParentAndAPlace) {
  // Leaving out the new parent is a request for the root level, not for keeping the present
  // parent.
  const auto to_root = take_req<MoveNodeRequest>(
      "move_node", R"({"req":{"node_id":"n1","position":{"type":"append"}}})");
  ASSERT_TRUE(to_root) << to_root.error();
  EXPECT_EQ(to_root->node_id, "n1");
  EXPECT_EQ(to_root->new_parent_id, std::nullopt);
  EXPECT_EQ(to_root->position.type, NodePosition::Type::Append);

  // The place inside the array is itself in array form: its type, then its sibling.
  const auto array = take_req<MoveNodeRequest>("move_node", R"({"req":["n1","g",["before","s"]]})");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->new_parent_id, "g");
  EXPECT_EQ(array->position.type, NodePosition::Type::Before);
  EXPECT_EQ(array->position.sibling_id, "s");

  // The two array cases show that the parent cannot be skipped there. In ["n1",{"type":"append"}]
  // the place lands in the parent's position and is refused as a map where a string belongs; in
  // ["n1",null] the null is taken as no parent and the place is then missing, hence length 2.
  const struct {
    std::string_view call;
    std::string_view reason;
  } refusals[] = {
      {R"({"req":{"node_id":"n1","new_parent_id":null}})", "missing field `position`"},
      {R"({"req":{"new_parent_id":"g","position":{"type":"append"}}})", "missing field `node_id`"},
      {R"({"req":{"node_id":"n1","position":{"type":"after"}}})", "missing field `sibling_id`"},
      {R"({"req":["n1",{"type":"append"}]})", "invalid type: map, expected a string"},
      {R"({"req":["n1",null]})",
       "invalid length 2, expected struct MoveNodeRequest with 3 elements"},
  };
  for (const auto& r : refusals) {
    // The reader stops at the first fault, so each call has one reason to compare.
    const auto read = take_req<MoveNodeRequest>("move_node", r.call);
    ASSERT_FALSE(read) << r.call;
    EXPECT_EQ(read.error(), args_error("move_node", r.reason)) << r.call;
  }
}

// Three of the cases give no note, by a missing key, a null and a null array element; the fourth
// keeps the spaces around " why ".
TEST(TreeRecords, ArchiveRequestsTakeAnOptionalNoteAndMigrateAnswersItsPath) {
  const struct {
    std::string call;
    std::optional<std::string> note;
  } cases[] = {
      {R"({"req":{"node_id":"n1","reason":"wrong"}})", std::nullopt},
      {R"({"req":{"node_id":"n1","reason":"wrong","note":null}})", std::nullopt},
      {R"({"req":{"reason":"wrong","note":" why ","node_id":"n1"}})", " why "},
      {R"({"req":["n1","wrong",null]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto req = take_req<ArchiveNodeRequest>("archive_node", c.call);
    ASSERT_TRUE(req) << c.call << ": " << req.error();
    EXPECT_EQ(req->node_id, "n1") << c.call;
    EXPECT_EQ(req->reason, "wrong") << c.call;  // the word is checked by the command
    EXPECT_EQ(req->note, c.note) << c.call;
  }
  // A missing reason is refused while reading, whereas an unknown word passes here and is refused
  // by archive_node with "invalid archive reason".
  EXPECT_EQ(take_req<ArchiveNodeRequest>("archive_node", R"({"req":{"node_id":"n1"}})").error(),
            args_error("archive_node", "missing field `reason`"));
  // The reply is compact JSON with the slashes of the path left unescaped.
  EXPECT_EQ(records::write_reply(MigrateNodeDto{"/n/.archive/migrate-n1-7.tar.gz"}),
            R"({"archive_path":"/n/.archive/migrate-n1-7.tar.gz"})");
}

}  // namespace
}  // namespace qm
