// The canvas group store on a real migrated notebook database: the checks
// of a new group in their order, the nesting bound, what a deletion takes
// with it (counted the same however large the subtree), all-or-nothing
// membership, and the read-only refusals.
#include "svc-file/groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/instances.h"

namespace qm {
namespace {

using testing::exec_sql;
using testing::query_text;

// Has the shape of a version-7 id but is never inserted, so lookups of it find nothing.
constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

// GoogleTest builds a new fixture for each test, so each starts with its own `db_`, and tests can
// count all rows of `groups` exactly.
class GroupsTest : public ::testing::Test {
 protected:
  CanvasGroup make(const std::string& page_id, std::optional<std::string> parent = std::nullopt,
                   std::string_view settings = "{}") {
    auto row = groups::create_group(db_.conn(), page_id, parent, settings);
    // ASSERT macros work only in functions that return void, so a failed setup throws, which
    // GoogleTest reports as a failure of the running test.
    if (!row) throw std::runtime_error("cannot make a group: " + row.error().display());
    return *row;
  }
  CanvasInstance place(const std::string& page_id) { return db_.place(db_.picture(page_id)); }

  // The group of each canvas, "-" for none, in the order given.
  std::vector<std::string> groups_of(const std::vector<CanvasInstance>& canvases) {
    std::vector<std::string> out;
    for (const CanvasInstance& c : canvases) {
      // One query per canvas keeps the answers in the order of the argument, which a single query
      // over all ids would not promise.
      out.push_back(query_text(db_.conn(),
                               "SELECT coalesce(group_id, '-') FROM canvas_instances "
                               "WHERE id = '" +
                                   c.id + "'"));
    }
    return out;
  }
  // Strings together each group's id and parent, and each canvas's id, group and update time, so
  // that the text from before a call can be compared with the text after it.
  std::string table_state() {
    return query_text(db_.conn(),
                      "SELECT (SELECT group_concat(id || coalesce(parent_group_id, '-'), ',') "
                      "FROM groups) || '|' || (SELECT group_concat(id || coalesce(group_id, '-') "
                      "|| updated_at, ',') FROM canvas_instances)");
  }

  testing::CanvasDb db_;
};

TEST_F(GroupsTest, ANewGroupIsReadBackAsStored) {
  const CanvasGroup top = make(db_.page.id, std::nullopt, R"({"color":"red"})");
  EXPECT_EQ(top.id.size(), 36u);
  // Eight digits, a hyphen, four digits and another hyphen fill positions 0 to 13, so position 14
  // holds the version digit.
  EXPECT_EQ(top.id[14], '7') << "a version-7 id: " << top.id;
  EXPECT_EQ(top.page_id, db_.page.id);
  EXPECT_EQ(top.parent_group_id, std::nullopt);
  EXPECT_EQ(top.settings, R"({"color":"red"})");
  EXPECT_EQ(top.schema_version, 1u);
  // Holds however slow the test is, since one INSERT sets both stamps.
  EXPECT_EQ(top.created_at, top.updated_at);
  const CanvasGroup inner = make(db_.page.id, top.id, "not json at all");
  EXPECT_EQ(inner.parent_group_id, top.id);
  EXPECT_EQ(inner.settings, "not json at all") << "settings are never parsed";
  // Any node passes as the page: only its existence is looked at.
  EXPECT_EQ(make(db_.group.id).page_id, db_.group.id);
  // The group just made on the other node is absent, because the listing filters by page. When
  // both groups fall in the same second, their order rests on the later id sorting after the
  // earlier one.
  EXPECT_EQ(groups::list_by_page(db_.conn(), db_.page.id).value(),
            (std::vector<CanvasGroup>{top, inner}));
}

TEST_F(GroupsTest, TheChecksOfANewGroupInTheirOrder) {
  // A real group on another page: it exists, so it gets past the parent lookup and fails only on
  // the comparison of pages.
  const CanvasGroup elsewhere = make(db_.other.id);
  const std::string cap(groups::kMaxSettingsBytes, 's');
  // Exactly the largest size is still accepted; the first refusal below adds one byte to it.
  EXPECT_EQ(make(db_.page.id, std::nullopt, cap).settings.size(), groups::kMaxSettingsBytes);
  const std::string before = table_state();
  // The first two rows break several checks at once, so the message shows which check ran first.
  // Row one has oversized settings, an unknown page and an unknown parent, and must report the
  // settings; row two has an unknown page and a parent from elsewhere, and must report the page.
  const struct {
    std::string page;
    std::optional<std::string> parent;
    std::string settings;
    std::string display;
  } refusals[] = {
      {kUnknownId, kUnknownId, cap + "s", "invalid position: group_settings_too_large"},
      {kUnknownId, elsewhere.id, "{}", std::string("node not found: ") + kUnknownId},
      {db_.page.id, kUnknownId, "{}", std::string("group not found: ") + kUnknownId},
      {db_.page.id, elsewhere.id, "{}", "group integrity violation: parent_group_on_other_page"},
  };
  for (const auto& r : refusals) {
    auto row = groups::create_group(db_.conn(), r.page, r.parent, r.settings);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().display(), r.display);
  }
  EXPECT_EQ(table_state(), before);
}

TEST_F(GroupsTest, GroupsNestSixtyFourDeep) {
  std::optional<std::string> parent;
  // The first pass has no parent and makes a top-level group; each later one nests in the group
  // before it. That is 64 groups, at depths 0 to 63.
  for (int depth = 0; depth <= 63; ++depth) parent = make(db_.page.id, parent).id;
  const std::string count = query_text(db_.conn(), "SELECT count(*) FROM groups");
  // The parent now has 63 ancestors, so the new group would lie at depth 64, the number the
  // message gives.
  auto refused = groups::create_group(db_.conn(), db_.page.id, parent, "{}");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<svc_error::GroupDepthExceeded>()) << refused.error().debug();
  EXPECT_EQ(refused.error().display(), "group nesting exceeds max depth at 64");
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM groups"), count);
}

