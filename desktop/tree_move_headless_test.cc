// Process-level tests of moving and cloning nodes: the real `quillmark
// --headless` on real notebooks whose trees are built with `insert_node`,
// every reply compared as the exact text the program wrote, the stored rows
// read with the sqlite3 shell and the events read from the day's audit file.
// A node row's expected text is built by the shell from the stored row, so
// the reply form is checked against the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::tree_move_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::kNodeRowJson;
using testing::ok_text;
using testing::sql_text;

// Moves and clones nodes through a running program and checks three traces of each command: the
// reply, the stored rows with their position keys, and the audit events. Tests build a tree with
// add and chain, note how many events exist, run the commands, and look only at the events after
// that count. A move can be turned down in two ways, as a successful reply with status "rejected"
// or as an error, and the tests fix which case gets which. Position keys are compared literally,
// so they also pin down how a new key follows from its neighbours.
constexpr std::string_view kReadOnly =
    "notebook bundle is open in read-only mode (forward-compat drift)";
// UUID-shaped and never inserted here. Depending on the command and the argument it is given for,
// it leads to a rejection, a "not found" error or a failed foreign key.
constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";

Json append() { return {{"type", "append"}}; }
Json after(std::string_view id) { return {{"type", "after"}, {"sibling_id", id}}; }
Json before(std::string_view id) { return {{"type", "before"}, {"sibling_id", id}}; }

Json node_ref(std::string_view id) {
  Json args;
  args["req"]["node_id"] = id;
  return args;
}
// A null parent asks for the root level, which the kind rule allows for a notebook but not for a
// group.
Json move_req(std::string_view id, const Json& parent, const Json& position = append()) {
  return {{"req", {{"node_id", id}, {"new_parent_id", parent}, {"position", position}}}};
}

// A rejected move is still an "ok" reply. The argument is the rest of the inner object after its
// "rejection" key: the quoted reason followed by that reason's own fields, so
// "node_not_found","id":"x" becomes {"rejection":"node_not_found","id":"x"}.
std::string rejected(const std::string& rejection) {
  return ok_text(R"({"status":"rejected","rejection":{"rejection":)" + rejection + "}}");
}

// Fixture for the tests below. It reads through sql() and changes rows through write_sql(), both
// on the file that the running program has open. Helpers that build expected text query the
// database when called, so they must run after the command under test.
class MoveAndCloneTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook; answers its root's id.
  std::string open(Headless& app) { return open_trip(app); }
  // Inserts through the program; answers the new node's id.
  std::string add(Headless& app, std::string_view kind, const std::string& parent,
                  std::string_view name, const Json& position = append()) {
    const Json req = {
        {"req", {{"kind", kind}, {"parent_id", parent}, {"name", name}, {"position", position}}}};
    return app.ok("insert_node", req)["id"].get<std::string>();
  }
  // A chain of `length` groups, each under the one before, below `parent`;
  // answers their ids, top first.
  std::vector<std::string> chain(Headless& app, std::string parent, int length) {
    // The by-value parent serves as a cursor: each new group becomes the parent of the next. Hence
    // ids[0] lies one level below the given parent and ids[i] lies i + 1 levels below it.
    std::vector<std::string> ids;
    for (int i = 1; i <= length; ++i) {
      parent = add(app, "group", parent, "Level " + std::to_string(i));
      ids.push_back(parent);
    }
    return ids;
  }

  std::string sql(const std::string& statement) const {
    // The shell ends its output with a newline, which would spoil comparison with plain literals.
    // Newlines at the end of a stored value would be cut as well.
    std::string out = testing::shell_query(db_, statement);
    while (out.ends_with('\n')) out.pop_back();
    return out;
  }
  void write_sql(const std::string& statement) const { testing::exec_sql_on_file(db_, statement); }

  std::string row_text(std::string_view id) const {
    return sql("SELECT " + std::string(kNodeRowJson) + " FROM nodes WHERE id = " + sql_text(id));
  }
  // Reads the row as it is now. Called before the move it would hold the old parent and key, so
  // callers store the reply first and build this afterwards.
  std::string moved(std::string_view id) const {
    return ok_text(R"({"status":"moved","node":)" + row_text(id) + "}");
  }
  // "name@key" of the stored children of `parent`, in key order.
  std::string children_of(std::string_view parent) const {
    // Keys are hex text and sort as text, not by length or number: 4080, 80, bf80, c080, c180 is
    // ascending order.
    return sql(
        "SELECT group_concat(name || '@' || position, ', ') FROM (SELECT name, position "
        "FROM nodes WHERE parent_id = " +
        sql_text(parent) + " ORDER BY position)");
  }
  // Expects the name to be unique in the notebook; several matches would come back as several
  // lines.
  std::string id_named(std::string_view name) const {
    return sql("SELECT id FROM nodes WHERE name = " + sql_text(name));
  }
  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.hierarchy_mutation");
  }
  // The events written after the first `skip` ones.
  std::vector<std::string> events_after(std::size_t skip) const {
    // With fewer events than expected the whole list is returned, which avoids an iterator past
    // the end and lets the failed comparison show what was written.
    const std::vector<std::string> all = events();
    if (all.size() < skip) return all;
    return {all.begin() + static_cast<std::ptrdiff_t>(skip), all.end()};
  }
};

