// Process-level tests of the tree commands: the real `quillmark --headless`
// on real notebooks, rows crafted and inspected with the sqlite3 shell
// behind the program's back, and every reply compared as the exact text the
// program wrote. A node row's expected text is built by the shell itself
// (json_object over the stored row), so the reply form is checked against
// the database, not against the program's own writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::tree_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::kNodeRowJson;
using testing::ok_text;
using testing::sql_text;

// Runs a child program through Headless, sends it tree commands as JSON and compares each reply
// with text computed by the sqlite3 shell from the same database. The helpers build request
// arguments, while the fixture opens the notebook, adds nodes and renders stored rows as the reply
// should show them. A test goes through building a tree, issuing commands that should succeed or
// be refused, and checking both the reply and the stored rows. Several tests then finish the
// program and read the audit events, whose number and order include the inserts made during setup.
constexpr std::string_view kReadOnly =
    "notebook bundle is open in read-only mode (forward-compat drift)";
// Shaped like a UUID but never inserted by these tests, so it stands for a missing node: reads
// answer null or an empty list, while rename and delete answer "node not found".
constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";

// The tree's events (both targets) as "op fields", in order.
std::vector<std::string> tree_events(const fs::path& data_home) {
  return testing::audit_events(data_home, "quillmark.hierarchy_mutation");
}

// {"req": {key: value}} (built by key: a lone pair in braces is ambiguous).
Json req_of(std::string_view key, const Json& value) {
  // A null Json turns into an object at its first operator[], so req_of("node_id", "x") gives
  // {"req":{"node_id":"x"}}.
  Json args;
  args["req"][std::string(key)] = value;
  return args;
}
Json node_ref(std::string_view id) { return req_of("node_id", id); }
// The parent is a Json and not a string so that nullptr can be passed, which asks for the root
// level.
Json children(const Json& parent) { return req_of("parent_id", parent); }
Json rename_req(std::string_view id, std::string_view name) {
  return {{"req", {{"node_id", id}, {"new_name", name}}}};
}
Json append() { return {{"type", "append"}}; }
Json prepend() { return {{"type", "prepend"}}; }
// The sibling must already lie under the parent named in the same request; any other id gets
// sibling_id_not_under_parent.
Json after(std::string_view id) { return {{"type", "after"}, {"sibling_id", id}}; }
Json before(std::string_view id) { return {{"type", "before"}, {"sibling_id", id}}; }
// The parent may be null here too, which names the root level. Position defaults to the end of the
// parent's children, so tests name a place only where the order matters.
Json insert(std::string_view kind, const Json& parent, std::string_view name,
            const Json& position = append()) {
  return {{"req", {{"kind", kind}, {"parent_id", parent}, {"name", name}, {"position", position}}}};
}

// Fixture for the tests below. The program and the shell work on the same database, so a test can
// change a row with sql() while the program runs and the next command must see it. Expected texts
// are built from the rows as they stand at the moment of the call, so they have to be asked for
// after the command that changes them.
class TreeCommandsTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook; answers its root's id.
  std::string open(Headless& app) { return open_trip(app); }

  // Inserts through the program; answers the new node's id.
  std::string add(Headless& app, std::string_view kind, const std::string& parent,
                  std::string_view name, const Json& position = append()) {
    // The id comes from the reply because later commands address nodes by id, and names need not
    // be unique.
    return app.ok("insert_node", insert(kind, parent, name, position))["id"].get<std::string>();
  }

  // The stored row of `id` in reply form.
  std::string row_text(std::string_view id) const {
    // If the row is gone the shell prints nothing, so the expected text has no value in it and
    // cannot match a reply that carries a node.
    return sql("SELECT " + std::string(kNodeRowJson) + " FROM nodes WHERE id = " + sql_text(id));
  }
  // The stored children of `parent` in reply form, in position order.
  std::string list_text(std::string_view parent) const {
    // group_concat over no rows is null, and null joined to a bracket is null again; coalesce
    // turns that into an empty string, so a parent without children gives "[]". The inner ORDER BY
    // sets the order in which the rows are joined.
    return sql("SELECT '[' || coalesce(group_concat(row, ','), '') || ']' FROM (SELECT " +
               std::string(kNodeRowJson) +
               " AS row FROM nodes WHERE parent_id = " + sql_text(parent) + " ORDER BY position)");
  }
  // Reads the order from the program's reply and not from the table, so it shows what a client of
  // get_children would see.
  std::vector<std::string> names_under(Headless& app, const std::string& parent) {
    std::vector<std::string> out;
    for (const Json& row : app.ok("get_children", children(parent))) out.push_back(row["name"]);
    return out;
  }
};

