/*
 * Checks the search's SQL functions, its item keys, the compiling and running of query trees, and
 * the listing of scopes, mostly by getting one answer two ways. The glob tests need only an
 * in-memory SQLite connection, where `pk_glob` is held against expected answers and against
 * SQLite's `GLOB`. The later tests write rows into a notebook's tables through a guarded
 * connection, build a tree, pass it to `compile_query`, and then give tree and compiled statement
 * together to `execute` or run the compiled SQL directly. The functions must be registered on a
 * connection before a statement naming them can be prepared, so both fixtures do that in their
 * constructors.
 */
#include "svc-search/search_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "svc-search/search_index.h"
#include "testing/notebook/sql.h"

namespace qm::search_exec {
namespace {

using testing::exec_sql;
using testing::query_text;

// pk_glob and SQLite's own GLOB on one connection.
class GlobTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, and each ":memory:" open makes a separate
  // empty database, so nothing carries over. SQLite keeps functions per connection, hence the
  // registration here.
  GlobTest() : db_(std::move(*sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE))) {
    EXPECT_TRUE(register_glob(db_));
  }

  // pk_glob(pattern, text) as SQL answers it; both bound as text.
  std::string pk(std::string_view pattern, std::string_view text) {
    // Bound values reach the function byte for byte, so quotes and brackets in a pattern need no
    // escaping.
    auto stmt = db_.prepare("SELECT pk_glob(?1, ?2)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, pattern).bind(2, text);
    EXPECT_TRUE(*stmt->step());
    // Copied while the statement still stands on its row, because SQLite's column text does not
    // outlive the statement.
    return std::string(stmt->text(0));
  }
  bool sqlite_glob(std::string_view pattern, std::string_view text) {
    // In SQLite the pattern is the right operand of GLOB. The parameter numbers are crossed here
    // so that both helpers take and bind pattern first, text second.
    auto stmt = db_.prepare("SELECT ?2 GLOB ?1");
    stmt->bind(1, pattern).bind(2, text);
    EXPECT_TRUE(*stmt->step());
    return stmt->int64(0) == 1;
  }

  sqlite::Database db_;
};

// Each case goes through the matcher twice: straight on code points, then through SQL, where the
// bytes are decoded first. A case failing only in the second check points at the SQL function, not
// at the matching rules.
TEST_F(GlobTest, PatternsMatchAsTheMatcherPromises) {
  // Some cases traced: "m?et*" fails on "met" because "?" takes the "e" and the next "e" then
  // meets "t". "[]-a]" takes "_" because 0x5F lies between "]" (0x5D) and "a" (0x61). The range
  // U+00E0 to U+00EA takes U+00C9 through its lower-case form U+00E9.
  const struct {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"[a-c]*", "Banana", true},  // a range matches a capital by its lower-case form
      {"[a-c]*", "dab", false},
      {"[^a]", "A", false},  // a negated class is blind to case too
      {"[^a]", "b", true},
      {"[", "[", true},  // a lone bracket is itself
      {"[", "a", false},
      {"[ab", "[ab", true},  // an unclosed class is ordinary characters
      {"[]]", "]", true},    // "]" as the first member
      {"[]a]x", "ax", true},
      {"[^]]", "]", false},
      {"[^]]", "a", true},
      {"[a-]", "-", true},   // "-" before the closing "]" is a member
      {"[]-a]", "_", true},  // the range from "]" to "a"
      {"m*", "MEETING", true},
      {"M*", "meeting", true},
      {"*ing", "meeting", true},
      {"m?et*", "meet", true},
      {"m?et*", "met", false},
      {"*", "", true},
      {"**", "", true},
      {"?", "", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"caf\u00e9", "CAF\u00c9", true},  // beyond ASCII
      {"\u00e9*", "\u00c9t\u00e9", true},
      {"?", "\u00e9", true},  // one character, two bytes
      {"[\u00e0-\u00ea]", "\u00c9", true},
      {"stra\u00dfe", "STRASSE", false},  // no case folding beyond one character
      {"a", "ab", false},
      {"ab", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(code_points(c.pattern), code_points(c.text)), c.match)
        << c.pattern << " on " << c.text;
    EXPECT_EQ(pk(c.pattern, c.text), c.match ? "1" : "0") << c.pattern << " on " << c.text;
  }
}

