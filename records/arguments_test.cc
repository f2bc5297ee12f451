// Taking command arguments: each case names a command, the key, the call's
// body (JSON text, or raw bytes) and what the command gets: the value read
// (written back compact) or the exact argument error it answers.
#include "records/arguments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/records/test_records.h"

namespace qm::records::arguments_test {
namespace {

using namespace qm::records::testing;

// Compared by content. It is not valid JSON, so it cannot be mistaken for a body that should
// parse.
constexpr std::string_view kBytes = "<bytes>";

// The members are views, so the text they name must outlive the case; the tables below use
// literals and kBytes, which last for the whole run.
struct Case {
  std::string_view command;
  std::string_view key;
  std::string_view body;  // JSON text, or kBytes for a raw bytes payload
  std::string_view want;  // the value written back, or the error string
};

// Runs a table through parse and extract_argument, the same two steps a command's call takes. T
// must be both readable and writable, since a value is judged by its written form, which also
// shows defaults, field order and number format.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // CallBody has no public default constructor, so the bytes body doubles as the starting value
    // and is replaced when the case holds text.
    CallBody body = CallBody::bytes();
    if (c.body != kBytes) {
      auto parsed = CallBody::parse(c.body);
      // A failed assertion returns from this helper only: the remaining cases of this table are
      // skipped, while the calling test goes on to its next table.
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      body = std::move(*parsed);
    }
    const auto got = extract_argument<T>(c.command, c.key, body);
    // Values and errors share one column without confusion: an argument error starts with `invalid
    // args`, which no written JSON value can. The command and body are printed because the cases
    // have no names of their own.
    EXPECT_EQ(got ? to_text(*got) : got.error(), c.want) << c.command << " " << c.body;
  }
}

// Separates faults of the body from faults of the argument. A body that is an array or null has no
// keys, so `req` is missing; `{"req":{}}` does have it, and the complaint moves to the field
// `tag_id`. Other top-level keys are ignored. A record may also come as an array of its fields:
// with one field, zero elements and two elements both fail, but with different messages.
TEST(ExtractArgument, RequestRecord) {
  check_cases<DeleteTagRequest>({
      {"delete_tag", "req", R"({"req":{"tag_id":"t"}})", R"({"tag_id":"t"})"},
      {"delete_tag", "req", R"({"req":{"tag_id":"t"},"handle":1,"extra":[]})", R"({"tag_id":"t"})"},
      {"delete_tag", "req", R"({"req":{"tag_id":"a"},"req":{"tag_id":"b"}})", R"({"tag_id":"b"})"},
      {"delete_tag", "req", R"({"req":{"tag_id":"a","tag_id":"b"}})", R"({"tag_id":"b"})"},
      {"rename_tag", "req", R"({})",
       "invalid args `req` for command `rename_tag`: command rename_tag missing required key req"},
      {"delete_tag", "req", R"([{"tag_id":"t"}])",
       "invalid args `req` for command `delete_tag`: command delete_tag missing required key req"},
      {"delete_tag", "req", R"(null)",
       "invalid args `req` for command `delete_tag`: command delete_tag missing required key req"},
      {"delete_tag", "req", kBytes,
       "invalid args `req` for command `delete_tag`: command delete_tag expected a value for key "
       "req but the IPC call used a bytes payload"},
      {"delete_tag", "req", R"({"req":{}})",
       "invalid args `req` for command `delete_tag`: missing field `tag_id`"},
      {"delete_tag", "req", R"({"req":[]})",
       "invalid args `req` for command `delete_tag`: invalid length 0, expected struct "
       "DeleteTagRequest with 1 element"},
      {"delete_tag", "req", R"({"req":["a","b"]})",
       "invalid args `req` for command `delete_tag`: invalid length 2, expected fewer elements in "
       "array"},
      {"delete_tag", "req", R"({"req":5})",
       "invalid args `req` for command `delete_tag`: invalid type: integer `5`, expected struct "
       "DeleteTagRequest"},
      {"delete_tag", "req", R"({"req":null})",
       "invalid args `req` for command `delete_tag`: invalid type: unit value, expected struct "
       "DeleteTagRequest"},
  });
  // -1 is an integer outside u32, hence an invalid value; 2.0 is stored as floating point, hence
  // an invalid type, although it is a whole number.
  check_cases<RecordShutdownRequest>({
      {"record_shutdown", "req", R"({"req":{"flush_ok":true,"failed_stores":3,"timed_out":false}})",
       R"({"flush_ok":true,"failed_stores":3,"timed_out":false})"},
      {"record_shutdown", "req",
       R"({"req":{"flush_ok":true,"failed_stores":-1,"timed_out":false}})",
       "invalid args `req` for command `record_shutdown`: invalid value: integer `-1`, expected "
       "u32"},
      {"record_shutdown", "req",
       R"({"req":{"flush_ok":true,"failed_stores":2.0,"timed_out":false}})",
       "invalid args `req` for command `record_shutdown`: invalid type: floating point `2.0`, "
       "expected u32"},
  });
}

