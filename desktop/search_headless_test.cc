// Process-level tests of the search commands: the real `quillmark --headless`
// on real notebooks whose nodes, canvases, tables, tags and index rows are
// written with the sqlite3 shell behind the program's back (the hooks that
// keep the index in step are not the commands under test). Rankings are
// checked against bm25 as the shell computes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::search_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::ok_text;

std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012d", n);
  return buf;
}

// ---- query trees in their JSON form ----

Json leaf(Json condition) { return {{"op", "leaf"}, {"leaf", std::move(condition)}}; }
Json text(std::string_view token, bool prefix = false) {
  return leaf({{"kind", "text"}, {"token", token}, {"prefix", prefix}});
}
Json tag(std::string_view value) { return leaf({{"kind", "tag"}, {"value", value}}); }
Json kind(std::string_view value) { return leaf({{"kind", "kind"}, {"value", value}}); }
Json glob(std::string_view pattern) {
  return leaf({{"kind", "glob"}, {"pattern", pattern}, {"field", nullptr}});
}
Json geo() {
  return leaf(
      {{"kind", "geo_box"}, {"min_lat", 0}, {"min_lon", 0}, {"max_lat", 1}, {"max_lon", 1}});
}
Json op(std::string_view name, Json left, Json right) {
  return {{"op", name}, {"left", std::move(left)}, {"right", std::move(right)}};
}
// A balanced tree of `leaves` text leaves: 2 × leaves − 1 nodes.
Json balanced(int leaves) {
  if (leaves == 1) return text("w");
  return op("or", balanced(leaves / 2), balanced(leaves - leaves / 2));
}

Json search_req(const Json& query, int limit = 20, int offset = 0) {
  return {{"req", {{"query", query}, {"limit", limit}, {"offset", offset}}}};
}
Json parse_req(std::string_view text, std::string_view mode) {
  return {{"req", {{"text", text}, {"mode", mode}}}};
}
const Json kNoRequest = {{"req", Json::object()}};

// The item keys of a page of hits, in order.
std::vector<std::string> keys_of(const Json& page) {
  std::vector<std::string> out;
  for (const Json& hit : page["hits"]) {
    out.push_back(hit["item_kind"].get<std::string>() + ":" + hit["item_id"].get<std::string>());
  }
  return out;
}

class SearchCommandsTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook; answers its root's id.
  std::string open(Headless& app) { return open_trip(app); }
  std::vector<std::string> sql(std::string_view statements) const {
    return testing::sqlite3_shell(db_, statements);
  }
  std::string value(std::string_view query) const { return testing::sqlite3_value(db_, query); }

  // Under the root: group "Travel" (1) with pages "Lisbon" (2) and "Porto"
  // (3). On Lisbon a rich-text canvas (10) and a picture (11); on Porto a
  // table (12, dataset 13: columns Price and Item, rows 16 and 17) and a
  // hidden table (20, dataset 21, row 22). Tag "x" on both pages, and Lisbon's
  // tag row reads "draft". Every index row as the extractors write it.
  void fill(const std::string& root) {
    const std::string r = "'" + root + "'";
    const auto q = [](int n) { return "'" + id(n) + "'"; };
    sql("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES (" +
        q(1) + ", 'group', " + r + ", 'Travel', '90', unixepoch(), unixepoch()), (" + q(2) +
        ", 'page', " + q(1) + ", 'Lisbon', '80', unixepoch(), unixepoch()), (" + q(3) +
        ", 'page', " + q(1) + ", 'Porto', '90', unixepoch(), unixepoch());" +
        "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES (printf('%064d', 0), "
        "1, 1, 1);" +
        "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
        "settings, schema_version, created_at, updated_at) VALUES (" +
        q(10) + ", " + q(2) + ", 'rich_text', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1), (" +
        q(11) + ", " + q(2) + ", 'picture', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1), (" +
        q(12) + ", " + q(3) + ", 'database', printf('%064d', 0), 0, 0, 1, 1, '{}', 1, 1, 1), (" +
        q(20) + ", " + q(3) +
        ", 'database', printf('%064d', 0), 0, 0, 1, 1, '{\"hidden\":true}', 1, 1, 1);" +
        "INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
        "updated_at) VALUES (" +
        q(13) + ", " + q(12) + ", 'csv', 1, 1, 1), (" + q(21) + ", " + q(20) +
        ", 'csv', 1, 1, 1);" +
        "INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, created_at, "
        "updated_at) VALUES (" +
        q(14) + ", " + q(13) + ", 'c1', 'Price', 0, 1, 1), (" + q(15) + ", " + q(13) +
        ", 'c2', 'Item', 1, 1, 1), (" + q(23) + ", " + q(21) + ", 'c1', 'Secret', 0, 1, 1);" +
        "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES (" +
        q(16) + ", " + q(13) + ", 0, '{}', 1, 1), (" + q(17) + ", " + q(13) +
        ", 1, '{}', 1, 1), (" + q(22) + ", " + q(21) + ", 0, '{}', 1, 1);" +
        "INSERT INTO tags (id, name, name_folded, created_at, updated_at) VALUES (" + q(30) +
        ", 'x', 'x', 1, 1);" +
        "INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) VALUES (" + q(31) +
        ", " + q(30) + ", 'node', " + q(2) + ", 1), (" + q(32) + ", " + q(30) + ", 'node', " +
        q(3) + ", 1);" +
        "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
        "('node', " +
        q(1) + ", " + r + ", 'name', 'Travel'), ('node', " + q(2) + ", " + r +
        ", 'name', 'Lisbon'), ('node', " + q(3) + ", " + r + ", 'name', 'Porto'), ('canvas', " +
        q(10) + ", " + q(2) + ", 'title', 'Tram routes'), ('canvas', " + q(10) + ", " + q(2) +
        ", 'body', 'The yellow tram climbs'), ('picture_caption', " + q(11) + ", " + q(2) +
        ", 'caption', 'Harbour at dusk'), ('dataset_column', '" + id(13) + "#c2', " + q(3) +
        ", 'name', 'Item'), ('dataset_cell', '" + id(13) + "#" + id(17) + "#c2', " + q(3) +
        ", 'cell', 'tram ticket'), ('dataset_column', '" + id(21) + "#c1', " + q(3) +
        ", 'name', 'Secret'), ('dataset_cell', '" + id(21) + "#" + id(22) + "#c1', " + q(3) +
        ", 'cell', 'tram pass'), ('tag', 'node:" + id(2) + "', " + r + ", 'tag', 'draft');");
  }

  Json search(Headless& app, const Json& query, int limit = 20, int offset = 0) {
    return app.ok("search_query", search_req(query, limit, offset));
  }
};

TEST_F(SearchCommandsTest, TreesWithoutTermsPageByItemKey) {
  Headless app(data_.path());
  const std::string root = open(app);
  fill(root);
  // The open indexed the root: the search commands add no event of their own.
  const std::vector<std::string> opened = testing::audit_events(data_.path(), "quillmark.search");
  const Json all = search(app, glob("*"));
  // canvas, dataset, dataset_row, instance, node (the root, indexed at its
  // first open, last by its id); the hidden table's row never, its dataset
  // still.
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{
                              "canvas:" + id(10), "dataset:" + id(13), "dataset:" + id(21),
                              "dataset_row:" + id(17), "instance:" + id(11), "node:" + id(1),
                              "node:" + id(2), "node:" + id(3), "node:" + root}));
  EXPECT_EQ(all["returned"], 9);
  // The glob pass names the field, and the cell, that the pattern matched.
  EXPECT_EQ(all["hits"][3].dump(), Json({{"item_kind", "dataset_row"},
                                         {"item_id", id(17)},
                                         {"notebook_id", root},
                                         {"page_id", id(3)},
                                         {"snippet", nullptr},
                                         {"score", nullptr},
                                         {"matched_field", "cell"},
                                         {"provenance", nullptr},
                                         {"cell",
                                          {{"dataset_id", id(13)},
                                           {"row_id", id(17)},
                                           {"column", "c2"},
                                           {"column_name", "Item"},
                                           {"column_index", 2},
                                           {"row_index", 2}}}})
                                       .dump());
  for (const Json& hit : all["hits"]) EXPECT_EQ(hit.size(), 9u) << hit.dump();

  // Pages of the same order.
  EXPECT_EQ(keys_of(search(app, glob("*"), 3, 2)),
            (std::vector<std::string>{"dataset:" + id(21), "dataset_row:" + id(17),
                                      "instance:" + id(11)}));
  EXPECT_EQ(app.text("search_query", search_req(glob("*"), 5, 9)),
            ok_text("{\"hits\":[],\"returned\":0}"));
  EXPECT_EQ(app.text("search_query", search_req(glob("*"), 0, 0)),
            ok_text("{\"hits\":[],\"returned\":0}"));

  // A tag less a word: every term stands right of the Not, so the items
  // page by key, without score or snippet.
  const Json tagged = search(app, op("not", tag("X"), text("draft")));
  EXPECT_EQ(keys_of(tagged), (std::vector<std::string>{"node:" + id(3)}));
  EXPECT_EQ(tagged["hits"][0].dump(), Json({{"item_kind", "node"},
                                            {"item_id", id(3)},
                                            {"notebook_id", root},
                                            {"page_id", id(3)},
                                            {"snippet", nullptr},
                                            {"score", nullptr},
                                            {"matched_field", nullptr},
                                            {"provenance", nullptr},
                                            {"cell", nullptr}})
                                          .dump());
  EXPECT_EQ(keys_of(search(app, op("and", kind("page"), tag("x")))),
            (std::vector<std::string>{"node:" + id(2), "node:" + id(3)}));
  EXPECT_EQ(
      keys_of(search(app, op("or", kind("table"), kind(" Photo ")))),
      (std::vector<std::string>{"dataset:" + id(13), "dataset:" + id(21), "instance:" + id(11)}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::audit_events(data_.path(), "quillmark.search"), opened);
}

