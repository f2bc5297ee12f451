// The tree store's part of page templates on a real migrated notebook
// database: the page row a template command inserts inside its own
// transaction, and a page's settings text and template flag with their
// audit lines.
#include "svc-file/nodes_templates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/nodes.h"

namespace qm::nodes_templates_test {
namespace {

using testing::exec_sql;
using testing::hierarchy_line;
using testing::hierarchy_lines;
using testing::NotebookDb;
using testing::query_text;

// Builds a small tree for each test, a notebook holding a group holding one page, so node counts
// start at 3 and the group starts with a single child.
class PageCopyInsertTest : public ::testing::Test {
 protected:
  PageCopyInsertTest() {
    notebook_ = db_.add(NodeKind::notebook, std::nullopt, "Notebook");
    group_ = db_.add(NodeKind::group, notebook_.id, "Group");
    page_ = db_.add(NodeKind::page, group_.id, "Page");
  }

  // insert_page_copy in a transaction of its own, committed when it succeeds.
  SvcResult<NodeRow> insert(std::optional<std::string> parent, std::string name) {
    // The guard is declared before the transaction, so on return the transaction ends first, while
    // the connection is still locked. The lock is then released, which leaves the tests free to
    // query the database afterwards.
    auto guard = bundle::lock_connection(db_.conn());
    EXPECT_TRUE(guard.has_value());
    auto tx = sqlite::Transaction::begin_deferred(guard->db());
    EXPECT_TRUE(tx.has_value());
    auto row = nodes::insert_page_copy(
        guard->db(), NewNode{std::move(parent), NodeKind::page, std::move(name), NodePosition{}});
    // Only a successful insert is committed; after a refusal the transaction is left to end with
    // the scope, since insert_page_copy leaves the rollback to its caller.
    if (row) {
      EXPECT_TRUE(tx->commit().has_value());
    }
    return row;
  }

  NotebookDb db_;
  NodeRow notebook_, group_, page_;
};

TEST_F(PageCopyInsertTest, AppendsAPageWithoutAnEventOfItsOwn) {
  testing::LogCapture log;
  auto row = insert(group_.id, "Copy");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  EXPECT_EQ(row->id.size(), 36u);
  // In the text form of a UUID the version digit follows 8 digits, a hyphen, 4 digits and a
  // hyphen, which puts it at index 14.
  EXPECT_EQ(row->id[14], '7');
  EXPECT_EQ(row->kind, NodeKind::page);
  EXPECT_EQ(row->parent_id, group_.id);
  EXPECT_EQ(row->name, "Copy");
  // page_ is the group's only other child, so a greater key means that the default position
  // appends.
  EXPECT_GT(row->position, page_.position);
  EXPECT_FALSE(row->is_template);
  EXPECT_FALSE(row->is_archived);
  EXPECT_EQ(row->settings, std::nullopt);
  EXPECT_EQ(db_.child_count(group_.id), "2");
  EXPECT_TRUE(hierarchy_lines(log).empty());
}

TEST_F(PageCopyInsertTest, RefusalsAreTheStoreErrors) {
  exec_sql(db_.conn(), "UPDATE nodes SET is_archived = 1 WHERE id = '" + group_.id + "'");
  // Has the shape of a version 7 id but names no node.
  const std::string unknown = "01890000-0000-7000-8000-000000000000";
  // The name cases use the notebook as parent because it is not archived, so only the name rule
  // can refuse them; 256 bytes is one over the limit. The page_ case is refused one step up, at
  // the archived group, yet the message names page_. It also shows that the archived check comes
  // before the parent-kind trigger, since a page cannot hold a page either. The unknown parent
  // passes the archived check and is refused by the foreign key.
  const struct {
    std::optional<std::string> parent;
    std::string name;
    std::string message;
  } cases[] = {
      {notebook_.id, "", "invalid position: name_empty"},
      {notebook_.id, std::string(256, 'n'), "invalid position: name_too_long"},
      {notebook_.id, "a\nb", "invalid position: name_contains_control_char"},
      {page_.id, "Under a page", "node is in an archived subtree (immutable): " + page_.id},
      {unknown, "Nowhere",
       "sqlite constraint violation (extended_code=787): FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto row = insert(c.parent, c.name);
    ASSERT_FALSE(row.has_value()) << c.name;
    EXPECT_EQ(row.error().display(), c.message) << c.name;
  }
  // The three nodes of the fixture are still the only ones, so no refused insert left a row.
  EXPECT_EQ(db_.node_count(), "3");
}

TEST_F(PageCopyInsertTest, APageUnderAPageOrAtRootLevelIsAParentKindViolation) {
  // A page directly under a notebook is accepted, and its group-free path avoids any archived
  // parent, so the next insert can only fail on the parent's kind.
  auto leaf = insert(notebook_.id, "Leaf");
  ASSERT_TRUE(leaf.has_value());
  testing::LogCapture log;
  auto row = insert(leaf->id, "Under a leaf");
  ASSERT_FALSE(row.has_value());
  const auto* e = row.error().get<svc_error::ParentKindViolation>();
  ASSERT_NE(e, nullptr) << row.error().debug();
  EXPECT_EQ(e->kind, "page");
  // This word is not in the request: insert_error reads the parent's kind from the database after
  // the trigger has refused the row.
  EXPECT_EQ(e->parent_kind, "page");
  // With no parent there is no kind to read, so the error carries none and the message shows it as
  // None.
  auto root = insert(std::nullopt, "At root level");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().display(), R"(parent kind violation: kind "page" under parent_kind None)");
  // Neither refusal is audited; of the checks in insert_page_copy, only the archived one writes a
  // failure line.
  EXPECT_TRUE(hierarchy_lines(log).empty());
}

TEST_F(PageCopyInsertTest, AnArchivedParentIsAuditedByTheCheck) {
  exec_sql(db_.conn(), "UPDATE nodes SET is_archived = 1 WHERE id = '" + group_.id + "'");
  // The capture starts after the group was archived, so the one line expected below can only come
  // from the insert.
  testing::LogCapture log;
  auto row = insert(group_.id, "Copy");
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().is<svc_error::NodeIsArchived>()) << row.error().debug();
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, hierarchy_line(false, "node_inserted",
                          "node_id=" + group_.id + " kind=<archived> reason=node_is_archived")));
}

