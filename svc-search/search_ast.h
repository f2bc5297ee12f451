// The query tree: what a typed search becomes and what `search_query` runs.
//
// `SearchAstDto` is an operator node (`And`, `Or`, `Not`, each owning its
// `left` and `right` subtree) or a `Leaf` holding one `SearchLeafDto`
// condition: a full-text term, a phrase, a tag, a kind word, a date range, a
// scope node, a geographic box or a glob pattern. `Not` is a set difference
// (`left` without `right`); the tree has no one-sided negation.
//
// Its JSON form crosses the command boundary both ways, through the records
// engine (records/record.h): a node is an object tagged by "op" ("leaf",
// "and", "or", "not"), a leaf one tagged by "kind" ("text", "phrase", "tag",
// "kind", "date_range", "scope", "geo_box", "glob"). Reading takes the tag
// anywhere among the keys, ignores unknown keys, takes the array form (the
// tag, then the variant's values in order) and requires every key but a
// glob's "field" (absent or null: any field); only tag texts name a variant.
// Writing puts the tag first, writes every key (a glob's "field" as null when
// none), and writes a number that is not finite as null. Reading is bounded
// by the engine's depth limit; the size and depth limits of a query are the
// tree check's (query_tree.h).
//
// A tree is a value that is moved, never copied (a copy would have to walk
// the whole tree): every node owns its children, and a tree of any depth is
// destroyed without recursion.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/record.h"

namespace qm {

// --- leaves ------------------------------------------------------------------

// A full-text term; with `prefix`, any term beginning with `token`.
struct SearchLeafText {
  std::string token;
  bool prefix = false;
  static constexpr auto kRecord =
      records::record<SearchLeafText>("Text", records::field("token", &SearchLeafText::token),
                                      records::field("prefix", &SearchLeafText::prefix));
};

// Words next to each other, in order.
struct SearchLeafPhrase {
  std::vector<std::string> words;
  static constexpr auto kRecord = records::record<SearchLeafPhrase>(
      "Phrase", records::field("words", &SearchLeafPhrase::words));
};

// Items carrying the tag whose name or alias folds to `value`.
struct SearchLeafTag {
  std::string value;
  static constexpr auto kRecord =
      records::record<SearchLeafTag>("Tag", records::field("value", &SearchLeafTag::value));
};

// Items of the kind a kind word names (parse::resolve_kind_word).
struct SearchLeafKind {
  std::string value;
  static constexpr auto kRecord =
      records::record<SearchLeafKind>("Kind", records::field("value", &SearchLeafKind::value));
};

// Items captured in [lo_epoch, hi_epoch), Unix seconds.
struct SearchLeafDateRange {
  double lo_epoch = 0;
  double hi_epoch = 0;
  static constexpr auto kRecord = records::record<SearchLeafDateRange>(
      "DateRange", records::field("lo_epoch", &SearchLeafDateRange::lo_epoch),
      records::field("hi_epoch", &SearchLeafDateRange::hi_epoch));
};

// Items inside the notebook or section node `node_id`.
struct SearchLeafScope {
  std::string node_id;
  static constexpr auto kRecord = records::record<SearchLeafScope>(
      "Scope", records::field("node_id", &SearchLeafScope::node_id));
};

// A geographic box: read and written, refused by every search.
struct SearchLeafGeoBox {
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;
  static constexpr auto kRecord = records::record<SearchLeafGeoBox>(
      "GeoBox", records::field("min_lat", &SearchLeafGeoBox::min_lat),
      records::field("min_lon", &SearchLeafGeoBox::min_lon),
      records::field("max_lat", &SearchLeafGeoBox::max_lat),
      records::field("max_lon", &SearchLeafGeoBox::max_lon));
};

// Indexed text matching a glob pattern (`*`, `?`, `[...]`), in the one index
// field `field` or, with none, in any.
struct SearchLeafGlob {
  std::string pattern;
  std::optional<std::string> field;
  static constexpr auto kRecord =
      records::record<SearchLeafGlob>("Glob", records::field("pattern", &SearchLeafGlob::pattern),
                                      records::optional("field", &SearchLeafGlob::field));
};

struct SearchLeafDto
    : std::variant<SearchLeafText, SearchLeafPhrase, SearchLeafTag, SearchLeafKind,
                   SearchLeafDateRange, SearchLeafScope, SearchLeafGeoBox, SearchLeafGlob> {
  using Text = SearchLeafText;
  using Phrase = SearchLeafPhrase;
  using Tag = SearchLeafTag;
  using Kind = SearchLeafKind;
  using DateRange = SearchLeafDateRange;
  using Scope = SearchLeafScope;
  using GeoBox = SearchLeafGeoBox;
  using Glob = SearchLeafGlob;

  using variant::variant;
  static constexpr auto kTagged = records::tagged<SearchLeafDto>(
      "SearchLeafDto", "kind",
      {"text", "phrase", "tag", "kind", "date_range", "scope", "geo_box", "glob"});
};

// --- nodes -------------------------------------------------------------------

struct SearchAstDto;

// A subtree owned by its parent node. It always holds a node (a new one holds
// an empty text leaf, for readers to fill), except once moved from, when it
// may only be assigned or destroyed.
class SearchAstChild {
 public:
  SearchAstChild();
  SearchAstChild(SearchAstDto node);  // implicit: a node is a subtree
  SearchAstChild(SearchAstChild&&) noexcept;
  SearchAstChild& operator=(SearchAstChild&&) noexcept;
  ~SearchAstChild();

