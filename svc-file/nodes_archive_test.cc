// Archiving, retrieving and snapshotting subtrees on a real migrated
// notebook database in a temporary folder: the listing both snapshots share,
// what a failed archive leaves behind, and the reply texts of the errors.
#include "svc-file/nodes_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/nodes.h"

namespace qm {
namespace {

using testing::exec_sql;
using testing::NotebookDb;
using testing::query_text;

// notebook
// ├── group: second (80), first (before it, 7f80)
// │   └── first: leaf
class ArchiveStoreTest : public ::testing::Test {
 protected:
  ArchiveStoreTest() {
    notebook_ = db_.add(NodeKind::notebook, std::nullopt, "Notebook");
    group_ = db_.add(NodeKind::group, notebook_.id, "Group");
    second_ = db_.add(NodeKind::group, group_.id, "Second");
    first_ = db_.add(NodeKind::group, group_.id, "First", testing::prepend());
    leaf_ = db_.add(NodeKind::page, first_.id, "Leaf");
  }

  std::filesystem::path sidecar(const std::string& id) const {
    return db_.dir() / ".archive" / (id + ".tar.gz");
  }

  NotebookDb db_;
  NodeRow notebook_, group_, second_, first_, leaf_;
};

TEST_F(ArchiveStoreTest, TheListingGoesByDepthThenByPlaceAmongSiblings) {
  auto guard = bundle::lock_connection(db_.conn());
  ASSERT_TRUE(guard.has_value());
  auto listed = nodes::list_subtree(guard->db(), group_.id);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  std::vector<std::string> order;
  for (const nodes::SubtreeNode& n : *listed) {
    order.push_back(n.node.name + "@" + std::to_string(n.depth));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Group@0", "First@1", "Second@1", "Leaf@2"}));
  EXPECT_EQ(listed->front().node.parent_id, notebook_.id);
  EXPECT_EQ(listed->front().node.kind, NodeKind::group);

  auto none = nodes::list_subtree(guard->db(), "no-such-node");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto missing = nodes::find_node(guard->db(), "no-such-node");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto found = nodes::find_node(guard->db(), leaf_.id);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, leaf_);
}

TEST_F(ArchiveStoreTest, AFailedMarkLeavesTheRowAndTheSidecarForTheNextArchive) {
  exec_sql(db_.conn(),
           "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF is_archived ON main.nodes "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto refused = nodes::archive_node(db_.conn(), db_.dir(), group_.id, ArchiveReason::wrong,
                                     std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "sqlite error: refused by test");
  EXPECT_EQ(query_text(db_.conn(), "SELECT is_archived FROM nodes WHERE id = '" + group_.id + "'"),
            "0");
  EXPECT_TRUE(std::filesystem::exists(sidecar(group_.id)));

  exec_sql(db_.conn(), "DROP TRIGGER refuse");
  auto archived = nodes::archive_node(db_.conn(), db_.dir(), group_.id, ArchiveReason::wrong,
                                      std::nullopt);
  ASSERT_TRUE(archived.has_value()) << archived.error().display();
  EXPECT_TRUE(archived->is_archived);
  EXPECT_TRUE(std::filesystem::exists(sidecar(group_.id)));
}

TEST_F(ArchiveStoreTest, ANodeStoredInALoopOfParentsStillEnds) {
  // A damaged file: a group and the page below it are each other's parent.
  exec_sql(db_.conn(), "DROP TRIGGER nodes_parent_kind_check_update");
  exec_sql(db_.conn(),
           "UPDATE nodes SET parent_id = '" + leaf_.id + "' WHERE id = '" + first_.id + "'");
  auto guard = bundle::lock_connection(db_.conn());
  ASSERT_TRUE(guard.has_value());
  auto listed = nodes::list_subtree(guard->db(), first_.id);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(listed->back().depth, nodes::kMaxArchiveDepth + 1);
}

TEST(ArchiveErrorMessage, NamesTheRefusalsTheFrontEndTellsApart) {
  const struct {
    SvcFileError error;
    std::string message;
  } cases[] = {
      {svc_error::ReadOnlyBundle{}, "read_only: notebook is open read-only"},
      {svc_error::AlreadyArchived{"n1"}, "already_archived: already archived: n1"},
      {svc_error::NotArchived{"n1"}, "not_archived: not archived: n1"},
      {svc_error::InvalidLifecycle{"the `other` reason requires a note"},
       "invalid_lifecycle: invalid lifecycle transition: the `other` reason requires a note"},
      {svc_error::NodeNotFound{"n1"}, "node not found: n1"},
      {svc_error::ArchiveIo{"sidecar_escapes_archive_dir"},
       "archive io error: sidecar_escapes_archive_dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodes::archive_error_message(c.error), c.message);
}

}  // namespace
}  // namespace qm
