// Reading declared records from JSON values: each case gives the JSON text of
// a value and either the record read (written back compact) or the reader's
// exact message.
#include "records/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_text.h"
#include "testing/records/test_records.h"

namespace qm::records::record_test {
namespace {

using namespace qm::records::testing;

// Checks the record engine end to end by comparing strings. Most tests pass tables of inputs to a
// helper that parses the JSON text, reads it as the record type under test and writes the result
// back, so a successful row checks the reader and the writer together, and a failing row checks
// the message word for word. The record types come mostly from the shared test records; a few are
// declared here, next to the tests that need an unusual shape such as a field group or a member
// held flat. The last tests also look at members directly, since written text alone cannot show
// where a value was stored.
struct Case {
  // Both members are views, so a row must be built from literals or from text that outlives it.
  // Tests that compose their input at run time keep pairs of std::string and loop over them
  // themselves.
  std::string_view input;  // JSON text
  std::string_view want;   // the record written back, or "error: " and the reason
};

// Reads a T from a value parsed the way command arguments are parsed.
template <class T>
std::string outcome(std::string_view input) {
  // Repeated keys are merged before the record reader sees them, so through this helper an object
  // such as {"tag_id":"a","tag_id":"b"} reads as "b" and does not end in the reader's
  // duplicate-field failure.
  ParseOptions options;
  options.merge_repeated_keys = true;
  auto node = parse_json_text(input, options);
  // The prefix differs from the reader's "error: ", so a row whose input is malformed JSON cannot
  // pass as a refusal by the record reader.
  if (!node) return "parse error: " + node.error().to_string();
  auto value = read<T>(*node);
  // Only the reason is compared; the offset that the error also carries is dropped here.
  if (!value) return "error: " + value.error().reason;
  // The writer puts out every field, so a field absent from the input shows up in the expected
  // text as null or as its initial value.
  return to_text(*value);
}

// T cannot be deduced from the table, so each call names it. EXPECT rather than ASSERT lets the
// remaining rows run after a mismatch, and the input is printed because the rows have no names.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<T>(c.input), c.want) << "input: " << c.input;
  }
}