// The request record kinds through the whole argument path, command by command.
TEST(ExtractArgument, RecordKindsByCommand) {
  // The accepted cases differ in shape but are written back in one form: fields in a fixed order,
  // the tag `type` first, and a parent_id that was left out as null. In array form the tag is the
  // first element, so `["before","s"]` gives sibling_id `s`. The length in an error leaves the tag
  // out: `["after"]` counts as 0. With kind `{"page":0}` the missing position goes unreported,
  // because reading stops at the first fault.
  check_cases<NewNode>({
      {"insert_node", "req",
       R"({"req":{"parent_id":"p","kind":"group","name":"n","position":{"type":"append"}}})",
       R"({"kind":"group","parent_id":"p","name":"n","position":{"type":"append"}})"},
      {"insert_node", "req",
       R"({"req":{"kind":{"page":null},"name":"n","position":{"sibling_id":"s","type":"after"}}})",
       R"({"kind":"page","parent_id":null,"name":"n","position":{"type":"after","sibling_id":"s"}})"},
      {"insert_node", "req", R"({"req":["page",null,"n",["before","s"]]})",
       R"({"kind":"page","parent_id":null,"name":"n","position":{"type":"before","sibling_id":"s"}})"},
      {"insert_node", "req", R"({"req":{"kind":"leaf","name":"n","position":{"type":"append"}}})",
       "invalid args `req` for command `insert_node`: unknown variant `leaf`, expected one of "
       "`notebook`, `group`, `page`"},
      {"insert_node", "req", R"({"req":{"kind":{"page":0},"name":"n"}})",
       "invalid args `req` for command `insert_node`: invalid type: integer `0`, expected unit"},
      {"insert_node", "req", R"({"req":{"kind":"page","name":"n","position":{"sibling_id":"s"}}})",
       "invalid args `req` for command `insert_node`: missing field `type`"},
      {"insert_node", "req", R"({"req":{"kind":"page","name":"n","position":["after"]}})",
       "invalid args `req` for command `insert_node`: invalid length 0, expected struct variant "
       "NodePosition::After with 1 element"},
      {"insert_node", "req", R"({"req":{"kind":"page","name":"n","position":"append"}})",
       "invalid args `req` for command `insert_node`: invalid type: string \"append\", expected "
       "internally tagged enum NodePosition"},
  });
  // Fields come by position here. Six elements are reported as length 7, not 6: z_minor at index 6
  // may be absent, so the fault falls on settings at index 7. Nine elements exceed the eight
  // fields and are reported by their real count. In the object case x fails with 1.5 before the
  // absent fields are noticed.
  check_cases<UpdateInstanceRequest>({
      {"update_instance", "req", R"({"req":["i",1,2,3,4,5,null,"{}"]})",
       R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"z_minor":null,"settings":"{}"})"},
      {"update_instance", "req", R"({"req":["i",1,2,3,4,5]})",
       "invalid args `req` for command `update_instance`: invalid length 7, expected struct "
       "UpdateInstanceRequest with 8 elements"},
      {"update_instance", "req", R"({"req":["i",1,2,3,4,5,6,"{}",9]})",
       "invalid args `req` for command `update_instance`: invalid length 9, expected fewer "
       "elements in array"},
      {"update_instance", "req", R"({"req":{"id":"i","x":1.5}})",
       "invalid args `req` for command `update_instance`: invalid type: floating point `1.5`, "
       "expected i64"},
  });
  // A trailing field with a default may be left off the array: one element gives page_opening
  // false.
  check_cases<CreateRichTextInstanceRequest>({
      {"create_rich_text_instance", "req", R"({"req":["p"]})",
       R"({"page_id":"p","page_opening":false})"},
      {"create_rich_text_instance", "req", R"({"req":["p",true]})",
       R"({"page_id":"p","page_opening":true})"},
  });
  // The tag is found even when it stands after the fields it governs, as in the first case. The
  // integers 3 and -1 come back as 3.0 and -1.0, because a double field accepts integers and is
  // written as floating point.
  check_cases<SetItemMetaRequest>({
      {"set_item_meta", "req", R"({"req":{"key":"k","value":{"value":3,"type":"number"}}})",
       R"({"key":"k","value":{"type":"number","value":3.0}})"},
      {"set_item_meta", "req", R"({"req":{"key":"k","value":["datetime",-1,"1969-12-31"]}})",
       R"({"key":"k","value":{"type":"datetime","epoch_secs":-1.0,"iso8601":"1969-12-31"}})"},
      {"set_item_meta", "req", R"({"req":{"key":"k","value":{"type":"colour"}}})",
       "invalid args `req` for command `set_item_meta`: unknown variant `colour`, expected one of "
       "`text`, `number`, `datetime`, `geo`, `bool`"},
  });
  // A lone string is not taken as a list of one.
  check_cases<GroupMembershipRequest>({
      {"group_instances", "req", R"({"req":{"group_id":"g","instance_ids":"a"}})",
       "invalid args `req` for command `group_instances`: invalid type: string \"a\", expected a "
       "sequence"},
  });
  // Reading and writing are not symmetric for this word set: `always` is accepted but written back
  // as `persistent`. The object form with a null value comes back as the plain word.
  check_cases<BundleSettings>({
      {"set_bundle_settings", "req", R"({"req":{"link_highlight_mode":{"hover":null}}})",
       R"({"link_highlight_mode":"hover"})"},
      {"set_bundle_settings", "req", R"({"req":{"link_highlight_mode":"always"}})",
       R"({"link_highlight_mode":"persistent"})"},
  });
  // Fields left out read as zero, so the last case names only i32 and f64 and still writes seven
  // fields.
  check_cases<Numbers>({
      {"numbers", "req", R"({"req":{"u8":-1}})",
       "invalid args `req` for command `numbers`: invalid value: integer `-1`, expected u8"},
      {"numbers", "req", R"({"req":{"u64":2.0}})",
       "invalid args `req` for command `numbers`: invalid type: floating point `2.0`, expected "
       "u64"},
      {"numbers", "req", R"({"req":{"i32":-1,"f64":7}})",
       R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":-1,"i64":0,"f64":7.0})"},
  });
}

