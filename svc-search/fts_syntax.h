// The full-text side of a query tree, in the query syntax of SQLite's FTS5:
// the term of a text or phrase leaf, and the expression that marks matched
// terms in snippets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-search/search_ast.h"

namespace qm::fts_syntax {

// The text as an FTS5 string: in double quotes, each double quote doubled.
std::string quote(std::string_view text);

// A Text leaf: its quoted token, then " *" with `prefix`. A Phrase leaf: its
// words joined by single spaces, quoted as one string. Other leaves: none.
std::optional<std::string> leaf_term(const SearchLeafDto& leaf);

// The Text and Phrase leaves, depth first, left before right, both sides of
// And and Or but only the left side of Not (excluded terms are never marked).
std::vector<SearchLeafDto> collect_text_leaves(const SearchAstDto& tree);

// The terms of the collected leaves joined by " OR "; none without any.
std::optional<std::string> highlight_expression(const SearchAstDto& tree);

}  // namespace qm::fts_syntax
