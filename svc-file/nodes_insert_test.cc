// Inserting nodes on a real migrated notebook database: the kind rules of
// the schema's triggers, the name rules, the placement among siblings and
// roots, and the retries on a position collision.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes.h"
#include "testing/notebook/nodes.h"

namespace qm {
namespace {

using testing::CollisionInjector;
using testing::exec_sql;
using testing::NotebookDb;
using testing::query_text;

constexpr NodeKind kNotebook = NodeKind::notebook;
constexpr NodeKind kGroup = NodeKind::group;
constexpr NodeKind kPage = NodeKind::page;

// Builds a notebook, a group in it and a page in the group. Each is the sole node under its parent
// and so holds key 80, and the three rows are the baseline for the node counts checked below.
class InsertTest : public ::testing::Test {
 protected:
  InsertTest() {
    notebook_ = db_.add(kNotebook, std::nullopt, "Notebook");
    group_ = db_.add(kGroup, notebook_.id, "Group");
    page_ = db_.add(kPage, group_.id, "Page");
  }

  // Left out, `position` is an append: the node goes last under its parent.
  SvcResult<NodeRow> insert(NodeKind kind, std::optional<std::string> parent, std::string name,
                            NodePosition position = {}) {
    return nodes::insert_node(
        db_.conn(), NewNode{std::move(parent), kind, std::move(name), std::move(position)});
  }

  // Names of the children (roots when none), in list order.
  std::vector<std::string> names_under(const std::optional<std::string>& parent) {
    std::vector<std::string> out;
    auto rows = nodes::list_children(db_.conn(), parent);
    // A fatal assertion cannot be used in a function that returns a value. After a failed listing
    // the empty result makes the caller's comparison fail too.
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.name + "@" + r.position);
    }
    return out;
  }

  NotebookDb db_;
  NodeRow notebook_, group_, page_;
};

TEST_F(InsertTest, WritesTheRowAndAuditsIt) {
  // Starts after the fixture's own inserts, so their audit lines do not count.
  testing::LogCapture log;
  auto row = insert(kPage, group_.id, "Trip notes");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  EXPECT_EQ(row->id.size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the version.
  EXPECT_EQ(row->id[14], '7');   // version 7
  // A version 7 id begins with its timestamp in hex, so comparing ids as text compares their age.
  EXPECT_GT(row->id, page_.id);  // time-ordered
  EXPECT_EQ(row->kind, kPage);
  EXPECT_EQ(row->parent_id, group_.id);
  EXPECT_EQ(row->name, "Trip notes");
  EXPECT_EQ(row->position, "c080");  // after the first child's 80
  EXPECT_EQ(row->child_count, 0);
  EXPECT_FALSE(row->is_template);
  EXPECT_FALSE(row->is_archived);
  EXPECT_EQ(row->settings, std::nullopt);
  EXPECT_GT(row->created_at, 0);
  EXPECT_EQ(row->updated_at, row->created_at);
  // Reads the node again to show that the answered row equals the stored one in every compared
  // field.
  EXPECT_EQ(nodes::get_node(db_.conn(), row->id).value(), *row);
  // The fixture's page and the new one; the insert keeps the parent's count current.
  EXPECT_EQ(db_.child_count(group_.id), "2");
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_inserted",
                                   "node_id=" + row->id + " kind=page parent_id=" + group_.id)));

  // Without this the first insert's line would still be there and the check for a single line
  // would fail.
  log.clear();
  auto root = insert(kNotebook, std::nullopt, "Second notebook");
  ASSERT_TRUE(root.has_value()) << root.error().display();
  EXPECT_EQ(root->parent_id, std::nullopt);
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_inserted",
                                   "node_id=" + root->id + " kind=notebook parent_id=")));
}

