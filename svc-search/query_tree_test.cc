// The shape of query trees, the tree check, and their full-text terms.
#include "svc-search/query_tree.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "svc-search/fts_syntax.h"
#include "testing/search/query_shorthand.h"

namespace qm::query_tree {
namespace {

using qm::testing::shorthand;

SearchAstDto text(std::string token, bool prefix = false) {
  return search_ast::leaf(SearchLeafDto::Text{std::move(token), prefix});
}
SearchAstDto geo() { return search_ast::leaf(SearchLeafDto::GeoBox{0, 0, 1, 1}); }

// A left-leaning And chain of `leaves` leaves, the last one `last`.
SearchAstDto chain(std::size_t leaves, SearchAstDto last = text("w")) {
  if (leaves == 1) return last;
  SearchAstDto tree = text("w");
  for (std::size_t i = 2; i < leaves; ++i) tree = search_ast::both(std::move(tree), text("w"));
  return search_ast::both(std::move(tree), std::move(last));
}

// A tree of `leaves` leaves as shallow as it can be.
SearchAstDto balanced(std::size_t leaves) {
  if (leaves == 1) return text("w");
  return search_ast::either(balanced(leaves / 2), balanced(leaves - leaves / 2));
}

std::optional<std::string> check_text(const SearchAstDto& tree) {
  const auto message = check(tree);
  return message ? std::optional<std::string>(*message) : std::nullopt;
}

TEST(QueryTree, CountAndDepth) {
  EXPECT_EQ(node_count(text("a")), 1u);
  EXPECT_EQ(depth(text("a")), 1u);
  const SearchAstDto pair = search_ast::both(text("a"), text("b"));
  EXPECT_EQ(node_count(pair), 3u);
  EXPECT_EQ(depth(pair), 2u);
  const SearchAstDto right_heavy =
      search_ast::without(text("a"), search_ast::either(text("b"), chain(3)));
  EXPECT_EQ(node_count(right_heavy), 9u);
  EXPECT_EQ(depth(right_heavy), 5u);
}

// Trees of binary nodes have an odd number of nodes: 255 is the largest that
// passes the limit of 256.
TEST(QueryTree, TheLimitsComeFirst) {
  const SearchAstDto nodes_255 = balanced(128);
  const SearchAstDto nodes_257 = balanced(129);
  ASSERT_EQ(node_count(nodes_255), 255u);
  ASSERT_EQ(node_count(nodes_257), 257u);
  EXPECT_EQ(check_text(nodes_255), std::nullopt);
  EXPECT_EQ(check_text(nodes_257), "search query too complex");

  ASSERT_EQ(depth(chain(32)), 32u);
  EXPECT_EQ(check_text(chain(32)), std::nullopt);
  EXPECT_EQ(check_text(chain(33)), "search query too complex");
  EXPECT_EQ(check_text(chain(33, geo())), "search query too complex");
  EXPECT_EQ(check_text(chain(32, geo())), "search query uses an unsupported feature");
}

TEST(QueryTree, TheFirstFailingLeafDecides) {
  const auto check_of = [](SearchAstDto tree) { return check_text(tree).value_or("ok"); };
  const std::string invalid = "search query contains an invalid filter";
  const std::string unsupported = "search query uses an unsupported feature";
  EXPECT_EQ(check_of(search_ast::both(text(" "), geo())), invalid);
  EXPECT_EQ(check_of(search_ast::both(geo(), text(" "))), unsupported);
  EXPECT_EQ(check_of(search_ast::without(text("a"), geo())), unsupported);
  EXPECT_EQ(check_of(search_ast::without(text("a"), text(""))), invalid);
}

TEST(QueryTree, LeafValidation) {
  using L = SearchLeafDto;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const std::string glob_1024(1024, 'x');
  std::string e_acute_1024;
  for (int i = 0; i < 1024; ++i) e_acute_1024 += "\u00e9";
  const struct {
    SearchLeafDto leaf;
    TreeVerdict verdict;
  } cases[] = {
      {L::Text{"a", false}, TreeVerdict::ok},
      {L::Text{"", true}, TreeVerdict::invalid_filter},
      {L::Text{" \u3000\u00a0", false}, TreeVerdict::invalid_filter},
      {L::Tag{"t"}, TreeVerdict::ok},
      {L::Tag{"\t"}, TreeVerdict::invalid_filter},
      {L::Kind{"photo"}, TreeVerdict::ok},
      {L::Kind{""}, TreeVerdict::invalid_filter},
      {L::Scope{"n1"}, TreeVerdict::ok},
      {L::Scope{" "}, TreeVerdict::invalid_filter},
      {L::Phrase{{" ", "a"}}, TreeVerdict::ok},
      {L::Phrase{{" ", ""}}, TreeVerdict::invalid_filter},
      {L::Phrase{{}}, TreeVerdict::invalid_filter},
      // The full-text engine cuts a term at a NUL.
      {L::Text{std::string("tr\0am", 5), false}, TreeVerdict::invalid_filter},
      {L::Text{std::string("\0", 1), true}, TreeVerdict::invalid_filter},
      {L::Phrase{{"a", std::string("b\0", 2)}}, TreeVerdict::invalid_filter},
      {L::DateRange{0, 1}, TreeVerdict::ok},
      {L::DateRange{1, 1}, TreeVerdict::invalid_filter},
      {L::DateRange{2, 1}, TreeVerdict::invalid_filter},
      {L::DateRange{-kInf, 1}, TreeVerdict::invalid_filter},
      {L::DateRange{0, kInf}, TreeVerdict::invalid_filter},
      {L::DateRange{kNan, 1}, TreeVerdict::invalid_filter},
      {L::Glob{glob_1024, std::nullopt}, TreeVerdict::ok},
      {L::Glob{glob_1024 + "x", std::nullopt}, TreeVerdict::invalid_filter},
      {L::Glob{e_acute_1024, "title"}, TreeVerdict::ok},
      {L::Glob{e_acute_1024 + "\u00e9", "title"}, TreeVerdict::invalid_filter},
      {L::Glob{" ", std::nullopt}, TreeVerdict::invalid_filter},
      {L::Glob{"a*", ""}, TreeVerdict::invalid_filter},
      {L::GeoBox{0, 0, 1, 1}, TreeVerdict::unsupported_feature},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(search_ast::leaf(c.leaf)), c.verdict) << shorthand(c.leaf);
  }
}

TEST(QueryTree, TheMessagesAreOneTable) {
  EXPECT_EQ(verdict_message(TreeVerdict::ok), std::nullopt);
  EXPECT_EQ(verdict_message(TreeVerdict::invalid_filter), kTreeCheckMessages[1]);
  EXPECT_EQ(verdict_message(TreeVerdict::unsupported_feature), kTreeCheckMessages[2]);
  EXPECT_EQ(verdict_message(TreeVerdict::unknown_kind), "search query references an unknown kind");
}

TEST(QueryTree, TextLeavesAnywhere) {
  const SearchAstDto tags = search_ast::both(search_ast::leaf(SearchLeafDto::Tag{"a"}),
                                             search_ast::leaf(SearchLeafDto::Kind{"page"}));
  EXPECT_FALSE(has_text_leaf(tags));
  EXPECT_EQ(fts_syntax::highlight_expression(tags), std::nullopt);
  const SearchAstDto excluded =
      search_ast::without(search_ast::leaf(SearchLeafDto::Tag{"a"}), text("b"));
  EXPECT_TRUE(has_text_leaf(excluded));
  EXPECT_EQ(fts_syntax::highlight_expression(excluded), std::nullopt);
  EXPECT_TRUE(has_text_leaf(search_ast::leaf(SearchLeafDto::Phrase{{"x"}})));
}

// A chain far deeper than any language builds is walked, checked and freed
// without recursion.
TEST(QueryTree, DeepChainsCostNoStack) {
  SearchAstDto tree = chain(20'000);
  EXPECT_EQ(node_count(tree), 39'999u);
  EXPECT_EQ(depth(tree), 20'000u);
  EXPECT_EQ(validate(tree), TreeVerdict::ok);
  EXPECT_TRUE(has_text_leaf(tree));
  EXPECT_EQ(check_text(tree), "search query too complex");
  EXPECT_EQ(fts_syntax::collect_text_leaves(tree).size(), 20'000u);
  tree = text("replaced");  // the chain goes here
  EXPECT_EQ(node_count(tree), 1u);
}

TEST(FtsSyntax, Quoting) {
  EXPECT_EQ(fts_syntax::quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(fts_syntax::quote("a\"b").size(), 6u);
  EXPECT_EQ(fts_syntax::quote(""), "\"\"");
  EXPECT_EQ(fts_syntax::quote("\"\""), "\"\"\"\"\"\"");
}

TEST(FtsSyntax, LeafTerms) {
  using L = SearchLeafDto;
  EXPECT_EQ(fts_syntax::leaf_term(L::Text{"cat", false}), "\"cat\"");
  EXPECT_EQ(fts_syntax::leaf_term(L::Text{"c\"t", true}), "\"c\"\"t\" *");
  EXPECT_EQ(fts_syntax::leaf_term(L::Phrase{{"x", "y"}}), "\"x y\"");
  EXPECT_EQ(fts_syntax::leaf_term(L::Phrase{{}}), "\"\"");
  EXPECT_EQ(fts_syntax::leaf_term(L::Tag{"x"}), std::nullopt);
  EXPECT_EQ(fts_syntax::leaf_term(L::Glob{"x*", std::nullopt}), std::nullopt);
}

TEST(FtsSyntax, HighlightSkipsWhatIsExcluded) {
  EXPECT_EQ(fts_syntax::highlight_expression(search_ast::without(text("a"), text("b"))), "\"a\"");
  const SearchAstDto either =
      search_ast::either(search_ast::leaf(SearchLeafDto::Phrase{{"x", "y"}}), text("c", true));
  EXPECT_EQ(fts_syntax::highlight_expression(either), "\"x y\" OR \"c\" *");

  const SearchAstDto mixed = search_ast::both(
      search_ast::without(search_ast::either(text("a"), search_ast::leaf(SearchLeafDto::Tag{"t"})),
                          text("hidden")),
      text("z"));
  std::string collected;
  for (const SearchLeafDto& leaf : fts_syntax::collect_text_leaves(mixed)) {
    collected += shorthand(leaf) + " ";
  }
  EXPECT_EQ(collected, "text(a) text(z) ");
  EXPECT_EQ(fts_syntax::highlight_expression(mixed), "\"a\" OR \"z\"");
}

}  // namespace
}  // namespace qm::query_tree