TEST(RecordRead, ObjectArrayAndOtherValues) {
  // One required field means an array of exactly one element. An empty array fails inside the
  // field loop, at index 0, and names the record and its size; ["a","b"] fills the field, leaves
  // an element over and fails after the loop with the full count, 2.
  check_cases<DeleteTagRequest>({
      {R"({"tag_id":"t1"})", R"({"tag_id":"t1"})"},
      {R"({"tag_id":"t1","meaningless":[1,{"x":null}]})", R"({"tag_id":"t1"})"},
      {R"({"tag_id":"a","tag_id":"b"})", R"({"tag_id":"b"})"},
      {R"({})", "error: missing field `tag_id`"},
      {R"({"tag_id":null})", "error: invalid type: unit value, expected a string"},
      {R"(["t1"])", R"({"tag_id":"t1"})"},
      {R"([])", "error: invalid length 0, expected struct DeleteTagRequest with 1 element"},
      {R"(["a","b"])", "error: invalid length 2, expected fewer elements in array"},
      {R"(5)", "error: invalid type: integer `5`, expected struct DeleteTagRequest"},
      {R"("t1")", "error: invalid type: string \"t1\", expected struct DeleteTagRequest"},
      {R"(null)", "error: invalid type: unit value, expected struct DeleteTagRequest"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct DeleteTagRequest"},
  });
  // With no fields, every key of an object is unknown and skipped. An array must then be empty:
  // [1] leaves its one element unread, which is the "fewer elements" failure.
  check_cases<ListAllTagsRequest>({
      {R"({})", R"({})"},
      {R"({"anything":[1,2]})", R"({})"},
      {R"([])", R"({})"},
      {R"([1])", "error: invalid length 1, expected fewer elements in array"},
  });
}

// A bad value stops the read at once, in the order of the input's entries; missing fields are
// looked for only after all entries, in declaration order. So {"name":1,"kind":"Page"} reports the
// name although kind is declared first, and says nothing of the absent position. In ["page",null]
// the optional second place is filled by null, and the third field, index 2, is the one that
// reports length 2.
TEST(RecordRead, FirstFaultInEntryOrderThenFirstMissingField) {
  check_cases<NewNode>({
      {R"({"kind":"page","name":"n","position":{"type":"append"}})",
       R"({"kind":"page","parent_id":null,"name":"n","position":{"type":"append"}})"},
      {R"({"position":{"type":"append"}})", "error: missing field `kind`"},
      {R"({"kind":"page","name":"n"})", "error: missing field `position`"},
      {R"({"name":1,"kind":"Page"})", "error: invalid type: integer `1`, expected a string"},
      {R"({"kind":"Page","name":1})",
       "error: unknown variant `Page`, expected one of `notebook`, `group`, `page`"},
      {R"(["page",null,"n",{"type":"prepend"}])",
       R"({"kind":"page","parent_id":null,"name":"n","position":{"type":"prepend"}})"},
      {R"(["page","p0","n",["before","s"]])",
       R"({"kind":"page","parent_id":"p0","name":"n","position":{"type":"before","sibling_id":"s"}})"},
      {R"(["page",null])", "error: invalid length 2, expected struct NewNode with 4 elements"},
  });
}

TEST(RecordRead, WordSetShapes) {
  // Wraps the JSON text of a kind in an otherwise valid node, so that a failure can come only from
  // the kind. The argument is raw JSON, so a word needs its own quotes.
  const auto with_kind = [](std::string_view kind) {
    return R"({"kind":)" + std::string(kind) + R"(,"name":"n","position":{"type":"append"}})";
  };
  // The second string is either a whole error or just the bare word expected for the kind; the
  // loop below tells them apart by the "error: " prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with_kind(R"("group")"), "group"},
      {with_kind(R"({"group":null})"), "group"},
      {with_kind(R"("Page")"),
       "error: unknown variant `Page`, expected one of `notebook`, `group`, `page`"},
      {with_kind(R"({"Page":null})"),
       "error: unknown variant `Page`, expected one of `notebook`, `group`, `page`"},
      {with_kind(R"({"group":1})"), "error: invalid type: integer `1`, expected unit"},
      {with_kind(R"({})"), "error: invalid value: map, expected map with a single key"},
      {with_kind(R"({"group":null,"page":null})"),
       "error: invalid value: map, expected map with a single key"},
      {with_kind("3"), "error: invalid type: integer `3`, expected string or map"},
      {with_kind(R"(["page"])"), "error: invalid type: sequence, expected string or map"},
      {with_kind("null"), "error: invalid type: unit value, expected string or map"},
  };
  for (const auto& [input, want] : cases) {
    auto got = outcome<NewNode>(input);
    if (want.starts_with("error: ")) {
      EXPECT_EQ(got, want) << input;
    } else {
      // Only the start of the written record is compared. The closing quote belongs to the prefix,
      // so a longer word that merely begins with the expected one does not match.
      EXPECT_TRUE(got.starts_with(R"({"kind":")" + want + "\"")) << input << " -> " << got;
    }
  }
  // Words are matched as listed, not as the enumerators are spelled: the enumerator virtual_hosted
  // has the word "virtual-hosted", and the underscore form is refused. Either accepted shape,
  // string or single-key object, is written back as the bare string.
  check_cases<Location>({
      {R"({"bucket":"b","addressing":"virtual-hosted"})",
       R"({"bucket":"b","addressing":"virtual-hosted"})"},
      {R"({"bucket":"b","addressing":{"path":null}})", R"({"bucket":"b","addressing":"path"})"},
      {R"({"bucket":"b","addressing":"virtual_hosted"})",
       "error: unknown variant `virtual_hosted`, expected `virtual-hosted` or `path`"},
  });
}

// A set of one word, needed to reach the form of the message that names a single choice without
// "or" or "one of".
enum class Solo { alone };
// Must sit in the enum's namespace to be found by argument-dependent lookup, and must be constexpr
// because the codec stores the list in a constexpr variable. The position of a word is the enum
// value, so the order has to follow the enumerators.
constexpr std::array<std::string_view, 1> record_words(Solo) { return {"alone"}; }

TEST(RecordRead, UnknownWordListsOneTwoOrMoreWords) {
  // The word set is the whole JSON value here, not a field: read() takes any readable kind, so the
  // result is written back as a plain string.
  check_cases<Solo>({
      {R"("alone")", R"("alone")"},
      {R"("x")", "error: unknown variant `x`, expected `alone`"},
  });
  // Here "kind" is the tag of a tagged record, so an unknown tag word gets the same list of
  // choices as an unknown word of a word set: two are joined by "or", and the five of the next
  // table follow "one of".
  check_cases<FormFileDestination>({
      {R"({"kind":"x"})", "error: unknown variant `x`, expected `bundle` or `external`"},
  });
  check_cases<MetaValueDto>({
      {R"({"type":"hue"})",
       "error: unknown variant `hue`, expected one of `text`, `number`, `datetime`, `geo`, `bool`"},
  });
}