// Covers all twelve pairs of three kinds and four parents. Five are allowed: a notebook as a root,
// and a group or a page under a notebook or a group.
TEST_F(InsertTest, KindRulesOfTheSchema) {
  // The values index the `parent` array in the loop, so both must keep the same order.
  enum Parent { kNone, kUnderNotebook, kUnderGroup, kUnderPage };
  struct Case {
    NodeKind kind;
    Parent parent;
    const char* refusal;  // display text, or null when the insert succeeds
  };
  const Case cases[] = {
      {kNotebook, kNone, nullptr},
      {kGroup, kUnderNotebook, nullptr},
      {kPage, kUnderNotebook, nullptr},
      {kGroup, kUnderGroup, nullptr},
      {kPage, kUnderGroup, nullptr},
      {kGroup, kNone, "parent kind violation: kind \"group\" under parent_kind None"},
      {kPage, kNone, "parent kind violation: kind \"page\" under parent_kind None"},
      {kNotebook, kUnderNotebook,
       "parent kind violation: kind \"notebook\" under parent_kind Some(\"notebook\")"},
      {kNotebook, kUnderGroup,
       "parent kind violation: kind \"notebook\" under parent_kind Some(\"group\")"},
      {kGroup, kUnderPage,
       "parent kind violation: kind \"group\" under parent_kind Some(\"page\")"},
      {kPage, kUnderPage, "parent kind violation: kind \"page\" under parent_kind Some(\"page\")"},
      {kNotebook, kUnderPage,
       "parent kind violation: kind \"notebook\" under parent_kind Some(\"page\")"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> parent[] = {std::nullopt, notebook_.id, group_.id, page_.id};
    const std::string kind(node_kind_word(c.kind));
    SCOPED_TRACE(kind + " under case " + std::to_string(c.parent));
    // Taken anew for each case, because accepted cases leave their rows behind.
    const std::string nodes_before = db_.node_count();
    testing::LogCapture log;
    auto row = insert(c.kind, parent[c.parent], "n");
    if (!c.refusal) {
      ASSERT_TRUE(row.has_value()) << row.error().display();
      EXPECT_EQ(row->parent_id, parent[c.parent]);
      continue;
    }
    ASSERT_FALSE(row.has_value());
    ASSERT_TRUE(row.error().is<svc_error::ParentKindViolation>()) << row.error().debug();
    EXPECT_EQ(row.error().display(), c.refusal);
    EXPECT_EQ(db_.node_count(), nodes_before);
    // node_id is empty since no node came to exist, and an insert is logged under the same event
    // name as a rejected move.
    EXPECT_TRUE(testing::only_hierarchy_line(
        log, testing::hierarchy_line(false, "move_rejected_parent_kind",
                                     "node_id= kind=" + kind + " reason=parent_kind_violation")));
  }
}

// 787 is SQLite's extended code for a foreign key failure. A missing parent is thus told apart
// from a parent of the wrong kind, which has its own error and, unlike this one, an audit line.
TEST_F(InsertTest, UnknownParentIsAForeignKeyFailure) {
  testing::LogCapture log;
  auto row = insert(kPage, "01890000-0000-7000-8000-000000000000", "orphan");
  ASSERT_FALSE(row.has_value());
  const auto* e = row.error().get<svc_error::ConstraintViolation>();
  ASSERT_NE(e, nullptr) << row.error().debug();
  EXPECT_EQ(e->extended_code, 787);
  EXPECT_EQ(row.error().display(),
            "sqlite constraint violation (extended_code=787): FOREIGN KEY constraint failed");
  EXPECT_EQ(db_.node_count(), "3");
  EXPECT_TRUE(testing::hierarchy_lines(log).empty());
}

TEST_F(InsertTest, NameRules) {
  // The limit counts bytes, not characters: 127 two-byte letters plus "a" make 255 bytes and pass,
  // while 128 of them make 256 bytes and are refused.
  std::string two_byte_127;
  for (int i = 0; i < 127; ++i) two_byte_127 += "\xc3\xa9";  // é
  struct Case {
    std::string name;
    const char* reason;  // null: accepted and stored as given
  };
  // Of the control characters tried, line feed, carriage return and NUL are refused, while tab and
  // bell are stored as given. Spaces at the ends are kept, not trimmed. The NUL case passes its
  // length, 3 + 1 + 4 = 8, because a plain literal would end at the NUL.
  const Case cases[] = {
      {std::string(255, 'a'), nullptr},
      {two_byte_127 + "a", nullptr},  // 255 bytes
      {std::string(256, 'a'), "name_too_long"},
      {two_byte_127 + "\xc3\xa9", "name_too_long"},  // 128 characters, 256 bytes
      {"", "name_empty"},
      {"tab\tinside", nullptr},
      {"bell\x07", nullptr},
      {"  spaced  ", nullptr},
      {"line\nfeed", "name_contains_control_char"},
      {"carriage\rreturn", "name_contains_control_char"},
      {std::string("nul\0byte", 8), "name_contains_control_char"},
      {"\n", "name_contains_control_char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name.size() << " bytes: " << c.name);
    const std::string nodes_before = db_.node_count();
    testing::LogCapture log;
    auto row = insert(kPage, group_.id, c.name);
    if (!c.reason) {
      ASSERT_TRUE(row.has_value()) << row.error().display();
      EXPECT_EQ(row->name, c.name);
      continue;
    }
    ASSERT_FALSE(row.has_value());
    // Name failures share the error type of bad positions, hence the prefix.
    EXPECT_EQ(row.error().display(), std::string("invalid position: ") + c.reason);
    EXPECT_EQ(db_.node_count(), nodes_before);
    EXPECT_TRUE(testing::hierarchy_lines(log).empty());
  }
}

// The same placements among the children of a group and among the roots
// give the same keys and order.
TEST_F(InsertTest, PlacesAmongSiblingsAndRoots) {
  // The fixture's group already holds a page, which would shift the keys, so the test starts from
  // an empty one.
  const auto fresh_group = db_.add(kGroup, notebook_.id, "Fresh");
  struct Scope {
    const char* name;
    std::optional<std::string> parent;
    NodeKind kind;
  };
  const Scope scopes[] = {
      {"children", fresh_group.id, kPage},
      {"roots", std::nullopt, kNotebook},
  };
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.name);
    // The roots already hold "Notebook" at 80; the empty group gets "a" there.
    const bool roots = !s.parent;
    const auto a = roots ? notebook_ : db_.add(s.kind, s.parent, "a");
    const std::string a_name = roots ? "Notebook" : "a";
    // Traced in order: b is appended at c080 and c is prepended at 4080. Then after-a falls
    // between 80 and c080 at bf80, before-a between 4080 and 80 at 4180, after-b past the last key
    // at c180, before-c ahead of the first at 3f80, and end past c180 at c280.
    const auto b = db_.add(s.kind, s.parent, "b");
    const auto c = db_.add(s.kind, s.parent, "c", testing::prepend());
    db_.add(s.kind, s.parent, "after-a", testing::after(a.id));
    db_.add(s.kind, s.parent, "before-a", testing::before(a.id));
    db_.add(s.kind, s.parent, "after-b", testing::after(b.id));
    db_.add(s.kind, s.parent, "before-c", testing::before(c.id));
    db_.add(s.kind, s.parent, "end");
    EXPECT_EQ(names_under(s.parent),
              (std::vector<std::string>{"before-c@3f80", "c@4080", "before-a@4180", a_name + "@80",
                                        "after-a@bf80", "b@c080", "after-b@c180", "end@c280"}));
  }
}