TEST_F(PageCopyInsertTest, ACollisionIsNotRetried) {
  testing::CollisionInjector injector(db_, 100);
  auto row = insert(group_.id, "Copy");
  ASSERT_FALSE(row.has_value());
  const auto* e = row.error().get<svc_error::PositionCollisionUnresolvable>();
  ASSERT_NE(e, nullptr) << row.error().debug();
  EXPECT_EQ(e->attempted_retries, 1u);
  EXPECT_EQ(e->parent_id, group_.id);
  // The error's count is filled from a constant, so it would read 1 whatever happened. The
  // injector's own count is what shows that a single insert was tried.
  EXPECT_EQ(injector.attempts(), 1);
}

// Reuses the tree of the insert tests for the properties of page_; inheriting the fixture does not
// run those tests again.
class PagePropertyTest : public PageCopyInsertTest {
 protected:
  // Reads the column straight from the table, as text, so that the stored value is checked apart
  // from the row the call returned. Numbers and conditions therefore compare with strings such as
  // "1".
  std::string column(std::string_view name, const std::string& id) {
    return query_text(db_.conn(),
                      "SELECT " + std::string(name) + " FROM nodes WHERE id = '" + id + "'");
  }
  // unixepoch() counts whole seconds, so a write in the same second as the page's creation would
  // leave updated_at looking unchanged. Moving it back to 5 makes any new stamp visible.
  void age(const std::string& id) {
    exec_sql(db_.conn(), "UPDATE nodes SET created_at = 1, updated_at = 5 WHERE id = '" + id + "'");
  }
};

TEST_F(PagePropertyTest, SettingsAreStoredVerbatimAndAudited) {
  age(page_.id);
  testing::LogCapture log;
  // The text is not JSON, so its success shows that settings are not parsed.
  auto row = nodes::set_node_settings(db_.conn(), page_.id, std::string("plain words"));
  ASSERT_TRUE(row.has_value()) << row.error().display();
  EXPECT_EQ(row->settings, "plain words");
  EXPECT_GT(row->updated_at, 5);
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, hierarchy_line(true, "node_settings_set",
                          "node_id=" + page_.id + " kind=page parent_id=" + group_.id)));
  // Clearing stores SQL NULL and not an empty text, which the query on the column below confirms.
  row = nodes::set_node_settings(db_.conn(), page_.id, std::nullopt);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->settings, std::nullopt);
  EXPECT_EQ(column("settings IS NULL", page_.id), "1");
}

