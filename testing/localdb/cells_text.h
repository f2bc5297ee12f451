// Tests write rows as JSON values; the store takes them as cells texts.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "records/json_node.h"
#include "svc-localdb/cells_text.h"

namespace qm::testing {

// Each value's cells text; a value that is not an object is a fault of the
// test itself.
inline std::vector<CellsText> cells_of(const std::vector<nlohmann::ordered_json>& rows) {
  std::vector<CellsText> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const auto node = records::from_ordered_json(row);
    auto cells = node ? CellsText::from_json(*node) : std::nullopt;
    if (!cells) throw std::invalid_argument("a row of a test is not an object: " + row.dump());
    out.push_back(std::move(*cells));
  }
  return out;
}

}  // namespace qm::testing
