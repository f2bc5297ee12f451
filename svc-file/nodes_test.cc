// Reading, renaming and deleting nodes on a real migrated notebook database,
// with the archived-chain check and the audit lines of each outcome.
#include "svc-file/nodes.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/node_row_codec.h"
#include "testing/notebook/nodes.h"

namespace qm::nodes_test {
namespace {

using testing::exec_sql;
using testing::NotebookDb;
using testing::query_text;

// Has the 36-character shape of a node id but belongs to no row the fixture adds, so calls given
// it take the path for a missing node.
constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

// notebook
// ├── group
// │   ├── inner (group)
// │   │   └── deep (page)
// │   └── page
// └── side (page)
class TreeTest : public ::testing::Test {
 protected:
  // Parents come before their children because each add needs the parent's id. The order among
  // siblings matters too: the listing test expects group_ before side_ and inner_ before page_.
  // The six rows are the "6" that later tests compare with node_count().
  TreeTest() {
    notebook_ = db_.add(NodeKind::notebook, std::nullopt, "Notebook");
    group_ = db_.add(NodeKind::group, notebook_.id, "Group");
    inner_ = db_.add(NodeKind::group, group_.id, "Inner");
    deep_ = db_.add(NodeKind::page, inner_.id, "Deep");
    page_ = db_.add(NodeKind::page, group_.id, "Page");
    side_ = db_.add(NodeKind::page, notebook_.id, "Side");
  }

  // A failed listing is recorded as a test failure and then yields an empty vector, so a caller
  // that expects no children still fails. EXPECT is used because gtest's ASSERT macros need a
  // function that returns void.
  std::vector<std::string> ids_under(const std::optional<std::string>& parent) {
    std::vector<std::string> out;
    auto rows = nodes::list_children(db_.conn(), parent);
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.id);
    }
    return out;
  }

  // Names this one row in the statement and goes round the nodes functions, so a refusal further
  // down the tree has to come from looking at the ancestors.
  void archive(const NodeRow& row) {
    exec_sql(db_.conn(), "UPDATE nodes SET is_archived = 1 WHERE id = '" + row.id + "'");
  }

  NotebookDb db_;
  NodeRow notebook_, group_, inner_, deep_, page_, side_;
};

TEST_F(TreeTest, GetAndListChildren) {
  // An unknown id is a success that holds nullopt, not an error: value() would throw if the result
  // held an error.
  EXPECT_EQ(nodes::get_node(db_.conn(), kUnknownId).value(), std::nullopt);
  // Two layers have to be opened here: the outer one says whether the query worked, the inner one
  // whether the row exists. Both are asserted before the row is dereferenced.
  auto group = nodes::get_node(db_.conn(), group_.id);
  ASSERT_TRUE(group.has_value()) << group.error().display();
  ASSERT_TRUE(group->has_value());
  // Counts direct children only: inner_ and page_, but not deep_, which lies one level further
  // down.
  EXPECT_EQ((*group)->child_count, 2);
  EXPECT_EQ((*group)->name, "Group");

  EXPECT_EQ(ids_under(notebook_.id), (std::vector<std::string>{group_.id, side_.id}));
  EXPECT_EQ(ids_under(group_.id), (std::vector<std::string>{inner_.id, page_.id}));
  EXPECT_EQ(ids_under(std::nullopt), (std::vector<std::string>{notebook_.id}));
  EXPECT_TRUE(ids_under(page_.id).empty());
  // An unknown parent gives the same empty list as a page without children, not an error.
  EXPECT_TRUE(ids_under(std::string(kUnknownId)).empty());

  // Whole rows come back, settings and flags included; order is by key text.
  exec_sql(db_.conn(),
           "UPDATE nodes SET settings = '{}', is_template = 1, position = '0080' WHERE id = '" +
               page_.id + "'");
  auto rows = nodes::list_children(db_.conn(), group_.id);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // page_ was second in the listing above; its new key '0080' sorts before the key of inner_, so
  // it now comes first.
  EXPECT_EQ((*rows)[0].id, page_.id);
  EXPECT_EQ((*rows)[0].settings, "{}");
  EXPECT_TRUE((*rows)[0].is_template);
  EXPECT_EQ((*rows)[0].position, "0080");
}

