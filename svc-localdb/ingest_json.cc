// The JSON reader: the text read whole by the strict JSON reader, or else
// line by line as JSON lines; then an object at the top as a table of its
// members, and any list of values as object records, positional records or
// one column of plain values.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/text.h"
#include "records/json_text.h"
#include "records/json_writer.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_text.h"

namespace qm::ingest {
namespace {

using Json = nlohmann::ordered_json;
using Values = std::vector<Json>;

// One JSON value with nothing but JSON white space around it; a key written
// twice in an object keeps its first place and its last value.
std::optional<Json> parse_value(std::string_view text) {
  records::ParseOptions options;
  options.max_depth = kMaxJsonDepth;
  options.merge_repeated_keys = true;
  auto value = records::parse_json_value(text, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The values of JSON lines: the text decoded (invalid UTF-8 as U+FFFD),
// split at line feeds, each line trimmed of Unicode white space; blank lines
// are skipped and every other line must be one value. None when a line is
// not, or no line is left.
std::optional<Values> json_lines(std::string_view text) {
  const std::string decoded = to_lossy_utf8(text);
  Values values;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    const std::size_t end = std::min(decoded.find('\n', start), decoded.size());
    const std::string_view line =
        trim_unicode_white_space(std::string_view(decoded).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto value = parse_value(line);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  if (values.empty()) return std::nullopt;
  return values;
}

// Keeps the first kMaxRows values; answers how many were dropped.
std::uint64_t cap_rows(Values& values) {
  if (values.size() <= kMaxRows) return 0;
  const std::uint64_t dropped = values.size() - kMaxRows;
  values.erase(values.begin() + kMaxRows, values.end());
  return dropped;
}

// The rows as the list's kind of records makes them, and their column names.
struct Records {
  std::vector<std::string> names;
  Values rows;
  std::uint64_t cells_truncated = 0;
};

// Columns are the distinct member names in order of first appearance.
IngestResult<Records> object_records(const Values& values) {
  Records out;
  std::unordered_map<std::string, std::size_t> columns;
  for (const Json& value : values) {
    RowCells cells;
    if (value.is_object()) {
      for (const auto& [name, member] : value.items()) {
        auto [at, added] = columns.try_emplace(name, out.names.size());
        if (added) {
          if (out.names.size() == kMaxColumns) return std::unexpected(IngestError::TooManyColumns);
          out.names.push_back(name);
        }
        if (auto cell = json_cell(member, out.cells_truncated)) {
          cells.add(column_key(at->second), std::move(*cell));
        }
      }
    }
    out.rows.push_back(std::move(cells).take());
  }
  return out;
}

// Columns "Column 1" up to the longest array's length.
IngestResult<Records> positional_records(const Values& values) {
  std::size_t width = 0;
  for (const Json& value : values) {
    if (value.is_array()) width = std::max(width, value.size());
  }
  if (width > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);
  Records out;
  for (std::size_t i = 0; i < width; ++i) out.names.push_back(fallback_name(i));
  for (const Json& value : values) {
    RowCells cells;
    if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto cell = json_cell(value[i], out.cells_truncated)) {
          cells.add(column_key(i), std::move(*cell));
        }
      }
    }
    out.rows.push_back(std::move(cells).take());
  }
  return out;
}

// One column "value" of plain values.
Records single_column(const Values& values) {
  Records out;
  out.names.push_back("value");
  for (const Json& value : values) {
    RowCells cells;
    if (auto cell = json_cell(value, out.cells_truncated))
      cells.add(column_key(0), std::move(*cell));
    out.rows.push_back(std::move(cells).take());
  }
  return out;
}

bool any_is(const Values& values, bool (*is_kind)(const Json&)) {
  return std::ranges::any_of(values, is_kind);
}

// Object records when any value is an object, else positional records when
// any is an array, else one column.
IngestResult<Records> records_of(const Values& values) {
  if (any_is(values, [](const Json& v) { return v.is_object(); })) return object_records(values);
  if (any_is(values, [](const Json& v) { return v.is_array(); })) return positional_records(values);
  return single_column(values);
}

IngestResult<IngestedTable> read_list(Values values) {
  const std::uint64_t rows_truncated = cap_rows(values);
  auto made = records_of(values);
  if (!made) return std::unexpected(made.error());
  return finish_json_table(std::move(made->names), std::move(made->rows), rows_truncated,
                           made->cells_truncated);
}

// An object at the top: one row per member, its name under "Key" (whole)
// and its value's cell under "Value".
IngestResult<IngestedTable> member_table(const Json& object) {
  Values rows;
  std::uint64_t cells_truncated = 0;
  for (const auto& [name, member] : object.items()) {
    if (rows.size() == kMaxRows) break;
    RowCells cells;
    cells.add(column_key(0), name);
    if (auto cell = json_cell(member, cells_truncated)) cells.add(column_key(1), std::move(*cell));
    rows.push_back(std::move(cells).take());
  }
  const std::uint64_t rows_truncated = object.size() - rows.size();
  return finish_json_table({"Key", "Value"}, std::move(rows), rows_truncated, cells_truncated);
}

IngestResult<IngestedTable> read_value(Json value) {
  if (value.is_object()) return member_table(value);
  if (value.is_array()) return read_list(std::move(value.get_ref<Json::array_t&>()));
  return read_list(Values{std::move(value)});
}

// What a column's cells are all of, as far as seen.
struct CellKinds {
  bool any = false;
  bool numbers = true;
  bool booleans = true;
  bool dates = true;

