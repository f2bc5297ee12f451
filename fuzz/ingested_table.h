// The promises every table the readers make keeps, checked by the fuzz
// targets of both readers: 1 to 256 columns keyed c0, c1, … at their index;
// at most 50,000 rows, each an object of cells under column keys; cell texts
// well-formed UTF-8 within the cell cap (the member names of a JSON object
// at the top excepted); and each column's hint true of all its cells.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "svc-localdb/ingest.h"

namespace qm::fuzz {

// A `text` column holds anything in JSON (its cells are of mixed kinds) and
// only strings from CSV (its cells are written by the column's type).
inline bool hint_holds(ColumnTypeHint hint, const nlohmann::ordered_json& cell,
                       bool text_is_string) {
  switch (hint.kind()) {
    case ColumnTypeHint::number:
      return cell.is_number();
    case ColumnTypeHint::boolean:
      return cell.is_boolean();
    case ColumnTypeHint::date:
      return cell.is_string();
    case ColumnTypeHint::text:
      return !text_is_string || cell.is_string();
    case ColumnTypeHint::unknown:
      return false;  // a column of no cells
  }
  return false;
}

// `uncut_key`: the key whose texts may pass the cap (a member table's names).
inline void check_table(const ingest::IngestedTable& table, bool text_is_string,
                        const std::string& uncut_key = "") {
  expect(!table.columns.empty() && table.columns.size() <= ingest::kMaxColumns,
         "a table has 1 to 256 columns");
  expect(table.rows.size() <= ingest::kMaxRows, "a table holds at most 50,000 rows");
  expect(table.shape == "table" && table.columns_truncated == 0, "a table is a table, never cut");
  std::unordered_map<std::string, ColumnTypeHint> hints;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const IngestedColumn& column = table.columns[i];
    expect(column.col_key == "c" + std::to_string(i) &&
               column.position == static_cast<std::int64_t>(i),
           "column i is keyed c<i> at position i");
    expect(is_valid_utf8(column.name), "a column name is UTF-8");
    hints.emplace(column.col_key, column.type_hint);
  }
  for (const auto& cells : table.rows) {
    // The text the store writes as it stands: JSON of one object.
    const auto row =
        nlohmann::ordered_json::parse(cells.text(), nullptr, /*allow_exceptions=*/false);
    expect(row.is_object(), "a row is an object");
    for (const auto& [key, cell] : row.items()) {
      const auto hint = hints.find(key);
      expect(hint != hints.end(), "a cell is under a column's key");
      expect(!cell.is_null(), "an empty cell is left out, never null");
      expect(hint_holds(hint->second, cell, text_is_string),
             "a column's hint is true of its cells");
      if (!cell.is_string()) continue;
      const auto& text = cell.get_ref<const std::string&>();
      expect(is_valid_utf8(text), "a cell text is UTF-8");
      expect(key == uncut_key || text.size() <= ingest::kCellCapBytes,
             "a cell text is within the cap");
    }
  }
}

}  // namespace qm::fuzz
