// Reply and failure bodies.
#include "records/reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/records/test_records.h"

namespace qm::records {
namespace {

using namespace qm::records::testing;

struct Reading {
  std::optional<std::string> note;
  double value = 0;
  std::vector<std::uint32_t> counts;
  static constexpr auto kRecord =
      record<Reading>("Reading", optional("note", &Reading::note), field("value", &Reading::value),
                      field("counts", &Reading::counts));
};

TEST(Reply, Bodies) {
  EXPECT_EQ(write_reply(), "null");
  EXPECT_EQ(write_reply(Reading{std::nullopt, std::numeric_limits<double>::infinity(), {}}),
            R"({"note":null,"value":null,"counts":[]})");
  EXPECT_EQ(write_reply(Reading{"a/\x01\xC3\xA9", 4096, {1, 2}}),
            "{\"note\":\"a/\\u0001\xC3\xA9\",\"value\":4096.0,\"counts\":[1,2]}");
  EXPECT_EQ(write_reply(std::optional<Reading>()), "null");
  EXPECT_EQ(write_reply(std::uint32_t{7}), "7");
  EXPECT_EQ(write_reply(std::vector<DeleteTagRequest>{{"a"}, {"b"}}),
            R"([{"tag_id":"a"},{"tag_id":"b"}])");
}

// A text a reply shows its caller as a secret, as the recovery code is.
struct Shown {
  std::string text;
};

}  // namespace

template <>
inline constexpr bool kShownSecret<Shown> = true;
template <>
struct Codec<Shown> {
  static void write(JsonWriter& writer, const Shown& value) { writer.shown_secret(value.text); }
};

namespace {

struct ShownCode {
  std::string label;
  Shown code;
  static constexpr auto kRecord = record<ShownCode>("ShownCode", field("label", &ShownCode::label),
                                                    field("code", &ShownCode::code));
};

TEST(Reply, ARecordThatShowsASecretIsWrittenIntoRoomMadeOnceAtItsSize) {
  static_assert(kShowsSecret<ShownCode>);
  static_assert(!kShowsSecret<Reading>);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QMRC01\n1: 7KQ2 M4XW 9P\n2: TT6R 0ZCB QH", R"("QMRC01\n1: 7KQ2 M4XW 9P\n2: TT6R 0ZCB QH")"},
      {"a \"quoted\" and a back\\slash, long enough to pass the string's own room",
       R"("a \"quoted\" and a back\\slash, long enough to pass the string's own room")"},
      {"\x01\x1f tab\t and caf\xC3\xA9 \xF0\x9F\x98\x80 at the end",
       "\"\\u0001\\u001f tab\\t and caf\xC3\xA9 \xF0\x9F\x98\x80 at the end\""},
  };
  for (const auto& [secret, shown] : cases) {
    const std::string text = write_reply(ShownCode{"the code", {secret}});
    EXPECT_EQ(text, R"({"label":"the code","code":)" + shown + "}");
    // Made once at its final size and never grown: a text that grew would
    // have left the buffers it outgrew, a part of the secret in each, to the
    // allocator. (The standard library's strings reserve exactly.)
    EXPECT_EQ(text.capacity(), text.size()) << shown;
  }
}

TEST(Reply, Failures) {
  EXPECT_EQ(write_failure("no \"notebook\" open\n"), R"("no \"notebook\" open\n")");
}

}  // namespace
}  // namespace qm::records