TEST_F(TreeCommandsTest, ReadsOfRootsAndUnknownIdsAndTheShapeOfRequests) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string roots = ok_text("[" + row_text(root) + "]");
  // A request without parent_id and one with a null parent_id both mean the root level, so they
  // must give the same text.
  EXPECT_EQ(app.text("get_children", {{"req", Json::object()}}), roots);
  EXPECT_EQ(app.text("get_children", children(nullptr)), roots);
  // An array is read as the fields by position. An object may leave parent_id out, but an array
  // with no element is refused while the arguments are parsed.
  EXPECT_EQ(app.text("get_children", {{"req", Json::array()}}),
            err_text("invalid args `req` for command `get_children`: invalid length 0, expected "
                     "struct GetChildrenRequest with 1 element"));
  const std::string root_reply = app.text("get_node", node_ref(root));
  EXPECT_EQ(root_reply, ok_text(row_text(root)));
  // A missing node is no error for reads: the node is null and its list of children is empty.
  EXPECT_EQ(app.text("get_node", node_ref(kUnknownId)), ok_text("null"));
  EXPECT_EQ(app.text("get_children", children(kUnknownId)), ok_text("[]"));

  // Kinds are matched with their case. This fails in argument parsing, before the tree is touched,
  // and so leaves no entry in the events checked at the end.
  EXPECT_EQ(app.text("insert_node", insert("Page", root, "Day 1")),
            err_text("invalid args `req` for command `insert_node`: unknown variant `Page`, "
                     "expected one of `notebook`, `group`, `page`"));
  // The array form: kind, parent, name, place.
  const Json answer = app.call("insert_node", {{"req", {"group", root, "Days", {"append"}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::string days = answer["ok"]["id"];
  // ok_text gives only the "ok" member, so the braces and the request's id are put around it here.
  // The id is taken from the answer itself; what is checked is the order of the keys and that
  // there are no others.
  EXPECT_EQ(answer.dump(), "{\"id\":" + answer["id"].dump() + "," + ok_text(row_text(days)) + "}");
  EXPECT_EQ(
      sql("SELECT kind || ' ' || parent_id || ' ' || name FROM nodes WHERE id = " + sql_text(days)),
      "group " + root + " Days");

  // A page at root level: the kind rule refuses it, and no row is left.
  EXPECT_EQ(app.text("insert_node",
                     {{"req", {{"kind", "page"}, {"name", "Loose"}, {"position", append()}}}}),
            err_text("parent kind violation: kind \"page\" under parent_kind None"));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name = 'Loose'"), "0");
  const std::string listed = app.text("get_children", children(nullptr));
  EXPECT_EQ(listed, ok_text("[" + row_text(root) + "]"));
  EXPECT_EQ(app.finish(), 0);

  // Creating the notebook already writes an insert event for the root, with an empty parent. The
  // refused page is recorded under a move_rejected name and with an empty node_id, since it never
  // got one. The bad variant and the reads add nothing.
  EXPECT_EQ(tree_events(data_.path()),
            (std::vector<std::string>{
                "node_inserted node_id=" + root + " kind=notebook parent_id=",
                "node_inserted node_id=" + days + " kind=group parent_id=" + root,
                "move_rejected_parent_kind node_id= kind=page reason=parent_kind_violation",
            }));
}

TEST_F(TreeCommandsTest, SiblingOrderFollowsEachPlacement) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "G");
  add(app, "page", g, "A");
  const std::string b = add(app, "page", g, "B");
  // Prepending to a group that has children must go ahead of A, giving C, A, B.
  const std::string c = add(app, "page", g, "C", prepend());
  EXPECT_EQ(names_under(app, g), (std::vector<std::string>{"C", "A", "B"}));
  // The four inserts cover both ends and both kinds of gap: after C falls between C and A, after B
  // is past the end, before C is ahead of the start, and before "after last" falls between B and
  // that page.
  add(app, "page", g, "after first", after(c));
  const std::string last = add(app, "page", g, "after last", after(b));
  add(app, "page", g, "before first", before(c));
  add(app, "page", g, "before last", before(last));
  EXPECT_EQ(names_under(app, g), (std::vector<std::string>{"before first", "C", "after first", "A",
                                                           "B", "before last", "after last"}));
  const std::string listed = app.text("get_children", children(g));
  // The table is sorted by its stored position, so this ties the order in the reply to the stored
  // keys.
  EXPECT_EQ(listed, ok_text(list_text(g)));

  // The group's own id and a node under another parent are not siblings.
  const std::string other = add(app, "group", root, "Other");
  const std::string elsewhere = add(app, "page", other, "Elsewhere");
  const std::string not_under = err_text("invalid position: sibling_id_not_under_parent");
  // The parent's own id, a page of another group and an id without a row all get the same reason,
  // so the reply does not tell which of these was wrong.
  for (const Json& position : {after(g), before(g), after(elsewhere), before(kUnknownId)}) {
    EXPECT_EQ(app.text("insert_node", insert("page", g, "stray", position)), not_under)
        << position.dump();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name = 'stray'"), "0");
  // Three pages by append and prepend plus four placed beside a sibling make 7; the four refused
  // inserts must not have raised the stored count.
  EXPECT_EQ(sql("SELECT child_count FROM nodes WHERE id = " + sql_text(g)), "7");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(TreeCommandsTest, NamesAreCheckedInBytesBeforeAnyWrite) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string page_group = add(app, "group", root, "Names");
  const std::string page = add(app, "page", page_group, "Before");
  std::string two_byte;
  // Each character takes two bytes in UTF-8, so 128 of them make 256 bytes. The limit is 255, and
  // a count of characters would have let this name through.
  for (int i = 0; i < 128; ++i) two_byte += "\u00e9";
  const struct {
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {std::string(255, 'a'), ""},
      {two_byte, "invalid position: name_too_long"},
      {std::string(256, 'a'), "invalid position: name_too_long"},
      {"Tab\there", ""},
      {"Line\nfeed", "invalid position: name_contains_control_char"},
      {"Carriage\rreturn", "invalid position: name_contains_control_char"},
      {"", "invalid position: name_empty"},
      {" spaced ", ""},
  };
  // Each name goes through insert and rename, which must agree. The same page is renamed every
  // time, so it carries the last accepted name until the next one replaces it.
  for (const auto& c : cases) {
    const Json inserted = app.call("insert_node", insert("page", page_group, c.name));
    const Json renamed = app.call("rename_node", rename_req(page, c.name));
    if (c.refusal.empty()) {
      ASSERT_TRUE(inserted.contains("ok")) << inserted.dump();
      const std::string id = inserted["ok"]["id"];
      const std::string got = app.text("get_node", node_ref(id));
      EXPECT_EQ(got, ok_text(row_text(id)));
      // Two rows hold the name at this point: the page just inserted and the renamed one. For "
      // spaced " this also shows that the outer spaces are stored and not trimmed.
      EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name = " + sql_text(c.name)), "2")
          << "inserted and renamed: " << c.name;
      // value() falls back to null when the reply has no "ok", so a refused rename fails the
      // comparison instead of throwing.
      EXPECT_EQ(renamed.value("ok", Json())["name"], c.name);
    } else {
      EXPECT_EQ(inserted.value("err", Json()), c.refusal) << c.name;
      EXPECT_EQ(renamed.value("err", Json()), c.refusal) << c.name;
      EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name = " + sql_text(c.name)), "0") << c.name;
    }
  }
  // The group now holds four pages, the renamed one and three accepted inserts, so the escaping of
  // a tab inside a list is compared with the shell's.
  const std::string listed = app.text("get_children", children(page_group));
  EXPECT_EQ(listed, ok_text(list_text(page_group)));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(TreeCommandsTest, AnArchivedGroupRefusesEveryChangeInside) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Old");
  const std::string p = add(app, "page", g, "Kept");
  // Only the group's row is flagged. The page keeps is_archived = 0, so refusing to change it
  // depends on the state of its ancestor.
  sql("UPDATE nodes SET is_archived = 1 WHERE id = " + sql_text(g));
  // Joins every row's id, name and update time, so an added, removed, renamed or merely touched
  // row changes the string.
  const std::string stored = sql("SELECT group_concat(id || name || updated_at) FROM nodes");

  const auto archived = [](std::string_view id) {
    return err_text("node is in an archived subtree (immutable): " + std::string(id));
  };
  // An insert has no node of its own yet, so the message names the archived parent; rename and
  // delete name the node they were given.
  EXPECT_EQ(app.text("insert_node", insert("page", g, "New")), archived(g));
  EXPECT_EQ(app.text("rename_node", rename_req(p, "Renamed")), archived(p));
  EXPECT_EQ(app.text("delete_node", node_ref(p)), archived(p));
  EXPECT_EQ(app.text("delete_node", node_ref(g)), archived(g));
  EXPECT_EQ(sql("SELECT group_concat(id || name || updated_at) FROM nodes"), stored);
  const std::string group_reply = app.text("get_node", node_ref(g));
  EXPECT_EQ(group_reply, ok_text(row_text(g)));
  // The column holds 1, but the reply must carry a JSON boolean.
  EXPECT_EQ(app.ok("get_node", node_ref(g))["is_archived"], true);
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> events = tree_events(data_.path());
  // Three inserts (root, group, page) and four refusals. The assertion also keeps begin() + 3
  // below within the vector.
  ASSERT_EQ(events.size(), 7u);
  // A refusal keeps the event name of the change that was asked for; the placeholder kind and the
  // reason, in place of parent_id, mark it as not done.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{
                "node_inserted node_id=" + g + " kind=<archived> reason=node_is_archived",
                "node_renamed node_id=" + p + " kind=<archived> reason=node_is_archived",
                "node_deleted node_id=" + p + " kind=<archived> reason=node_is_archived",
                "node_deleted node_id=" + g + " kind=<archived> reason=node_is_archived",
            }));
}

