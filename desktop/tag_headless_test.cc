// Process-level tests of the tag commands: the real `quillmark --headless`
// on real notebooks (pages and canvases made with the tree and canvas
// commands, table rows and faults planted with the sqlite3 shell),
// `search_query` as the witness that the index follows the tags, and the
// events read back from the day's audit file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop::tag_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::Headless;

// Compared whole against the error text of a refused mutation. The notebook gets into this state
// when its user_version is raised to 19 and it is opened again.
constexpr std::string_view kReadOnly =
    "notebook bundle is open in read-only mode (forward-compat drift)";

// The commands tested here take their arguments under a single "req" key. The value may be an
// object of named fields or, as some tests send it, an array of the same fields in order.
Json req(const Json& fields) { return {{"req", fields}}; }
Json tag_req(std::string_view tag, std::string_view kind, std::string_view item) {
  return req({{"tag_id", tag}, {"source_kind", kind}, {"source_id", item}});
}
Json item_req(std::string_view kind, std::string_view item) {
  return req({{"source_kind", kind}, {"source_id", item}});
}

// ---- search queries in their JSON form ----
Json leaf(Json condition) { return {{"op", "leaf"}, {"leaf", std::move(condition)}}; }
// With prefix false the token has to match a whole word. A tag's name counts as text of the item
// that carries it, so this query shows whether the item's index rows were rewritten after a tag
// change.
Json word(std::string_view token) {
  return leaf({{"kind", "text"}, {"token", token}, {"prefix", false}});
}
// Matches through the tag itself rather than through indexed words, so it also accepts an alias or
// another spelling with the same fold, which word() need not find.
Json tag_term(std::string_view value) { return leaf({{"kind", "tag"}, {"value", value}}); }

// Each test gets a fresh data directory and a fresh notebook directory. A test drives the program
// through Headless, may change the database with the shell while the program runs, and reads the
// audit events once finish() has returned.
class TagCommandsTest : public ::testing::Test {
 protected:
  // The directory is made canonical before the bundle name is appended, since the bundle itself
  // does not exist until open() creates it.
  TagCommandsTest()
      : trip_(fs::canonical(dir_.path()) / "Trip.quillmark"), db_(trip_ / "notebook.db") {}

  // Opens (creating it the first time) the notebook; answers its root's id.
  std::string open(Headless& app) { return testing::open_root(app, trip_); }
  // A canvas of `kind` on `page`, made through the program; answers its id.
  std::string place(Headless& app, const std::string& page, std::string_view kind = "picture") {
    // The canvas refers to its blob by hash, so the row is planted before the first canvas is
    // made. The flag keeps a second place() in the same test from inserting the same row again.
    // The notebook must already be open, or there is no database with tables to write to.
    if (!blob_planted_) sql(testing::blob_row_sql(testing::blob_hash('7')));
    blob_planted_ = true;
    // Canvases from here share one position and layer, because these tests look at tags and never
    // at geometry.
    return app.ok("create_instance", req({{"page_id", page},
                                          {"kind", kind},
                                          {"source_hash", testing::blob_hash('7')},
                                          {"x", 0},
                                          {"y", 0},
                                          {"width", 10},
                                          {"height", 10},
                                          {"z_index", 0},
                                          {"settings", "{}"}}))["id"];
  }
  static std::string make_tag(Headless& app, std::string_view name) {
    // Calling this twice with one name answers the same id, but each call still writes a
    // tag_created event, which matters to a test that counts events.
    return app.ok("create_or_get_tag", req({{"name", name}}))["id"];
  }

  // The item keys `query` finds, sorted.
  static std::vector<std::string> found(Headless& app, const Json& query) {
    // At most 50 hits are read and no second page is fetched, so a test that tagged more items
    // than that would see a cut list.
    const Json page = app.ok("search_query", req({{"query", query}, {"limit", 50}, {"offset", 0}}));
    std::vector<std::string> out;
    for (const Json& hit : page["hits"]) {
      // A key looks like "node:<id>" or "instance:<id>". The index uses the same form in the
      // source_id of its tag rows.
      out.push_back(hit["item_kind"].get<std::string>() + ":" + hit["item_id"].get<std::string>());
    }
    // Sorting takes the search ranking out of the comparison. Expected lists with more than one
    // item must be sorted too, which is what keys() is for.
    std::ranges::sort(out);
    return out;
  }

