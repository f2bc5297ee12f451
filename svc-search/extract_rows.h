// Inside the extractors: the rows of one source, made only for texts that
// are not blank, and the line-feed join of the texts of one field.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "svc-search/search_index.h"

namespace qm::extract {

// Empty, or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// The texts with a line feed between every two.
inline std::string join_lines(std::span<const std::string_view> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

// The rows of one source, in the order added.
class RowList {
 public:
  RowList(search_index::SourceKind kind, std::string_view source_id, std::string_view scope)
      : kind_(kind), source_id_(source_id), scope_(scope) {}

  // A row of `field` holding `text`, unless the text is blank.
  void add(search_index::Field field, std::string_view text) {
    if (is_blank(text)) return;
    rows_.push_back({kind_, source_id_, std::string(scope_), field, std::string(text)});
  }

  std::vector<search_index::IndexRow> take() && { return std::move(rows_); }

 private:
  search_index::SourceKind kind_;
  std::string source_id_;
  std::string_view scope_;
  std::vector<search_index::IndexRow> rows_;
};

}  // namespace qm::extract
