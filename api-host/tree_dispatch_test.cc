// The tree command handlers on a real notebook in a temporary folder: the
// guard's refusals for each of them, a tree built, read, renamed, moved,
// cloned and cut back through them, store failures answered with their display text, and a
// notebook open read-only, where the reads still answer.
#include "api-host/tree_dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "svc-file/migrations.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"

namespace qm::tree_dispatch {
namespace {

// The arguments come in request order, kind before parent. The defaults, append with no sibling,
// let a call name a place just where the test depends on one.
NewNode new_node(NodeKind kind, std::optional<std::string> parent, std::string name,
                 NodePosition::Type type = NodePosition::Type::Append, std::string sibling = {}) {
  // NewNode is filled by position and its first two members are the parent and the kind, the
  // reverse of this helper's arguments.
  return NewNode{std::move(parent), kind, std::move(name), {type, std::move(sibling)}};
}

// The names in the order the reply lists its rows, so comparing them checks the order of the
// siblings too. A row without a name makes `at` throw, which fails the test.
std::vector<std::string> names(const records::RawJson& reply) {
  std::vector<std::string> out;
  for (const auto& row : nlohmann::json::parse(reply.text)) out.push_back(row.at("name"));
  return out;
}

// The fixture makes a bundle on disk but leaves the handle empty: a test calls open() before its
// commands unless it wants the refusal for a missing notebook.
class TreeDispatchTest : public ::testing::Test {
 protected:
  TreeDispatchTest() { folder_.create_bundle(); }

  // The lock is a temporary that ends with this statement, so it is not held while the commands
  // run.
  void open() { handle_.active.lock()->emplace(folder_.open_bundle()); }
  // This empties the handle and leaves the folder alone, so a later open() finds what was written
  // before.
  void close() { handle_.active.lock()->reset(); }

  // For building a tree where a refusal is not expected. It throws because the ASSERT macros
  // cannot be used in a function that returns a value; the exception ends the test with the
  // command's own error text.
  NodeRow insert(const NewNode& node) {
    auto row = insert_node(handle_, node);
    if (!row) throw std::runtime_error("cannot insert " + node.name + ": " + row.error());
    return *row;
  }

  // A failed listing returns "(failed)" and not an empty list, which a test expecting no children
  // would take for a match. The error is read only when the expectation fails, since an answer
  // with a value has none.
  std::vector<std::string> children_of(const std::optional<std::string>& parent) {
    auto rows = get_children(handle_, {parent});
    EXPECT_TRUE(rows) << rows.error();
    return rows ? names(*rows) : std::vector<std::string>{"(failed)"};
  }

  // Each command's answer, its error text or "ok".
  std::vector<std::string> answers_of_all() {
    // Generic, because the commands succeed with different types while their errors are all text.
    const auto text = [](const auto& answer) {
      return answer ? std::string("ok") : answer.error();
    };
    // A braced list is evaluated from left to right, so the commands run in the order written. No
    // node "n1" is ever made: an answer about the notebook, and not about a missing node, shows
    // that the guard spoke first.
    return {text(get_node(handle_, {"n1"})),
            text(get_children(handle_, {std::nullopt})),
            text(insert_node(handle_, new_node(NodeKind::notebook, std::nullopt, "Trip"))),
            text(rename_node(handle_, {"n1", "New"})),
            text(delete_node(handle_, {"n1"})),
            text(move_node(handle_, {"n1", std::nullopt, {}})),
            text(clone_node(handle_, {"n1"}))};
  }

  // Declared before the handle, so it is destroyed after it: a notebook still open at the end of a
  // test goes before its folder does.
  testing::NotebookFolder folder_;
  NotebookHandle handle_;
};

// Two states are told apart: no notebook in the handle, and a notebook that is there but has given
// up its connection.
TEST_F(TreeDispatchTest, EveryCommandWaitsForAnOpenNotebookWithItsDatabase) {
  // Seven copies of one text, one for each command in answers_of_all().
  EXPECT_EQ(answers_of_all(), std::vector<std::string>(7, "no active notebook"));
  open();
  (*handle_.active.lock())->release_connection();
  EXPECT_EQ(answers_of_all(), std::vector<std::string>(7, "internal: notebook db unavailable"));
  // The released connection does not come back by itself; reopening gives the listing below a new
  // one. Its empty answer covers the insert of "Trip", which was refused twice.
  close();
  open();
  EXPECT_EQ(children_of(std::nullopt), std::vector<std::string>{}) << "nothing was written";
}

TEST_F(TreeDispatchTest, BuildsReadsRenamesAndCutsBackATree) {
  open();
  const NodeRow root = insert(new_node(NodeKind::notebook, std::nullopt, "Trip"));
  const NodeRow days = insert(new_node(NodeKind::group, root.id, "Days"));
  const NodeRow day2 = insert(new_node(NodeKind::page, days.id, "Day 2"));
  // Both neighbours are placed relative to "Day 2": inserted as 2, 1, 3, the pages must list as 1,
  // 2, 3.
  insert(new_node(NodeKind::page, days.id, "Day 1", NodePosition::Type::Before, day2.id));
  insert(new_node(NodeKind::page, days.id, "Day 3", NodePosition::Type::After, day2.id));
  insert(new_node(NodeKind::group, root.id, "Notes", NodePosition::Type::Prepend));

  EXPECT_EQ(children_of(std::nullopt), std::vector<std::string>{"Trip"});
  // The extra parentheses keep the macro from taking the commas between the braces as its own
  // argument separators. "Notes" was inserted last but prepended, so it comes first.
  EXPECT_EQ(children_of(root.id), (std::vector<std::string>{"Notes", "Days"}));
  EXPECT_EQ(children_of(days.id), (std::vector<std::string>{"Day 1", "Day 2", "Day 3"}));

  const auto renamed = rename_node(handle_, {day2.id, "Day two"});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "Day two");
  // The row answered by the rename must equal a fresh read, so a caller can use it without asking
  // again.
  EXPECT_EQ(get_node(handle_, {day2.id}).value(), std::optional<NodeRow>(*renamed));