TEST_F(TreeCommandsTest, DeletingTakesTheSubtreeAndUnknownIdsChangeNothing) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string keep = add(app, "group", root, "Keep");
  const std::string g = add(app, "group", root, "Trip days");
  // Elements of a braced list are evaluated from left to right, so Day 1 is inserted before Day 2.
  const std::vector<std::string> inside = {add(app, "page", g, "Day 1"),
                                           add(app, "page", g, "Day 2")};
  const std::string sub = add(app, "group", g, "Side trips");
  const std::string p3 = add(app, "page", sub, "Day 3");
  // child_count covers direct children only: Keep and Trip days make 2, whatever lies below them.
  EXPECT_EQ(app.ok("get_node", node_ref(root))["child_count"], 2);

  EXPECT_EQ(app.text("delete_node", node_ref(g)), ok_text("null"));
  // The group, its two pages, the inner group and the page inside that must all be gone; the total
  // of 2 that follows leaves just the root and Keep.
  EXPECT_EQ(
      sql("SELECT count(*) FROM nodes WHERE id IN (" + sql_text(g) + "," + sql_text(inside[0]) +
          "," + sql_text(inside[1]) + "," + sql_text(sub) + "," + sql_text(p3) + ")"),
      "0");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes"), "2");
  const std::string root_reply = app.text("get_node", node_ref(root));
  EXPECT_EQ(root_reply, ok_text(row_text(root)));
  EXPECT_EQ(app.ok("get_node", node_ref(root))["child_count"], 1);
  const std::string children_reply = app.text("get_children", children(root));
  EXPECT_EQ(children_reply, ok_text("[" + row_text(keep) + "]"));
  EXPECT_EQ(app.text("get_node", node_ref(p3)), ok_text("null"));

  const std::string not_found = err_text("node not found: " + std::string(kUnknownId));
  EXPECT_EQ(app.text("rename_node", rename_req(kUnknownId, "Ghost")), not_found);
  EXPECT_EQ(app.text("delete_node", node_ref(kUnknownId)), not_found);
  // A deleted id is treated like one that never existed, so a second delete is an error and not a
  // silent success.
  EXPECT_EQ(app.text("delete_node", node_ref(g)), err_text("node not found: " + g));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes"), "2");
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> events = tree_events(data_.path());
  ASSERT_EQ(events.size(), 10u) << "seven inserts, then";
  // One event stands for the whole subtree although five rows went away.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 7, events.end()),
            (std::vector<std::string>{
                "node_deleted node_id=" + g + " kind=group parent_id=" + root,
                "delete_rejected_not_found node_id=" + std::string(kUnknownId) +
                    " kind=<unknown> reason=not_found",
                "delete_rejected_not_found node_id=" + g + " kind=<unknown> reason=not_found",
            }))
      << "the unknown rename writes no event";
}