TEST_F(SearchCommandsTest, RankedHitsCarryTheirPlaceSnippetAndCell) {
  Headless app(data_.path());
  const std::string root = open(app);
  fill(root);

  // A group: its notebook, no page.
  const Json group = search(app, text("travel"));
  ASSERT_EQ(group["returned"], 1);
  const Json& hit = group["hits"][0];
  EXPECT_EQ(hit["item_kind"], "node");
  EXPECT_EQ(hit["notebook_id"], root);
  EXPECT_EQ(hit["page_id"], nullptr);
  EXPECT_EQ(hit["snippet"], "[Travel]");
  EXPECT_EQ(hit["matched_field"], "name");
  EXPECT_TRUE(hit["score"].is_number());

  // A cell: its column and row counted from 1; the hidden table's cell with
  // the same word never hits.
  const Json tram = search(app, text("tram"));
  EXPECT_EQ(keys_of(tram), (std::vector<std::string>{"canvas:" + id(10), "dataset_row:" + id(17)}));
  const Json& cell = tram["hits"][1];
  EXPECT_EQ(cell["matched_field"], "cell");
  EXPECT_EQ(cell["snippet"], "[tram] ticket");
  EXPECT_EQ(cell["page_id"], id(3));
  EXPECT_EQ(cell["cell"].dump(), Json({{"dataset_id", id(13)},
                                       {"row_id", id(17)},
                                       {"column", "c2"},
                                       {"column_name", "Item"},
                                       {"column_index", 2},
                                       {"row_index", 2}})
                                     .dump());
  // The canvas by its title, the better of its two rows.
  EXPECT_EQ(tram["hits"][0]["matched_field"], "title");
  EXPECT_EQ(tram["hits"][0]["page_id"], id(2));
  for (const Json& h : tram["hits"]) EXPECT_EQ(h.size(), 9u) << h.dump();

  // A phrase, a prefix, and a member that matched no term: after the scored.
  EXPECT_EQ(keys_of(search(app, leaf({{"kind", "phrase"}, {"words", {"yellow", "tram"}}}))),
            (std::vector<std::string>{"canvas:" + id(10)}));
  EXPECT_EQ(keys_of(search(app, text("harb", true))),
            (std::vector<std::string>{"instance:" + id(11)}));
  const Json mixed = search(app, op("or", tag("x"), text("porto")));
  EXPECT_EQ(keys_of(mixed), (std::vector<std::string>{"node:" + id(3), "node:" + id(2)}));
  EXPECT_EQ(mixed["hits"][1]["score"], nullptr);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SearchCommandsTest, ANameOutranksABodyOfEqualBm25) {
  Headless app(data_.path());
  const std::string root = open(app);
  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('canvas', 'c-body', '" +
      root +
      "', 'body', 'zebra'), "
      "('node', 'n-name', '" +
      root + "', 'name', 'zebra');");
  const std::vector<std::string> bm25 =
      sql("SELECT bm25(search_index_fts) FROM search_index_fts WHERE search_index_fts MATCH "
          "'\"zebra\"'");
  ASSERT_EQ(bm25.size(), 2u);
  ASSERT_EQ(bm25[0], bm25[1]);
  const Json page = search(app, text("zebra"));
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"node:n-name", "canvas:c-body"}));
  const double b = std::stod(bm25[0]);
  EXPECT_NEAR(page["hits"][0]["score"].get<double>(), 2.5 * b, 1e-9);
  EXPECT_NEAR(page["hits"][1]["score"].get<double>(), b, 1e-9);
  EXPECT_EQ(app.finish(), 0);
}

