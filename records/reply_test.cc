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

TEST(Reply, Failures) {
  EXPECT_EQ(write_failure("no \"notebook\" open\n"), R"("no \"notebook\" open\n")");
}

}  // namespace
}  // namespace qm::records