TEST_F(MoveAndCloneTest, EachRejectionOnceWithItsEvent) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string sub = add(app, "group", g, "Week");
  const std::string grand = add(app, "group", sub, "Monday");
  const std::string p = add(app, "page", g, "Notes");
  // Five so far, one for each node including the root. The count is read while the program is
  // still running, so an event has to be in the file by the time its command has answered.
  const std::size_t inserts = events().size();

  // The node itself counts as part of its subtree, so moving it under itself is a cycle just like
  // moving it under a grandchild. The target is the parent that was asked for.
  EXPECT_EQ(app.text("move_node", move_req(g, g)),
            rejected(R"("would_create_cycle","source":")" + g + R"(","target":")" + g + "\""));
  EXPECT_EQ(app.text("move_node", move_req(g, grand)),
            rejected(R"("would_create_cycle","source":")" + g + R"(","target":")" + grand + "\""));
  EXPECT_EQ(app.text("move_node", move_req(g, nullptr)),
            rejected(R"("parent_kind_violation","kind":"group","parent_kind":null)"));
  EXPECT_EQ(app.text("move_node", move_req(sub, p)),
            rejected(R"("parent_kind_violation","kind":"group","parent_kind":"page")"));
  // For a move a missing node is a rejection inside an "ok" reply, whereas cloning a missing node
  // is an error.
  EXPECT_EQ(app.text("move_node", move_req(kUnknownId, g)),
            rejected(R"("node_not_found","id":")" + std::string(kUnknownId) + "\""));
  // A sibling under another parent is refused first, even for an unknown node.
  for (const std::string& id : {g, std::string(kUnknownId)}) {
    // The page p lies under g, but the requested parent is root. That the unknown id gets the same
    // answer shows that the position is checked before the node is looked up.
    EXPECT_EQ(app.text("move_node", move_req(id, root, before(p))),
              rejected(R"("invalid_position","reason":"sibling_id_not_under_parent")"));
  }
  // After seven refused moves both lists still have their first keys: 80 for an only child and
  // c080 for the one appended to it.
  EXPECT_EQ(children_of(root), "Days@80");
  EXPECT_EQ(children_of(g), "Week@80, Notes@c080");

  // The root notebook moves among the roots: only its key changes.
  EXPECT_EQ(sql("SELECT position FROM nodes WHERE id = " + sql_text(root)), "80");
  // The root is the last of the roots, so appending it makes a key after its own: 80 becomes c080.
  // The reply is stored in its own statement because the arguments of EXPECT_EQ have no fixed
  // order of evaluation, and the row must be read after the move.
  const std::string moved_root = app.text("move_node", move_req(root, nullptr));
  EXPECT_EQ(sql("SELECT position || ' ' || ifnull(parent_id, 'root') FROM nodes WHERE id = " +
                sql_text(root)),
            "c080 root");
  EXPECT_EQ(moved_root, moved(root));
  EXPECT_EQ(app.finish(), 0);

  const std::string fields = " kind=group reason=";
  // Eight moves leave five events: four rejections and the root's move. The unknown node and the
  // two misplaced siblings account for the other three.
  EXPECT_EQ(events_after(inserts),
            (std::vector<std::string>{
                "move_rejected_cycle node_id=" + g + fields + "would_create_cycle",
                "move_rejected_cycle node_id=" + g + fields + "would_create_cycle",
                "move_rejected_parent_kind node_id=" + g + fields + "parent_kind_violation",
                "move_rejected_parent_kind node_id=" + sub + fields + "parent_kind_violation",
                "node_moved node_id=" + root + " kind=notebook parent_id=",
            }))
      << "the unknown node and the misplaced sibling write no event";
}