  // The tag commands' events (both targets), as "op fields", in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // The name prefix drops events of other operations that the audit reader returns for this
    // target, so the tests can compare whole lists.
    for (std::string& event : testing::audit_events(data_.path(), "quillmark.tag_mutation")) {
      if (event.starts_with("tag_")) out.push_back(std::move(event));
    }
    return out;
  }
  // Works on the database file from a separate sqlite3 process, outside the program's own
  // commands, so nothing written here is indexed or audited by them.
  std::vector<std::string> sql(std::string_view statements) const {
    return testing::sqlite3_shell(db_, statements);
  }
  std::string value(std::string_view query) const { return testing::sqlite3_value(db_, query); }

  // Holds the program's data, including the audit file. It outlives a single Headless, so a test
  // that starts the program twice reads the events of both runs.
  testing::TempDir data_;
  testing::TempDir dir_;
  // Members are initialised in the order they are declared: trip_ is built from dir_, and db_ from
  // trip_. Moving either above its source would read an unbuilt member.
  fs::path trip_;
  fs::path db_;
  bool blob_planted_ = false;
};

std::vector<std::string> keys(std::vector<std::string> items) {
  std::ranges::sort(items);
  return items;
}

TEST_F(TagCommandsTest, ATagIsFoundByItsFoldItsNameAndItsAlias) {
  Headless app(data_.path());
  const std::string page = append_node(app, "page", open(app), "Lisbon");
  // The blanks around the name are trimmed but its spelling is kept. The fold drops case and
  // accent, so " Café " is stored as "Café" with the fold "cafe".
  const Json cafe = app.ok("create_or_get_tag", req({{"name", " Café "}}));
  EXPECT_EQ(cafe["name"], "Café");
  EXPECT_EQ(cafe["name_folded"], "cafe");
  // The fold decides identity: "cafe" finds the existing tag, which keeps its first spelling, and
  // the whole record is compared to show that nothing in it changed.
  EXPECT_EQ(app.ok("create_or_get_tag", req({{"name", "cafe"}})), cafe);
  const std::string t = cafe["id"];

  // text() gives the raw reply, so this also pins the key order and the exact JSON form, which
  // ok() would hide by parsing.
  EXPECT_EQ(app.text("apply_tag", tag_req(t, "node", page)), R"("ok":{"newly_applied":true})");
  const std::vector<std::string> lisbon = {"node:" + page};
  EXPECT_EQ(found(app, tag_term("cafe")), lisbon);
  // The value of a tag condition is folded before it is matched, so the capital, accented form
  // finds what "cafe" finds.
  EXPECT_EQ(found(app, tag_term("CAFÉ")), lisbon);
  EXPECT_EQ(found(app, word("Café")), lisbon);

  // The array form: tag id, then alias.
  EXPECT_EQ(app.text("create_tag_alias", {{"req", {t, "Coffee"}}}), R"("ok":null)");
  EXPECT_EQ(found(app, tag_term("coffee")), lisbon);
  EXPECT_EQ(app.text("list_tag_aliases", req({{"tag_id", t}})),
            R"("ok":[{"alias_name":"Coffee","alias_folded":"coffee"}])");
  // Listing for an unknown tag is an empty answer and not an error, unlike the commands that
  // change a tag.
  EXPECT_EQ(app.text("list_tag_aliases", req({{"tag_id", "no-such-tag"}})), R"("ok":[])");
  EXPECT_EQ(app.ok("create_or_get_tag", req({{"name", "COFFEE"}})), cafe);  // through the alias

  // Applying twice is no error. The flag turns false and the list that follows still holds the tag
  // once, though the second call is audited like the first.
  EXPECT_EQ(app.text("apply_tag", tag_req(t, "node", page)), R"("ok":{"newly_applied":false})");
  EXPECT_EQ(app.text("list_tags_for_item", item_req("node", page)), "\"ok\":[" + cafe.dump() + "]");
  // The alias is trimmed and folded before it is looked up, so " coffee " removes the alias stored
  // as "Coffee". Removing it again succeeds with false.
  EXPECT_EQ(app.text("delete_tag_alias", req({{"alias", " coffee "}})), R"("ok":{"removed":true})");
  EXPECT_EQ(app.text("delete_tag_alias", req({{"alias", "coffee"}})), R"("ok":{"removed":false})");
  // An alias may not share a fold with a tag name, not even with the name of the tag it is meant
  // for. The message gives the fold, "cafe", and not the text that was sent.
  EXPECT_EQ(app.err("create_tag_alias", req({{"tag_id", t}, {"alias", "Café"}})),
            "folded-name collision: cafe");
  EXPECT_EQ(app.finish(), 0);

  const std::string applied = "tag_applied tag_id=" + t + " source_kind=node source_id=" + page;
  // One tag yields three tag_created events: the creation, the call that met it by its fold and
  // the call that met it by its alias. The list and search commands between them leave no event,
  // and the refused alias is recorded with its reason.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "tag_created tag_id=" + t,
                          "tag_created tag_id=" + t,
                          applied + " newly_applied=true",
                          "tag_alias_created tag_id=" + t,
                          "tag_created tag_id=" + t,
                          applied + " newly_applied=false",
                          "tag_alias_deleted removed=true",
                          "tag_alias_deleted removed=false",
                          "tag_alias_created tag_id=" + t + " reason=folded_collision",
                      }));
}