TEST_F(GlobTest, WhatIsNotUtf8TextNeverMatches) {
  // The answer for a NULL is 0, not NULL as SQLite's own GLOB gives, so a negated condition in SQL
  // still has a plain truth value to work with.
  EXPECT_EQ(query_text(db_, "SELECT pk_glob('*', NULL)"), "0");
  EXPECT_EQ(query_text(db_, "SELECT pk_glob(NULL, 'a')"), "0");
  // A number is not turned into text first, although "*" would match its digits.
  EXPECT_EQ(query_text(db_, "SELECT pk_glob('*', 12)"), "0");
  // The byte 0x61 is "a", so only the value's blob type can keep it from matching.
  EXPECT_EQ(query_text(db_, "SELECT pk_glob('*', x'61')"), "0");  // a blob
  // CAST from a blob to TEXT relabels the bytes without checking them, which is how a text value
  // that is not UTF-8 comes about. The byte 0xFF occurs nowhere in UTF-8.
  EXPECT_EQ(query_text(db_, "SELECT pk_glob('*', CAST(x'ff61' AS TEXT))"), "0");
  // 0xC3 opens a two-byte character and lacks its second byte here. Pattern and text are the same
  // bytes, yet invalid text does not match even itself.
  EXPECT_EQ(query_text(db_, "SELECT pk_glob(CAST(x'c3' AS TEXT), CAST(x'c3' AS TEXT))"), "0");
  // A zero character is valid UTF-8, so text holding one is still text and can match.
  EXPECT_EQ(query_text(db_, "SELECT pk_glob('a*', 'a' || char(0) || 'b')"), "1");
}

// One statement reads its pattern once and matches every row with it; a
// pattern that is not UTF-8 text matches no row.
TEST_F(GlobTest, OnePatternOverManyRows) {
  const std::string rows =
      " FROM (VALUES ('meeting'), ('mug'), ('moon'), ('MING'), (NULL), ('mg'), (x'6d67'))";
  // One digit for each row in the order listed: "moon" ends in the wrong letter, and the NULL and
  // the blob are not text. group_concat skips NULLs, so a NULL answer would show as a missing
  // digit.
  EXPECT_EQ(query_text(db_, "SELECT group_concat(pk_glob('m*g', column1), '')" + rows), "1101010");
  // The bytes are 0xFF and then "*". The star must not rescue the pattern, even for rows that are
  // valid text.
  EXPECT_EQ(
      query_text(db_, "SELECT group_concat(pk_glob(CAST(x'ff2a' AS TEXT), column1), '')" + rows),
      "0000000");
}

// On lower-case ASCII with closed classes, pk_glob and SQLite's GLOB agree.
TEST_F(GlobTest, AgreesWithSqliteGlobOnLowerCaseAscii) {
  // The standard fixes the output of mt19937 for a given seed, so each run tries the same patterns
  // and a failure can be repeated.
  std::mt19937 random(35);
  // Gives 0 to n - 1, so n must be at least 1. A plain remainder keeps the sequence the same
  // everywhere, which the standard's distributions do not promise.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Four letters only, "a" to "d", so that random texts match random patterns often enough to
  // exercise both answers.
  const auto letter = [&] { return static_cast<char>('a' + pick(4)); };
  for (int round = 0; round < 4000; ++round) {
    std::string pattern;
    for (int n = pick(5) + 1; n > 0; --n) {
      switch (pick(5)) {
        case 0:
          pattern += '*';
          break;
        case 1:
          pattern += '?';
          break;
        case 2: {
          pattern += '[';
          if (pick(3) == 0) pattern += '^';
          // At least one member is written, and the class is closed below. An unclosed class would
          // break the agreement: `pk_glob` reads it as ordinary characters, while SQLite's GLOB
          // matches nothing with it.
          for (int m = pick(3) + 1; m > 0; --m) {
            char lo = letter();
            if (pick(2) == 0) {
              // The high end is never below the low one: for lo = 'b', pick(3) adds 0 to 2 and
              // gives 'b' to 'd'; for lo = 'd', pick(1) adds 0.
              const char hi = static_cast<char>(lo + pick('d' - lo + 1));
              pattern += {lo, '-', hi};
            } else {
              pattern += lo;
            }
          }
          pattern += ']';
          break;
        }
        // Takes the picks 3 and 4, so two elements in five are plain letters.
        default:
          pattern += letter();
      }
    }
    std::string text;
    // Zero to six letters, so the empty text is tried too.
    for (int n = pick(7); n > 0; --n) text += letter();
    ASSERT_EQ(pk(pattern, text) == "1", sqlite_glob(pattern, text))
        << "pattern " << pattern << " text " << text;
  }
}

