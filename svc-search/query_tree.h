// What every query tree passes before it is returned or run, and its shape.
//
// The tree check (`query_tree::check`), applied by both query languages to
// the tree they built and by `search_query` to the tree it was sent, refuses
// with one of the first three messages of `kTreeCheckMessages`, in this
// order: a tree of more than 256 nodes or deeper than 32 levels is "too
// complex"; then `validate` looks at the leaves, left before right, and the
// first leaf that fails decides. The fourth message belongs to query
// compilation, which alone can tell that a kind word names no kind.
//
// Every function here walks the tree with a stack of its own, so a tree of
// any depth (a left-leaning chain of a thousand words) is safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "svc-search/search_ast.h"

namespace qm::query_tree {

inline constexpr std::size_t kMaxNodes = 256;
inline constexpr std::size_t kMaxDepth = 32;

// A leaf's verdict; `unknown_kind` is never given by `validate`.
enum class TreeVerdict { ok, invalid_filter, unsupported_feature, unknown_kind };

// The refusals of a query tree: too large or deep, then one per verdict.
inline constexpr std::array<std::string_view, 4> kTreeCheckMessages = {
    "search query too complex",
    "search query contains an invalid filter",
    "search query uses an unsupported feature",
    "search query references an unknown kind",
};

// Every node counts one, operator and leaf alike.
std::size_t node_count(const SearchAstDto& tree);
// A leaf node is 1 deep; an operator 1 more than its deeper child.
std::size_t depth(const SearchAstDto& tree);
// Whether any leaf (the right side of a Not included) is a Text or a Phrase.
bool has_text_leaf(const SearchAstDto& tree);

// The verdict of the first leaf, left before right, that does not pass.
// Blank means empty or only Unicode white space; lengths are in characters.
//   Text: the token is not blank and holds no NUL      else invalid_filter
//   Tag, Kind, Scope: the text is not blank            else invalid_filter
//   Phrase: some word is not blank, none holds a NUL   else invalid_filter
//   DateRange: both bounds finite and lo < hi          else invalid_filter
//   Glob: pattern not blank, at most 1,024 characters,
//         field none or not blank                      else invalid_filter
//   GeoBox                                             unsupported_feature
TreeVerdict validate(const SearchAstDto& tree);

// The message of a verdict; nothing for `ok`.
std::optional<std::string_view> verdict_message(TreeVerdict verdict);

// The tree check: nothing when the tree passes, else its message.
std::optional<std::string_view> check(const SearchAstDto& tree);

// The most characters a glob pattern may have.
inline constexpr std::size_t kMaxGlobChars = 1024;

}  // namespace qm::query_tree