TEST_F(InsertTest, NamedSiblingMustShareTheParent) {
  const auto other_group = db_.add(kGroup, notebook_.id, "Other");
  struct Case {
    const char* name;
    std::optional<std::string> parent;
    std::string sibling;
  };
  // The named sibling has to exist and lie directly under the given parent. The last two cases
  // cover both ways of mixing roots and children, where one side has no parent id to compare.
  const Case cases[] = {
      {"sibling under another parent", other_group.id, page_.id},
      {"no such node", group_.id, "01890000-0000-7000-8000-000000000000"},
      {"a root named for a child", group_.id, notebook_.id},
      {"a child named for a root", std::nullopt, group_.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& position : {testing::after(c.sibling), testing::before(c.sibling)}) {
      // The kind is chosen to be legal under the given parent, so the refusal cannot come from the
      // kind rules.
      auto row = insert(c.parent ? kPage : kNotebook, c.parent, "x", position);
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().display(), "invalid position: sibling_id_not_under_parent");
    }
  }
  // The three nodes of the fixture and "Other"; none of the eight attempts left a row.
  EXPECT_EQ(db_.node_count(), "4");
}

// The key space of one parent runs out where the key arithmetic says: 8,129
// children placed only by appends, 8,256 only by prepends; the next one is
// refused with nothing written and nothing audited.
TEST_F(InsertTest, AppendsAndPrependsStopAtTheLengthCap) {
  struct Run {
    const char* name;
    NodePosition position;
    int fits;
  };
  for (const Run& run : {Run{"appends", {}, 8129}, Run{"prepends", testing::prepend(), 8256}}) {
    SCOPED_TRACE(run.name);
    // A group of its own for each run, so that the second starts with an unused key space.
    const auto parent = db_.add(kGroup, notebook_.id, run.name);
    {
      testing::LogCapture quiet;  // one audit line per insert
      for (int n = 1; n <= run.fits; ++n) {
        auto row = insert(kPage, parent.id, "p", run.position);
        ASSERT_TRUE(row.has_value()) << "child " << n << ": " << row.error().display();
      }
    }
    const auto children = nodes::list_children(db_.conn(), parent.id);
    ASSERT_TRUE(children.has_value());
    ASSERT_EQ(children->size(), static_cast<std::size_t>(run.fits));
    // The newest child is last after appends and first after prepends. Its key is exactly as long
    // as allowed, so the refusal that follows comes from the cap itself and not from some earlier
    // limit.
    const bool appends = run.position.type == NodePosition::Type::Append;
    const NodeRow& newest = appends ? children->back() : children->front();
    EXPECT_EQ(newest.position.size(), position_key::kMaxKeyChars);

    // A new capture, since the quiet one held a success line for each child and ended with its
    // block.
    testing::LogCapture log;
    auto over = insert(kPage, parent.id, "over", run.position);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), "invalid position: exceeds_length_cap");
    EXPECT_EQ(db_.child_count(parent.id), std::to_string(run.fits));
    EXPECT_TRUE(testing::hierarchy_lines(log).empty());
  }
}