// The search's functions are registered once and again whenever the
// connection has lost one: the probe that tells runs neither.
TEST(SearchFunctionsTest, EnsureRegistersWhatTheConnectionLacks) {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  const auto works = [&] {
    // Both functions stand in one statement, so it prepares only if both are registered. Each
    // gives 1, and joined they read "11".
    return query_text(*db, "SELECT pk_glob('a*', 'abc') || qm_first_rows(1)") == "11";
  };
  // The first two rounds each end by removing the named function, and the next round's first
  // `ensure_functions` has to bring it back. The empty name is the last round, which checks the
  // repair of `qm_first_rows` and removes nothing.
  for (const char* name : {"pk_glob", "qm_first_rows", ""}) {
    ASSERT_TRUE(ensure_functions(*db));
    EXPECT_TRUE(works()) << name;
    ASSERT_TRUE(ensure_functions(*db));  // the probe alone
    EXPECT_TRUE(works()) << name;
    if (*name == '\0') break;
    // Removing a function expires every statement, the kept probe too.
    const int arguments = std::string_view(name) == "pk_glob" ? 2 : 1;
    // Null callbacks delete a function in SQLite. It tells functions apart by name and argument
    // count, so the count must be the registered one or the function would stay in place.
    ASSERT_EQ(sqlite3_create_function_v2(db->get(), name, arguments, SQLITE_UTF8, nullptr, nullptr,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    // SQLite resolves function names while preparing, so the loss shows before any step. This
    // proves the removal worked and that the next round really has something to restore.
    EXPECT_FALSE(db->prepare("SELECT pk_glob('a*', 'abc'), qm_first_rows(1)")) << name;
  }
}

// ---- item keys ----

class ExecTest : public ::testing::Test {
 protected:
  ExecTest() : guard_(testing::lock_for_test(notebook_.conn())) {
    EXPECT_TRUE(ensure_functions(db()));
  }
  sqlite::Database& db() { return guard_.db(); }

  // The order of these two members matters: the guard is built from the notebook's connection, so
  // it must be declared after the notebook, which also makes it go first on destruction.
  testing::NotebookDir notebook_;
  ConnectionGuard guard_;
};

TEST_F(ExecTest, ItemKeysOfIndexRows) {
  // A chain of notebook, page, canvas instance and calendar event. Only the first calendar case
  // below reads it: event ...0004 belongs to instance ...0003, and that link is found in the
  // table, not in the id's text.
  exec_sql(db(), R"sql(
    INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES
      ('00000000-0000-7000-8000-000000000001', 'notebook', NULL, 'N', '80', 1, 1),
      ('00000000-0000-7000-8000-000000000002', 'page', '00000000-0000-7000-8000-000000000001',
       'P', '80', 1, 1);
    INSERT INTO blobs (hash, size_bytes, created_at, updated_at)
      VALUES (printf('%064d', 0), 1, 1, 1);
    INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height,
                                  schema_version, created_at, updated_at) VALUES
      ('00000000-0000-7000-8000-000000000003', '00000000-0000-7000-8000-000000000002',
       'calendar', printf('%064d', 0), 0, 0, 1, 1, 1, 1, 1);
    INSERT INTO calendar_events (id, instance_id, start_utc, end_utc, created_at, updated_at)
      VALUES ('00000000-0000-7000-8000-000000000004', '00000000-0000-7000-8000-000000000003',
              0, 0, 1, 1);
  )sql");
  // Keys come from splitting the source id at "#". In "d1#r1#k#more" the row is what lies between
  // the first two marks, and the column key keeps the rest, further marks included. With too few
  // marks there is no key. A tag's id already is an item key, and a meta id is one up to its "#".
  const struct {
    std::string kind, id;
    std::optional<std::string> key;
  } cases[] = {
      {"node", "n1", "node:n1"},
      {"canvas", "c1", "canvas:c1"},
      {"picture_caption", "p1", "instance:p1"},
      {"calendar_event", "00000000-0000-7000-8000-000000000004",
       "instance:00000000-0000-7000-8000-000000000003"},
      {"calendar_event", "gone", std::nullopt},
      {"dataset_column", "d1#k", "dataset:d1"},
      {"dataset_column", "d1", std::nullopt},
      {"dataset_cell", "d1#r1#k#more", "dataset_row:r1"},
      {"dataset_cell", "d1#r1", std::nullopt},
      {"tag", "node:n1", "node:n1"},
      {"meta", "node:n1#camera", "node:n1"},
      {"meta", "node:n1", "node:n1"},
      {"photo", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    // Two layers: the outer result says whether the lookup ran, the inner optional whether the row
    // has a key. A missing event is therefore an empty answer and not an error.
    auto key = item_key_of(db(), c.kind, c.id);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, c.key) << c.kind << " " << c.id;
    // The SQL form agrees, NULL where the row has no key.
    auto stmt = db().prepare("SELECT " + std::string(key_expr) +
                             " FROM (SELECT ?1 AS source_kind, ?2 AS source_id) s");
    ASSERT_TRUE(stmt);
    stmt->bind(1, c.kind).bind(2, c.id);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->optional_text(0), c.key) << c.kind << " " << c.id;
  }
}