TEST_F(PagePropertyTest, TheSizeRuleComesFirstAndIsAudited) {
  // Exactly 65536 bytes still passes, because the rule refuses only what is larger. The text is
  // ASCII, so SQLite's length(), which counts characters, gives the byte count.
  const std::string largest(nodes::kMaxNodeSettingsBytes, 'x');
  auto row = nodes::set_node_settings(db_.conn(), page_.id, largest);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(column("length(settings)", page_.id), "65536");

  testing::LogCapture log;
  const std::string over = largest + "x";
  // Both the unknown id and the read-only connection would be refused by later checks, so getting
  // the size error in each round proves that the size is tested first.
  for (const BundleConnection& conn : {db_.conn(), db_.read_only()}) {
    row = nodes::set_node_settings(conn, "missing", over);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().display(), "invalid position: node_settings_too_large");
  }
  // One line per round: a size refusal is audited on the read-only connection too, since it comes
  // before write_page_column looks at read_only.
  EXPECT_EQ(hierarchy_lines(log).size(), 2u);
  EXPECT_TRUE(hierarchy_lines(log)[0].ends_with(
      hierarchy_line(false, "node_settings_set", "node_id=missing kind= reason=payload_too_large")))
      << hierarchy_lines(log)[0];
  // The largest text, stored at the start of the test, is untouched by the refused calls.
  EXPECT_EQ(column("length(settings)", page_.id), "65536");
}

TEST_F(PagePropertyTest, RefusalsLeaveTheRowAndAreAudited) {
  const auto set_settings = [&](const BundleConnection& conn, const std::string& id) {
    return nodes::set_node_settings(conn, id, std::string("{}"));
  };
  const auto set_flag = [&](const BundleConnection& conn, const std::string& id) {
    return nodes::set_template_flag(conn, id, true);
  };
  // Both setters share write_page_column, so one table runs them through the same refusals and
  // only the audited op differs.
  const struct {
    std::string op;
    std::function<SvcResult<NodeRow>(const BundleConnection&, const std::string&)> run;
  } operations[] = {{"node_settings_set", set_settings}, {"node_template_set", set_flag}};
  for (const auto& o : operations) {
    testing::LogCapture log;
    EXPECT_EQ(o.run(db_.read_only(), page_.id).error().display(),
              "notebook bundle is open in read-only mode (forward-compat drift)");
    EXPECT_EQ(o.run(db_.conn(), "missing").error().display(), "node not found: missing");
    EXPECT_EQ(o.run(db_.conn(), group_.id).error().display(),
              "node kind group is not templatable (only pages can be templates)");
    EXPECT_EQ(o.run(db_.conn(), notebook_.id).error().display(),
              "node kind notebook is not templatable (only pages can be templates)");
    const std::vector<std::string> lines = hierarchy_lines(log);
    // Four calls were refused but only three lines are expected, because the read-only refusal
    // returns before anything is audited. The lines follow the order of the other three calls.
    ASSERT_EQ(lines.size(), 3u) << o.op;
    EXPECT_TRUE(
        lines[0].ends_with(hierarchy_line(false, o.op, "node_id=missing kind= reason=not_found")))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        hierarchy_line(false, o.op, "node_id=" + group_.id + " kind=group reason=not_a_page")))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with(hierarchy_line(
        false, o.op, "node_id=" + notebook_.id + " kind=notebook reason=not_a_page")))
        << lines[2];
  }
  // The fixture never set either property, so these are still the values page_ was created with.
  EXPECT_EQ(column("settings IS NULL", page_.id), "1");
  EXPECT_EQ(column("is_template", page_.id), "0");
}

TEST_F(PagePropertyTest, TheFlagIsWrittenEveryTimeWhateverTheArchiveState) {
  exec_sql(db_.conn(), "UPDATE nodes SET is_archived = 1 WHERE id = '" + group_.id + "'");
  // The second true changes nothing in the flag, yet it must stamp updated_at and write an audit
  // line like the others; the final false clears the mark.
  for (const bool flag : {true, true, false}) {
    // Aged again in each round, so that the stamp checked below comes from this round's write and
    // not from an earlier one.
    age(page_.id);
    testing::LogCapture log;
    auto row = nodes::set_template_flag(db_.conn(), page_.id, flag);
    ASSERT_TRUE(row.has_value()) << row.error().display();
    EXPECT_EQ(row->is_template, flag);
    EXPECT_GT(row->updated_at, 5);
    EXPECT_EQ(column("is_template", page_.id), flag ? "1" : "0");
    EXPECT_TRUE(testing::only_hierarchy_line(
        log, hierarchy_line(true, "node_template_set",
                            "node_id=" + page_.id + " kind=page parent_id=" + group_.id)));
  }
}

}  // namespace
}  // namespace qm::nodes_templates_test