// The reply text written straight from the rows is the text of the rows
// read and then written, for every parent, whatever the rows hold; a kind
// word the reader refuses fails both alike.
TEST_F(TreeTest, ChildrenReplyIsTheTextOfTheListedRows) {
  // Loads one row with values that are easy to write wrongly: a non-ASCII letter and an escape
  // inside the settings, a quote and a raw tab in the name, and a child_count of 5000000000, which
  // does not fit in 32 bits.
  exec_sql(db_.conn(),
           "UPDATE nodes SET settings = '{\"a\":\"\u00e9\\n\"}', is_template = 1, "
           "is_archived = 1, child_count = 5000000000, name = 'Quote \" tab 	' WHERE id = '" +
               page_.id + "'");
  // This helper and the next turn a failure into its display text, so that errors are compared in
  // the same way as replies.
  const auto text_of_rows = [&](const std::optional<std::string>& parent) {
    auto rows = nodes::list_children(db_.conn(), parent);
    return rows ? records::to_text(*rows) : rows.error().display();
  };
  const auto reply_text = [&](const std::optional<std::string>& parent) {
    auto reply = nodes::list_children_reply(db_.conn(), parent);
    return reply ? reply->text : reply.error().display();
  };
  for (const std::optional<std::string>& parent :
       {std::optional<std::string>(), std::optional(notebook_.id), std::optional(group_.id),
        std::optional(page_.id), std::optional<std::string>(kUnknownId)}) {
    EXPECT_EQ(reply_text(parent), text_of_rows(parent)) << parent.value_or("(roots)");
  }
  EXPECT_EQ(reply_text(page_.id), "[]");

  exec_sql(db_.conn(), "PRAGMA ignore_check_constraints = 1");
  exec_sql(db_.conn(), "UPDATE nodes SET kind = 'folder' WHERE id = '" + page_.id + "'");
  EXPECT_EQ(reply_text(group_.id), text_of_rows(group_.id));
  // The equality above would also hold if both sides had accepted the row; this makes sure that
  // both refused it.
  EXPECT_NE(reply_text(group_.id).find("unknown node kind: folder"), std::string::npos);
}

TEST_F(TreeTest, RenameWritesTheNameAndAuditsIt) {
  // SQL evaluates both right-hand sides on the old row, so the two columns end up equal: a
  // created_at of 1000 makes both 900. A rename that left updated_at alone or copied created_at
  // would then fall below `before`.
  exec_sql(db_.conn(),
           "UPDATE nodes SET updated_at = created_at - 100, created_at = created_at - 100 "
           "WHERE id = '" +
               page_.id + "'");
  // Started after the set-up, so the single line expected at the end can only come from the
  // rename.
  testing::LogCapture log;
  const std::int64_t before = std::time(nullptr);
  auto row = nodes::rename_node(db_.conn(), page_.id, "  Renamed\tpage ");
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(row.has_value()) << row.error().display();
  // The name is kept exactly as given, outer spaces and tab included. A tab is accepted although
  // RenameRefusals shows a line feed refused.
  EXPECT_EQ(row->name, "  Renamed\tpage ");
  // Stamped with the time of the rename, not the creation's (set 100 s back).
  EXPECT_GE(row->updated_at, before);
  EXPECT_LE(row->updated_at, after);
  EXPECT_EQ(row->position, page_.position);
  // The returned row must equal a fresh read, so the caller never sees a name or time that was not
  // stored.
  EXPECT_EQ(nodes::get_node(db_.conn(), page_.id).value(), *row);
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_renamed",
                                   "node_id=" + page_.id + " kind=page parent_id=" + group_.id)));
}

// A missing node and an unacceptable name are refused without a hierarchy line. That differs from
// deleting a missing node and from renaming an archived one, which other tests here expect to be
// logged.
TEST_F(TreeTest, RenameRefusals) {
  struct Case {
    const char* name;
    std::string id;
    std::string new_name;
    const char* display;
  };
  const Case cases[] = {
      {"unknown node", kUnknownId, "x", "node not found: 01890000-0000-7000-8000-000000000000"},
      {"empty name", page_.id, "", "invalid position: name_empty"},
      {"too long", page_.id, std::string(256, 'n'), "invalid position: name_too_long"},
      {"line feed", page_.id, "a\nb", "invalid position: name_contains_control_char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a line logged by one case from being blamed on another.
    testing::LogCapture log;
    auto row = nodes::rename_node(db_.conn(), c.id, c.new_name);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().display(), c.display);
    EXPECT_TRUE(testing::hierarchy_lines(log).empty());
  }
  EXPECT_EQ(query_text(db_.conn(), "SELECT name FROM nodes WHERE id = '" + page_.id + "'"), "Page");
}