  void see(const Json& cell) {
    any = true;
    numbers = numbers && cell.is_number();
    booleans = booleans && cell.is_boolean();
    dates = dates && cell.is_string() && has_date_shape(cell.get_ref<const std::string&>());
  }

  ColumnTypeHint hint() const {
    if (!any) return ColumnTypeHint::unknown;
    if (numbers) return ColumnTypeHint::number;
    if (booleans) return ColumnTypeHint::boolean;
    if (dates) return ColumnTypeHint::date;
    return ColumnTypeHint::text;
  }
};

}  // namespace

IngestResult<IngestedTable> json_records(std::string_view bytes) {
  const auto text = prepared_text(bytes);
  if (!text) return std::unexpected(IngestError::EmptyInput);
  if (auto whole = parse_value(*text)) return read_value(std::move(*whole));
  auto lines = json_lines(*text);
  if (!lines) return std::unexpected(IngestError::JsonMalformed);
  return read_list(std::move(*lines));
}

std::optional<Json> json_cell(const Json& value, std::uint64_t& cells_truncated) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return cut_cell_text(value.get_ref<const std::string&>(), cells_truncated);
  if (value.is_structured()) return cut_cell_text(records::to_json_text(value), cells_truncated);
  return value;
}

IngestResult<IngestedTable> finish_json_table(std::vector<std::string> names, Values rows,
                                              std::uint64_t rows_truncated,
                                              std::uint64_t cells_truncated) {
  if (names.empty()) return std::unexpected(IngestError::NoColumns);
  if (names.size() > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);

  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(column_key(i), i);
  std::vector<CellKinds> kinds(names.size());
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, cell] : row.items()) {
      if (const auto at = index.find(key); at != index.end()) kinds[at->second].see(cell);
    }
  }

  IngestedTable table;
  for (std::size_t i = 0; i < names.size(); ++i) {
    table.columns.push_back(
        {column_key(i), std::move(names[i]), static_cast<std::int64_t>(i), kinds[i].hint()});
  }
  table.rows.reserve(rows.size());
  // Every row is an object (a RowCells); anything else would be no cells.
  for (const Json& row : rows) table.rows.push_back(CellsText::from_json(row).value_or(CellsText()));
  table.rows_truncated = rows_truncated;
  table.cells_truncated = cells_truncated;
  return table;
}

}  // namespace qm::ingest