TEST_F(MoveAndCloneTest, ANewParentAtDepth63IsRefused) {
  Headless app(data_.path());
  const std::string root = open(app);
  // With the root at depth 0, levels[i] has depth i + 1, so levels[61] is at depth 62 and
  // levels[62] at depth 63.
  const std::vector<std::string> levels = chain(app, root, 63);  // depths 1 to 63
  const std::string page = add(app, "page", levels[0], "Deep page");
  const std::string group = add(app, "group", levels[0], "Deep group");
  const std::size_t inserts = events().size();

  // The deepest place a move may reach: a parent at depth 62 puts the page at depth 63.
  const std::string reply = app.text("move_node", move_req(page, levels[61]));
  EXPECT_EQ(reply, moved(page));
  EXPECT_EQ(sql("SELECT parent_id FROM nodes WHERE id = " + sql_text(page)), levels[61]);
  // One level further the group would land at depth 64, and that is the number the rejection
  // reports, not the parent's depth.
  EXPECT_EQ(app.text("move_node", move_req(group, levels[62])),
            rejected(R"("would_exceed_depth_limit","observed_at_depth":64)"));
  // The refused group must still hang under the first level.
  EXPECT_EQ(sql("SELECT parent_id FROM nodes WHERE id = " + sql_text(group)), levels[0]);
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(events_after(inserts),
            (std::vector<std::string>{
                "node_moved node_id=" + page + " kind=page parent_id=" + levels[61],
                "move_rejected_depth_limit node_id=" + group +
                    " kind=group reason=would_exceed_depth_limit",
            }));
}

