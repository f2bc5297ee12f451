// Moving nodes on a real migrated notebook database: the key computed from a
// sibling list, the order of the refusals, the retries past a sibling that
// holds the key, and the events of each outcome.
#include "svc-file/nodes_move.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/reply.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/nodes.h"

namespace qm::nodes_move_test {
namespace {

using nodes::CollisionRejection;
using nodes::MoveOutcome;
using nodes::MoveRejection;
using nodes::PositionRejection;
using testing::NotebookDb;
using testing::query_text;

// No node has this id; the tests pass it both as the node to move and as the new parent, to show
// which check answers first.
constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

// The key_among function reads only the id and position of a row, so the other fields can keep
// their defaults.
NodeRow keyed(std::string id, std::string position) {
  NodeRow row;
  row.id = std::move(id);
  row.position = std::move(position);
  return row;
}

NodePosition append() { return {NodePosition::Type::Append, {}}; }

// The key, or the rejection's reason.
std::string key_or_reason(const std::expected<std::string, MoveRejection>& key) {
  if (key) return *key;
  if (const auto* p = std::get_if<PositionRejection>(&key.error())) return "rejected: " + p->reason;
  return "rejected otherwise";
}

TEST(MoveKeyTest, ComesFromTheListAlone) {
  // Listed in ascending key order, as key_among requires: it takes the first and last rows as the
  // ends and does not sort.
  const std::vector<NodeRow> three = {keyed("a", "80"), keyed("b", "c080"), keyed("c", "c180")};
  const std::vector<NodeRow> none;
  // 256 characters. Expected below: a key past this one is refused for its length, whether asked
  // for by append or by naming the last sibling.
  const std::string at_cap = std::string(254, 'f') + "80";
  const std::vector<NodeRow> full = {keyed("z", at_cap)};
  const struct {
    // A reference, so the vectors above must outlive the table.
    const std::vector<NodeRow>& list;
    NodePosition position;
    std::string want;
  } cases[] = {
      {none, append(), "80"},
      {none, testing::prepend(), "80"},
      {three, append(), "c280"},
      {three, testing::prepend(), "4080"},
      {three, testing::after("a"), "bf80"},  // between its own key and the next
      {three, testing::after("c"), "c280"},  // the last: after it
      {three, testing::before("a"), "4080"},
      {three, testing::before("b"), "bf80"},
      {three, testing::after("elsewhere"), "rejected: sibling_id_not_under_parent"},
      {none, testing::before("a"), "rejected: sibling_id_not_under_parent"},
      {full, append(), "rejected: invalid position: exceeds_length_cap"},
      {full, testing::after("z"), "rejected: invalid position: exceeds_length_cap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_or_reason(nodes::key_among(c.position, c.list)), c.want)
        << static_cast<int>(c.position.type) << " " << c.position.sibling_id;
  }
}

TEST(MoveOutcomeTest, WritesStatusThenItsRecord) {
  // The default depth is the reported limit, 64, although the check already refuses at an ancestor
  // depth of 63.
  const MoveOutcome depth = nodes::Rejected{nodes::DepthRejection{}};
  EXPECT_EQ(records::to_text(depth),
            R"({"status":"rejected","rejection":{"rejection":"would_exceed_depth_limit",)"
            R"("observed_at_depth":64}})");
  // A parent kind of none is written as null, not left out, so the reply keeps the same keys.
  const MoveOutcome kind =
      nodes::Rejected{nodes::ParentKindRejection{NodeKind::group, std::nullopt}};
  EXPECT_EQ(records::to_text(kind),
            R"({"status":"rejected","rejection":{"rejection":"parent_kind_violation",)"
            R"("kind":"group","parent_kind":null}})");
  const MoveOutcome collision = nodes::Rejected{CollisionRejection{"<root>"}};
  EXPECT_EQ(records::to_text(collision),
            R"({"status":"rejected","rejection":{"rejection":"position_collision_unresolvable",)"
            R"("parent_id":"<root>","attempted_retries":3}})");
}

// notebook
// ├── from (group): moving (page)
// └── to (group): 80, c080, c180 (pages)
class MoveTest : public ::testing::Test {
 protected:
  // Children are added in the order their keys ascend, and the collision tests depend on exactly
  // these three keys. The moving page is the only child of its group and holds key 80 there.
  MoveTest() {
    notebook_ = db_.add(NodeKind::notebook, std::nullopt, "Notebook");
    from_ = db_.add(NodeKind::group, notebook_.id, "From");
    to_ = db_.add(NodeKind::group, notebook_.id, "To");
    moving_ = db_.add(NodeKind::page, from_.id, "Moving");
    for (const char* name : {"One", "Two", "Three"}) db_.add(NodeKind::page, to_.id, name);
  }

  SvcResult<MoveOutcome> move(std::string_view key) {
    return nodes::move_node(db_.conn(), moving_.id, to_.id, key);
  }
  // In SQL, joining NULL gives NULL, so this suits only a node that has a parent, not one at the
  // root level.
  std::string stored_place() const {
    return query_text(db_.conn(), "SELECT parent_id || ' ' || position FROM nodes WHERE id = '" +
                                      moving_.id + "'");
  }

  // The rows below are copies taken at set-up; a move does not update them, so the tests query the
  // database for the new place.
  NotebookDb db_;
  NodeRow notebook_, from_, to_, moving_;
};

// Attempts run 80, c080, c180, c280: each collision reads back the holder and takes the key after
// it. The fourth attempt, the last one allowed, succeeds.
TEST_F(MoveTest, AKeyHeldBySiblingsIsMovedPastThem) {
  testing::LogCapture log;
  auto outcome = move("80");  // held, and so are the next two keys after it
  // A refusal is a value too, so this rules out only errors; the variant check below tells moved
  // from rejected.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto* moved = std::get_if<nodes::Moved>(&*outcome);
  ASSERT_NE(moved, nullptr) << records::to_text(*outcome);
  EXPECT_EQ(moved->node.position, "c280");
  EXPECT_EQ(stored_place(), to_.id + " c280");
  EXPECT_EQ(db_.child_count(to_.id), "4");
  EXPECT_EQ(db_.child_count(from_.id), "0");
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(true, "node_moved",
                                   "node_id=" + moving_.id + " kind=page parent_id=" + to_.id)));
}

TEST_F(MoveTest, AKeyStillHeldAfterThreeRetriesIsRefused) {
  // Added before the log capture starts, so that the capture holds only the events of the move.
  db_.add(NodeKind::page, to_.id, "Four");  // c280: the fourth attempt's key
  testing::LogCapture log;
  auto outcome = move("80");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, MoveOutcome(nodes::Rejected{CollisionRejection{to_.id, 3}}));
  // The page had key 80 before the move as well, so it is the parent id that shows nothing was
  // written.
  EXPECT_EQ(stored_place(), from_.id + " 80");
  EXPECT_TRUE(testing::only_hierarchy_line(
      log, testing::hierarchy_line(
               false, "invalid_position",
               "node_id=" + moving_.id + " kind=page reason=position_collision_unresolvable")));
}

