/*
 * Checks the marker's written form against Python's JSON writer and its reading against a table of
 * stored bytes. The ids go to a Python child process in one batch, and its answers are compared by
 * position with what `to_json` gives; each text is then parsed back to the id it came from. The
 * table pairs input with either the id or the exact refusal, so a change of wording or of a
 * reported column shows up here. The first test needs `python3` on the path.
 */
#include "backup/objects/destination_marker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/objects/errors/destination.h"
#include "platform/hex.h"
#include "testing/process/program.h"

namespace qm::backup::destination_marker_test {

using namespace std::string_literals;

// Python's json.dumps({"format_version": 1, "destination_id": id}, indent=2,
// ensure_ascii=False) of each id, as UTF-8 bytes. Ids and answers travel as
// hexadecimal, one a line.
constexpr const char* kDumps = R"(
import json, sys
for line in sys.stdin:
    ident = bytes.fromhex(line.strip()).decode("utf-8")
    text = json.dumps({"format_version": 1, "destination_id": ident}, indent=2, ensure_ascii=False)
    print(text.encode("utf-8").hex())
)";

// Returns one text per id, in the order given. Hexadecimal keeps each id and each answer on one
// line: the ids include one with a line break, and the indented JSON has several.
std::vector<std::string> python_markers(const std::vector<std::string>& ids) {
  qm::testing::ChildProcess python({"python3", "-c", kDumps}, {});
  for (const auto& id : ids) {
    python.write_line(to_hex({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()}));
  }
  // The script reads until its input ends, so it would not exit, and the loop below would not
  // finish, while this end stayed open.
  python.close_input();
  std::vector<std::string> out;
  while (auto line = python.read_line()) {
    const auto bytes = from_hex(*line);
    // A bad answer still takes its place in the list, so later answers stay aligned with their ids
    // and the mismatch shows at the right one.
    out.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : "(not hexadecimal)");
  }
  // A fatal assertion cannot be used in a function that returns a value, so the caller's size
  // check is what stops the test after a failed run.
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  return out;
}

TEST(DestinationMarker, WritesWhatPythonWritesAndReadsItBack) {
  const std::vector<std::string> ids = {
      "0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e",
      "say \"hi\"",
      "back\\slash",
      "bell\x01tab\tline\n",
      "Zürich ☃ 𝄞",
      " x ",
  };
  const auto expected = python_markers(ids);
  // Must be fatal, since the loop indexes `expected` by the positions of `ids`.
  ASSERT_EQ(expected.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto text = DestinationMarker::to_json(ids[i]);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, expected[i]) << ids[i];
    auto back = DestinationMarker::parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, ids[i]);
  }
  // Spells the layout out literally: two-space indent, version first, no line break at the end.
  EXPECT_EQ(*DestinationMarker::to_json("d"),
            "{\n  \"format_version\": 1,\n  \"destination_id\": \"d\"\n}");
}

TEST(DestinationMarker, RefusesToWriteAnIdThatIsNotUtf8) {
  // The byte 0xFF occurs nowhere in well-formed UTF-8, so this id cannot be carried unchanged.
  auto text = DestinationMarker::to_json("ab\xff");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(),
            "backup destination marker is unreadable: invalid UTF-8 in field `destination_id`");
}

TEST(DestinationMarker, ReadsAsTheRulesSay) {
  struct Case {
    std::string bytes;
    std::string result;  // the id, or the refusal's reason
    // When false with an empty `result`, the reader's wording is left open and only the error's
    // type and prefix are checked, as for the version -1 and the numeric id.
    bool ok;
  } cases[] = {
      {R"({"destination_id": "d1", "format_version": 1})", "d1", true},
      {R"({"format_version": 1, "extra": [1, {"a": null}], "destination_id": "d2", "z": 3})", "d2",
       true},
      {R"({"format_version": 0, "destination_id": "old"})", "old", true},
      {R"({"format_version": 2, "destination_id": "d"})",
       "marker format_version 2 is newer than this build supports (1)", false},
      {R"({"format_version": 4294967295, "destination_id": "d"})",
       "marker format_version 4294967295 is newer than this build supports (1)", false},
      {R"({"format_version": 1, "destination_id": "   "})", "the marker carries no destination id",
       false},
      {"{\"format_version\": 1, \"destination_id\": \"\xe2\x80\x83\\t\"}",
       "the marker carries no destination id", false},
      {R"({"format_version": 1, "destination_id": " x "})", " x ", true},
      {R"([1, "x"])", "x", true},
      {R"([1])",
       "invalid length 1, expected struct DestinationMarker with 2 elements at line 1 column 3",
       false},
      {"{\"format_version\": 1, \"destination_id\": \"d\"} \t\r\n", "d", true},
      {"{\"format_version\": 1,\n \"destination_id\": \"d\"}\n{}",
       "trailing characters at line 3 column 1", false},
      {R"({"format_version": 1, "destination_id": "d"} x)",
       "trailing characters at line 1 column 46", false},
      {R"({"format_version": 1, "destination_id": "a", "destination_id": "b"})",
       "duplicate field `destination_id` at line 1 column 61", false},
      {R"({"format_version": 1})", "missing field `destination_id` at line 1 column 21", false},
      {R"({"format_version": -1, "destination_id": "d"})", "", false},
      {R"({"format_version": 1, "destination_id": 7})", "", false},
      {"", "EOF while parsing a value at line 1 column 0", false},
  };
  // Columns count from 1 and point at the character where reading stopped: `{"format_version": 1}`
  // is 21 characters long, so its missing field is reported at column 21, the closing brace. The
  // version 4294967295 is the largest 32-bit value, so it still parses and is refused as too new,
  // not as a wrong type. The id of an em space and a tab shows that blank means Unicode white
  // space, not just ASCII.
  for (const auto& c : cases) {
    auto id = DestinationMarker::parse(c.bytes);
    if (c.ok) {
      ASSERT_TRUE(id.has_value()) << c.bytes << ": " << id.error().display();
      EXPECT_EQ(*id, c.result);
      continue;
    }
    ASSERT_FALSE(id.has_value()) << c.bytes;
    const auto* malformed = id.error().get<svc_error::DestinationMarkerMalformed>();
    ASSERT_NE(malformed, nullptr) << id.error().debug();
    if (!c.result.empty()) {
      EXPECT_EQ(malformed->reason, c.result) << c.bytes;
    }
    EXPECT_TRUE(id.error().display().starts_with("backup destination marker is unreadable: "));
  }
}

}  // namespace qm::backup::destination_marker_test
