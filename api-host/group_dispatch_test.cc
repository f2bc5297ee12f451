// The group commands' failure table row by row and the reply forms of a
// group and of a deletion; the guard's answers with no notebook open. The
// commands themselves run end to end in desktop/group_headless_test.cc.
#include "api-host/group_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/reply.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"

namespace qm::group_dispatch {
namespace {

TEST(MapGroupError, EachErrorHasItsReasonAndMessage) {
  const struct {
    SvcFileError error;
    std::string reason, message;
  } cases[] = {
      {svc_error::NodeNotFound{"n-1"}, "page_missing", "node not found: n-1"},
      {svc_error::ReadOnlyBundle{}, "internal", "notebook is open read-only"},
      {svc_error::InvalidPosition{"group_settings_too_large"}, "settings_too_large",
       "group settings exceed the byte cap"},
      {svc_error::InstanceNotFound{"i-2"}, "instance_not_found", "canvas instance not found: i-2"},
      {svc_error::GroupNotFound{"g-3"}, "group_not_found", "group not found: g-3"},
      {svc_error::GroupCrossPage{"instance_on_other_page"}, "cross_page",
       "group integrity violation: instance_on_other_page"},
      {svc_error::GroupDepthExceeded{64}, "depth_exceeded",
       "group nesting exceeds max depth at 64"},
      {svc_error::Sqlite{"database is locked"}, "internal", "internal: group operation failed"},
      {svc_error::AlreadyArchived{"i-4"}, "internal", "internal: group operation failed"},
  };
  for (const auto& c : cases) {
    const command_failure::CommandFailure failure = map_group_error(c.error);
    EXPECT_EQ(failure.reason, c.reason) << c.error.debug();
    EXPECT_EQ(failure.message, c.message) << c.error.debug();
  }
}

TEST(GroupReplies, AreWrittenWithEveryFieldInOrder) {
  CanvasGroup group{.id = "g",
                    .page_id = "p",
                    .parent_group_id = std::nullopt,
                    .settings = R"({"a":1})",
                    .schema_version = 1,
                    .created_at = 5,
                    .updated_at = 6};
  EXPECT_EQ(records::write_reply(group),
            R"({"id":"g","page_id":"p","parent_group_id":null,"settings":"{\"a\":1}",)"
            R"("schema_version":1,"created_at":5,"updated_at":6})");
  group.parent_group_id = "q";
  EXPECT_EQ(records::write_reply(std::vector{group}),
            R"([{"id":"g","page_id":"p","parent_group_id":"q","settings":"{\"a\":1}",)"
            R"("schema_version":1,"created_at":5,"updated_at":6}])");
  EXPECT_EQ(records::write_reply(DeleteGroupDto{3, 5}),
            R"({"cascaded_child_groups":3,"ungrouped_instances":5})");
}

TEST(GroupCommands, AnswerTheGuardWithNoNotebookOpen) {
  NotebookHandle handle;
  EXPECT_EQ(create_group(handle, {"p", std::nullopt, "{}"}).error(), "no active notebook");
  EXPECT_EQ(list_groups_by_page(handle, {"p"}).error(), "no active notebook");
  EXPECT_EQ(delete_group(handle, {"g"}).error(), "no active notebook");
  EXPECT_EQ(group_instances(handle, {"g", {}}).error(), "no active notebook");
  EXPECT_EQ(ungroup_instances(handle, {{}}).error(), "no active notebook");
}

}  // namespace
}  // namespace qm::group_dispatch