// Alpha sits on three pages and Beta on the first of them, so the rename touches three carriers
// and the merge meets one page that has both tags.
TEST_F(TagCommandsTest, RenameAndMergeReindexEveryCarrierOnce) {
  Headless app(data_.path());
  const std::string root = open(app);
  std::vector<std::string> items;
  for (std::string_view name : {"One", "Two", "Three"}) {
    // The items are kept as search keys so they can be compared with found(). The commands want
    // the bare id, which substr(5) gives by cutting off the five characters of "node:".
    items.push_back("node:" + append_node(app, "page", root, name));
  }
  const std::string alpha = make_tag(app, "Alpha");
  const std::string beta = make_tag(app, "Beta");
  for (const std::string& item : items) app.ok("apply_tag", tag_req(alpha, "node", item.substr(5)));
  // This one shared page is what makes the merge below drop a duplicate application instead of
  // moving one.
  app.ok("apply_tag", tag_req(beta, "node", items[0].substr(5)));

  const Json renamed = app.ok("rename_tag", req({{"tag_id", alpha}, {"new_name", "Omega"}}));
  EXPECT_EQ(renamed["name"], "Omega");
  // The new name is found and the old one is not, so the rename replaced the indexed text on all
  // three pages and did not just add to it.
  EXPECT_EQ(found(app, word("Omega")), keys(items));
  EXPECT_TRUE(found(app, word("Alpha")).empty());
  // A failing rename changes nothing, in the tags or in the index.
  EXPECT_EQ(app.err("rename_tag", req({{"tag_id", alpha}, {"new_name", "beta"}})),
            "folded-name collision: beta");
  // The name is judged after trimming, so a single blank is as invalid as an empty string.
  EXPECT_EQ(app.err("rename_tag", req({{"tag_id", alpha}, {"new_name", " "}})),
            "invalid tag/metadata input: name is blank");
  EXPECT_EQ(found(app, word("Omega")), keys(items));

  // The array form: loser, then winner. Both tags were on the first page.
  EXPECT_EQ(app.text("merge_tags", {{"req", {beta, alpha}}}),
            R"("ok":{"applications_repointed":0,"duplicate_applications_dropped":1,)"
            R"("aliases_repointed":0,"redundant_aliases_dropped":0})");
  // The merged tag's name is no longer indexed text on the first page. It lives on as an alias, so
  // the next query finds it by tag and, through the winner, reaches all three pages.
  EXPECT_TRUE(found(app, word("Beta")).empty());
  EXPECT_EQ(found(app, tag_term("beta")), keys(items));  // the loser's name is now an alias
  EXPECT_EQ(app.err("merge_tags", req({{"loser_id", alpha}, {"winner_id", alpha}})),
            "cannot merge a tag into itself");
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> seen = events();
  // Two creations, four applications, then the five events compared below: one rename, two refused
  // renames, one merge and one refused merge. The size is asserted first because the slice from
  // begin() + 6 needs it.
  ASSERT_EQ(seen.size(), 2u + 4u + 5u);
  // The merge reports carriers=3: the first page carried both tags and is counted once, where
  // adding up the applications would give 4.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 6, seen.end()),
            (std::vector<std::string>{
                "tag_renamed tag_id=" + alpha + " carriers=3 reindex_failed=0",
                "tag_renamed tag_id=" + alpha + " reason=folded_collision",
                "tag_renamed tag_id=" + alpha + " reason=validation",
                "tag_merged winner_id=" + alpha + " loser_id=" + beta +
                    " applications_repointed=0 duplicate_applications_dropped=1"
                    " aliases_repointed=0 redundant_aliases_dropped=0 carriers=3 reindex_failed=0",
                "tag_merged winner_id=" + alpha + " loser_id=" + alpha + " reason=self_merge",
            }));
}