// A null argument counts as present and fails on its type, unlike an absent one. Keys are matched
// with their case, so `Href` does not supply `href`.
TEST(ExtractArgument, Text) {
  check_cases<std::string>({
      {"open_external_link", "href", R"({"href":"https://example.org/"})",
       R"("https://example.org/")"},
      {"open_external_link", "href", R"({"href":5})",
       "invalid args `href` for command `open_external_link`: invalid type: integer `5`, expected "
       "a "
       "string"},
      {"open_external_link", "href", R"({"href":null})",
       "invalid args `href` for command `open_external_link`: invalid type: unit value, expected a "
       "string"},
      {"open_external_link", "href", R"({"Href":"x"})",
       "invalid args `href` for command `open_external_link`: command open_external_link missing "
       "required key href"},
  });
}

// An absent key and an explicit null both give none, written as null. A value that is present goes
// to the string codec, so the error for an array says `a string` and does not mention null. A
// bytes body fails even for an optional parameter.
TEST(ExtractArgument, OptionalText) {
  check_cases<std::optional<std::string>>({
      {"backup_staleness", "destinationPath", R"({})", "null"},
      {"backup_staleness", "destinationPath", R"({"destinationPath":null})", "null"},
      {"backup_staleness", "destinationPath", R"({"destinationPath":"/backups"})", R"("/backups")"},
      {"backup_staleness", "destinationPath", R"({"destinationPath":["/b"]})",
       "invalid args `destinationPath` for command `backup_staleness`: invalid type: sequence, "
       "expected a string"},
      {"backup_staleness", "destinationPath", kBytes,
       "invalid args `destinationPath` for command `backup_staleness`: command backup_staleness "
       "expected a value for key destinationPath but the IPC call used a bytes payload"},
  });
}

TEST(ExtractArgument, RepeatedKeysCountOnceHoweverTheBodyWasBuilt) {
  // Parsed with every entry kept, as file text is: the call still takes the
  // last value of a repeated key, at any depth.
  auto node = parse_json_text(
      R"({"req":{"tag_id":"a"},"req":{"x":{"k":1,"k":2},"tag_id":"b","tag_id":"c"}})");
  ASSERT_TRUE(node);
  // json() merges before the body exists, so even this const body holds the reduced tree.
  const CallBody body = CallBody::json(std::move(*node));
  // The second `req` replaces the first whole rather than being combined with it: `a` is gone, and
  // within the survivor k becomes 2 and tag_id becomes `c`.
  EXPECT_EQ(to_text(body.arguments()), R"({"req":{"x":{"k":2},"tag_id":"c"}})");
  // The entry `x` is no field of the request and is ignored.
  const auto req = extract_argument<DeleteTagRequest>("delete_tag", "req", body);
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->tag_id, "c");
}

TEST(ExtractArgument, DeepBodiesAreRefusedNotRecursedInto) {
  // The arrays are balanced and the object is closed, so depth is the only thing to refuse.
  const std::string deep = R"({"req":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto parsed = CallBody::parse(deep);
  ASSERT_FALSE(parsed);
  // The prefix `{"req":` fills columns 1 to 7, so column 135 is the 128th opening bracket: parsing
  // gives up there instead of descending through 100000 levels.
  EXPECT_EQ(parsed.error().to_string(), "recursion limit exceeded at line 1 column 135");

  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  // array() is spelled out so that each pass adds exactly one level. Starting from an empty array,
  // 1000 passes give 1001 nested arrays.
  for (int i = 0; i < 1000; ++i) value = nlohmann::ordered_json::array({value});
  EXPECT_FALSE(CallBody::from_json({{"req", value}}));
  // nlohmann takes a list of pairs that start with a string as an object, so this is
  // `{"req":{"tag_id":"t"}}`. It shows that the refusal above comes from the depth and not from
  // this way of building a body.
  auto shallow = CallBody::from_json({{"req", {{"tag_id", "t"}}}});
  ASSERT_TRUE(shallow);
  const auto req = extract_argument<DeleteTagRequest>("delete_tag", "req", *shallow);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->tag_id, "t");
}

}  // namespace
}  // namespace qm::records::arguments_test