TEST_F(GroupsTest, AChainThatLoopsIsBoundedAndDeletable) {
  // No operation makes a loop; a damaged notebook may hold one all the same.
  const CanvasGroup a = make(db_.page.id);
  const CanvasGroup b = make(db_.page.id, a.id);
  // Written by plain SQL: b already lies in a, and now a lies in b, so the walk upwards never
  // meets a group without a parent.
  exec_sql(db_.conn(),
           "UPDATE groups SET parent_group_id = '" + b.id + "' WHERE id = '" + a.id + "'");
  // The walk goes a, b, a, b and so on, since UNION ALL keeps repeats, until the bound stops it at
  // depth 64. One more level makes the 65 expected here.
  auto nested = groups::create_group(db_.conn(), db_.page.id, a.id, "{}");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "group nesting exceeds max depth at 65");
  auto deleted = groups::delete_group(db_.conn(), a.id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  // The count uses UNION and so sees a and b once each: two groups, less the deleted one, leave 1.
  EXPECT_EQ(*deleted, (groups::DeleteOutcome{1, 0}));
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM groups"), "0");
}

TEST_F(GroupsTest, DeletingAGroupTakesItsNestedGroupsAndFreesTheirCanvases) {
  // top ── left ── deep; top ── right; and a group beside them.
  const CanvasGroup top = make(db_.page.id);
  const CanvasGroup left = make(db_.page.id, top.id);
  const CanvasGroup right = make(db_.page.id, top.id);
  const CanvasGroup deep = make(db_.page.id, left.id);
  const CanvasGroup beside = make(db_.page.id);
  std::vector<CanvasInstance> canvases;
  for (int i = 0; i < 6; ++i) canvases.push_back(place(db_.page.id));
  // Matched to the canvases by position. Two of them share `deep`, so the count of canvases
  // differs from the count of groups.
  const std::vector<std::string> homes = {top.id, left.id, right.id, deep.id, deep.id, beside.id};
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    ASSERT_TRUE(groups::assign_instances(db_.conn(), homes[i], std::vector{canvases[i].id}));
  }

  auto deleted = groups::delete_group(db_.conn(), top.id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  // Nested in top are left, right and deep, which makes 3. Their canvases and top's own are 1 + 1
  // + 1 + 2 = 5; the sixth belongs to `beside`.
  EXPECT_EQ(*deleted, (groups::DeleteOutcome{3, 5}));
  EXPECT_EQ(groups_of(canvases), (std::vector<std::string>{"-", "-", "-", "-", "-", beside.id}));
  // With a single row left, the concatenation is just that row's id.
  EXPECT_EQ(query_text(db_.conn(), "SELECT group_concat(id) FROM groups"), beside.id);
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM canvas_instances WHERE page_id = '" +
                                       db_.page.id + "'"),
            "6");

  const std::string before = table_state();
  // A second deletion is an error and not an outcome of zeros, because existence is checked before
  // anything is counted.
  auto again = groups::delete_group(db_.conn(), top.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "group not found: " + top.id);
  EXPECT_EQ(table_state(), before);
}

