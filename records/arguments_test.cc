// Taking command arguments: each case names a command, the key, the call's
// body (JSON text, or raw bytes) and what the command gets: the value read
// (written back compact) or the exact argument error it answers.
#include "records/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/test_records.h"

namespace qm::records {
namespace {

using namespace qm::records::testing;

constexpr std::string_view kBytes = "<bytes>";

struct Case {
  std::string_view command;
  std::string_view key;
  std::string_view body;  // JSON text, or kBytes for a raw bytes payload
  std::string_view want;  // the value written back, or the error string
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CallBody body = CallBody::bytes();
    if (c.body != kBytes) {
      auto parsed = CallBody::parse(c.body);
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      body = std::move(*parsed);
    }
    const auto got = extract_argument<T>(c.command, c.key, body);
    EXPECT_EQ(got ? to_text(*got) : got.error(), c.want) << c.command << " " << c.body;
  }
}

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

TEST(ExtractArgument, DeepBodiesAreRefusedNotRecursedInto) {
  const std::string deep = R"({"req":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto parsed = CallBody::parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(), "recursion limit exceeded at line 1 column 135");

  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  for (int i = 0; i < 1000; ++i) value = nlohmann::ordered_json::array({value});
  EXPECT_FALSE(CallBody::from_json({{"req", value}}));
  auto shallow = CallBody::from_json({{"req", {{"tag_id", "t"}}}});
  ASSERT_TRUE(shallow);
  const auto req = extract_argument<DeleteTagRequest>("delete_tag", "req", *shallow);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->tag_id, "t");
}

}  // namespace
}  // namespace qm::records