TEST_F(TreeTest, DeleteTakesTheSubtreeAndEverythingOnItsPages) {
  // A canvas on the deep page, with its blob, and a canvas group.
  const std::string hash(64, 'a');
  // The blob starts with refcount 0 and no statement here raises it by hand, so the 1 asserted
  // below comes from inserting the canvas that names its hash.
  exec_sql(db_.conn(),
           "INSERT INTO blobs (hash, size_bytes, refcount, created_at, updated_at) "
           "VALUES ('" +
               hash + "', 1, 0, 1, 1)");
  exec_sql(db_.conn(),
           "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
           "schema_version, created_at, updated_at) VALUES "
           "('00000000-0000-7000-8000-00000000000c', '" +
               deep_.id + "', 'sketch', '" + hash + "', 0, 0, 10, 10, 1, 1, 1)");
  exec_sql(db_.conn(),
           "INSERT INTO groups (id, page_id, schema_version, created_at, updated_at) VALUES "
           "('00000000-0000-7000-8000-00000000000d', '" +
               deep_.id + "', 1, 1, 1)");
  ASSERT_EQ(query_text(db_.conn(), "SELECT refcount FROM blobs"), "1");

  testing::LogCapture log;
  ASSERT_TRUE(nodes::delete_node(db_.conn(), group_.id).has_value());
  EXPECT_EQ(ids_under(notebook_.id), (std::vector<std::string>{side_.id}));
  // Of six rows, group_, inner_, deep_ and page_ are gone, which leaves notebook_ and side_.
  EXPECT_EQ(db_.node_count(), "2");
  EXPECT_EQ(db_.child_count(notebook_.id), "1");
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM canvas_instances"), "0");
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM groups"), "0");
  // The canvas sat on deep_, two levels below the deleted group, so the reference is given back
  // even for content reached only through the subtree.
  EXPECT_EQ(query_text(db_.conn(), "SELECT refcount FROM blobs"), "0");
  EXPECT_TRUE(testing::only_hierarchy_line(
      log,
      testing::hierarchy_line(true, "node_deleted",
                              "node_id=" + group_.id + " kind=group parent_id=" + notebook_.id)));

  // The root notebook can go too.
  log.clear();
  ASSERT_TRUE(nodes::delete_node(db_.conn(), notebook_.id).has_value());
  EXPECT_EQ(db_.node_count(), "0");
  // parent_id is empty because a root has no parent. The capture was cleared first, since the line
  // of the first deletion would otherwise still be in it.
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_deleted",
                                   "node_id=" + notebook_.id + " kind=notebook parent_id=")));
}

TEST_F(TreeTest, DeleteOfAnUnknownNodeIsAudited) {
  testing::LogCapture log;
  auto done = nodes::delete_node(db_.conn(), kUnknownId);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), std::string("node not found: ") + kUnknownId);
  // There is no row to take a kind from, so the line carries the placeholder <unknown> in its
  // place.
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(
               false, "delete_rejected_not_found",
               std::string("node_id=") + kUnknownId + " kind=<unknown> reason=not_found")));
}