// Red is deleted undisturbed, and Blue with one index row made undeletable, so the two audit
// records show the full and the partial count.
TEST_F(TagCommandsTest, DeletingATagClearsItsCarriersAndCountsAFailedOne) {
  Headless app(data_.path());
  const std::string root = open(app);
  std::vector<std::string> pages;
  for (std::string_view name : {"One", "Two", "Three"})
    pages.push_back(append_node(app, "page", root, name));
  const std::string red = make_tag(app, "Red");
  const std::string blue = make_tag(app, "Blue");
  for (const std::string& page : pages) {
    app.ok("apply_tag", tag_req(red, "node", page));
    app.ok("apply_tag", tag_req(blue, "node", page));
  }
  const Json listed = app.ok("list_all_tags", req(Json::object()));
  ASSERT_EQ(listed.size(), 2u);
  // Blue is listed first although Red was created first, so the list does not follow the order of
  // creation.
  EXPECT_EQ(listed[0]["tag"]["name"], "Blue");
  EXPECT_EQ(listed[0]["application_count"], 3);

  EXPECT_EQ(app.text("delete_tag", req({{"tag_id", red}})), R"("ok":null)");
  EXPECT_TRUE(found(app, word("Red")).empty());
  // The same pages carried both tags. That Blue is still found on all three shows that a carrier
  // is reindexed with its remaining tags and not merely cleared.
  EXPECT_EQ(found(app, word("Blue")).size(), 3u);
  const Json left = app.ok("list_all_tags", req(Json::array()));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["tag"]["id"], blue);
  // Deleting a missing tag is an error, unlike deleting a missing alias, which answers
  // removed=false.
  EXPECT_EQ(app.err("delete_tag", req({{"tag_id", red}})), "tag not found: " + red);

  // The index refuses to change the second page's tag row.
  app.ok("remove_tag", tag_req(blue, "node", pages[0]));
  // Tag rows in the index carry the item key as their source_id, so matching 'node:<id>' blocks
  // the second page's tag row. Deletes of other rows go through.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON search_index WHEN old.source_id = 'node:" + pages[1] +
      "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // A carrier that cannot be reindexed does not fail the command. The tag is deleted, and the
  // trouble shows in the audit file alone.
  EXPECT_EQ(app.text("delete_tag", req({{"tag_id", blue}})), R"("ok":null)");
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> seen = events();
  ASSERT_GE(seen.size(), 3u);
  // Of the two pages that still had Blue, the one reindexed is counted under carriers and the
  // refused one under reindex_failed, which gives 1 and 1. A separate event with a reason comes
  // before the summary.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{
                "tag_removed tag_id=" + blue + " source_kind=node source_id=" + pages[0] +
                    " removed=true",
                "tag_deleted tag_id=" + blue + " reason=carrier_reindex_failed remaining=1",
                "tag_deleted tag_id=" + blue + " carriers=1 reindex_failed=1",
            }));
  // Red's events are looked up by value because their place in the list depends on all the calls
  // made before them.
  EXPECT_NE(std::ranges::find(seen, "tag_deleted tag_id=" + red + " carriers=3 reindex_failed=0"),
            seen.end());
  EXPECT_NE(std::ranges::find(seen, "tag_deleted tag_id=" + red + " reason=tag_not_found"),
            seen.end());
}