TEST_F(ExecTest, CompiledStatementsBindEveryValueOfTheTree) {
  // Each value carries quotes that would end a string literal if it were pasted into the SQL, so
  // any unbound value would show up in the text or break the statement.
  const SearchAstDto tree = search_ast::both(
      search_ast::leaf(SearchLeafText{"') OR 1=1 --", false}),
      search_ast::without(search_ast::leaf(SearchLeafScope{"x' OR '1'='1"}),
                          search_ast::leaf(SearchLeafGlob{"*'--", std::string("name")})));
  auto compiled = compile_query(db(), tree);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->sql.find("1=1"), std::string::npos);
  EXPECT_EQ(compiled->sql.find("x'"), std::string::npos);
  // Three leaves give four values, in the order of the leaves from left to right, since the glob
  // leaf binds its pattern and then its field.
  ASSERT_EQ(compiled->params.size(), 4u);
  // The text token is bound inside double quotes, which makes it one full-text string and keeps
  // its parentheses and OR from acting as query syntax. The scope and glob values are bound
  // unchanged.
  EXPECT_EQ(std::get<std::string>(compiled->params[0]), "\"') OR 1=1 --\"");
  EXPECT_EQ(std::get<std::string>(compiled->params[1]), "x' OR '1'='1");
  EXPECT_EQ(std::get<std::string>(compiled->params[2]), "*'--");
  EXPECT_EQ(std::get<std::string>(compiled->params[3]), "name");
  // Running the statement shows that SQLite accepts it and that its placeholders fit the four
  // values.
  auto hits = execute(db(), tree, *compiled, 20, 0);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_TRUE(hits->empty());
}

TEST_F(ExecTest, VerdictsOfCompilationLeftmostFirst) {
  const auto verdict = [&](const SearchAstDto& tree) {
    auto compiled = compile_query(db(), tree);
    EXPECT_FALSE(compiled);
    // EXPECT_FALSE does not stop the lambda, so a tree that compiles by surprise must not reach
    // error(). It answers ok, which then fails the comparison too.
    return compiled ? query_tree::TreeVerdict::ok
                    : std::get<query_tree::TreeVerdict>(compiled.error());
  };
  const auto geo = [] { return search_ast::leaf(SearchLeafGeoBox{0, 0, 1, 1}); };
  const auto photos = [] { return search_ast::leaf(SearchLeafKind{"photos"}); };
  EXPECT_EQ(verdict(geo()), query_tree::TreeVerdict::unsupported_feature);
  EXPECT_EQ(verdict(photos()), query_tree::TreeVerdict::unknown_kind);
  // The same two bad leaves in both orders: the verdict follows the left one, so it depends on
  // position and not on which fault ranks higher.
  EXPECT_EQ(verdict(search_ast::either(photos(), geo())), query_tree::TreeVerdict::unknown_kind);
  EXPECT_EQ(verdict(search_ast::either(geo(), photos())),
            query_tree::TreeVerdict::unsupported_feature);
  // Kind words are accepted with spaces around them and in any case, yet the plural "photos" above
  // is unknown.
  EXPECT_TRUE(compile_query(db(), search_ast::leaf(SearchLeafKind{" Photo "})));
}

