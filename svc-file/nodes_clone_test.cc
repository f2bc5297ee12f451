// Cloning subtrees on a real migrated notebook database: what is copied and
// what stays behind, where the copy goes, and that a refused or failed clone
// leaves no row.
#include "svc-file/nodes_clone.h"

#include <gtest/gtest.h>

#include <string>

#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/nodes.h"

namespace qm {
namespace {

using testing::exec_sql;
using testing::NotebookDb;
using testing::query_text;

// notebook
// └── group: page (80), next (c080)
class CloneTest : public ::testing::Test {
 protected:
  CloneTest() {
    notebook_ = db_.add(NodeKind::notebook, std::nullopt, "Notebook");
    group_ = db_.add(NodeKind::group, notebook_.id, "Group");
    page_ = db_.add(NodeKind::page, group_.id, "Page");
    next_ = db_.add(NodeKind::page, group_.id, "Next");
  }

  // The inner query sorts before group_concat joins the rows, giving text such as "Page@80,
  // Next@c080".
  std::string names_under(const std::string& parent) {
    return query_text(db_.conn(),
                      "SELECT group_concat(name || '@' || position, ', ') FROM (SELECT name, "
                      "position FROM nodes WHERE parent_id = '" +
                          parent + "' ORDER BY position)");
  }

  NotebookDb db_;
  NodeRow notebook_, group_, page_, next_;
};

// The first key lies between 80 and c080, so the trigger squats on it and the insert fails as a
// duplicate. The squatter vanishes with that statement, the probe finds nobody holding the key,
// and the copy is appended after c080. Its key c180 is not below the largest one, so the trigger
// stays quiet.
TEST_F(CloneTest, ACopyWhoseKeyIsTakenAtTheLastMomentGoesLast) {
  // Squats on every key short of the last one, as a writer outside the
  // transaction could; the squatter goes with the failed insert.
  exec_sql(db_.conn(),
           "CREATE TEMP TRIGGER squat BEFORE INSERT ON main.nodes WHEN NEW.name = 'Page (copy)' "
           "AND NEW.position < (SELECT max(position) FROM nodes WHERE parent_id = NEW.parent_id) "
           "BEGIN INSERT INTO nodes (id, kind, parent_id, name, position, created_at, "
           "updated_at) VALUES (lower(hex(randomblob(18))), 'page', NEW.parent_id, 'squatter', "
           "NEW.position, unixepoch(), unixepoch()); END");
  testing::LogCapture log;
  auto copy = nodes::clone_subtree(db_.conn(), page_.id);
  ASSERT_TRUE(copy.has_value()) << copy.error().display();
  EXPECT_EQ(copy->position, "c180");
  EXPECT_EQ(names_under(group_.id), "Page@80, Next@c080, Page (copy)@c180");
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_cloned",
                                   "node_id=" + copy->id + " kind=page parent_id=" + group_.id +
                                       " source_node_id=" + page_.id)));
}

// The refused page lies two levels down, so the copies of the group, Page, Next and Inner are
// already inserted when the trigger fires; the unchanged count shows that they were rolled back.
TEST_F(CloneTest, AFailedInsertBelowLeavesNoRow) {
  // Has to be added before the trigger exists, which would refuse this row as well.
  db_.add(NodeKind::page, db_.add(NodeKind::group, group_.id, "Inner").id, "Refused");
  exec_sql(db_.conn(),
           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.nodes WHEN NEW.name = 'Refused' "
           "BEGIN SELECT RAISE(ABORT, 'no more'); END");
  const std::string before = query_text(db_.conn(), "SELECT count(*) FROM nodes");
  testing::LogCapture log;
  auto copy = nodes::clone_subtree(db_.conn(), group_.id);
  ASSERT_FALSE(copy.has_value());
  // 1811 is SQLite's code for a constraint raised by a trigger.
  EXPECT_EQ(copy.error().display(), "sqlite constraint violation (extended_code=1811): no more");
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM nodes"), before);
  // The group's copy had been placed under the notebook, so its count must be back at one.
  EXPECT_EQ(db_.child_count(notebook_.id), "1");
  EXPECT_TRUE(testing::hierarchy_lines(log).empty()) << "write failures are not audited";
}

TEST_F(CloneTest, ReadOnlyIsRefusedBeforeAnyRead) {
  testing::LogCapture log;
  // The second id names no node. Past the read-only check it would give NodeNotFound and an audit
  // line, so the equal answers show that no lookup took place.
  for (const std::string& id : {page_.id, std::string("01890000-0000-7000-8000-000000000000")}) {
    auto copy = nodes::clone_subtree(db_.read_only(), id);
    ASSERT_FALSE(copy.has_value());
    EXPECT_TRUE(copy.error().is<svc_error::ReadOnlyBundle>()) << copy.error().debug();
  }
  EXPECT_EQ(db_.node_count(), "4");
  EXPECT_TRUE(testing::hierarchy_lines(log).empty());
}

TEST_F(CloneTest, NoKeyBetweenTheSourceAndItsNeighbourPutsTheCopyAfterBoth) {
  // Upper-case hex sorts as text before "c080" but as bytes after it: no key
  // fits between the two.
  exec_sql(db_.conn(), "UPDATE nodes SET position = 'C080' WHERE id = '" + page_.id + "'");
  // insert_clone_root expects a connection that is already locked, so the test takes the lock that
  // clone_subtree would hold.
  auto guard = testing::lock_for_test(db_.conn());
  auto put = nodes::insert_clone_root(guard.db(), "01890000-0000-7000-8000-00000000c0de", "page",
                                      group_.id, "Page (copy)", "C080");
  ASSERT_TRUE(put.has_value()) << put.error().display();
  // With no key between the two, the key after C080 is c180, which is free and also lies past
  // Next.
  EXPECT_EQ(
      query_text(guard.db(),
                 "SELECT position FROM nodes WHERE id = '01890000-0000-7000-8000-00000000c0de'"),
      "c180");
}

}  // namespace
}  // namespace qm
