/*
 * Turns JSON values into table rows whose cells sit under the keys "c0", "c1" and so on. ListTable
 * and MemberTable take values one at a time, make each row's text and, in a CellKinds per column,
 * narrow down what its cells can be. Finishing either one moves that state into
 * assemble_json_table, which checks the column count and writes the column list. A ListTable's
 * kind is fixed when it is built, so list_kind_with has to run over the values before the first
 * add.
 */
#include "svc-localdb/ingest_json_tables.h"

#include <algorithm>

#include "svc-localdb/ingest_text.h"

namespace qm::ingest {
namespace ingest_json_tables_detail {

using records::JsonNode;
using records::JsonType;

bool is_number(const JsonNode& value) {
  const JsonType type = value.type();
  return type == JsonType::unsigned_integer || type == JsonType::negative_integer ||
         type == JsonType::floating;
}

}  // namespace ingest_json_tables_detail

void CellKinds::see(const records::JsonNode& cell) {
  using namespace ingest_json_tables_detail;
  any_ = true;
  // Each flag starts true and can only fall, so one cell of another type rules a hint out for
  // good: 1 and then "1" clear all three, which leaves text.
  numbers_ = numbers_ && is_number(cell);
  booleans_ = booleans_ && cell.type() == JsonType::boolean;
  dates_ = dates_ && cell.is_string() && has_date_shape(cell.as_string());
}

ColumnTypeHint CellKinds::hint() const {
  // A column without cells still has all three flags true, so without this test it would be called
  // a number column.
  if (!any_) return ColumnTypeHint::unknown;
  if (numbers_) return ColumnTypeHint::number;
  if (booleans_) return ColumnTypeHint::boolean;
  if (dates_) return ColumnTypeHint::date;
  return ColumnTypeHint::text;
}

IngestResult<IngestedTable> assemble_json_table(std::vector<std::string> names,
                                                std::vector<CellKinds> kinds,
                                                std::vector<CellsText> rows,
                                                std::uint64_t rows_truncated,
                                                std::uint64_t cells_truncated) {
  if (names.empty()) return std::unexpected(IngestError::NoColumns);
  if (names.size() > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);
  // `[{"a":null}]` comes here with one name and no kinds; the default entry added gives the hint
  // unknown and keeps kinds[i] in range.
  kinds.resize(names.size());
  IngestedTable table;
  for (std::size_t i = 0; i < names.size(); ++i) {
    table.columns.push_back(
        {column_key(i), std::move(names[i]), static_cast<std::int64_t>(i), kinds[i].hint()});
  }
  table.rows = std::move(rows);
  table.rows_truncated = rows_truncated;
  table.cells_truncated = cells_truncated;
  return table;
}

ListKind list_kind_with(ListKind so_far, char first) {
  // Objects win over arrays and arrays over plain values, in any order: the values of
  // `[1,{"a":2},[3]]` give plain, objects, objects.
  if (so_far == ListKind::objects || first == '{') return ListKind::objects;
  if (so_far == ListKind::arrays || first == '[') return ListKind::arrays;
  return ListKind::plain;
}

void ListTable::add(const records::JsonNode& value) {
  if (too_many_columns_) return;
  Cells cells;
  // A value that does not fit the list's kind leaves `cells` empty and still makes a row, "{}", so
  // rows stay in step with the values added.
  if (kind_ == ListKind::objects) {
    add_object(value, cells);
  } else if (kind_ == ListKind::arrays) {
    add_array(value, cells);
  } else if (auto cell = json_cell(value, cells_truncated_)) {
    cells.emplace_back(0, std::move(*cell));
  }
  // The helpers may have refused just now and dropped the rows; this keeps one more from being
  // added.
  if (too_many_columns_) return;
  RowCells row;
  for (auto& [column, cell] : cells) {
    if (kinds_.size() <= column) kinds_.resize(column + 1);
    // The cell has to be seen before the next line moves it away.
    kinds_[column].see(cell);
    row.add(column_key(column), std::move(cell));
  }
  // A row of cells is an object, so it always has its text.
  rows_.push_back(CellsText::from_json(std::move(row).take()).value_or(CellsText()));
}

// Columns are the distinct member names in order of first appearance.
void ListTable::add_object(const records::JsonNode& value, Cells& cells) {
  if (!value.is_object()) return;
  for (const auto& [name, member, key_end] : value.members()) {
    auto [at, added] = columns_.try_emplace(name, names_.size());
    if (added) {
      // The 257th name is already in columns_ but not in names_ here; no later lookup meets it,
      // because add returns early after a refusal.
      if (names_.size() == kMaxColumns) return refuse();
      names_.push_back(name);
    }
    // The name was registered above, so a member without a cell still has its column.
    if (auto cell = json_cell(member, cells_truncated_))
      cells.emplace_back(at->second, std::move(*cell));
  }
}

// Columns "Column 1" up to the longest array's length.
void ListTable::add_array(const records::JsonNode& value, Cells& cells) {
  if (!value.is_array()) return;
  const auto& items = value.items();
  if (items.size() > kMaxColumns) return refuse();
  width_ = std::max(width_, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto cell = json_cell(items[i], cells_truncated_)) cells.emplace_back(i, std::move(*cell));
  }
}