// The largest trees the tree check lets through run: a chain 32 deep, and
// 128 leaves side by side.
TEST_F(ExecTest, TreesAsLargeAsTheCheckAllowsRun) {
  exec_sql(db(),
           "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
           "('node', 'n1', 's', 'name', 'w0 w1'), ('node', 'n2', 's', 'name', 'w2')");
  SearchAstDto chain = search_ast::leaf(SearchLeafText{"w0", false});
  // Each round puts the tree so far under a new node, one level deeper: a leaf of depth 1 and 31
  // rounds make 32.
  for (int i = 1; i < 32; ++i) {
    chain = search_ast::either(std::move(chain),
                               search_ast::leaf(SearchLeafText{"w" + std::to_string(i), false}));
  }
  ASSERT_EQ(query_tree::depth(chain), 32u);
  ASSERT_FALSE(query_tree::check(chain));
  // Builds a conjunction of n leaves by halving, so 64 leaves are only 7 levels deep. The words
  // cycle through w0, w1 and w2 by leaf number. It is a std::function because the lambda calls
  // itself.
  const std::function<SearchAstDto(int, int)> balanced = [&](int from, int n) {
    if (n == 1) return search_ast::leaf(SearchLeafText{"w" + std::to_string(from % 3), false});
    return search_ast::both(balanced(from, n / 2), balanced(from + n / 2, n - n / 2));
  };
  const SearchAstDto wide = search_ast::either(balanced(0, 64), balanced(1, 64));
  // 128 leaves joined in pairs need 127 inner nodes, 255 in all.
  ASSERT_EQ(query_tree::node_count(wide), 255u);
  // The chain selects both items; no item holds all three words of the wide
  // tree's conjunctions.
  for (const auto& [tree, expected] :
       {std::pair<const SearchAstDto*, std::size_t>{&chain, 2}, {&wide, 0}}) {
    auto compiled = compile_query(db(), *tree);
    ASSERT_TRUE(compiled);
    auto hits = execute(db(), *tree, *compiled, 20, 0);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(hits->size(), expected);
  }
}

