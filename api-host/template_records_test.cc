// The template family's requests as the program takes them from a call's
// `req`: the page-property requests with their optional settings and
// required flag, the template requests in their field order, and the
// reasons the front end receives.
#include "api-host/template_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/records/requests.h"

namespace qm::template_records_test {
namespace {

using testing::args_error;
using testing::take_req;

// The settings are a string that is not parsed: the space inside "{\"a\": 1 }" survives, and plain
// words are accepted. Null and an absent field both read as none, but the array form has to spell
// the null out to fill its place.
TEST(TemplateRecords, SettingsAreOptionalTextTakenAsSent) {
  const struct {
    std::string call;
    std::optional<std::string> settings;
  } cases[] = {
      {R"({"req":{"node_id":"p","settings":"{\"a\": 1 }"}})", "{\"a\": 1 }"},
      {R"({"req":{"node_id":"p","settings":" words "}})", " words "},
      {R"({"req":{"node_id":"p","settings":null}})", std::nullopt},
      {R"({"req":{"node_id":"p"}})", std::nullopt},
      {R"({"req":["p",null]})", std::nullopt},
      {R"({"req":["p","{}"]})", "{}"},
  };
  for (const auto& c : cases) {
    const auto req = take_req<SetNodeSettingsRequest>("set_node_settings", c.call);
    // Stops the test at the first call that is refused, since the lines below read through `req`,
    // which then holds an error and no request.
    ASSERT_TRUE(req) << c.call << ": " << req.error();
    EXPECT_EQ(req->node_id, "p") << c.call;
    EXPECT_EQ(req->settings, c.settings) << c.call;
  }
}

// The array form is matched by position, so these values follow the order in which the record
// declares its fields. Ids such as "p" and "s" are taken as they are: their shape is checked
// later, by the commands that check it, and not while the request is read.
TEST(TemplateRecords, RequestsReadTheirFieldsInOrder) {
  const auto flag = take_req<SetTemplateFlagRequest>("set_template_flag", R"({"req":["p",true]})");
  ASSERT_TRUE(flag) << flag.error();
  EXPECT_EQ(flag->node_id, "p");
  EXPECT_TRUE(flag->is_template);
  const auto make = take_req<MakeTemplateRequest>("make_template", R"({"req":["s"]})");
  ASSERT_TRUE(make) << make.error();
  EXPECT_EQ(make->source_page_id, "s");
  // The keys stand in the reverse of the declared order, which shows that the object form goes by
  // name. Were the two swapped, the page would be looked up under the parent's id.
  const auto from = take_req<NewFromTemplateRequest>(
      "new_from_template", R"({"req":{"parent_id":"g","template_page_id":"t"}})");
  ASSERT_TRUE(from) << from.error();
  EXPECT_EQ(from->template_page_id, "t");
  EXPECT_EQ(from->parent_id, "g");
}

// Each call holds a single fault, and the expected text carries the command's name with the
// reason. A required field has to be present even where the struct gives it a default:
// `is_template` starts as false, yet leaving it out is refused.
TEST(TemplateRecords, RefusalsNameTheFirstFault) {
  EXPECT_EQ(
      take_req<SetTemplateFlagRequest>("set_template_flag", R"({"req":{"node_id":"p"}})").error(),
      args_error("set_template_flag", "missing field `is_template`"));
  // A number is not converted to a flag, so 1 does not stand for true.
  EXPECT_EQ(take_req<SetTemplateFlagRequest>("set_template_flag",
                                             R"({"req":{"node_id":"p","is_template":1}})")
                .error(),
            args_error("set_template_flag", "invalid type: integer `1`, expected a boolean"));
  // Settings sent as a JSON object are refused; the caller has to send them already written out as
  // text.
  EXPECT_EQ(take_req<SetNodeSettingsRequest>("set_node_settings",
                                             R"({"req":{"node_id":"p","settings":{}}})")
                .error(),
            args_error("set_node_settings", "invalid type: map, expected a string"));
  // In the array form the optional settings still take their place.
  EXPECT_EQ(take_req<SetNodeSettingsRequest>("set_node_settings", R"({"req":["p"]})").error(),
            args_error("set_node_settings",
                       "invalid length 1, expected struct SetNodeSettingsRequest with 2 elements"));
  EXPECT_EQ(
      take_req<NewFromTemplateRequest>("new_from_template", R"({"req":{"template_page_id":"t"}})")
          .error(),
      args_error("new_from_template", "missing field `parent_id`"));
  // An empty object is a valid `req` in form, so the refusal names the field it lacks.
  EXPECT_EQ(take_req<MakeTemplateRequest>("make_template", R"({"req":{}})").error(),
            args_error("make_template", "missing field `source_page_id`"));
}

}  // namespace
}  // namespace qm::template_records_test