TEST_F(TreeTest, ArchivedSubtreeIsImmutable) {
  archive(group_);
  struct Case {
    const char* op;
    std::string checked_id;  // the id the refusal names
    std::function<SvcResult<void>()> run;
  };
  // An insertion is checked at its parent, as the new node has no row yet; the other operations
  // are checked at the node itself. The cases cover the archived group, nodes one level below it
  // and one two levels below. The refusal names the checked id, not that of the archived ancestor.
  const Case cases[] = {
      {"node_inserted", inner_.id,
       [&]() -> SvcResult<void> {
         // Insert and rename return a row while the table holds functions returning
         // SvcResult<void>, so the row is dropped and just the error is passed on.
         auto r = nodes::insert_node(db_.conn(), NewNode{inner_.id, NodeKind::page, "x", {}});
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"node_renamed", deep_.id,
       [&]() -> SvcResult<void> {
         auto r = nodes::rename_node(db_.conn(), deep_.id, "x");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"node_deleted", page_.id, [&] { return nodes::delete_node(db_.conn(), page_.id); }},
      {"node_deleted", group_.id, [&] { return nodes::delete_node(db_.conn(), group_.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    testing::LogCapture log;
    auto done = c.run();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(),
              "node is in an archived subtree (immutable): " + c.checked_id);
    EXPECT_TRUE(testing::only_hierarchy_line(
        log,
        testing::hierarchy_line(
            false, c.op, "node_id=" + c.checked_id + " kind=<archived> reason=node_is_archived")));
  }
  // Still six rows: the refused insertion added none and the refused deletions took none.
  EXPECT_EQ(db_.node_count(), "6");
  EXPECT_EQ(query_text(db_.conn(), "SELECT name FROM nodes WHERE id = '" + deep_.id + "'"), "Deep");

  // Outside the archived group everything still works.
  EXPECT_TRUE(nodes::rename_node(db_.conn(), side_.id, "Side 2").has_value());
  EXPECT_TRUE(db_.add(NodeKind::page, notebook_.id, "New").id.size() == 36);
}

TEST_F(TreeTest, ArchivedChainLooksSixtyFourAncestorsUp) {
  // A chain of groups under the page-free `inner_`: inner_ is depth 0 at
  // the top, chain[i] lies i + 1 levels below it.
  std::vector<NodeRow> chain;
  std::string parent = inner_.id;
  // Leaves inner_ without children, so that the chain is all that hangs below it.
  exec_sql(db_.conn(), "DELETE FROM nodes WHERE id = '" + deep_.id + "'");
  for (int i = 0; i < 65; ++i) {
    chain.push_back(db_.add(NodeKind::group, parent, "g" + std::to_string(i)));
    parent = chain.back().id;
  }
  // Archived only once the chain stands, because insertions below an archived node are refused.
  archive(inner_);
  // 64 levels below the archived group: refused.
  auto refused = nodes::rename_node(db_.conn(), chain[63].id, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<svc_error::NodeIsArchived>());
  // 65 levels below: beyond the walk.
  auto renamed = nodes::rename_node(db_.conn(), chain[64].id, "x");
  // The 64th ancestor of chain[64] is chain[0], so the archived inner_ is one step past the last
  // node the check looks at. For chain[63] inner_ is itself the 64th, which is why that rename was
  // refused.
  EXPECT_TRUE(renamed.has_value()) << renamed.error().display();
}

// A damaged file whose group and inner group are each other's parent: the
// walk up from a node in the loop still ends, passing when no node of the
// loop is archived and refusing once one is.
TEST_F(TreeTest, ArchivedCheckEndsOnALoopOfParents) {
  // Dropped ahead of the update that closes the loop: inner_ already has group_ as its parent, and
  // group_ now gets inner_.
  exec_sql(db_.conn(), "DROP TRIGGER nodes_parent_kind_check_update");
  exec_sql(db_.conn(), "UPDATE nodes SET parent_id = '" + inner_.id +
                           "', position = 'f0' WHERE id = '" + group_.id + "'");
  // From deep_ the parents run inner_, group_, inner_, group_ and so on, without a root at which
  // the walk could stop.
  auto renamed = nodes::rename_node(db_.conn(), deep_.id, "Deep 2");
  EXPECT_TRUE(renamed.has_value()) << renamed.error().display();
  archive(group_);
  auto refused = nodes::rename_node(db_.conn(), deep_.id, "Deep 3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<svc_error::NodeIsArchived>());
}

TEST_F(TreeTest, ReadOnlyRefusesEveryWrite) {
  const BundleConnection read_only = db_.read_only();
  testing::LogCapture log;
  auto renamed = nodes::rename_node(read_only, page_.id, "x");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().display(),
            "notebook bundle is open in read-only mode (forward-compat drift)");
  // The id is unknown on purpose: getting ReadOnlyBundle instead of a not-found error shows that
  // the mode is checked before the node is looked up, and so no rejection is logged either.
  auto deleted = nodes::delete_node(read_only, kUnknownId);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().is<svc_error::ReadOnlyBundle>());
  EXPECT_TRUE(testing::hierarchy_lines(log).empty());
  EXPECT_EQ(db_.node_count(), "6");
  // Reads still work.
  EXPECT_EQ(nodes::list_children(read_only, group_.id).value().size(), 2u);
}

}  // namespace
}  // namespace qm::nodes_test
