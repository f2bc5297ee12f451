// The advanced query language, text by text: the tree it gives (written
// short, testing/search/query_shorthand.h) and every notice with its span.
#include "svc-search/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc-search/query_vocab.h"
#include "testing/search/query_shorthand.h"

namespace qm::parse {
namespace {

using qm::testing::notice_lines;
using qm::testing::shorthand;

struct Case {
  std::string text;
  std::string tree;  // shorthand, or "none"
  std::vector<std::string> notices = {};
};

// One notebook and two sections: notebook: and section: look in both lists,
// notebooks first.
QueryVocabulary vocabulary() {
  QueryVocabulary v = query_vocab::build();
  v.notebooks = {{"nb-personal", "Personal"}, {"nb-spaced", "  Travel  "}};
  v.sections = {{"sec-work", "work"}, {"sec-personal", "personal"}};
  return v;
}

void check(const std::vector<Case>& cases) {
  const QueryVocabulary v = vocabulary();
  for (const Case& c : cases) {
    const QueryReading reading = parse_query(c.text, v);
    EXPECT_EQ(shorthand(reading.query), c.tree) << "text: " << c.text;
    EXPECT_EQ(notice_lines(reading.diagnostics), c.notices) << "text: " << c.text;
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseQuery, WordsAndOperators) {
  check({
      {"", "none"},
      {" \t\n\u3000", "none"},
      {"cats", "text(cats)"},
      {"cats dogs", "and(text(cats), text(dogs))"},
      {"cats OR dogs", "or(text(cats), text(dogs))"},
      {"cats or dogs", "or(text(cats), text(dogs))"},
      {"cats AND dogs", "and(text(cats), text(dogs))"},
      {"a b OR c", "or(and(text(a), text(b)), text(c))"},
      {"a OR b c", "or(text(a), and(text(b), text(c)))"},
      {"(a OR b) c", "and(or(text(a), text(b)), text(c))"},
      {"a\u00A0b\u2003c", "and(and(text(a), text(b)), text(c))"},
      {"x-ray", "text(x-ray)"},
      {"a - b", "and(and(text(a), text(-)), text(b))"},
      {"a -", "and(text(a), text(-))"},
      {"x -)", "and(text(x), text(-))", {"3-4 unexpected token"}},
      {"a AND", "text(a)"},
      {"OR a", "text(a)", {"0-2 unexpected operator"}},
      {"a OR", "text(a)"},
      {"a\"b c\"", "and(text(a), phrase(b c))"},
  });
}

TEST(ParseQuery, AWordHoldingANulIsRefusedOnItsSpan) {
  const std::string nul(1, '\0');
  check({
      {"tr" + nul + "am", "none", {"0-5 a word contains a NUL character"}},
      {"cats tr" + nul + "am dogs", "none", {"5-10 a word contains a NUL character"}},
      {"a \"b " + nul + "\"", "none", {"2-7 a word contains a NUL character"}},
      {"tag:x" + nul, "none", {"0-6 a word contains a NUL character"}},
      {"title:a" + nul + "*", "none", {"0-9 a word contains a NUL character"}},
      {"-" + nul + " a", "none", {"1-2 a word contains a NUL character"}},
  });
}

TEST(ParseQuery, NegationNeedsAPositiveAnchor) {
  const std::string negated_or =
      "0-0 a negated term cannot be OR-combined; it needs a positive anchor";
  check({
      {"cats -dogs", "not(text(cats), text(dogs))"},
      {"cats NOT dogs", "not(text(cats), text(dogs))"},
      {"-dogs cats", "not(text(cats), text(dogs))"},
      {"-dogs", "none", {"0-5 a negated query needs at least one positive term"}},
      {"NOT dogs", "none", {"0-8 a negated query needs at least one positive term"}},
      {"-a -b c", "not(text(c), or(text(a), text(b)))"},
      {"c (-a OR -b)", "not(text(c), and(text(a), text(b)))"},
      {"--a", "text(a)"},
      {"NOT -a", "text(a)"},
      {"a OR -b", "text(a)", {negated_or}},
      {"-a OR b", "text(b)", {negated_or}},
      {"-a OR -b", "none", {"0-8 a negated query needs at least one positive term"}},
      {"c -(a b)", "not(text(c), and(text(a), text(b)))"},
      {"-", "text(-)"},
  });
}

TEST(ParseQuery, PrefixesAndPatterns) {
  check({
      {"meet*", "prefix(meet)"},
      {"*", "glob(*)", {"0-1 treating '*' as a pattern"}},
      {"a*b", "glob(a*b)", {"0-3 treating 'a*b' as a pattern"}},
      {"a**", "glob(a**)", {"0-3 treating 'a**' as a pattern"}},
      {"wh?t", "glob(wh?t)", {"0-4 treating 'wh?t' as a pattern"}},
      {"[ab]c", "glob([ab]c)", {"0-5 treating '[ab]c' as a pattern"}},
      {"x wh?t", "and(text(x), glob(wh?t))", {"2-6 treating 'wh?t' as a pattern"}},
      {"a?" + repeated("b", 1022),
       "glob(a?" + repeated("b", 1022) + ")",
       {"0-1024 treating 'a?" + repeated("b", 1022) + "' as a pattern"}},
      {"a?" + repeated("b", 1023), "none", {"0-1025 pattern is empty or too long"}},
  });
}

TEST(ParseQuery, PhrasesAndQuotes) {
  check({
      {"\"two words\"", "phrase(two words)"},
      {"\"two words", "phrase(two words)", {"0-10 unterminated quoted phrase"}},
      {"\"\"", "none"},
      {"a \"\"", "text(a)"},
      {"\" \u3000 \"", "none"},
      {"x \"a  b\" y", "and(and(text(x), phrase(a b)), text(y))"},
  });
}

TEST(ParseQuery, Fields) {
  check({
      {"title:meet", "glob(meet, title)", {"0-10 treating 'meet' as a pattern"}},
      {"TITLE:Meet*", "glob(Meet*, title)", {"0-11 treating 'Meet*' as a pattern"}},
      {"column:price", "glob(price, name)", {"0-12 treating 'price' as a pattern"}},
      {"caption:x alt:y",
       "and(glob(x, caption), glob(y, alt))",
       {"0-9 treating 'x' as a pattern", "10-15 treating 'y' as a pattern"}},
      {"title:\"two words\"", "glob(two words, title)", {"0-17 treating 'two words' as a pattern"}},
      {"body:\"open",
       "glob(open, body)",
       {"5-10 unterminated quoted phrase", "0-10 treating 'open' as a pattern"}},
      {"title: x", "none", {"0-6 pattern is empty or too long"}},
      {"title:" + repeated("x", 1024),
       "glob(" + repeated("x", 1024) + ", title)",
       {"0-1030 treating '" + repeated("x", 1024) + "' as a pattern"}},
      {"title:" + repeated("x", 1025), "none", {"0-1031 pattern is empty or too long"}},
      {"tag:urgent", "tag(urgent)"},
      {"tag:proj*", "tag(proj)"},
      {"tag:*", "tag(*)"},
      {"tag: x", "text(x)"},
      {"tag:\"big plans\"", "tag(big plans)"},
      {"kind:photo", "kind(photo)"},
      {"Kind:Photo*", "kind(Photo)"},
      {"kind:photos", "none", {"0-11 unknown kind: photos"}},
      {"-kind:photos x", "none", {"1-12 unknown kind: photos"}},
      {"after:2024", "date(1735689600, 253402300800)"},
      {"AFTER:2024", "date(1735689600, 253402300800)"},
      {"before:2024-02", "date(-62135596800, 1706745600)"},
      {"date:2024-2-29", "date(1709164800, 1709251200)"},
      {"date:2024-02-30", "none", {"0-15 unrecognized date: 2024-02-30"}},
      {"date:", "none", {"0-5 unrecognized date: "}},
      {"after:9999", "none", {"0-10 search query contains an invalid filter"}},
      {"notebook:Personal", "scope(nb-personal)"},
      {"section:Personal", "scope(nb-personal)"},
      {"notebook:Work", "scope(sec-work)"},
      {"notebook:travel", "scope(nb-spaced)"},
      {"notebook:\"work\"", "scope(sec-work)"},
      {"notebook:Nowhere", "none", {"0-16 unknown notebook or section: Nowhere"}},
      {"foo:bar", "text(foo:bar)", {"0-7 unknown field: foo"}},
      {"foo:", "text(foo:)"},
      {"http://example.org", "text(http://example.org)"},
      {"2024:x", "text(2024:x)"},
      {"a:b:c", "text(a:b:c)", {"0-5 unknown field: a"}},
      {"\u00e9 foo:bar", "and(text(\u00e9), text(foo:bar))", {"3-10 unknown field: foo"}},
  });
}

TEST(ParseQuery, Groups) {
  check({
      {"(a b", "and(text(a), text(b))", {"0-1 unmatched '('"}},
      {"a) b", "text(a)", {"1-2 unexpected token", "3-4 unexpected token"}},
      {"()", "none", {"1-2 unexpected operator", "0-1 unmatched '('"}},
      {"(a AND)", "text(a)", {"6-7 unexpected operator", "0-1 unmatched '('"}},
      {repeated("(", 64) + "a" + repeated(")", 64), "text(a)"},
      {repeated("(", 65) + "a" + repeated(")", 65), "none", {"64-65 query nesting too deep"}},
      {"x " + repeated("(", 65) + "a" + repeated(")", 65) + " y",
       "and(text(x), text(y))",
       {"66-67 query nesting too deep"}},
      {"((a) b", "and(text(a), text(b))", {"0-1 unmatched '('"}},
  });
}

// 1,024 tokens are read; the notice of the rest starts where the 1,024th ends.
TEST(ParseQuery, AtMost1024TokensAreRead) {
  const std::string words_1024 = "w" + repeated(" w", 1023);
  const std::string words_1025 = words_1024 + " w";
  const std::string empty_phrases = repeated(" \"\"", 1022);
  const std::string anchored_1024 = "a" + empty_phrases + " b";       // a, 1022 phrases, b
  const std::string anchored_1025 = "a" + empty_phrases + " \"\" b";  // b is the 1,025th
  check({
      {words_1024, "none", {"0-2047 search query too complex"}},
      {words_1025,
       "none",
       {"2047-2049 query too long; truncated", "0-2049 search query too complex"}},
      {anchored_1024, "and(text(a), text(b))"},
      {anchored_1025,
       "text(a)",
       {std::to_string(anchored_1025.size() - 2) + "-" + std::to_string(anchored_1025.size()) +
        " query too long; truncated"}},
      {anchored_1024 + " \t ", "and(text(a), text(b))"},
  });
}

TEST(ParseQuery, TheTreeCheckIsTheLastNotice) {
  check({
      {repeated("a ", 32) + "a", "none", {"0-65 search query too complex"}},
      {"foo:x " + repeated("a ", 32),
       "none",
       {"0-5 unknown field: foo", "0-70 search query too complex"}},
  });
  // 32 words nest 32 deep, 33 words 33.
  const QueryReading deep_enough = parse_query(repeated("a ", 32), vocabulary());
  EXPECT_TRUE(deep_enough.query);
}

TEST(ParseQuery, KindWords) {
  using T = KindTarget;
  const struct {
    std::string_view word;
    std::optional<KindTarget> target;
  } cases[] = {
      {"picture", T::Instances{"picture"}},
      {"Photo", T::Instances{"picture"}},
      {" image\t", T::Instances{"picture"}},
      {"calendar", T::Instances{"calendar"}},
      {"notebook", T::Nodes{"notebook"}},
      {"SECTION", T::Nodes{"group"}},
      {"group", T::Nodes{"group"}},
      {"page", T::Nodes{"page"}},
      {"canvas", T::RichText{}},
      {"note", T::RichText{}},
      {"richtext", T::RichText{}},
      {"rich_text", T::RichText{}},
      {"table", T::Dataset{}},
      {"dataset", T::Dataset{}},
      {"spreadsheet", T::Dataset{}},
      {"photos", std::nullopt},
      {"", std::nullopt},
      {"pic", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_kind_word(c.word), c.target) << c.word;
}

TEST(ParseQuery, GlobTest) {
  const struct {
    std::string_view word;
    bool glob;
  } cases[] = {
      {"*", true},     {"a*b", true}, {"a**", true},    {"**", true},  {"wh?t", true},
      {"[ab]", true},  {"a[", true},  {"meet*", false}, {"a*", false}, {"\u00e9*", false},
      {"meet", false}, {"", false},   {"a]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_glob_pattern(c.word), c.glob) << c.word;
}

TEST(QueryVocabulary, FixedListsAndScopeLookup) {
  const QueryVocabulary v = query_vocab::build();
  ASSERT_EQ(v.fields.size(), 13u);
  EXPECT_EQ(records::to_text(v.fields), R"([{"name":"kind","domain":"kind_word"},)"
                                        R"({"name":"tag","domain":"tag_name"},)"
                                        R"({"name":"date","domain":"date_literal"},)"
                                        R"({"name":"before","domain":"date_literal"},)"
                                        R"({"name":"after","domain":"date_literal"},)"
                                        R"({"name":"notebook","domain":"scope_name"},)"
                                        R"({"name":"section","domain":"scope_name"},)"
                                        R"({"name":"title","domain":"content_glob"},)"
                                        R"({"name":"body","domain":"content_glob"},)"
                                        R"({"name":"cell","domain":"content_glob"},)"
                                        R"({"name":"column","domain":"content_glob"},)"
                                        R"({"name":"caption","domain":"content_glob"},)"
                                        R"({"name":"alt","domain":"content_glob"}])");
  EXPECT_EQ(v.kinds, (std::vector<std::string>{"picture", "calendar", "page", "notebook", "section",
                                               "canvas", "table"}));
  EXPECT_EQ(v.date_forms, (std::vector<std::string>{"YYYY", "YYYY-MM", "YYYY-MM-DD"}));
  EXPECT_EQ(v.glob_metachars, (std::vector<std::string>{"*", "?", "[\u2026]"}));
  EXPECT_TRUE(v.supports_glob);
  EXPECT_TRUE(v.notebooks.empty());
  EXPECT_TRUE(v.sections.empty());

  const QueryVocabulary filled = vocabulary();
  EXPECT_EQ(filled.find_scope("personal"), "nb-personal");
  EXPECT_EQ(filled.find_scope(" WORK "), "sec-work");
  EXPECT_EQ(filled.find_scope("travel"), "nb-spaced");
  EXPECT_EQ(filled.find_scope("wor"), std::nullopt);
  EXPECT_EQ(filled.find_scope("w\u00f6rk"), std::nullopt);
}

}  // namespace
}  // namespace qm::parse