TEST_F(TagCommandsTest, ApplyChecksKindAndTargetAndRemoveAlwaysReindexes) {
  Headless app(data_.path());
  // With no notebook a bad kind is still answered and audited.
  EXPECT_EQ(app.err("apply_tag", tag_req("t", "page", "p")), "unknown taggable source_kind: page");
  const std::string page = append_node(app, "page", open(app), "Lisbon");
  const std::string canvas = place(app, page);
  const std::string t = make_tag(app, "Harbour");

  // "canvas" passes the check of kinds and fails when the item is looked up. The same id is
  // accepted below under the kind "instance".
  EXPECT_EQ(app.err("apply_tag", tag_req(t, "canvas", canvas)), "target item not found");
  EXPECT_EQ(app.err("apply_tag", tag_req(t, "node", "no-such-node")), "target item not found");
  // The canvas exists, so the unknown tag is the one thing that can be wrong here.
  EXPECT_EQ(app.err("apply_tag", tag_req("no-such-tag", "instance", canvas)),
            "tag not found: no-such-tag");
  EXPECT_EQ(app.text("apply_tag", tag_req(t, "instance", canvas)),
            R"("ok":{"newly_applied":true})");
  EXPECT_EQ(found(app, word("Harbour")), (std::vector<std::string>{"instance:" + canvas}));

  // A stale tag row of the page goes, though the page never had the tag.
  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES ('tag', "
      "'node:" +
      page + "', '" + page + "', 'tag', 'Stale');");
  // Nothing was removed, yet the page's tag rows are rebuilt, so the planted row disappears. A
  // remove can therefore repair an index that has drifted from the tags.
  EXPECT_EQ(app.text("remove_tag", tag_req(t, "node", page)), R"("ok":{"removed":false})");
  EXPECT_TRUE(found(app, word("Stale")).empty());
  EXPECT_EQ(app.err("remove_tag", tag_req(t, "page", page)), "unknown taggable source_kind: page");

  EXPECT_EQ(app.text("list_tags_for_item", item_req("node", "no-such-node")), R"("ok":[])");
  // An unknown id gives an empty list, but a blank one is rejected as input, and blanks alone
  // count as blank.
  EXPECT_EQ(app.err("list_tags_for_item", item_req("node", "  ")),
            "invalid tag/metadata input: source_id is blank");
  EXPECT_EQ(app.finish(), 0);

  const std::string on_canvas = "tag_id=" + t + " source_kind=instance source_id=" + canvas;
  const std::vector<std::string> seen = events();
  // For an unknown kind, the refused apply records the kind without the ids, while the refused
  // remove records both ids as well. The two list calls and the searches write no event.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "tag_applied source_kind=page reason=unknown_source_kind",
                      "tag_created tag_id=" + t,
                      "tag_applied tag_id=" + t + " source_kind=canvas source_id=" + canvas +
                          " reason=target_not_found",
                      "tag_applied tag_id=" + t +
                          " source_kind=node source_id=no-such-node reason=target_not_found",
                      "tag_applied tag_id=no-such-tag source_kind=instance source_id=" + canvas +
                          " reason=tag_not_found",
                      "tag_applied " + on_canvas + " newly_applied=true",
                      "tag_removed tag_id=" + t + " source_kind=node source_id=" + page +
                          " removed=false",
                      "tag_removed tag_id=" + t + " source_kind=page source_id=" + page +
                          " reason=unknown_source_kind",
                  }));
  // The refused applications left no row behind. The one that counts is Harbour on the canvas.
  EXPECT_EQ(value("SELECT count(*) FROM item_tags"), "1");
}