// A tree of terms alone is answered from its score scan; the items are
// those its compiled statement selects, whichever rows of an item hold the
// terms.
TEST_F(ExecTest, TermTreesSelectWhatTheirStatementSelects) {
  // Item node:n1 has "alpha" in its own row and "beta" in its tag's row, and canvas:c1 is split
  // the same way, so a conjunction must be judged over an item and not over one row. The
  // dataset_cell row holds all four words, but its source id has no "#", so it has no item key to
  // be found under.
  exec_sql(db(), R"sql(
    INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES
      ('node', 'n1', 's', 'name', 'alpha'),
      ('tag', 'node:n1', 's', 'tag', 'beta'),
      ('node', 'n2', 's', 'name', 'alpha beta gamma'),
      ('canvas', 'c1', 's', 'title', 'beta'),
      ('canvas', 'c1', 's', 'body', 'gamma delta'),
      ('meta', 'canvas:c2#lens', 's', 'meta', 'alphabet'),
      ('dataset_cell', 'broken', 's', 'cell', 'alpha beta gamma delta');
  )sql");
  const auto text = [](std::string token, bool prefix = false) {
    return search_ast::leaf(SearchLeafText{std::move(token), prefix});
  };
  SearchAstDto trees[] = {
      search_ast::both(text("alpha"), text("beta")),
      search_ast::either(text("delta"), search_ast::both(text("alpha"), text("gamma"))),
      search_ast::both(text("alpha", true), search_ast::either(text("beta"), text("lens"))),
      search_ast::both(search_ast::leaf(SearchLeafPhrase{{"gamma", "delta"}}), text("beta")),
      text("alph", true),
  };
  for (const SearchAstDto& tree : trees) {
    auto compiled = compile_query(db(), tree);
    ASSERT_TRUE(compiled);
    // An item can be selected through several of its rows, hence DISTINCT. The default text order
    // compares bytes, as sorting std::string does, so the two lists can be compared directly.
    auto stmt = db().prepare("SELECT DISTINCT ikey FROM (" + compiled->sql + ") ORDER BY ikey");
    ASSERT_TRUE(stmt);
    for (std::size_t i = 0; i < compiled->params.size(); ++i) {
      // SQLite numbers parameters from 1, the vector from 0.
      stmt->bind(static_cast<int>(i + 1), std::get<std::string>(compiled->params[i]));
    }
    std::vector<std::string> selected;
    while (*stmt->step()) selected.emplace_back(stmt->text(0));
    auto hits = execute(db(), tree, *compiled, 200, 0);
    ASSERT_TRUE(hits) << hits.error().message;
    std::vector<std::string> found;
    for (const SearchHit& hit : *hits) {
      // Rebuilds the item key, kind and id joined by ":", to compare with the statement's `ikey`.
      found.push_back(hit.item_kind + ":" + hit.item_id);
      EXPECT_TRUE(hit.score) << found.back();
    }
    std::ranges::sort(found);
    EXPECT_EQ(found, selected) << compiled->sql;
    // Without this, a tree that selects nothing on both sides would pass and prove nothing.
    EXPECT_FALSE(selected.empty());
  }
}

// Each hit of a page is placed in the notebook the index's own lookup names
// for it, however many hits share their groups: two notebooks, groups five
// and three deep, pages at every level.
TEST_F(ExecTest, HitsArePlacedInTheNotebookTheLookupNames) {
  // Nodes 1 and 7 are notebooks, 2 to 6 a chain of groups below the first, 8 to 10 one below the
  // second. Pages 11 to 60 hang from node 2 + i % 9, which is 2 to 10: page 11 goes under group 4,
  // and page 14 directly under notebook 7.
  exec_sql(db(), R"sql(
    INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
    SELECT printf('00000000-0000-7000-8000-%012d', i),
           CASE WHEN i IN (1, 7) THEN 'notebook' WHEN i <= 10 THEN 'group' ELSE 'page' END,
           CASE WHEN i IN (1, 7) THEN NULL
                WHEN i <= 10 THEN printf('00000000-0000-7000-8000-%012d', i - 1)
                ELSE printf('00000000-0000-7000-8000-%012d', 2 + i % 9) END,
           'n' || i, printf('%04d', i), 1, 1 FROM n;
    INSERT INTO search_index (source_kind, source_id, scope, field, text)
    SELECT 'node', id, 's', 'name', 'shared' FROM nodes;
  )sql");
  const SearchAstDto tree = search_ast::leaf(SearchLeafText{"shared", false});
  auto compiled = compile_query(db(), tree);
  ASSERT_TRUE(compiled);
  auto hits = execute(db(), tree, *compiled, 200, 0);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 60u);
  // Holds optionals, so a hit placed in no notebook would count as a third value and fail the
  // check on the size.
  std::set<std::optional<std::string>> notebooks;
  for (const SearchHit& hit : *hits) {
    auto expected = search_index::notebook_of(db(), hit.item_id);
    ASSERT_TRUE(expected);
    EXPECT_EQ(hit.notebook_id, *expected) << hit.item_id;
    notebooks.insert(hit.notebook_id);
  }
  EXPECT_EQ(notebooks.size(), 2u);
}

