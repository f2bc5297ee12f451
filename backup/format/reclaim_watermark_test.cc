/*
 * Pins the stored JSON text of ReclaimWatermark, the rules for reading it and the wording of its
 * errors. One test writes a known mark and reads that output again; the other sends a table of
 * texts through outcome, which turns either result into one string to compare.
 */
#include "backup/format/reclaim_watermark.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::backup::reclaim_watermark_test {

// A successful read is written out again, so one row shows both the values that were read and the
// order and layout to_json gives them.
std::string outcome(std::string_view text) {
  auto read = ReclaimWatermark::from_json(text);
  if (!read) return "error: " + read.error().to_string();
  return read->to_json();
}

// Python's json.dumps({...}, indent=2) of the same four members.
TEST(ReclaimWatermark, StoredAsSixLinesAndReadBack) {
  const ReclaimWatermark mark{1, 7, 7, 5};
  const std::string text = mark.to_json();
  EXPECT_EQ(text,
            "{\n  \"format_version\": 1,\n  \"highest_reserved\": 7,\n"
            "  \"highest_committed\": 7,\n  \"live_committed\": 5\n}");
  EXPECT_EQ(ReclaimWatermark::from_json(text), mark);
}

TEST(ReclaimWatermark, ReadingRules) {
  const struct {
    std::string text, want;
  } cases[] = {
      // The version rule is the loader's: any u32 reads.
      {R"({"format_version":0,"highest_reserved":1,"highest_committed":1,"live_committed":1})",
       "{\n  \"format_version\": 0,\n  \"highest_reserved\": 1,\n  \"highest_committed\": 1,\n"
       "  \"live_committed\": 1\n}"},
      {R"({"live_committed":3,"format_version":2,"x":[1],"highest_committed":4,"highest_reserved":9})",
       "{\n  \"format_version\": 2,\n  \"highest_reserved\": 9,\n  \"highest_committed\": 4,\n"
       "  \"live_committed\": 3\n}"},
      {"{\"format_version\":1,\"highest_reserved\":7,\n\"highest_committed\":7}",
       "error: missing field `live_committed` at line 2 column 22"},
      {R"({"format_version":1,"highest_reserved":7,"highest_reserved":8,"highest_committed":7,"live_committed":5})",
       "error: duplicate field `highest_reserved` at line 1 column 59"},
      {"[1, 7, 7, 5]",
       "error: invalid type: sequence, expected struct ReclaimWatermark at line 1 column 0"},
      {R"({"format_version":1,"highest_reserved":-7,"highest_committed":7,"live_committed":5})",
       "error: invalid value: integer `-7`, expected u64 at line 1 column 41"},
      {R"({"format_version":4294967296,"highest_reserved":7,"highest_committed":7,"live_committed":5})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

}  // namespace qm::backup::reclaim_watermark_test
