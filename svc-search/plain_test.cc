// The plain query language, text by text: the tree it gives (written short,
// testing/search/query_shorthand.h) and every notice with its span.
#include "svc-search/plain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/search/query_shorthand.h"

namespace qm::plain {
namespace {

using qm::testing::notice_lines;
using qm::testing::shorthand;

struct Case {
  std::string text;
  std::string tree;  // shorthand, or "none"
  std::vector<std::string> notices = {};
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const QueryReading reading = interpret_query(c.text);
    EXPECT_EQ(shorthand(reading.query), c.tree) << "text: " << c.text;
    EXPECT_EQ(notice_lines(reading.diagnostics), c.notices) << "text: " << c.text;
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The part an ordinary word gives.
std::string word(const std::string& w) { return "or(tag(" + w + "), text(" + w + "))"; }

TEST(PlainQuery, WordsPunctuationAndFillers) {
  check({
      {"", "none"},
      {" \t\u2028 ", "none"},
      {"!!! , . ; :", "none"},
      {"the and of", "none"},
      {"THE All & with", "none"},
      {"invoice", word("invoice")},
      {"(invoice)", word("invoice")},
      {"\"quoted,\" 'single'", "and(" + word("quoted") + ", " + word("single") + ")"},
      {"[draft]", "glob([draft])", {"0-7 treating '[draft]' as a pattern"}},
      {"invoice?", "glob(invoice?)", {"0-8 treating 'invoice?' as a pattern"}},
      {"?invoice.", "glob(?invoice)", {"0-9 treating '?invoice' as a pattern"}},
      {"a b", "or(tag(b), text(b))"},
      {"-urgent", word("-urgent")},
      {"OR", word("OR")},
      {"tag:x", word("tag:x")},
      {"meet*", word("meet*")},
      {"well-known", word("well-known")},
      {"2024-02-30", word("2024-02-30")},
      {"caf\u00e9 bar", "and(" + word("caf\u00e9") + ", " + word("bar") + ")"},
  });
}

TEST(PlainQuery, AWordHoldingANulIsRefusedOnItsSpan) {
  const std::string nul(1, '\0');
  check({
      {"tr" + nul + "am", "none", {"0-5 a word contains a NUL character"}},
      {"(" + nul + ") photos 2024", "none", {"0-3 a word contains a NUL character"}},
      {"a" + nul + " the b" + nul,
       "none",
       {"0-2 a word contains a NUL character", "7-9 a word contains a NUL character"}},
      {"wh" + nul + "?", "none", {"0-4 a word contains a NUL character"}},
  });
}

TEST(PlainQuery, PatternsComeFirst) {
  check({
      {"what?", "glob(what?)", {"0-5 treating 'what?' as a pattern"}},
      {"report *.pdf",
       "and(glob(*.pdf), " + word("report") + ")",
       {"7-12 treating '*.pdf' as a pattern"}},
      {"a?" + repeated("b", 1022),
       "glob(a?" + repeated("b", 1022) + ")",
       {"0-1024 treating 'a?" + repeated("b", 1022) + "' as a pattern"}},
      {"a?" + repeated("b", 1023),
       word("a?" + repeated("b", 1023)),
       {"0-1025 pattern too long; treated as text"}},
      {repeated("\u00e9", 1023) + "?",
       "glob(" + repeated("\u00e9", 1023) + "?)",
       {"0-2047 treating '" + repeated("\u00e9", 1023) + "?' as a pattern"}},
  });
}

TEST(PlainQuery, OneDate) {
  const std::string march_2024 = "date(1709251200, 1711929600)";
  check({
      {"Budget, 2023.",
       "and(date(1672531200, 1704067200), " + word("Budget") + ")",
       {"8-13 interpreted '2023.' as a date range"}},
      {"march 2024 report",
       "and(" + march_2024 + ", " + word("report") + ")",
       {"0-10 interpreted 'march 2024' as a date range"}},
      {"2024 march", march_2024, {"0-10 interpreted '2024 march' as a date range"}},
      {"march of 2024", march_2024, {"0-13 interpreted 'march of 2024' as a date range"}},
      {"March, 2024!", march_2024, {"0-12 interpreted 'March, 2024!' as a date range"}},
      {"2019 2024",
       "and(date(1546300800, 1577836800), " + word("2024") + ")",
       {"0-4 interpreted '2019' as a date range"}},
      {"1850", word("1850")},
      {"march 1850",
       "date(-3781728000, -3779049600)",
       {"0-10 interpreted 'march 1850' as a date range"}},
      {"march 0000", "and(" + word("march") + ", " + word("0000") + ")"},
      {"2024-2-29 notes",
       "and(date(1709164800, 1709251200), kind(canvas))",
       {"0-9 interpreted '2024-2-29' as a date range", "10-15 interpreted 'notes' as kind:canvas"}},
      {"Notes about May 2024",
       "and(and(date(1714521600, 1717200000), kind(canvas)), " + word("about") + ")",
       {"12-20 interpreted 'May 2024' as a date range", "0-5 interpreted 'Notes' as kind:canvas"}},
      {"caf\u00e9 2024",
       "and(date(1704067200, 1735689600), " + word("caf\u00e9") + ")",
       {"6-10 interpreted '2024' as a date range"}},
  });
}

TEST(PlainQuery, KindWords) {
  check({
      {"photos from paris",
       "and(kind(picture), " + word("paris") + ")",
       {"0-6 interpreted 'photos' as kind:picture"}},
      {"(Photos)", "kind(picture)", {"0-8 interpreted '(Photos)' as kind:picture"}},
      {"events tables groups notebooks pages pics",
       "and(and(and(and(and(kind(calendar), kind(table)), kind(section)), kind(notebook)), "
       "kind(page)), kind(picture))",
       {"0-6 interpreted 'events' as kind:calendar", "7-13 interpreted 'tables' as kind:table",
        "14-20 interpreted 'groups' as kind:section",
        "21-30 interpreted 'notebooks' as kind:notebook", "31-36 interpreted 'pages' as kind:page",
        "37-41 interpreted 'pics' as kind:picture"}},
      {"photo*", word("photo*")},
  });
}

// Each ordinary word adds two levels under the chain: 31 words nest 32 deep.
TEST(PlainQuery, TheTreeCheckLimitsTheWords) {
  const std::string words_31 = "w" + repeated(" w", 30);
  const std::string words_32 = words_31 + " w";
  const QueryReading fits = interpret_query(words_31);
  ASSERT_TRUE(fits.query);
  EXPECT_TRUE(fits.diagnostics.empty());
  check({{words_32, "none", {"0-63 search query too complex"}}});
}

TEST(PlainQuery, AtMost1024WordsAreRead) {
  const std::string words_1024 = "w" + repeated(" w", 1023);
  check({
      {words_1024, "none", {"0-2047 search query too complex"}},
      {words_1024 + " , w",
       "none",
       {"2050-2051 query too long; truncated", "0-2051 search query too complex"}},
      {words_1024 + " , ;", "none", {"0-2051 search query too complex"}},
      {repeated("the ", 1024) + "x y", "none", {"4096-4099 query too long; truncated"}},
  });
}

TEST(PlainQuery, MonthNames) {
  const struct {
    std::string_view word;
    std::optional<unsigned> month;
  } cases[] = {
      {"jan", 1},
      {"january", 1},
      {"feb", 2},
      {"february", 2},
      {"mar", 3},
      {"march", 3},
      {"apr", 4},
      {"april", 4},
      {"may", 5},
      {"jun", 6},
      {"june", 6},
      {"jul", 7},
      {"july", 7},
      {"aug", 8},
      {"august", 8},
      {"sep", 9},
      {"sept", 9},
      {"september", 9},
      {"oct", 10},
      {"october", 10},
      {"nov", 11},
      {"november", 11},
      {"dec", 12},
      {"december", 12},
      {"March", std::nullopt},
      {"marc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(month_number(c.word), c.month) << c.word;
}

}  // namespace
}  // namespace qm::plain