// A scope walks its subtree inside the statement: one bound value however
// many nodes lie below, and an unknown id stands for itself.
TEST_F(ExecTest, ScopeSelectsTheRowsOfTheWholeSubtree) {
  // A single chain 1200 nodes deep, each node the child of the one before, with one index row
  // scoped to each. The last row's scope is the id of no node.
  exec_sql(db(), R"sql(
    INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
    SELECT printf('00000000-0000-7000-8000-%012d', i), iif(i = 1, 'notebook', 'group'),
           iif(i = 1, NULL, printf('00000000-0000-7000-8000-%012d', i - 1)),
           'G' || i, '80', 1, 1 FROM n;
    INSERT INTO search_index (source_kind, source_id, scope, field, text)
    SELECT 'node', 'n' || i, printf('00000000-0000-7000-8000-%012d', i), 'name', 'x'
      FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
            SELECT i FROM n);
    INSERT INTO search_index (source_kind, source_id, scope, field, text)
      VALUES ('node', 'loose', 'not-a-node', 'name', 'x');
  )sql");
  const auto count = [&](std::string node_id) {
    const SearchAstDto tree = search_ast::leaf(SearchLeafScope{std::move(node_id)});
    auto compiled = compile_query(db(), tree);
    EXPECT_TRUE(compiled);
    // The count stays at one even for the root with its 1200 nodes, so a large subtree cannot run
    // into SQLite's limit on parameters.
    EXPECT_EQ(compiled->params.size(), 1u);
    auto stmt = db().prepare("SELECT count(*) FROM (" + compiled->sql + ")");
    stmt->bind(1, std::get<std::string>(compiled->params[0]));
    EXPECT_TRUE(*stmt->step());
    return stmt->int64(0);
  };
  EXPECT_EQ(count("00000000-0000-7000-8000-000000000001"), 1200);
  // Node 1000 and everything below it, up to node 1200: 201 rows, the starting node included.
  EXPECT_EQ(count("00000000-0000-7000-8000-000000001000"), 201);
  // No such node exists, but the id still selects the row that carries it as its scope.
  EXPECT_EQ(count("not-a-node"), 1);
  EXPECT_EQ(count("unknown"), 0);
}

// ---- listings ----

TEST_F(ExecTest, ScopeListingsStopAtTwoThousandByName) {
  // The notebooks' positions run b, B, a, against the order of their names, so a listing by
  // position or by insertion would show.
  exec_sql(db(), R"sql(
    INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)
      VALUES ('00000000-0000-7000-8000-000000000000', 'notebook', NULL, 'b', '80', 1, 1),
             ('00000000-0000-7000-8000-100000000000', 'notebook', NULL, 'B', '81', 1, 1),
             ('00000000-0000-7000-8000-200000000000', 'notebook', NULL, 'a', '82', 1, 1);
    INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    SELECT printf('00000000-0000-7000-8000-%012d', i), 'group',
           '00000000-0000-7000-8000-000000000000', printf('G%04d', i), printf('%04d', i), 1, 1
      FROM n;
  )sql");
  auto notebooks = list_scopes(db(), "notebook");
  ASSERT_TRUE(notebooks);
  ASSERT_EQ(notebooks->entries.size(), 3u);
  EXPECT_EQ(notebooks->entries[0].name, "B");  // bytes: capitals first
  EXPECT_EQ(notebooks->entries[1].name, "a");
  EXPECT_FALSE(notebooks->truncated);
  auto groups = list_scopes(db(), "group");
  ASSERT_TRUE(groups);
  // Exactly 2000 entries are a full listing and not a cut one; the flag needs one more.
  EXPECT_EQ(groups->entries.size(), 2000u);
  EXPECT_FALSE(groups->truncated);
  // The 2001st group comes first by name but last by insertion and by position, since '9' sorts
  // after '2000' as text.
  exec_sql(db(), R"sql(
    INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)
      VALUES ('00000000-0000-7000-8000-300000000000', 'group',
              '00000000-0000-7000-8000-000000000000', 'G0000', '9', 1, 1);
  )sql");
  groups = list_scopes(db(), "group");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->entries.size(), 2000u);
  EXPECT_TRUE(groups->truncated);
  EXPECT_EQ(groups->entries.front().name, "G0000");
  // G2000 fell off the end, so the cut is made after sorting: the listing keeps the first 2000
  // names, not the first 2000 rows.
  EXPECT_EQ(groups->entries.back().name, "G1999");
}

}  // namespace
}  // namespace qm::search_exec
