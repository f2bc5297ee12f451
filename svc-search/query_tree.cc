#include "svc-search/query_tree.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/text.h"
#include "svc-search/query_text.h"

namespace qm::query_tree {

namespace query_tree_detail {

using query_text::holds_nul;
using query_text::is_blank;

// A word the full-text engine can search: not blank, no NUL.
bool is_searchable_word(std::string_view word) { return !is_blank(word) && !holds_nul(word); }

// Visits every node depth first, left before right, with its level (the top
// is 1); `visit(node, level)` answers false to stop the walk.
template <class Visit>
void walk(const SearchAstDto& tree, Visit&& visit) {
  std::vector<std::pair<const SearchAstDto*, std::size_t>> pending{{&tree, 1}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    if (!visit(*node, level)) return;
    if (const SearchAstChild* right = search_ast::right_of(*node)) {
      pending.emplace_back(&**right, level + 1);
    }
    if (const SearchAstChild* left = search_ast::left_of(*node)) {
      pending.emplace_back(&**left, level + 1);
    }
  }
}

// The leaf of a leaf node, nullptr for an operator.
const SearchLeafDto* leaf_of(const SearchAstDto& node) {
  const auto* leaf = std::get_if<SearchAstDto::Leaf>(&node);
  return leaf ? &leaf->leaf : nullptr;
}

TreeVerdict leaf_verdict(const SearchLeafDto& leaf) {
  const auto passes_if = [](bool passes) {
    return passes ? TreeVerdict::ok : TreeVerdict::invalid_filter;
  };
  return std::visit(
      [&](const auto& l) {
        using L = std::remove_cvref_t<decltype(l)>;
        if constexpr (std::is_same_v<L, SearchLeafDto::Text>) {
          return passes_if(is_searchable_word(l.token));
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Tag> ||
                             std::is_same_v<L, SearchLeafDto::Kind>) {
          return passes_if(!is_blank(l.value));
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Scope>) {
          return passes_if(!is_blank(l.node_id));
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Phrase>) {
          return passes_if(
              std::ranges::any_of(l.words, [](const auto& w) { return !is_blank(w); }) &&
              std::ranges::none_of(l.words, [](const auto& w) { return holds_nul(w); }));
        } else if constexpr (std::is_same_v<L, SearchLeafDto::DateRange>) {
          return passes_if(std::isfinite(l.lo_epoch) && std::isfinite(l.hi_epoch) &&
                           l.lo_epoch < l.hi_epoch);
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Glob>) {
          return passes_if(!is_blank(l.pattern) && count_chars(l.pattern) <= kMaxGlobChars &&
                           (!l.field || !is_blank(*l.field)));
        } else {
          static_assert(std::is_same_v<L, SearchLeafDto::GeoBox>);
          return TreeVerdict::unsupported_feature;
        }
      },
      static_cast<const SearchLeafDto::variant&>(leaf));
}

}  // namespace query_tree_detail

std::size_t node_count(const SearchAstDto& tree) {
  using namespace query_tree_detail;
  std::size_t count = 0;
  walk(tree, [&](const SearchAstDto&, std::size_t) { return ++count, true; });
  return count;
}

std::size_t depth(const SearchAstDto& tree) {
  using namespace query_tree_detail;
  std::size_t deepest = 0;
  walk(tree, [&](const SearchAstDto&, std::size_t level) {
    deepest = std::max(deepest, level);
    return true;
  });
  return deepest;
}

bool has_text_leaf(const SearchAstDto& tree) {
  using namespace query_tree_detail;
  bool found = false;
  walk(tree, [&](const SearchAstDto& node, std::size_t) {
    const SearchLeafDto* leaf = leaf_of(node);
    found = leaf && (std::holds_alternative<SearchLeafDto::Text>(*leaf) ||
                     std::holds_alternative<SearchLeafDto::Phrase>(*leaf));
    return !found;
  });
  return found;
}

TreeVerdict validate(const SearchAstDto& tree) {
  using namespace query_tree_detail;
  TreeVerdict verdict = TreeVerdict::ok;
  walk(tree, [&](const SearchAstDto& node, std::size_t) {
    if (const SearchLeafDto* leaf = leaf_of(node)) verdict = leaf_verdict(*leaf);
    return verdict == TreeVerdict::ok;
  });
  return verdict;
}

std::optional<std::string_view> verdict_message(TreeVerdict verdict) {
  switch (verdict) {
    case TreeVerdict::ok:
      return std::nullopt;
    case TreeVerdict::invalid_filter:
      return kTreeCheckMessages[1];
    case TreeVerdict::unsupported_feature:
      return kTreeCheckMessages[2];
    case TreeVerdict::unknown_kind:
      return kTreeCheckMessages[3];
  }
  return std::nullopt;
}

std::optional<std::string_view> check(const SearchAstDto& tree) {
  if (node_count(tree) > kMaxNodes || depth(tree) > kMaxDepth) return kTreeCheckMessages[0];
  return verdict_message(validate(tree));
}

}  // namespace qm::query_tree