TEST_F(MoveAndCloneTest, MovingInPlaceGivesANewKeyAndKeepsTheOrder) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string a = add(app, "page", g, "A");
  add(app, "page", g, "B");
  const std::string c = add(app, "page", g, "C");
  const std::string other = add(app, "group", root, "Other");
  EXPECT_EQ(children_of(g), "A@80, B@c080, C@c180");

  // C is already last, yet appending it still writes a new key, counted on from its own: c180
  // becomes c280.
  std::string reply = app.text("move_node", move_req(c, g));
  EXPECT_EQ(reply, moved(c));
  EXPECT_EQ(children_of(g), "A@80, B@c080, C@c280");
  // A node may be its own sibling reference. The new key falls between A's old key 80 and B's
  // c080, so A gets bf80 and stays first.
  reply = app.text("move_node", move_req(a, g, after(a)));
  EXPECT_EQ(reply, moved(a));
  EXPECT_EQ(children_of(g), "A@bf80, B@c080, C@c280");
  // Across parents the counts follow; into an empty group the key is 80.
  EXPECT_EQ(app.text("move_node", move_req(a, other, before(kUnknownId))),
            rejected(R"("invalid_position","reason":"sibling_id_not_under_parent")"));
  reply = app.text("move_node", move_req(a, other));
  EXPECT_EQ(reply, moved(a));
  EXPECT_EQ(children_of(other), "A@80");
  // Sorted by name, Days comes before Other: B and C remain in the first, and A alone is in the
  // second. Both parents' stored counts must change with one move.
  EXPECT_EQ(sql("SELECT group_concat(child_count) FROM (SELECT child_count FROM nodes WHERE id IN "
                "(" +
                sql_text(g) + "," + sql_text(other) + ") ORDER BY name)"),
            "2,1");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(MoveAndCloneTest, ArchivedAndUnknownParentsAreErrors) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string p = add(app, "page", g, "Notes");
  const std::string old = add(app, "group", root, "Old");
  write_sql("UPDATE nodes SET is_archived = 1 WHERE id = " + sql_text(old));
  const std::size_t inserts = events().size();

  // An archived target gives an error and not a rejection. The id in the message is that of the
  // archived parent, not of the page being moved.
  EXPECT_EQ(app.text("move_node", move_req(p, old)),
            err_text("node is in an archived subtree (immutable): " + old));
  // An unknown parent is not caught by the move's own checks; the write itself fails on the
  // foreign key, and the database's message is passed on. 787 is SQLite's extended code for that
  // constraint.
  EXPECT_EQ(app.text("move_node", move_req(p, kUnknownId)),
            err_text("sqlite constraint violation (extended_code=787): FOREIGN KEY constraint "
                     "failed"));
  // Neither failure may leave a trace: the page still has its parent and its first key.
  EXPECT_EQ(sql("SELECT parent_id || ' ' || position FROM nodes WHERE id = " + sql_text(p)),
            g + " 80");
  const std::string cloned = app.text("clone_node", node_ref(p));
  // The copy is looked up by name because its id is known only from the reply under test.
  EXPECT_EQ(cloned, ok_text(row_text(id_named("Notes (copy)"))));
  // Added while the group is still open to changes; once the group is flagged, the insert would be
  // refused as well.
  const std::string in_old = add(app, "page", g, "Archived later");
  write_sql("UPDATE nodes SET is_archived = 1 WHERE id = " + sql_text(g));
  EXPECT_EQ(app.text("clone_node", node_ref(in_old)),
            err_text("node is in an archived subtree (immutable): " + in_old));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name = 'Archived later (copy)'"), "0");
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> written = events_after(inserts);
  // The refused move, the clone, the insert of the second page and the refused clone make four.
  // The foreign key failure adds none. The assertion also guards the index 3 below.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], "node_moved node_id=" + old + " kind=<archived> reason=node_is_archived");
  EXPECT_EQ(written[3],
            "node_cloned node_id=" + in_old + " kind=<archived> reason=node_is_archived");
}

TEST_F(MoveAndCloneTest, APageIsClonedRightAfterItselfWithoutItsExtras) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string a = add(app, "page", g, "Day 1");
  const std::string b = add(app, "page", g, "Day 2");
  // The instance created next names its source by this hash, so the blob's row is put in place
  // first.
  write_sql(testing::blob_row_sql(testing::blob_hash('a')));
  app.ok("create_instance", {{"req",
                              {{"page_id", a},
                               {"kind", "picture"},
                               {"source_hash", testing::blob_hash('a')},
                               {"x", 0},
                               {"y", 0},
                               {"width", 10},
                               {"height", 10},
                               {"z_index", 0},
                               {"settings", "{}"}}}});
  // Gives the page a template flag and settings so that the check on the copy can tell cleared
  // fields from ones that were never set.
  write_sql("UPDATE nodes SET is_template = 1, settings = '{\"paper\":\"lined\"}' WHERE id = " +
            sql_text(a));
  const std::size_t before_clones = events().size();

  const std::string first = app.text("clone_node", node_ref(a));
  // text() gives the bare "ok" member, which becomes a JSON document only with braces around it.
  // Both the raw text and the parsed id are needed here.
  const Json answer = Json::parse("{" + first + "}");
  ASSERT_TRUE(answer.contains("ok")) << first;
  const std::string copy1 = answer["ok"]["id"];
  EXPECT_EQ(first, ok_text(row_text(copy1)));
  // The copy takes over the kind and the name with its suffix, while the template flag and the
  // settings go back to their defaults.
  EXPECT_EQ(sql("SELECT name || '|' || kind || '|' || is_template || '|' || is_archived || '|' || "
                "ifnull(settings, 'null') || '|' || child_count FROM nodes WHERE id = " +
                sql_text(copy1)),
            "Day 1 (copy)|page|0|0|null|0");
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances WHERE page_id = " + sql_text(copy1)), "0");
  // The original keeps its instance, so cloning neither moves nor removes it.
  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances WHERE page_id = " + sql_text(a)), "1");
  // The copy's key lies between those of the page and its next sibling: 80, bf80, c080. Neither
  // neighbour is given a new key.
  EXPECT_EQ(children_of(g), "Day 1@80, Day 1 (copy)@bf80, Day 2@c080");

  const std::string copy2 = app.ok("clone_node", node_ref(a))["id"];
  // The second copy goes right after the page too, and so ahead of the first copy. Ids are
  // compared because they tell the copies apart for certain.
  EXPECT_EQ(sql("SELECT group_concat(id, ' ') FROM (SELECT id FROM nodes WHERE parent_id = " +
                sql_text(g) + " ORDER BY position)"),
            a + " " + copy2 + " " + copy1 + " " + b);
  // The last sibling's copy goes after it.
  const std::string copy3 = app.ok("clone_node", node_ref(b))["id"];
  // With no sibling after it, the copy of Day 2 gets the next key as in an append: c080 leads to
  // c180.
  EXPECT_EQ(sql("SELECT name || '@' || position FROM nodes WHERE id = " + sql_text(copy3)),
            "Day 2 (copy)@c180");
  // Two original pages and three copies.
  EXPECT_EQ(sql("SELECT child_count FROM nodes WHERE id = " + sql_text(g)), "5");
  EXPECT_EQ(app.finish(), 0);

  // A clone that succeeds names the new node first and the page it came from last.
  EXPECT_EQ(
      events_after(before_clones),
      (std::vector<std::string>{
          "node_cloned node_id=" + copy1 + " kind=page parent_id=" + g + " source_node_id=" + a,
          "node_cloned node_id=" + copy2 + " kind=page parent_id=" + g + " source_node_id=" + a,
          "node_cloned node_id=" + copy3 + " kind=page parent_id=" + g + " source_node_id=" + b,
      }));
}