// More than 5,000 items hold the word; the best of them were written last.
// The page is the best first, as bm25 orders the rows in the sqlite3 shell.
TEST_F(SearchCommandsTest, ABroadWordListsTheBestFirst) {
  Headless app(data_.path());
  const std::string root = open(app);
  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "SELECT 'node', printf('n%05d', i), '" +
      root +
      "', 'body', "
      "replace(printf('%.*c', iif(i > 5900, 4 + i % 5, 1 + i % 3), 'x'), 'x', 'wide ') || "
      "replace(printf('%.*c', 1 + i % 13, 'x'), 'x', 'pad ') FROM n;");
  const std::vector<std::string> best =
      sql("SELECT 'node:' || s.source_id FROM search_index_fts JOIN search_index s ON s.id = "
          "search_index_fts.rowid WHERE search_index_fts MATCH '\"wide\"' ORDER BY "
          "bm25(search_index_fts), 'node:' || s.source_id LIMIT 20");
  const Json page = search(app, text("wide"));
  EXPECT_EQ(keys_of(page), best);
  EXPECT_GT(page["hits"][0]["item_id"].get<std::string>(), "n05900");

  // A page holds at most 200; past the 5,000 best, nothing.
  EXPECT_EQ(search(app, text("wide"), 1000)["returned"], 200);
  EXPECT_EQ(search(app, text("wide"), 20, 4990)["returned"], 10);
  EXPECT_EQ(search(app, text("wide"), 20, 5000)["returned"], 0);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SearchCommandsTest, TreesAreCheckedBeforeTheNotebookAndKindsAfterTheLocks) {
  Headless app(data_.path());
  const std::string too_complex = err_text("search query too complex");
  EXPECT_EQ(app.text("search_query", search_req(balanced(129))), too_complex);  // 257 nodes
  EXPECT_EQ(app.text("search_query", search_req(geo())),
            err_text("search query uses an unsupported feature"));
  EXPECT_EQ(app.text("search_query", search_req(text(" "))),
            err_text("search query contains an invalid filter"));
  const std::string none = err_text("no active notebook");
  EXPECT_EQ(app.text("search_query", search_req(kind("photos"))), none);
  EXPECT_EQ(app.text("search_query", search_req(balanced(128))), none);  // 255 nodes
  EXPECT_EQ(app.text("search_capabilities", kNoRequest), none);
  EXPECT_EQ(app.text("parse_search_query", parse_req("", "advanced")), none);

  open(app);
  EXPECT_EQ(app.text("search_query", search_req(kind("photos"))),
            err_text("search query references an unknown kind"));
  EXPECT_EQ(app.text("search_query", search_req(op("or", text("w"), geo()))),
            err_text("search query uses an unsupported feature"));
  EXPECT_EQ(app.text("search_query", search_req(balanced(128))),
            ok_text("{\"hits\":[],\"returned\":0}"));
  EXPECT_TRUE(
      app.err("search_query", {{"req", {{"query", text("w")}, {"limit", -1}, {"offset", 0}}}})
          .get<std::string>()
          .starts_with("invalid args `req` for command `search_query`"));
  EXPECT_EQ(app.finish(), 0);
}

