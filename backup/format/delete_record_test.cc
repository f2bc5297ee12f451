/*
 * Checks the JSON form of `DeleteRecord`: first the exact text and the round trip, with and
 * without a generation id, then a table of inputs whose results or error messages are compared as
 * strings.
 */
#include "backup/format/delete_record.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::backup::delete_record_test {

// Folds success and failure into one string, so a case needs only its input and the expected text.
// Writing the record out again also shows which members were skipped or filled in.
std::string outcome(std::string_view text) {
  auto read = DeleteRecord::from_json(text);
  if (!read) return "error: " + read.error().to_string();
  return read->to_json();
}

TEST(DeleteRecord, WrittenOnOneLineAndReadBack) {
  // Values go by position in declaration order: 7 and 5 are the stored counts, 7 and 4 the
  // observed ones.
  const DeleteRecord record{1, "dest-1", "0190aaaa-0000-7000-8000-000000000002", 4242, 99, 7, 5,
                            7, 4};
  const std::string text = record.to_json();
  EXPECT_EQ(text, R"({"format_version":1,"destination_id":"dest-1",)"
                  R"("generation_id":"0190aaaa-0000-7000-8000-000000000002","owner_pid":4242,)"
                  R"("owner_started":99,"stored_highest_committed":7,"stored_live_committed":5,)"
                  R"("observed_highest":7,"observed_count":4})");
  EXPECT_EQ(DeleteRecord::from_json(text), record);
  DeleteRecord legacy = record;
  legacy.generation_id.reset();
  EXPECT_EQ(DeleteRecord::from_json(legacy.to_json()), legacy);
}

// No count may default: a guessed one could lower a watermark too far.
TEST(DeleteRecord, ReadingRules) {
  // Lacks the braces and `observed_count`, so that each case supplies its own ending. It is 147
  // characters long, which puts the closing brace of the second case at column 149, where the
  // missing member is reported.
  const std::string whole =
      R"("format_version":1,"destination_id":"d","owner_pid":1,"owner_started":2,)"
      R"("stored_highest_committed":3,"stored_live_committed":3,"observed_highest":3)";
  const struct {
    std::string text, want;
  } cases[] = {
      {"{" + whole + R"(,"observed_count":2,"extra":[1]})",
       R"({"format_version":1,"destination_id":"d","generation_id":null,"owner_pid":1,)"
       R"("owner_started":2,"stored_highest_committed":3,"stored_live_committed":3,)"
       R"("observed_highest":3,"observed_count":2})"},
      {"{" + whole + "}", "error: missing field `observed_count` at line 1 column 149"},
      {"{" + whole + R"(,"observed_count":-2})",
       "error: invalid value: integer `-2`, expected u64 at line 1 column 168"},
      {"{" + whole + R"(,"observed_count":2,"observed_count":2})",
       "error: duplicate field `observed_count` at line 1 column 184"},
      {R"({"destination_id": )", "error: EOF while parsing a value at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

}  // namespace qm::backup::delete_record_test