TEST_F(InsertTest, KeyFailuresPassThrough) {
  // A stored key the resolver cannot read fails the insert with its reason.
  exec_sql(db_.conn(), "UPDATE nodes SET position = 'zz80' WHERE id = '" + page_.id + "'");
  // The page is the group's last child, so an append has to build on its unreadable key.
  auto row = insert(kPage, group_.id, "x");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().display(), "invalid position: unparseable_hex");
}

// The first three attempts collide and the fourth goes through: one insert and three retries. The
// key is still c080, because each squatting row disappears with the insert it made fail, leaving
// 80 as the last key every time.
TEST_F(InsertTest, CollisionIsRetriedUpToThreeTimes) {
  CollisionInjector injector(db_, 3);
  testing::LogCapture log;
  auto row = insert(kPage, group_.id, "late");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  EXPECT_EQ(injector.attempts(), 4);
  EXPECT_EQ(row->position, "c080");
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM nodes WHERE name = 'squatter'"), "0");
  EXPECT_EQ(db_.child_count(group_.id), "2");
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_inserted",
                                   "node_id=" + row->id + " kind=page parent_id=" + group_.id)));
}

TEST_F(InsertTest, CollisionOnEveryAttemptIsUnresolvable) {
  // Far more collisions than there are attempts, so no try can succeed.
  CollisionInjector injector(db_, 100);
  testing::LogCapture log;
  auto row = insert(kPage, group_.id, "never");
  ASSERT_FALSE(row.has_value());
  const auto* e = row.error().get<svc_error::PositionCollisionUnresolvable>();
  ASSERT_NE(e, nullptr) << row.error().debug();
  // Counts the retries, not the first try, so it is one less than the injector's four attempts.
  EXPECT_EQ(e->attempted_retries, 3u);
  EXPECT_EQ(
      row.error().display(),
      "fractional-index position collision unresolvable after 3 retries under parent " + group_.id);
  EXPECT_EQ(injector.attempts(), 4);
  // Neither the new node nor a squatter remains after the last failure, and the parent's count is
  // unchanged.
  EXPECT_EQ(db_.node_count(), "3");
  EXPECT_EQ(db_.child_count(group_.id), "1");
  EXPECT_TRUE(testing::hierarchy_lines(log).empty());
}

TEST_F(InsertTest, ReadOnlyIsRefusedAfterTheNameCheck) {
  testing::LogCapture log;
  const BundleConnection read_only = db_.read_only();
  // The name is valid, so this call gets as far as the read-only check.
  auto row = nodes::insert_node(read_only, NewNode{group_.id, kPage, "x", {}});
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().is<svc_error::ReadOnlyBundle>());
  // Both rules are broken here, and the answer names the empty name, which shows that the name is
  // checked first.
  auto unnamed = nodes::insert_node(read_only, NewNode{group_.id, kPage, "", {}});
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().display(), "invalid position: name_empty");
  EXPECT_EQ(db_.node_count(), "3");
  EXPECT_TRUE(testing::hierarchy_lines(log).empty());
}

}  // namespace
}  // namespace qm