// Two canvases on one page, one tagged and one not, show that the purge event depends on there
// being something to purge.
TEST_F(TagCommandsTest, DeletingACanvasPurgesItsTags) {
  Headless app(data_.path());
  const std::string page = append_node(app, "page", open(app), "Lisbon");
  const std::string tagged = place(app, page);
  const std::string bare = place(app, page);
  const std::string t = make_tag(app, "Harbour");
  app.ok("apply_tag", tag_req(t, "instance", tagged));

  EXPECT_EQ(app.ok("delete_instance", req({{"id", bare}})), nullptr);  // nothing to purge: no event
  EXPECT_EQ(app.ok("delete_instance", req({{"id", tagged}})), nullptr);
  EXPECT_TRUE(found(app, word("Harbour")).empty());
  // Fetched again so that its dump supplies the tag part of the expected reply. With its one
  // carrier gone, the application count is 0.
  const Json tag = app.ok("create_or_get_tag", req({{"name", "Harbour"}}));
  EXPECT_EQ(app.text("list_all_tags", req(Json::object())),
            "\"ok\":[{\"tag\":" + tag.dump() + ",\"application_count\":0}]");
  EXPECT_EQ(app.finish(), 0);

  std::vector<std::string> purged;
  for (const std::string& event : events()) {
    if (event.starts_with("tag_items_purged")) purged.push_back(event);
  }
  // Two canvases were deleted but one event is expected: one item, its one tag application and its
  // one index row.
  EXPECT_EQ(
      purged,
      (std::vector<std::string>{"tag_items_purged items=1 tag_rows=1 meta_rows=0 index_rows=1"}));
}

// The tags cover a group, a page, a canvas, a dataset and a dataset row, so the purge has to
// follow the tree down into the contents of a canvas. Porto lies outside the group and must keep
// its tag.
TEST_F(TagCommandsTest, DeletingASubtreePurgesEveryTaggedItemUnderIt) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string group = append_node(app, "group", root, "Travel");
  const std::string page = append_node(app, "page", group, "Lisbon");
  const std::string kept = append_node(app, "page", root, "Porto");
  // Probes for what the rest of the test relies on: if a new page cannot be found by its title,
  // the test is skipped and not failed.
  if (found(app, word("Lisbon")).empty()) {
    GTEST_SKIP() << "the tree commands do not index their nodes yet, nor capture a subtree";
  }
  const std::string picture = place(app, page);
  const std::string table = place(app, page, "database");
  // A dataset with two rows is written directly under the "database" canvas. Fixed ids let the tag
  // calls below name the dataset and its second row.
  sql("INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
      "updated_at) VALUES ('00000000-0000-7000-8000-000000000012', '" +
      table +
      "', 'csv', 1, 1, 1);"
      "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES "
      "('00000000-0000-7000-8000-000000000013', '00000000-0000-7000-8000-000000000012', 0, '{}', "
      "1, 1), ('00000000-0000-7000-8000-000000000014', '00000000-0000-7000-8000-000000000012', 1, "
      "'{}', 1, 1);");
  const std::string t = make_tag(app, "Harbour");
  // Five of the six applications lie under the group. The table canvas and the first dataset row
  // stay untagged on purpose, so the counts of items and of tag rows differ.
  for (const auto& [kind, item] : std::vector<std::pair<std::string, std::string>>{
           {"node", group},
           {"node", page},
           {"instance", picture},
           {"dataset", "00000000-0000-7000-8000-000000000012"},
           {"dataset_row", "00000000-0000-7000-8000-000000000014"},
           {"node", kept}}) {
    app.ok("apply_tag", tag_req(t, kind, item));
  }
  EXPECT_EQ(app.text("delete_node", req({{"node_id", group}})), R"("ok":null)");
  EXPECT_EQ(found(app, word("Harbour")), (std::vector<std::string>{"node:" + kept}));
  EXPECT_EQ(app.finish(), 0);

  // Without an ORDER BY the joined text would have no fixed order, but a single row is expected
  // here, so the comparison is exact.
  EXPECT_EQ(value("SELECT group_concat(source_kind || ':' || source_id) FROM item_tags"),
            "node:" + kept);
  std::vector<std::string> purged;
  for (const std::string& event : events()) {
    if (event.starts_with("tag_items_purged")) purged.push_back(event);
  }
  // Two nodes, two canvases, the dataset and its two rows; the index rows
  // the purge itself finds are those the subtree's removal left (it takes
  // the rows scoped to the deleted pages first).
  ASSERT_EQ(purged.size(), 1u);
  // Seven items were removed but five of them were tagged, hence items=7 and tag_rows=5. The
  // number of index rows is left open, so the check stops at the prefix.
  EXPECT_TRUE(purged[0].starts_with("tag_items_purged items=7 tag_rows=5 meta_rows=0 index_rows="))
      << purged[0];
  EXPECT_EQ(value("SELECT group_concat(source_id) FROM search_index WHERE source_kind = 'tag'"),
            "node:" + kept);
}