TEST(RecordRead, TaggedRecord) {
  // Leaves parent_id out, so the expected text of a successful row has to show it as null.
  const auto with_position = [](std::string_view position) {
    return R"({"kind":"page","name":"n","position":)" + std::string(position) + "}";
  };
  // In the object form the tag is found in a first pass and the fields are read in a second that
  // skips it, which is why the tag may come last. In the array form the lengths in messages leave
  // the tag out: ["after"] is length 0 of 1 element, and ["after","s","t"] is length 2. Fields of
  // another variant count as unknown keys, so "append" drops a sibling_id in an object but refuses
  // an extra element in an array.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"append","sibling_id":"x"})", R"({"type":"append"})"},
      {R"({"sibling_id":"s","type":"after"})", R"({"type":"after","sibling_id":"s"})"},
      {R"({"other":1,"sibling_id":"s","type":"before","more":[]})",
       R"({"type":"before","sibling_id":"s"})"},
      {R"(["after","s"])", R"({"type":"after","sibling_id":"s"})"},
      {R"(["append"])", R"({"type":"append"})"},
      {R"({"type":"after"})", "error: missing field `sibling_id`"},
      {R"({})", "error: missing field `type`"},
      {R"([])", "error: missing field `type`"},
      {R"({"type":"last"})",
       "error: unknown variant `last`, expected one of `append`, `prepend`, `after`, `before`"},
      // The tag is looked at before any field of its variant.
      {R"({"sibling_id":3,"type":"last"})",
       "error: unknown variant `last`, expected one of `append`, `prepend`, `after`, `before`"},
      {R"({"type":"after","sibling_id":3})", "error: invalid type: integer `3`, expected a string"},
      {R"({"type":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "error: invalid type: unit value, expected variant identifier"},
      {R"([5,"s"])", "error: invalid type: integer `5`, expected variant identifier"},
      {R"(["after"])",
       "error: invalid length 0, expected struct variant NodePosition::After with 1 element"},
      {R"(["after","s","t"])", "error: invalid length 2, expected fewer elements in array"},
      {R"(["append","x"])", "error: invalid length 1, expected fewer elements in array"},
      {R"("append")",
       "error: invalid type: string \"append\", expected internally tagged enum NodePosition"},
      {R"(7)", "error: invalid type: integer `7`, expected internally tagged enum NodePosition"},
  };
  for (const auto& [position, want] : cases) {
    const auto got = outcome<NewNode>(with_position(position));
    if (want.starts_with("error: ")) {
      EXPECT_EQ(got, want) << position;
    } else {
      // Compares the whole record, so a position that disturbed the fields around it would show as
      // well.
      EXPECT_EQ(got, R"({"kind":"page","parent_id":null,"name":"n","position":)" + want + "}")
          << position;
    }
  }
  // An integer given for a floating-point field is accepted and written with a fraction, 2 as 2.0.
  // For ["geo",1] one element follows the tag where two are needed, so the length is 1 and the
  // label joins the tagged type's name with the variant's.
  check_cases<SetItemMetaRequest>({
      {R"({"key":"k","value":{"type":"number","value":2}})",
       R"({"key":"k","value":{"type":"number","value":2.0}})"},
      {R"({"key":"k","value":{"iso8601":"x","type":"datetime"}})",
       "error: missing field `epoch_secs`"},
      {R"({"key":"k","value":["geo",1,2.5]})",
       R"({"key":"k","value":{"type":"geo","lat":1.0,"lon":2.5}})"},
      {R"({"key":"k","value":["geo",1]})",
       "error: invalid length 1, expected struct variant MetaValueDto::Geo with 2 elements"},
      {R"({"key":"k","value":5})",
       "error: invalid type: integer `5`, expected internally tagged enum MetaValueDto"},
  });
  // The tag key is part of each declaration: "kind" here, "type" in the tables above.
  check_cases<FormFileDestination>({
      {R"({"kind":"bundle","folder":"f"})", R"({"kind":"bundle"})"},
      {R"({"kind":"external"})", "error: missing field `folder`"},
      {R"({"folder":"/x","kind":"external"})", R"({"kind":"external","folder":"/x"})"},
  });
}