void ListTable::refuse() {
  too_many_columns_ = true;
  rows_ = {};
}

IngestResult<IngestedTable> ListTable::finish(std::uint64_t rows_truncated) && {
  if (too_many_columns_) return std::unexpected(IngestError::TooManyColumns);
  std::vector<std::string> names;
  if (kind_ == ListKind::objects) {
    names = std::move(names_);
  } else if (kind_ == ListKind::arrays) {
    // When each array is empty, width_ is 0 and no name is made, so `[[],[]]` ends as NoColumns,
    // while a plain list has its one column even without rows.
    for (std::size_t i = 0; i < width_; ++i) names.push_back(fallback_name(i));
  } else {
    names.push_back("value");
  }
  return assemble_json_table(std::move(names), std::move(kinds_), std::move(rows_), rows_truncated,
                             cells_truncated_);
}

void MemberTable::add(std::string_view written, std::string name, const records::JsonNode& value) {
  Row* row = nullptr;
  // The lookup comes before the cap check, so a name that has a row still takes a new value when
  // the table is full.
  if (const auto at = index_.find(name); at != index_.end()) {
    row = &rows_[at->second];
  } else if (rows_.size() < kMaxRows) {
    row = &rows_.emplace_back();
    row->name = std::move(name);
    // The key is a view of the string inside the row, so it is made only after the name has moved
    // there, and it relies on the deque not moving its elements.
    index_.emplace(row->name, rows_.size() - 1);
  } else {
    // Past the cap only the name counts.
    if (name == written) {
      later_.push_back(written);
    } else {
      later_.push_back(later_owned_.emplace_back(std::move(name)));
    }
    return;
  }
  // The cut is kept with the row, not in a running total, so a value that is replaced takes its
  // cut with it.
  std::uint64_t cuts = 0;
  row->cell = json_cell(value, cuts);
  row->cut = cuts > 0;
}

IngestResult<IngestedTable> MemberTable::finish() && {
  // Sorting puts equal names side by side for unique; they compare by content, so an escaped and a
  // plain spelling of one name count once.
  std::ranges::sort(later_);
  const auto repeated = std::ranges::unique(later_);
  later_.erase(repeated.begin(), repeated.end());
  std::vector<CellKinds> kinds(2);
  std::vector<CellsText> rows;
  rows.reserve(rows_.size());
  std::uint64_t cells_truncated = 0;
  for (Row& row : rows_) {
    RowCells cells;
    const records::JsonNode name = records::JsonNode::string(std::move(row.name));
    kinds[0].see(name);
    cells.add(column_key(0), name);
    if (row.cell) {
      kinds[1].see(*row.cell);
      cells.add(column_key(1), std::move(*row.cell));
    }
    cells_truncated += row.cut ? 1 : 0;
    rows.push_back(CellsText::from_json(std::move(cells).take()).value_or(CellsText()));
  }
  return assemble_json_table({"Key", "Value"}, std::move(kinds), std::move(rows), later_.size(),
                             cells_truncated);
}

}  // namespace qm::ingest
