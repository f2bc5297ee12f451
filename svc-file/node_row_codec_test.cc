// The reply form of a node row: every field in reply order, the kind as its
// word, and the child count clamped into an unsigned 32-bit number.
#include "svc-file/node_row_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "records/record.h"

namespace qm {
namespace {

TEST(NodeRowJson, WritesEveryFieldInReplyOrder) {
  const NodeRow row{.id = "id-1",
                    .kind = NodeKind::page,
                    .parent_id = "parent",
                    .name = "Trip \"notes\"",
                    .position = "c080",
                    .child_count = 3,
                    .is_template = true,
                    .is_archived = false,
                    .settings = "{\"a\":1}",
                    .created_at = 10,
                    .updated_at = 20};
  EXPECT_EQ(records::to_text(row),
            "{\"id\":\"id-1\",\"kind\":\"page\",\"parent_id\":\"parent\","
            "\"name\":\"Trip \\\"notes\\\"\",\"position\":\"c080\",\"child_count\":3,"
            "\"is_template\":true,\"is_archived\":false,\"settings\":\"{\\\"a\\\":1}\","
            "\"created_at\":10,\"updated_at\":20}");

  const NodeRow root{.id = "id-2",
                     .kind = NodeKind::notebook,
                     .parent_id = std::nullopt,
                     .name = "n",
                     .position = "80",
                     .is_archived = true,
                     .settings = std::nullopt,
                     .created_at = 1,
                     .updated_at = 1};
  EXPECT_EQ(records::to_text(root),
            "{\"id\":\"id-2\",\"kind\":\"notebook\",\"parent_id\":null,\"name\":\"n\","
            "\"position\":\"80\",\"child_count\":0,\"is_template\":false,\"is_archived\":true,"
            "\"settings\":null,\"created_at\":1,\"updated_at\":1}");
}

TEST(NodeRowJson, ChildCountIsClampedIntoUnsigned32Bits) {
  struct Case {
    std::int64_t stored;
    std::uint32_t sent;
  };
  for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{4294967295, 4294967295u},
                        Case{4294967296, 4294967295u}, Case{INT64_MAX, 4294967295u}}) {
    EXPECT_EQ(reply_child_count(c.stored), c.sent) << c.stored;
    NodeRow row;
    row.child_count = c.stored;
    EXPECT_NE(records::to_text(row).find("\"child_count\":" + std::to_string(c.sent) + ","),
              std::string::npos)
        << c.stored;
  }
}

}  // namespace
}  // namespace qm
