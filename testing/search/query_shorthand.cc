#include "testing/search/query_shorthand.h"

#include <cmath>
#include <cstdio>
#include <variant>

namespace qm::testing {

namespace {

std::string number(double value) {
  if (!std::isfinite(value)) return value != value ? "nan" : (value < 0 ? "-inf" : "inf");
  if (value == std::floor(value) && std::fabs(value) < 1e18) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? separator : "") + words[i];
  return out;
}

}  // namespace

std::string shorthand(const SearchLeafDto& leaf) {
  return std::visit(
      [](const auto& l) -> std::string {
        using L = std::remove_cvref_t<decltype(l)>;
        if constexpr (std::is_same_v<L, SearchLeafDto::Text>) {
          return (l.prefix ? "prefix(" : "text(") + l.token + ")";
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Phrase>) {
          return "phrase(" + joined(l.words, " ") + ")";
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Tag>) {
          return "tag(" + l.value + ")";
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Kind>) {
          return "kind(" + l.value + ")";
        } else if constexpr (std::is_same_v<L, SearchLeafDto::DateRange>) {
          return "date(" + number(l.lo_epoch) + ", " + number(l.hi_epoch) + ")";
        } else if constexpr (std::is_same_v<L, SearchLeafDto::Scope>) {
          return "scope(" + l.node_id + ")";
        } else if constexpr (std::is_same_v<L, SearchLeafDto::GeoBox>) {
          return "geo(" + number(l.min_lat) + ", " + number(l.min_lon) + ", " + number(l.max_lat) +
                 ", " + number(l.max_lon) + ")";
        } else {
          return "glob(" + l.pattern + (l.field ? ", " + *l.field : "") + ")";
        }
      },
      static_cast<const SearchLeafDto::variant&>(leaf));
}

std::string shorthand(const SearchAstDto& tree) {
  return std::visit(
      [](const auto& node) -> std::string {
        using N = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<N, SearchAstDto::Leaf>) {
          return shorthand(node.leaf);
        } else {
          const char* op = std::is_same_v<N, SearchAstDto::And>  ? "and("
                           : std::is_same_v<N, SearchAstDto::Or> ? "or("
                                                                 : "not(";
          return op + shorthand(*node.left) + ", " + shorthand(*node.right) + ")";
        }
      },
      static_cast<const SearchAstDto::variant&>(tree));
}

std::string shorthand(const std::optional<SearchAstDto>& tree) {
  return tree ? shorthand(*tree) : "none";
}

std::string notice_line(const SearchDiagnostic& notice) {
  return std::to_string(notice.start) + "-" + std::to_string(notice.end) + " " + notice.message;
}

std::vector<std::string> notice_lines(const std::vector<SearchDiagnostic>& notices) {
  std::vector<std::string> lines;
  for (const SearchDiagnostic& notice : notices) lines.push_back(notice_line(notice));
  return lines;
}

}  // namespace qm::testing