// ["i",true] shows why the place matters: true is read as sort_col_key and refused as a
// non-string; it is not moved on to descending. ["i"] fails at index 1, the optional field itself,
// because only defaulted and lenient fields may lie past an array's end.
TEST(RecordRead, OptionalFields) {
  // Absent or null is none; any other value reads as the inner kind. In the
  // array form an optional field still takes its place.
  check_cases<ListDatasetRequest>({
      {R"({"instance_id":"i","descending":true})",
       R"({"instance_id":"i","sort_col_key":null,"descending":true})"},
      {R"({"instance_id":"i","sort_col_key":null,"descending":false})",
       R"({"instance_id":"i","sort_col_key":null,"descending":false})"},
      {R"({"descending":false,"sort_col_key":"c","instance_id":"i"})",
       R"({"instance_id":"i","sort_col_key":"c","descending":false})"},
      {R"({"instance_id":"i","sort_col_key":5,"descending":false})",
       "error: invalid type: integer `5`, expected a string"},
      {R"({"instance_id":"i","sort_col_key":"c"})", "error: missing field `descending`"},
      {R"({"sort_col_key":"c","descending":false})", "error: missing field `instance_id`"},
      {R"(["i",null,true])", R"({"instance_id":"i","sort_col_key":null,"descending":true})"},
      {R"(["i","c",false])", R"({"instance_id":"i","sort_col_key":"c","descending":false})"},
      {R"(["i",true])", "error: invalid type: boolean `true`, expected a string"},
      {R"(["i"])", "error: invalid length 1, expected struct ListDatasetRequest with 3 elements"},
      {R"(["i",null])",
       "error: invalid length 2, expected struct ListDatasetRequest with 3 elements"},
      {R"(["i",null,true,1])", "error: invalid length 4, expected fewer elements in array"},
  });
  // ["page"] stops at parent_id, index 1: an object may leave that key out, but an array has to
  // reach it, if only with null.
  check_cases<NewNode>({
      {R"({"kind":"page","parent_id":null,"name":"n","position":["append"]})",
       R"({"kind":"page","parent_id":null,"name":"n","position":{"type":"append"}})"},
      {R"(["page"])", "error: invalid length 1, expected struct NewNode with 4 elements"},
  });
}

TEST(RecordRead, DefaultedFields) {
  // A short array reports the index of the field that failed, not its own length. ["i",1,2,3,4,5]
  // has six elements; z_minor, index 6, is defaulted and passes, then the required settings, index
  // 7, fails, so the message says 7. The array with seven elements ends in the same message.
  check_cases<UpdateInstanceRequest>({
      {R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"settings":"{}"})",
       R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"z_minor":null,"settings":"{}"})"},
      {R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"z_minor":null,"settings":"{}"})",
       R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"z_minor":null,"settings":"{}"})"},
      {R"(["i",1,2,3,4,5])",
       "error: invalid length 7, expected struct UpdateInstanceRequest with 8 elements"},
      {R"(["i",1,2,3,4,5,6])",
       "error: invalid length 7, expected struct UpdateInstanceRequest with 8 elements"},
      {R"(["i",1,2,3,4,5,null,"{}"])",
       R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"z_minor":null,"settings":"{}"})"},
      {R"(["i",1,2,3,4,5,-6,"{}"])",
       R"({"id":"i","x":1,"y":2,"width":3,"height":4,"z_index":5,"z_minor":-6,"settings":"{}"})"},
  });
  // A default covers absence, not null: page_opening is a plain boolean, so null goes to the
  // boolean reader and is refused, whereas the std::optional z_minor above takes null as none. As
  // the last field it may be left off the array.
  check_cases<CreateRichTextInstanceRequest>({
      {R"({"page_id":"p"})", R"({"page_id":"p","page_opening":false})"},
      {R"({"page_id":"p","page_opening":true})", R"({"page_id":"p","page_opening":true})"},
      {R"({"page_id":"p","page_opening":null})",
       "error: invalid type: unit value, expected a boolean"},
      {R"(["p"])", R"({"page_id":"p","page_opening":false})"},
  });
}