// The unknown node and the read-only connection would each give another answer, so getting the
// key's reason proves that the key is checked first. The reasons are bare words here, without the
// "invalid position: " prefix that key_among gives.
TEST_F(MoveTest, AKeyUnfitToStoreIsRefusedBeforeAnythingElse) {
  testing::LogCapture log;
  const BundleConnection read_only = db_.read_only();
  const struct {
    std::string key;
    std::string reason;
  } cases[] = {{"", "empty"},
               {"8", "unparseable_hex"},
               {"00", "missing_magic_sentinel"},
               {std::string(256, 'f') + "80", "exceeds_length_cap"}};
  for (const auto& c : cases) {
    for (const BundleConnection* conn : {&db_.conn(), &read_only}) {
      auto outcome = nodes::move_node(*conn, kUnknownId, to_.id, c.key);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(*outcome, MoveOutcome(nodes::Rejected{PositionRejection{c.reason}})) << c.key;
    }
  }
  // A fit key passes the first check, and the read-only state then comes back as an error, not as
  // a rejection.
  auto refused = nodes::move_node(read_only, moving_.id, to_.id, "bf80");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<svc_error::ReadOnlyBundle>());
  EXPECT_EQ(stored_place(), from_.id + " 80");
  // Key refusals are not audited, and the read-only error returns before any event is emitted.
  EXPECT_TRUE(testing::hierarchy_lines(log).empty());
}

TEST_F(MoveTest, CycleAndDepthAreJudgedFromTheNewParentsAncestors) {
  auto sub = db_.add(NodeKind::group, from_.id, "Sub");
  // The check works on an already locked connection, so the guard is held to the end and also
  // covers the raw update below.
  auto guard = testing::lock_for_test(db_.conn());
  const auto check = [&](std::string_view id, std::optional<std::string> parent) {
    auto r = nodes::check_cycle_and_depth(guard.db(), id, parent);
    // A fatal assertion cannot be used in a lambda that returns a value; on an error the test is
    // marked failed and carries on with none.
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(std::nullopt);
  };
  EXPECT_EQ(check(from_.id, from_.id), MoveRejection(nodes::CycleRejection{from_.id, from_.id}));
  // The walk starts at Sub, does not match, then reaches From, the node being moved.
  EXPECT_EQ(check(from_.id, sub.id), MoveRejection(nodes::CycleRejection{from_.id, sub.id}));
  EXPECT_EQ(check(sub.id, to_.id), std::nullopt);
  EXPECT_EQ(check(from_.id, std::nullopt), std::nullopt);
  EXPECT_EQ(check(from_.id, std::string(kUnknownId)), std::nullopt)
      << "an unknown parent is left to the foreign key";

  // A damaged tree whose parents loop: the walk ends at its bound.
  testing::exec_sql(guard.db(),
                    "UPDATE nodes SET parent_id = '" + sub.id + "' WHERE id = '" + from_.id + "'");
  // Only the new parent's ancestors are walked, so the loop above the page's current parent does
  // not matter.
  EXPECT_EQ(check(moving_.id, to_.id), std::nullopt);
  // The walk alternates between Sub and From without meeting the page, stops at depth 63 because
  // 63 + 1 reaches the bound of 64, and 63 is already deep enough to refuse.
  EXPECT_EQ(check(moving_.id, sub.id), MoveRejection(nodes::DepthRejection{}));
}

}  // namespace
}  // namespace qm::nodes_move_test