// Operators, column filters, NEAR and quotes typed as a term stay words: a
// search answers hits or "search query failed", and changes nothing.
TEST_F(SearchCommandsTest, HostileTermsAreSearchedAsWords) {
  Headless app(data_.path());
  const std::string root = open(app);
  fill(root);
  sql("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('node', 'n-words', '" +
      root + "', 'name', 'the text x of NEAR a b');");
  const std::string kState =
      "SELECT count(*) || ' ' || total(length(text)) || ' ' || (SELECT count(*) FROM "
      "sqlite_master) || ' ' || (SELECT count(*) FROM nodes) FROM search_index";
  const std::string before = value(kState);
  const struct {
    std::string token;
    bool prefix;
    std::vector<std::string> keys;  // none: "search query failed" is also fine
  } cases[] = {
      {"') OR 1=1 --", false, {}},
      {"text:x", false, {"node:n-words"}},
      {"NEAR(a b)", false, {"node:n-words"}},
      {"a\" OR \"b", false, {}},
      {"*", false, {}},
      {"*", true, {}},
      {"x", true, {"node:n-words"}},
      {"search_index_fts", false, {}},
  };
  for (const auto& c : cases) {
    const Json answer = app.call("search_query", search_req(text(c.token, c.prefix)));
    if (answer.contains("err")) {
      EXPECT_EQ(answer["err"], "search query failed") << c.token;
    } else {
      EXPECT_EQ(keys_of(answer["ok"]), c.keys) << c.token;
    }
  }
  EXPECT_EQ(value(kState), before);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SearchCommandsTest, ParsingReadsTheNamesOfTheMomentAndTheModeExactly) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string empty = ok_text("{\"query\":null,\"diagnostics\":[]}");
  EXPECT_EQ(app.text("parse_search_query", parse_req("", "advanced")), empty);
  EXPECT_EQ(app.text("parse_search_query", parse_req("", "plain")), empty);

  // A notebook made a moment ago is found by name.
  const Json made = app.ok(
      "insert_node",
      {{"req", {{"kind", "notebook"}, {"name", "Garden"}, {"position", {{"type", "append"}}}}}});
  const Json parsed = app.ok("parse_search_query", parse_req("notebook:garden", "advanced"));
  EXPECT_EQ(parsed["query"].dump(), leaf({{"kind", "scope"}, {"node_id", made["id"]}}).dump());
  EXPECT_EQ(parsed["diagnostics"], Json::array());
  // Offsets in bytes.
  const Json notice = app.ok("parse_search_query", parse_req("\u00e9 nosuch:x", "advanced"));
  ASSERT_FALSE(notice["diagnostics"].empty()) << notice.dump();
  EXPECT_EQ(notice["diagnostics"][0]["start"], 3);

  const Json plain = app.ok("parse_search_query", parse_req("Lisbon", "plain"));
  EXPECT_FALSE(plain["query"].is_null()) << plain.dump();
  const Json refused = app.err("parse_search_query", parse_req("x", "Plain"));
  EXPECT_TRUE(
      refused.get<std::string>().starts_with("invalid args `req` for command `parse_search_query`"))
      << refused.dump();
  EXPECT_EQ(root.size(), 36u);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SearchCommandsTest, CapabilitiesListNamesUpToTwoThousand) {
  Headless app(data_.path());
  const std::string root = open(app);
  // An empty notebook: its root, and the whole vocabulary.
  Json caps = app.ok("search_capabilities", kNoRequest);
  std::vector<std::string> members;
  for (const auto& [key, _] : caps.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"fields", "kinds", "date_forms", "tags", "notebooks",
                                      "sections", "tags_truncated", "notebooks_truncated",
                                      "sections_truncated", "supports_glob", "glob_metachars"}));
  EXPECT_EQ(caps["tags"], Json::array());
  EXPECT_EQ(caps["sections"], Json::array());
  EXPECT_EQ(caps["notebooks"].dump(), Json::array({{{"id", root}, {"name", "Trip"}}}).dump());
  EXPECT_FALSE(caps["tags_truncated"] || caps["notebooks_truncated"] || caps["sections_truncated"]);
  const std::set<std::string> domains = {"kind_word",  "tag_name",  "date_literal",
                                         "scope_name", "free_text", "content_glob"};
  EXPECT_FALSE(caps["fields"].empty());
  for (const Json& field : caps["fields"]) EXPECT_TRUE(domains.contains(field["domain"]));
  EXPECT_FALSE(caps["kinds"].empty());
  EXPECT_FALSE(caps["date_forms"].empty());
  EXPECT_FALSE(caps["glob_metachars"].empty());

  // 2,000 groups: all; names in byte order (capitals first).
  sql("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "SELECT printf('00000000-0000-7000-8000-%012d', i), 'group', '" +
      root +
      "', "
      "printf('g%04d', i), printf('9%04d', i), unixepoch(), unixepoch() FROM n;"
      "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES "
      "('" +
      id(9001) +
      "', 'notebook', NULL, 'b', '91', unixepoch(), unixepoch()), "
      "('" +
      id(9002) + "', 'notebook', NULL, 'B', '92', unixepoch(), unixepoch());");
  caps = app.ok("search_capabilities", kNoRequest);
  EXPECT_EQ(caps["sections"].size(), 2000u);
  EXPECT_FALSE(caps["sections_truncated"]);
  std::vector<std::string> notebook_names;
  for (const Json& entry : caps["notebooks"]) notebook_names.push_back(entry["name"]);
  EXPECT_EQ(notebook_names, (std::vector<std::string>{"B", "Trip", "b"}));

  // One more, named to sort first: the first 2,000 by name.
  sql("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES "
      "('" +
      id(9003) + "', 'group', '" + root + "', 'A first', '93', unixepoch(), unixepoch());");
  caps = app.ok("search_capabilities", kNoRequest);
  ASSERT_EQ(caps["sections"].size(), 2000u);
  EXPECT_TRUE(caps["sections_truncated"]);
  EXPECT_EQ(caps["sections"][0]["name"], "A first");
  EXPECT_EQ(caps["sections"][1999]["name"], "g1999");

  // 1,990 tags and 20 aliases: every name, then the first 10 aliases.
  sql("INSERT INTO tags (id, name, name_folded, created_at, updated_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1990) "
      "SELECT printf('00000000-0000-7000-8001-%012d', i), printf('Tag %04d', 1991 - i), "
      "printf('tag %04d', 1991 - i), 1, 1 FROM n;"
      "INSERT INTO tag_aliases (id, alias_name, alias_folded, tag_id, created_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
      "SELECT printf('00000000-0000-7000-8002-%012d', i), printf('Alias %02d', 21 - i), "
      "printf('alias %02d', 21 - i), printf('00000000-0000-7000-8001-%012d', i), 1 FROM n;");
  caps = app.ok("search_capabilities", kNoRequest);
  ASSERT_EQ(caps["tags"].size(), 2000u);
  EXPECT_TRUE(caps["tags_truncated"]);
  EXPECT_EQ(caps["tags"][0].dump(), R"({"name":"Tag 0001","canonical":null})");
  EXPECT_EQ(caps["tags"][1989].dump(), R"({"name":"Tag 1990","canonical":null})");
  EXPECT_EQ(caps["tags"][1990].dump(), R"({"name":"Alias 01","canonical":"Tag 1971"})");
  EXPECT_EQ(caps["tags"][1999].dump(), R"({"name":"Alias 10","canonical":"Tag 1980"})");
  EXPECT_EQ(app.finish(), 0);
}

// A notebook of a newer schema opens read-only, and every search command
// answers as usual.
TEST_F(SearchCommandsTest, AReadOnlyNotebookAnswers) {
  std::string root;
  {
    Headless app(data_.path());
    root = open(app);
    fill(root);
    EXPECT_EQ(app.finish(), 0);
  }
  sql("PRAGMA user_version = 19");
  Headless app(data_.path());
  open(app);
  EXPECT_EQ(keys_of(search(app, text("porto"))), (std::vector<std::string>{"node:" + id(3)}));
  EXPECT_EQ(keys_of(search(app, kind("picture"))),
            (std::vector<std::string>{"instance:" + id(11)}));
  const Json caps = app.ok("search_capabilities", kNoRequest);
  EXPECT_EQ(caps["tags"].dump(), R"([{"name":"x","canonical":null}])");
  EXPECT_EQ(caps["sections"].dump(), Json::array({{{"id", id(1)}, {"name", "Travel"}}}).dump());
  EXPECT_EQ(app.ok("parse_search_query", parse_req("section:travel", "advanced"))["query"].dump(),
            leaf({{"kind", "scope"}, {"node_id", id(1)}}).dump());
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::search_headless_test