  // Deleting the group takes its pages along: "Day two" was never deleted by its own id, yet is
  // gone below.
  ASSERT_TRUE(delete_node(handle_, {days.id}));
  EXPECT_EQ(children_of(root.id), std::vector<std::string>{"Notes"});
  // For a read, an unknown id is a successful answer holding no row, unlike a rename or delete,
  // which fail with "node not found".
  EXPECT_EQ(get_node(handle_, {day2.id}).value(), std::nullopt);
  // Of the root's two children, "Notes" is left, and the count in its row has followed.
  EXPECT_EQ(get_node(handle_, {root.id}).value()->child_count, 1);
}

TEST_F(TreeDispatchTest, MovesAndClonesAnswerRowsAndRejections) {
  open();
  const NodeRow root = insert(new_node(NodeKind::notebook, std::nullopt, "Trip"));
  const NodeRow days = insert(new_node(NodeKind::group, root.id, "Days"));
  const NodeRow notes = insert(new_node(NodeKind::group, root.id, "Notes"));
  const NodeRow day1 = insert(new_node(NodeKind::page, days.id, "Day 1"));

  // The place is judged among the new parent's children before the store.
  const auto stray =
      move_node(handle_, {"missing", notes.id, {NodePosition::Type::After, day1.id}});
  // The node "missing" does not exist either, but the sibling is judged first: "Day 1" is under
  // "Days", not "Notes". The rejection arrives as a value of the outcome, not as an error.
  ASSERT_TRUE(stray) << stray.error();
  EXPECT_EQ(*stray, nodes::MoveOutcome(
                        nodes::Rejected{nodes::PositionRejection{"sibling_id_not_under_parent"}}));

  const auto moved = move_node(handle_, {day1.id, notes.id, {}});
  ASSERT_TRUE(moved) << moved.error();
  // Null when the outcome holds a rejection, hence the check before the row is used.
  const auto* row = std::get_if<nodes::Moved>(&*moved);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::optional<NodeRow>(row->node), get_node(handle_, {day1.id}).value());
  EXPECT_EQ(row->node.parent_id, notes.id);
  EXPECT_EQ(children_of(days.id), std::vector<std::string>{});

  // The copy takes its subtree along. The suffix goes to the top node's name alone: "Notes (copy)"
  // holds a page still called "Day 1".
  const auto copy = clone_node(handle_, {notes.id});
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(std::optional<NodeRow>(*copy), get_node(handle_, {copy->id}).value());
  EXPECT_EQ(children_of(root.id), (std::vector<std::string>{"Days", "Notes", "Notes (copy)"}));
  EXPECT_EQ(children_of(copy->id), std::vector<std::string>{"Day 1"});
  // Unlike a rejected move, this refusal is an error text.
  EXPECT_EQ(clone_node(handle_, {root.id}),
            std::unexpected(std::string("cannot clone the root notebook")));
}

TEST_F(TreeDispatchTest, StoreFailuresAnswerTheirDisplayText) {
  open();
  const NodeRow root = insert(new_node(NodeKind::notebook, std::nullopt, "Trip"));
  // The word after the colon is the id that was asked for, here literally "missing".
  EXPECT_EQ(rename_node(handle_, {"missing", "x"}),
            std::unexpected(std::string("node not found: missing")));
  EXPECT_EQ(delete_node(handle_, {"missing"}),
            std::unexpected(std::string("node not found: missing")));
  // An empty name is reported with the same prefix as a bad place.
  EXPECT_EQ(insert_node(handle_, new_node(NodeKind::page, root.id, "")),
            std::unexpected(std::string("invalid position: name_empty")));
  // The request itself can be read with a page and no parent; it is the store that refuses the
  // pair.
  EXPECT_EQ(
      insert_node(handle_, new_node(NodeKind::page, std::nullopt, "Loose")),
      std::unexpected(std::string("parent kind violation: kind \"page\" under parent_kind None")));
  // Neither refused insert left a row behind.
  EXPECT_EQ(children_of(std::nullopt), std::vector<std::string>{"Trip"});
}

TEST_F(TreeDispatchTest, ANotebookOpenReadOnlyIsReadButNotWritten) {
  open();
  // The root has to be written while the notebook still accepts writes; the reads below need a row
  // to find.
  const NodeRow root = insert(new_node(NodeKind::notebook, std::nullopt, "Trip"));
  close();
  // One above the newest version this program knows makes the next open read-only. The notebook is
  // closed first and reopened after, so that the new number is seen.
  testing::set_user_version(folder_.root() / "notebook.db", migrations::kLatestVersion + 1);
  open();
  const std::string read_only = "notebook bundle is open in read-only mode (forward-compat drift)";
  EXPECT_EQ(insert_node(handle_, new_node(NodeKind::group, root.id, "G")),
            std::unexpected(read_only));
  // The root exists, so this refusal and the next come from the mode and not from an unknown id.
  EXPECT_EQ(rename_node(handle_, {root.id, "New"}), std::unexpected(read_only));
  EXPECT_EQ(delete_node(handle_, {root.id}), std::unexpected(read_only));
  // The row is the same as before the reopening, name included, so the refused rename changed
  // nothing.
  EXPECT_EQ(get_node(handle_, {root.id}).value(), std::optional<NodeRow>(root));
  EXPECT_EQ(children_of(std::nullopt), std::vector<std::string>{"Trip"});
}

}  // namespace
}  // namespace qm::tree_dispatch
