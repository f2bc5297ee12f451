#include "svc-search/fts_syntax.h"

#include <utility>
#include <variant>

namespace qm::fts_syntax {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::optional<std::string> leaf_term(const SearchLeafDto& leaf) {
  if (const auto* text = std::get_if<SearchLeafDto::Text>(&leaf)) {
    return text->prefix ? quote(text->token) + " *" : quote(text->token);
  }
  if (const auto* phrase = std::get_if<SearchLeafDto::Phrase>(&leaf)) {
    std::string joined;
    for (std::size_t i = 0; i < phrase->words.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += phrase->words[i];
    }
    return quote(joined);
  }
  return std::nullopt;
}

std::vector<SearchLeafDto> collect_text_leaves(const SearchAstDto& tree) {
  std::vector<SearchLeafDto> leaves;
  std::vector<const SearchAstDto*> pending{&tree};
  while (!pending.empty()) {
    const SearchAstDto* node = pending.back();
    pending.pop_back();
    if (const auto* leaf = std::get_if<SearchAstDto::Leaf>(node)) {
      if (leaf_term(leaf->leaf)) leaves.push_back(leaf->leaf);
    } else if (const auto* excluded = std::get_if<SearchAstDto::Not>(node)) {
      pending.push_back(&*excluded->left);
    } else {
      pending.push_back(&**search_ast::right_of(*node));
      pending.push_back(&**search_ast::left_of(*node));
    }
  }
  return leaves;
}

std::optional<std::string> highlight_expression(const SearchAstDto& tree) {
  std::optional<std::string> expression;
  for (const SearchLeafDto& leaf : collect_text_leaves(tree)) {
    if (expression) {
      *expression += " OR ";
    } else {
      expression.emplace();
    }
    *expression += *leaf_term(leaf);
  }
  return expression;
}

}  // namespace qm::fts_syntax