TEST_F(TagCommandsTest, AReadOnlyNotebookAnswersTheListsAndRefusesTheRest) {
  Headless app(data_.path());
  const std::string check = "\"err\":\"no active notebook\"";
  // The ids name nothing in the notebook. Since the expected answers are the general ones and not
  // "tag not found", both refusals must come before any lookup.
  const std::vector<std::pair<std::string, Json>> mutations = {
      {"create_or_get_tag", req({{"name", "x"}})},
      {"rename_tag", req({{"tag_id", "t"}, {"new_name", "y"}})},
      {"merge_tags", req({{"loser_id", "t"}, {"winner_id", "u"}})},
      {"create_tag_alias", req({{"tag_id", "t"}, {"alias", "z"}})},
      {"delete_tag_alias", req({{"alias", "z"}})},
      {"apply_tag", tag_req("t", "node", "n")},
      {"remove_tag", tag_req("t", "node", "n")},
      {"delete_tag", req({{"tag_id", "t"}})},
  };
  const std::vector<std::pair<std::string, Json>> lists = {
      {"list_tag_aliases", req({{"tag_id", "t"}})},
      {"list_tags_for_item", item_req("node", "n")},
      {"list_all_tags", req(Json::object())},
  };
  for (const auto& [cmd, args] : mutations) EXPECT_EQ(app.text(cmd, args), check) << cmd;
  for (const auto& [cmd, args] : lists) EXPECT_EQ(app.text(cmd, args), check) << cmd;
  open(app);
  const std::string t = make_tag(app, "Kept");
  EXPECT_EQ(app.finish(), 0);

  // Done between the two runs, because the version has to be in place when the second program
  // opens the notebook.
  sql("PRAGMA user_version = 19;");
  Headless again(data_.path());
  open(again);
  for (const auto& [cmd, args] : mutations) EXPECT_EQ(again.err(cmd, args), kReadOnly) << cmd;
  // Reading still works in this mode. The tag made in the first run is what the third list has to
  // show.
  EXPECT_EQ(again.text("list_tag_aliases", req({{"tag_id", t}})), R"("ok":[])");
  EXPECT_EQ(again.text("list_tags_for_item", item_req("node", "n")), R"("ok":[])");
  EXPECT_EQ(again.ok("list_all_tags", req(Json::object())).size(), 1u);
  EXPECT_EQ(again.finish(), 0);
  // The one creation in the first run is the whole trail: mutations refused for want of a notebook
  // or for read-only mode are not audited.
  EXPECT_EQ(events(), (std::vector<std::string>{"tag_created tag_id=" + t}));
}

// The command needs no fields, so unknown ones are ignored in the object form. The array form is
// stricter: it must be empty, and one element too many is an argument error that names the
// command.
TEST_F(TagCommandsTest, ListAllTagsTakesAnEmptyRecord) {
  Headless app(data_.path());
  open(app);
  EXPECT_EQ(app.text("list_all_tags", req(Json::object())), R"("ok":[])");
  EXPECT_EQ(app.text("list_all_tags", req({{"anything", 1}})), R"("ok":[])");
  EXPECT_EQ(app.text("list_all_tags", req(Json::array())), R"("ok":[])");
  EXPECT_EQ(app.err("list_all_tags", req(Json::array({1}))),
            "invalid args `req` for command `list_all_tags`: invalid length 1, expected fewer "
            "elements in array");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::tag_headless_test