TEST(RecordRead, IntegerAndFloatKinds) {
  // Failing rows can give a single field because a bad value is reported before any missing one. A
  // number with a fraction or an exponent is a float, so 2.0 and 1e3 are the wrong type for u32
  // even though they are whole; an integer outside the range, -1 or 4294967296, is the right type
  // with an invalid value.
  check_cases<RecordShutdownRequest>({
      {R"({"flush_ok":true,"failed_stores":2,"timed_out":false})",
       R"({"flush_ok":true,"failed_stores":2,"timed_out":false})"},
      {R"([false,0,true])", R"({"flush_ok":false,"failed_stores":0,"timed_out":true})"},
      {R"({"failed_stores":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"failed_stores":2.0})", "error: invalid type: floating point `2.0`, expected u32"},
      {R"({"failed_stores":2.7})", "error: invalid type: floating point `2.7`, expected u32"},
      {R"({"failed_stores":1e3})", "error: invalid type: floating point `1000.0`, expected u32"},
      {R"({"failed_stores":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"failed_stores":"2"})", "error: invalid type: string \"2\", expected u32"},
      {R"({"flush_ok":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"flush_ok":-0})", "error: invalid type: integer `0`, expected a boolean"},
  });
  // Each row names only the fields it tests; the others keep their initial zeros. The limits are
  // tried from both sides: 255 fits u8 and 256 does not. Past the 64-bit limits the kind of
  // failure changes: 18446744073709551615 fits u64, but one more is parsed as a float and so fails
  // by type, not by value.
  check_cases<Numbers>({
      {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})",
       R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i32":0,"i64":0,"f64":0.0})"},
      {R"({"i32":-2147483648,"i64":-9223372036854775808})",
       R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":-2147483648,"i64":-9223372036854775808,"f64":0.0})"},
      {R"({"u8":256})", "error: invalid value: integer `256`, expected u8"},
      {R"({"u16":65536})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"i32":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      // Beyond the integer range a number reads as a float.
      {R"({"u64":18446744073709551616})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"i64":-9223372036854775809})",
       "error: invalid type: floating point `-9223372036854776000.0`, expected i64"},
      // -0 is written without fraction or exponent: the integer 0 for every kind.
      {R"({"u64":-0})", R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":0.0})"},
      {R"({"u8":-0,"i32":-0,"i64":-0,"f64":-0})",
       R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":0.0})"},
      {R"({"u64":-0.0})", "error: invalid type: floating point `-0.0`, expected u64"},
      {R"({"i64":-0e0})", "error: invalid type: floating point `-0.0`, expected i64"},
      {R"({"i64":10.0})", "error: invalid type: floating point `10.0`, expected i64"},
      {R"({"i64":-5})", R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":-5,"f64":0.0})"},
      {R"({"f64":3})", R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":3.0})"},
      {R"({"f64":-2})", R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":-2.0})"},
      {R"({"f64":2.5e-3})", R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":0.0025})"},
      {R"({"f64":"1"})", "error: invalid type: string \"1\", expected f64"},
      {R"({"f64":true})", "error: invalid type: boolean `true`, expected f64"},
      {R"({"f64":null})", "error: invalid type: unit value, expected f64"},
  });
}

TEST(RecordRead, Lists) {
  // An empty object is not taken for an empty list. One bad element fails the whole record:
  // ["a",1] gives the error for 1 and no list holding just "a".
  check_cases<GroupMembershipRequest>({
      {R"({"group_id":"g","instance_ids":[]})", R"({"group_id":"g","instance_ids":[]})"},
      {R"({"group_id":"g","instance_ids":["a","b"]})",
       R"({"group_id":"g","instance_ids":["a","b"]})"},
      {R"({"group_id":"g","instance_ids":7})",
       "error: invalid type: integer `7`, expected a sequence"},
      {R"({"group_id":"g","instance_ids":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"group_id":"g","instance_ids":["a",1]})",
       "error: invalid type: integer `1`, expected a string"},
  });
}