  const SearchAstDto& operator*() const { return *node_; }
  SearchAstDto& operator*() { return *node_; }
  const SearchAstDto* operator->() const { return node_.get(); }

 private:
  friend struct SearchAstDto;
  std::unique_ptr<SearchAstDto> node_;
};

struct SearchAstLeaf {
  SearchLeafDto leaf;
  static constexpr auto kRecord =
      records::record<SearchAstLeaf>("Leaf", records::field("leaf", &SearchAstLeaf::leaf));
};

// Items matched by both sides.
struct SearchAstAnd {
  SearchAstChild left;
  SearchAstChild right;
  static constexpr auto kRecord =
      records::record<SearchAstAnd>("And", records::field("left", &SearchAstAnd::left),
                                    records::field("right", &SearchAstAnd::right));
};

// Items matched by either side.
struct SearchAstOr {
  SearchAstChild left;
  SearchAstChild right;
  static constexpr auto kRecord =
      records::record<SearchAstOr>("Or", records::field("left", &SearchAstOr::left),
                                   records::field("right", &SearchAstOr::right));
};

// Items matched by `left` and not by `right`.
struct SearchAstNot {
  SearchAstChild left;
  SearchAstChild right;
  static constexpr auto kRecord =
      records::record<SearchAstNot>("Not", records::field("left", &SearchAstNot::left),
                                    records::field("right", &SearchAstNot::right));
};

struct SearchAstDto : std::variant<SearchAstLeaf, SearchAstAnd, SearchAstOr, SearchAstNot> {
  using Leaf = SearchAstLeaf;
  using And = SearchAstAnd;
  using Or = SearchAstOr;
  using Not = SearchAstNot;

  using variant::variant;
  SearchAstDto() = default;
  SearchAstDto(SearchAstDto&&) noexcept = default;
  SearchAstDto& operator=(SearchAstDto&&) noexcept = default;
  // Takes the subtrees apart one node at a time: a chain thousands of nodes
  // deep costs no stack.
  ~SearchAstDto();

  static constexpr auto kTagged =
      records::tagged<SearchAstDto>("SearchAstDto", "op", {"leaf", "and", "or", "not"});

 private:
  // Moves the subtrees of an operator node onto `pending`.
  static void detach_children(SearchAstDto& node,
                              std::vector<std::unique_ptr<SearchAstDto>>& pending);
};

// Builders, for the query languages and for tests.
namespace search_ast {
SearchAstDto leaf(SearchLeafDto leaf);
SearchAstDto both(SearchAstDto left, SearchAstDto right);     // And
SearchAstDto either(SearchAstDto left, SearchAstDto right);   // Or
SearchAstDto without(SearchAstDto left, SearchAstDto right);  // Not
// The operands of an operator node, nullptr for a leaf node.
const SearchAstChild* left_of(const SearchAstDto& node);
const SearchAstChild* right_of(const SearchAstDto& node);
}  // namespace search_ast

}  // namespace qm

namespace qm::records {

// A subtree reads and writes as the node it holds.
template <>
struct Codec<SearchAstChild> {
  static bool read(Reader& reader, const JsonNode& node, SearchAstChild& out);
  static void write(JsonWriter& writer, const SearchAstChild& child);
};

}  // namespace qm::records