TEST_F(TreeCommandsTest, ANotebookOfANewerSchemaIsReadButNotWritten) {
  // Declared outside the block because the ids are needed again after the first program has ended.
  std::string root, g;
  {
    Headless app(data_.path());
    // Nothing open: every command says so, reads included.
    EXPECT_EQ(app.text("get_node", node_ref(kUnknownId)), err_text("no active notebook"));
    EXPECT_EQ(app.text("get_children", {{"req", Json::object()}}), err_text("no active notebook"));
    EXPECT_EQ(app.text("insert_node", insert("notebook", nullptr, "Trip")),
              err_text("no active notebook"));
    EXPECT_EQ(app.text("rename_node", rename_req(kUnknownId, "x")), err_text("no active notebook"));
    EXPECT_EQ(app.text("delete_node", node_ref(kUnknownId)), err_text("no active notebook"));
    root = open(app);
    g = add(app, "group", root, "Days");
    EXPECT_EQ(app.finish(), 0);
  }
  // user_version is an integer that SQLite keeps in the database file for the application's use.
  // It is changed between the two runs, so the second program meets the new value when it opens
  // the notebook.
  sql("PRAGMA user_version = 19");
  const std::string stored = sql("SELECT group_concat(id || name || updated_at) FROM nodes");

  Headless app(data_.path());
  EXPECT_EQ(app.ok("open_notebook", {{"req", {{"path", trip_.string()}}}})["root_nodes"].size(),
            1u);
  // These requests name existing nodes and valid names, so the mode is the only ground for
  // refusing them.
  EXPECT_EQ(app.text("insert_node", insert("page", g, "Day 1")), err_text(kReadOnly));
  EXPECT_EQ(app.text("rename_node", rename_req(g, "Weeks")), err_text(kReadOnly));
  EXPECT_EQ(app.text("delete_node", node_ref(g)), err_text(kReadOnly));
  const std::string group_reply = app.text("get_node", node_ref(g));
  EXPECT_EQ(group_reply, ok_text(row_text(g)));
  const std::string listed = app.text("get_children", children(root));
  EXPECT_EQ(listed, ok_text(list_text(root)));
  EXPECT_EQ(app.finish(), 0);
  // Compared after the program has ended, so a write made while closing would show up too.
  EXPECT_EQ(sql("SELECT group_concat(id || name || updated_at) FROM nodes"), stored);
}

}  // namespace
}  // namespace qm::desktop::tree_headless_test