TEST(RecordRead, LenientSettingsFields) {
  // The text written for a record whose fields all keep their initial values. Rows with unreadable
  // or absent fields must come back as exactly this, so a changed default, field name or field
  // order has to be changed here too.
  const std::string defaults =
      R"({"palette":"calibracer","font_sans":"inter","font_serif":"literata","font_mono":"jetbrains-mono",)"
      R"("corner_style":"rounded","search_mode_default":"plain","notice_duration":"normal",)"
      R"("canvas_selection_frame":"default"})";
  const auto with_palette = [&](std::string_view palette) {
    std::string out = defaults;
    // The find lands on the first letter of the word; one step back takes in the opening quote,
    // and 12 is the word's ten letters plus both quotes. The replacement must therefore bring its
    // own quotes.
    out.replace(out.find("calibracer") - 1, 12, palette);
    return out;
  };
  // A lenient field is read into a separate candidate with a throwaway reader, so 7 for the
  // palette leaves neither an error nor a changed member. The palette is free text, so any string
  // is kept, even an empty one. Leniency belongs to fields, not to the record: a bare 5 is still
  // refused. An array may stop after any of these fields, as ["night"] does.
  const std::vector<std::pair<std::string, std::string>> app_cases = {
      {R"({})", defaults},
      {R"([])", defaults},
      {R"({"palette":7})", defaults},
      {R"({"palette":null,"font_sans":["x"],"font_mono":{"a":1}})", defaults},
      {R"({"palette":"any text at all"})", with_palette(R"("any text at all")")},
      {R"({"palette":""})", with_palette(R"("")")},
      {R"(["night"])", with_palette(R"("night")")},
      {R"(5)", "error: invalid type: integer `5`, expected struct AppSettings"},
  };
  for (const auto& [input, want] : app_cases) {
    EXPECT_EQ(outcome<AppSettings>(input), want) << input;
  }
  // For a lenient word set the object form still counts as a readable value, so {"hover":null}
  // sets hover. Values that a strict field would report, such as a wrong case, a non-null payload
  // or a second key, fall back to persistent.
  check_cases<BundleSettings>({
      {R"({})", R"({"link_highlight_mode":"persistent"})"},
      {R"({"link_highlight_mode":"hover"})", R"({"link_highlight_mode":"hover"})"},
      {R"({"link_highlight_mode":{"hover":null}})", R"({"link_highlight_mode":"hover"})"},
      {R"({"link_highlight_mode":{"hover":1}})", R"({"link_highlight_mode":"persistent"})"},
      {R"({"link_highlight_mode":{"hover":null,"x":null}})",
       R"({"link_highlight_mode":"persistent"})"},
      {R"({"link_highlight_mode":"Hover"})", R"({"link_highlight_mode":"persistent"})"},
      {R"({"link_highlight_mode":3})", R"({"link_highlight_mode":"persistent"})"},
      {R"({"link_highlight_mode":null})", R"({"link_highlight_mode":"persistent"})"},
  });
}

TEST(RecordRead, FreeMapsAndAnyValues) {
  // Output follows the declaration, so encryption is written before labels although the input has
  // them the other way round. The two maps differ in order: the row counts come out as blobs,
  // nodes, while labels keeps b before a as entered. In both, the last value of a repeated key
  // wins, nodes 5 and b "3". A bad value deep in a list, size -1, is reported ahead of the missing
  // freshness.
  check_cases<Manifest>({
      {R"({"format_version":1,"entries":[{"path":"a","size":3}],)"
       R"("freshness":{"expected_row_counts":{"nodes":3,"blobs":1,"nodes":5},"max_updated_at":9},)"
       R"("labels":{"b":"1","a":"2","b":"3"},"encryption":{"z":[1,2.5,null],"a":"x"}})",
       R"({"format_version":1,"notebook_title":null,"entries":[{"path":"a","size":3}],)"
       R"("freshness":{"expected_row_counts":{"blobs":1,"nodes":5},"max_updated_at":9},)"
       R"("encryption":{"z":[1,2.5,null],"a":"x"},"labels":{"b":"3","a":"2"}})"},
      {R"({"format_version":1,"entries":[],"freshness":{"expected_row_counts":[],"max_updated_at":9}})",
       "error: invalid type: sequence, expected a map"},
      {R"({"format_version":1,"entries":[{"path":"a","size":-1}]})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"format_version":1,"entries":[]})", "error: missing field `freshness`"},
  });
}

struct Flags {
  // std::vector<bool> hands out proxies instead of bool references, so its elements cannot be read
  // in place like those of other vectors; this field covers that case.
  std::vector<bool> flags;
  // Takes a JSON value of any shape and writes it back as it is held; left at its initial value it
  // is written as null.
  JsonNode extra;
  static constexpr auto kRecord =
      record<Flags>("Flags", field("flags", &Flags::flags), defaulted("extra", &Flags::extra));
};

