#include "svc-search/search_ast.h"

#include <utility>

namespace qm {

SearchAstChild::SearchAstChild() : node_(std::make_unique<SearchAstDto>()) {}
SearchAstChild::SearchAstChild(SearchAstDto node)
    : node_(std::make_unique<SearchAstDto>(std::move(node))) {}
SearchAstChild::SearchAstChild(SearchAstChild&&) noexcept = default;
SearchAstChild& SearchAstChild::operator=(SearchAstChild&&) noexcept = default;
SearchAstChild::~SearchAstChild() = default;

void SearchAstDto::detach_children(SearchAstDto& node,
                                   std::vector<std::unique_ptr<SearchAstDto>>& pending) {
  std::visit(
      [&](auto& alternative) {
        if constexpr (requires { alternative.left; }) {
          if (alternative.left.node_) pending.push_back(std::move(alternative.left.node_));
          if (alternative.right.node_) pending.push_back(std::move(alternative.right.node_));
        }
      },
      static_cast<SearchAstDto::variant&>(node));
}

SearchAstDto::~SearchAstDto() {
  std::vector<std::unique_ptr<SearchAstDto>> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    std::unique_ptr<SearchAstDto> node = std::move(pending.back());
    pending.pop_back();
    detach_children(*node, pending);
  }  // each node goes childless, so its own destructor finds nothing to do
}

namespace search_ast {

SearchAstDto leaf(SearchLeafDto leaf) { return SearchAstDto::Leaf{std::move(leaf)}; }

SearchAstDto both(SearchAstDto left, SearchAstDto right) {
  return SearchAstDto::And{std::move(left), std::move(right)};
}

SearchAstDto either(SearchAstDto left, SearchAstDto right) {
  return SearchAstDto::Or{std::move(left), std::move(right)};
}

SearchAstDto without(SearchAstDto left, SearchAstDto right) {
  return SearchAstDto::Not{std::move(left), std::move(right)};
}

const SearchAstChild* left_of(const SearchAstDto& node) {
  return std::visit(
      [](const auto& alternative) -> const SearchAstChild* {
        if constexpr (requires { alternative.left; }) {
          return &alternative.left;
        } else {
          return nullptr;
        }
      },
      static_cast<const SearchAstDto::variant&>(node));
}

const SearchAstChild* right_of(const SearchAstDto& node) {
  return std::visit(
      [](const auto& alternative) -> const SearchAstChild* {
        if constexpr (requires { alternative.right; }) {
          return &alternative.right;
        } else {
          return nullptr;
        }
      },
      static_cast<const SearchAstDto::variant&>(node));
}

}  // namespace search_ast

}  // namespace qm

namespace qm::records {

bool Codec<SearchAstChild>::read(Reader& reader, const JsonNode& node, SearchAstChild& out) {
  return Codec<SearchAstDto>::read(reader, node, *out);
}

void Codec<SearchAstChild>::write(JsonWriter& writer, const SearchAstChild& child) {
  Codec<SearchAstDto>::write(writer, *child);
}

}  // namespace qm::records
