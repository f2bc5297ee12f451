// One search result as execution makes it and `search_query` answers it:
// the item, where it lies (its notebook and page), and, for a ranked hit,
// its weighted score, a marked excerpt and the index field (and table cell)
// that explain it. Written with its JSON field names in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"

namespace qm {

// Where in a table a hit lies.
struct SearchHitCell {
  std::string dataset_id;
  std::string row_id;
  std::string column;
  std::string column_name;
  std::uint32_t column_index = 0;
  std::uint32_t row_index = 0;
  static constexpr auto kRecord = records::record<SearchHitCell>(
      "SearchHitCell", records::field("dataset_id", &SearchHitCell::dataset_id),
      records::field("row_id", &SearchHitCell::row_id),
      records::field("column", &SearchHitCell::column),
      records::field("column_name", &SearchHitCell::column_name),
      records::field("column_index", &SearchHitCell::column_index),
      records::field("row_index", &SearchHitCell::row_index));
};

struct SearchHit {
  std::string item_kind;  // "node", "canvas", "instance", "dataset" or "dataset_row"
  std::string item_id;
  std::optional<std::string> notebook_id;
  std::optional<std::string> page_id;
  std::optional<std::string> snippet;
  std::optional<double> score;  // written as null when not finite
  std::optional<std::string> matched_field;
  std::optional<std::string> provenance;  // always none from this version's search
  std::optional<SearchHitCell> cell;
  static constexpr auto kRecord =
      records::record<SearchHit>("SearchHit", records::field("item_kind", &SearchHit::item_kind),
                                 records::field("item_id", &SearchHit::item_id),
                                 records::optional("notebook_id", &SearchHit::notebook_id),
                                 records::optional("page_id", &SearchHit::page_id),
                                 records::optional("snippet", &SearchHit::snippet),
                                 records::optional("score", &SearchHit::score),
                                 records::optional("matched_field", &SearchHit::matched_field),
                                 records::optional("provenance", &SearchHit::provenance),
                                 records::optional("cell", &SearchHit::cell));
};

}  // namespace qm