TEST(RecordRead, ListsOfBooleansAndFreeValues) {
  check_cases<Flags>({
      {R"({"flags":[true,false,true]})", R"({"flags":[true,false,true],"extra":null})"},
      {R"({"flags":[true,1]})", "error: invalid type: integer `1`, expected a boolean"},
  });
  // A free value read from file text, where repeated keys are kept for the
  // record's own fields, still holds each key once.
  const auto flags = read_text<Flags>(R"({"flags":[],"extra":{"k":1,"j":[{"a":1,"a":2}],"k":3}})");
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(flags) << flags.error().to_string();
  // A repeated key keeps its first place and takes its last value, at every depth tried here: k
  // stays ahead of j but holds 3, and the object inside the list keeps a as 2.
  EXPECT_EQ(to_text(*flags), R"({"flags":[],"extra":{"k":3,"j":[{"a":2}]}})");
}

TEST(RecordRead, FromNlohmannValue) {
  // A value that is already parsed goes through the overload that first converts it to the
  // engine's own nodes. The absent timed_out is not mentioned, since the bad value is met first.
  const auto value = nlohmann::ordered_json::parse(R"({"flush_ok":true,"failed_stores":-1})");
  const auto got = read<RecordShutdownRequest>(value);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason, "invalid value: integer `-1`, expected u32");
  // The value did not come from text this reader saw, so there is no offset to report.
  EXPECT_EQ(got.error().offset, kNoPosition);

  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  // Each turn wraps the last value in a new array, 201 levels in the end. The explicit array()
  // call matters: a plain braced initializer holding one json value may be taken as a copy rather
  // than as a one-element array.
  for (int i = 0; i < 200; ++i) deep = nlohmann::ordered_json::array({deep});
  const auto refused = read<DeleteTagRequest>(deep);
  ASSERT_FALSE(refused);
  // The refusal comes from the conversion, before the record's codec runs; otherwise the message
  // would be about the element's type, since the field wants a string.
  EXPECT_EQ(refused.error().reason, "recursion limit exceeded");
}

TEST(RecordWrite, WordSetsAndTaggedRecordsWriteTheirWords) {
  NewNode node;
  node.kind = NodeKind::group;
  node.parent_id = "p";
  // A newline and quotes, to see that the writer escapes both.
  node.name = "N\n\"1\"";
  // The alternative converts to the tagged record, and its index picks the tag word on writing:
  // After is the third alternative, so index 2 gives "after".
  node.position = After{"s"};
  EXPECT_EQ(
      to_text(node),
      R"({"kind":"group","parent_id":"p","name":"N\n\"1\"","position":{"type":"after","sibling_id":"s"}})");
  EXPECT_EQ(word_of(Addressing::virtual_hosted), "virtual-hosted");
}