TEST_F(GroupsTest, ASubtreeLargerThanTheHostParameterLimitIsCountedAndDeleted) {
  const CanvasGroup top = make(db_.page.id);
  const CanvasInstance member = place(db_.page.id);
  // 40000 children: more than SQLite's 32766 host parameters.
  exec_sql(db_.conn(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
           "INSERT INTO groups(id, page_id, parent_group_id, settings, schema_version, "
           "created_at, updated_at) SELECT printf('%036d', i), '" +
               db_.page.id + "', '" + top.id + "', '{}', 1, 1, 1 FROM n");
  // Formats 40000 just as the INSERT did, so the canvas lands in the last child made and is
  // counted only if the whole subtree is covered.
  exec_sql(db_.conn(),
           "UPDATE canvas_instances SET group_id = printf('%036d', 40000) WHERE id = '" +
               member.id + "'");
  auto deleted = groups::delete_group(db_.conn(), top.id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  // The count finds 40001 groups, top among them, and reports one less.
  EXPECT_EQ(*deleted, (groups::DeleteOutcome{40000, 1}));
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM groups"), "0");
  EXPECT_EQ(groups_of({member}), std::vector<std::string>{"-"});
}

TEST_F(GroupsTest, MembershipIsSetForAllListedCanvasesOrForNone) {
  const CanvasGroup a = make(db_.page.id);
  const CanvasGroup b = make(db_.page.id);
  const CanvasInstance first = place(db_.page.id);
  const CanvasInstance second = place(db_.page.id);
  const CanvasInstance away = place(db_.other.id);
  // Starts `first` in group a, so a refused move to b that had still written something would show
  // up as a changed group.
  ASSERT_TRUE(groups::assign_instances(db_.conn(), a.id, std::vector{first.id}));

  const std::string before = table_state();
  // The unknown group comes with an empty list, which shows that the group is checked even with no
  // canvases. In the other rows valid ids stand before the bad one, so writing while checking
  // would already have moved them.
  const struct {
    std::string group;
    std::vector<std::string> ids;
    std::string display;
  } refusals[] = {
      {kUnknownId, {}, std::string("group not found: ") + kUnknownId},
      {b.id,
       {first.id, second.id, kUnknownId},
       std::string("canvas instance not found: ") + kUnknownId},
      {b.id, {first.id, away.id, second.id}, "group integrity violation: instance_on_other_page"},
  };
  for (const auto& r : refusals) {
    auto set = groups::assign_instances(db_.conn(), r.group, r.ids);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().display(), r.display);
    EXPECT_EQ(table_state(), before) << r.display;
  }
  ASSERT_TRUE(groups::assign_instances(db_.conn(), b.id, std::vector<std::string>{}));
  EXPECT_EQ(table_state(), before) << "an empty list changes nothing";

  // `first` is listed twice and is also moved over from a; the second update just sets the same
  // group again.
  ASSERT_TRUE(
      groups::assign_instances(db_.conn(), b.id, std::vector{first.id, second.id, first.id}));
  EXPECT_EQ(groups_of({first, second, away}), (std::vector<std::string>{b.id, b.id, "-"}));
  // The unknown id matches no row and does not keep `first` from being cleared.
  ASSERT_TRUE(groups::clear_instances(db_.conn(), std::vector{first.id, std::string(kUnknownId)}));
  EXPECT_EQ(groups_of({first, second, away}), (std::vector<std::string>{"-", b.id, "-"}));
}

TEST_F(GroupsTest, ListingOrdersByTimeThenId) {
  EXPECT_TRUE(groups::list_by_page(db_.conn(), kUnknownId).value().empty());
  const CanvasGroup x = make(db_.page.id);
  const CanvasGroup y = make(db_.page.id);
  const CanvasGroup z = make(db_.page.id);
  // Puts all three in the same second, so that between x and y only the id decides.
  exec_sql(db_.conn(), "UPDATE groups SET created_at = 5, updated_at = 5");
  // z was made last but now has the earliest time, so it must come first whatever its id.
  exec_sql(db_.conn(),
           "UPDATE groups SET created_at = 4, updated_at = 5 WHERE id = '" + z.id + "'");
  std::vector<std::string> ids;
  // Kept in a variable because `value()` returns a reference into it, which the loop needs for as
  // long as it runs.
  const auto listed = groups::list_by_page(db_.conn(), db_.page.id);
  for (const CanvasGroup& g : listed.value()) {
    ids.push_back(g.id);
  }
  std::vector<std::string> same_second = {x.id, y.id};
  // The two ids are sorted here, so the test does not depend on ids rising in the order the groups
  // were made.
  std::ranges::sort(same_second);
  EXPECT_EQ(ids, (std::vector<std::string>{z.id, same_second[0], same_second[1]}));
}

TEST_F(GroupsTest, AReadOnlyNotebookRefusesWritesAndServesTheListing) {
  // The group and the canvas are made through the writable connection, so the refused calls below
  // have real targets.
  const CanvasGroup g = make(db_.page.id);
  const CanvasInstance c = place(db_.page.id);
  const BundleConnection read_only = db_.read_only();
  const std::vector<std::string> ids = {c.id};
  auto created = groups::create_group(read_only, db_.page.id, std::nullopt, "{}");
  auto deleted = groups::delete_group(read_only, g.id);
  auto set = groups::assign_instances(read_only, g.id, ids);
  auto cleared = groups::clear_instances(read_only, ids);
  // All four must have failed before the loop reads their errors: calling `error()` on a result
  // that holds a value is undefined.
  ASSERT_FALSE(created || deleted || set || cleared);
  for (const SvcFileError* e :
       {&created.error(), &deleted.error(), &set.error(), &cleared.error()}) {
    EXPECT_TRUE(e->is<svc_error::ReadOnlyBundle>()) << e->debug();
  }
  EXPECT_EQ(groups::list_by_page(read_only, db_.page.id).value(), std::vector<CanvasGroup>{g});
  // Still one group, so neither the refused creation nor the refused deletion took effect.
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM groups"), "1");
}

}  // namespace
}  // namespace qm