TEST_F(MoveAndCloneTest, AGroupIsClonedWithItsSubtreeInOrder) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Trip");
  const std::string second = add(app, "page", g, "Second");
  // Placing a page ahead of the first key 80 gives 4080, so the children's order differs from the
  // order in which they were inserted.
  add(app, "page", g, "First", before(second));
  // Only a child is archived and not the group, so cloning the group is still allowed.
  write_sql("UPDATE nodes SET is_archived = 1 WHERE id = " + sql_text(second));
  EXPECT_EQ(children_of(g), "First@4080, Second@80");

  const std::string copy = app.ok("clone_node", node_ref(g))["id"];
  // The source was the root's only child at 80, so its copy follows at c080. Its child count must
  // match the two pages copied with it.
  EXPECT_EQ(sql("SELECT name || ' ' || child_count || ' ' || position FROM nodes WHERE id = " +
                sql_text(copy)),
            "Trip (copy) 2 c080");
  // The copied children get fresh keys as if appended one by one, 80 and c080 instead of 4080 and
  // 80. Their order is kept, not their keys.
  EXPECT_EQ(children_of(copy), "First@80, Second@c080");
  // The archived state of Second is not carried over, so the whole copy can be changed.
  EXPECT_EQ(sql("SELECT group_concat(is_archived) FROM nodes WHERE parent_id = " + sql_text(copy)),
            "0,0");
  // The root, the group with its two pages, and the same three again.
  EXPECT_EQ(sql("SELECT count(*) FROM nodes"), "7");
  const std::string copy_reply = app.text("get_node", node_ref(copy));
  EXPECT_EQ(copy_reply, ok_text(row_text(copy)));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(MoveAndCloneTest, RefusedClonesWriteNothing) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Top");
  // Long enough that the suffix cannot be added whole: 250 bytes plus 7 would pass the limit of
  // 255.
  const std::string long_page = add(app, "page", g, std::string(250, 'n'));
  // The deepest of these groups is 64 levels below g, one more than a clone accepts. Inserting
  // them succeeds, as the count of 67 shows: the root, g, the long page and 64 groups.
  const std::vector<std::string> levels = chain(app, g, 64);  // 64 levels below g
  const std::size_t inserts = events().size();
  const std::string stored = sql("SELECT count(*) FROM nodes");
  EXPECT_EQ(stored, "67");

  EXPECT_EQ(app.text("clone_node", node_ref(root)), err_text("cannot clone the root notebook"));
  EXPECT_EQ(app.text("clone_node", node_ref(kUnknownId)),
            err_text("node not found: " + std::string(kUnknownId)));
  // Depth is measured from the node being cloned, not from the root, and the message gives the
  // first relative depth that is too great.
  EXPECT_EQ(app.text("clone_node", node_ref(g)),
            err_text("clone subtree exceeds max hierarchy depth at relative depth 64"));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes"), stored);
  // One level less is copied whole.
  const Json copy = app.call("clone_node", node_ref(levels[0]));
  ASSERT_TRUE(copy.contains("ok")) << copy.dump().substr(0, 300);
  // The subtree of levels[0] has 64 groups with the deepest at relative depth 63, so all are
  // copied: 67 + 64 = 131.
  EXPECT_EQ(sql("SELECT count(*) FROM nodes"), "131");

  const std::string long_copy = app.ok("clone_node", node_ref(long_page))["name"];
  // The name is shortened before the suffix goes on: 248 + 7 = 255 bytes, just within the limit.
  EXPECT_EQ(long_copy, std::string(248, 'n') + " (copy)");
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> written = events_after(inserts);
  // Three refusals and two clones; the copy of 64 groups counts as one event. The assertion also
  // keeps begin() + 3 below within the vector.
  ASSERT_EQ(written.size(), 5u);
  // A refused clone names the source node and a reason. The kind is the real one where the node
  // was found and a placeholder where it was not.
  EXPECT_EQ(
      std::vector<std::string>(written.begin(), written.begin() + 3),
      (std::vector<std::string>{
          "node_cloned node_id=" + root + " kind=notebook reason=cannot_clone_notebook",
          "node_cloned node_id=" + std::string(kUnknownId) + " kind=<unknown> reason=not_found",
          "node_cloned node_id=" + g + " kind=group reason=exceeds_max_depth",
      }));
}