// A record with a field group spliced between its own fields: the group's
// fields take their place in the order, in both forms and when written.
struct Spot {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
// A template over the record, because a member pointer is tied to its class: each record that
// lists the run needs pointers to its own x and y.
template <class R>
constexpr auto spot_fields() {
  return group(field("x", &R::x), field("y", &R::y));
}
struct Marker {
  std::string label;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::optional<std::string> note;
  // Splicing happens while the declaration is evaluated, so the record ends up with four plain
  // fields and no trace of the group. A name that clashed with one from the group would stop the
  // build.
  static constexpr auto kRecord =
      record<Marker>("Marker", field("label", &Marker::label), spot_fields<Marker>(),
                     optional("note", &Marker::note));
};

TEST(RecordRead, FieldGroupsTakeTheirPlaceInTheOrder) {
  // Checked by the compiler, which also shows that a declaration with a group in it remains a
  // constant expression.
  static_assert(Marker::kRecord.names() ==
                std::array<std::string_view, 4>{"label", "x", "y", "note"});
  // Counts and indexes include the spliced fields: ["a",1] fills label and x, then y at index 2
  // fails against a total of 4.
  check_cases<Marker>({
      {R"({"note":null,"y":2,"x":1,"label":"a"})", R"({"label":"a","x":1,"y":2,"note":null})"},
      {R"(["a",1,2,"n"])", R"({"label":"a","x":1,"y":2,"note":"n"})"},
      {R"({"label":"a","x":1,"note":null})", "error: missing field `y`"},
      {R"(["a",1])", "error: invalid length 2, expected struct Marker with 4 elements"},
  });
}

// The same run of fields held as one member: read and written flat at its
// place, exactly as the spliced fields above, and reaching that member.
struct Place {
  std::int64_t x = 0;
  std::int64_t y = 0;
  // Unlike the group above, y is defaulted, so the tests can see that a field's presence is
  // carried along when the struct is held flat.
  static constexpr auto kFields = group(field("x", &Place::x), defaulted("y", &Place::y));
};
struct Pin {
  std::string label;
  // Not a field by name: flat() wraps each of its fields so that access goes first to this member
  // and then to x or y inside it.
  Place at;
  std::optional<std::string> note;
  static constexpr auto kRecord =
      record<Pin>("Pin", field("label", &Pin::label), flat(&Pin::at), optional("note", &Pin::note));
};

TEST(RecordRead, AMemberHeldFlatTakesItsFieldsPlaces) {
  static_assert(Pin::kRecord.names() == std::array<std::string_view, 4>{"label", "x", "y", "note"});
  // An absent x is an error and an absent y reads as 0, as Place declares them. In the array form
  // ["a"] fails at x, index 1, with the flat fields counted in the 4.
  check_cases<Pin>({
      {R"({"note":null,"y":2,"x":1,"label":"a"})", R"({"label":"a","x":1,"y":2,"note":null})"},
      {R"(["a",1,2,"n"])", R"({"label":"a","x":1,"y":2,"note":"n"})"},
      {R"({"label":"a","y":2,"note":null})", "error: missing field `x`"},
      {R"({"label":"a","x":1,"note":null})", R"({"label":"a","x":1,"y":0,"note":null})"},
      {R"({"label":"a","x":"1","note":null})", "error: invalid type: string \"1\", expected i64"},
      {R"(["a"])", "error: invalid length 1, expected struct Pin with 4 elements"},
  });
  // The flat text would look the same wherever the numbers had been stored, so this reads once
  // more and checks that they reached the held member.
  const auto pin = read<Pin>(*parse_json_text(R"({"label":"a","x":5,"y":7,"note":null})"));
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->at.x, 5);
  EXPECT_EQ(pin->at.y, 7);
}

// A group that holds a member of its own flat: its fields, and that member's
// in their place among them, read and written flat in the record holding it.
struct Mark {
  std::string map;
  Place at;
  std::int64_t z = 0;
  // flat() itself yields a group, so it can be listed among a group's items and is spliced in
  // turn, giving map, x, y, z.
  static constexpr auto kFields =
      group(field("map", &Mark::map), flat(&Mark::at), field("z", &Mark::z));
};
struct Flag {
  std::string label;
  Mark mark;
  // Two levels are unwrapped here: x is reached from the Flag through mark, then through at. Each
  // level adds one wrapper around the field and passes its name and presence outward.
  static constexpr auto kRecord =
      record<Flag>("Flag", field("label", &Flag::label), flat(&Flag::mark));
};

TEST(RecordRead, AGroupHeldFlatInAGroupTakesItsFieldsPlaces) {
  static_assert(Flag::kRecord.names() ==
                std::array<std::string_view, 5>{"label", "map", "x", "y", "z"});
  // The defaulted y still reads as 0 from two levels down. ["a","m",1,2] fills indexes 0 to 3, so
  // the required z, index 4, reports length 4 of 5.
  check_cases<Flag>({
      {R"({"z":3,"y":2,"x":1,"map":"m","label":"a"})",
       R"({"label":"a","map":"m","x":1,"y":2,"z":3})"},
      {R"(["a","m",1,2,3])", R"({"label":"a","map":"m","x":1,"y":2,"z":3})"},
      {R"({"label":"a","map":"m","y":2,"z":3})", "error: missing field `x`"},
      {R"({"label":"a","map":"m","x":1,"z":3})", R"({"label":"a","map":"m","x":1,"y":0,"z":3})"},
      {R"(["a","m",1,2])", "error: invalid length 4, expected struct Flag with 5 elements"},
  });
  // Three different numbers, so that two members swapped on the way through the nested wrappers
  // would be noticed.
  const auto flag = read<Flag>(*parse_json_text(R"({"label":"a","map":"m","x":5,"y":7,"z":9})"));
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(flag->mark.map, "m");
  EXPECT_EQ(flag->mark.at.x, 5);
  EXPECT_EQ(flag->mark.at.y, 7);
  EXPECT_EQ(flag->mark.z, 9);
}

}  // namespace
}  // namespace qm::records::record_test