TEST_F(MoveAndCloneTest, AReadOnlyNotebookRefusesBothAfterTheMovesOwnRejections) {
  // Kept outside the block because the second program works on the same nodes.
  std::string root, g, p;
  {
    Headless app(data_.path());
    EXPECT_EQ(app.text("move_node", move_req(kUnknownId, nullptr)), err_text("no active notebook"));
    EXPECT_EQ(app.text("clone_node", node_ref(kUnknownId)), err_text("no active notebook"));
    root = open(app);
    g = add(app, "group", root, "Days");
    p = add(app, "page", g, "Notes");
    EXPECT_EQ(app.finish(), 0);
  }
  // Set after the first program has finished, so that the second one finds it on opening and turns
  // to read-only mode.
  write_sql("PRAGMA user_version = 19");
  // The root's parent_id is null, which makes its joined text null, and group_concat skips nulls;
  // the string therefore covers the group and the page.
  const std::string stored = sql("SELECT group_concat(id || parent_id || position) FROM nodes");

  Headless app(data_.path());
  app.ok("open_notebook", {{"req", {{"path", trip_.string()}}}});
  // The page p is not under root, so the position check answers before the read-only check is
  // reached, whether the node exists or not.
  for (const std::string& id : {p, std::string(kUnknownId)}) {
    EXPECT_EQ(app.text("move_node", move_req(id, root, after(p))),
              rejected(R"("invalid_position","reason":"sibling_id_not_under_parent")"));
  }
  EXPECT_EQ(app.text("move_node", move_req(p, g)), err_text(kReadOnly));
  // On a writable notebook the same request is rejected with node_not_found. Here the mode answers
  // first, so the order of checks is position, then mode, then node.
  EXPECT_EQ(app.text("move_node", move_req(kUnknownId, g)), err_text(kReadOnly));
  EXPECT_EQ(app.text("clone_node", node_ref(p)), err_text(kReadOnly));
  EXPECT_EQ(app.finish(), 0);
  // Read after the program has ended, so the comparison also covers anything written on closing.
  EXPECT_EQ(sql("SELECT group_concat(id || parent_id || position) FROM nodes"), stored);
}

}  // namespace
}  // namespace qm::desktop::tree_move_headless_test
