// The JSON reader: the text read whole by the strict JSON reader, or else
// line by line as JSON lines; then an object at the top as a table of its
// members, and any list of values as object records, positional records or
// one column of plain values.
#include <algorithm>
#include <span>
#include <unordered_map>

#include "platform/text.h"
#include "records/codec.h"
#include "records/json_text.h"
#include "records/json_writer.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_text.h"

namespace qm::ingest {
namespace ingest_json_detail {

using records::JsonNode;
using records::JsonType;
using Values = std::vector<JsonNode>;

// One JSON value with nothing but JSON white space around it; a key written
// twice in an object keeps its first place and its last value.
std::optional<JsonNode> parse_value(std::string_view text) {
  records::ParseOptions options;
  options.max_depth = kMaxJsonDepth;
  options.merge_repeated_keys = true;
  auto value = records::parse_json_text(text, options);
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

// The first kMaxRows values.
std::span<const JsonNode> capped(std::span<const JsonNode> values) {
  return values.first(std::min(values.size(), kMaxRows));
}

// The rows as the list's kind of records makes them, and their column names.
struct Records {
  std::vector<std::string> names;
  Values rows;
  std::uint64_t cells_truncated = 0;
};

// Columns are the distinct member names in order of first appearance.
IngestResult<Records> object_records(std::span<const JsonNode> values) {
  Records out;
  std::unordered_map<std::string, std::size_t> columns;
  for (const JsonNode& value : values) {
    RowCells cells;
    if (value.is_object()) {
      for (const auto& [name, member, key_end] : value.members()) {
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
IngestResult<Records> positional_records(std::span<const JsonNode> values) {
  std::size_t width = 0;
  for (const JsonNode& value : values) {
    if (value.is_array()) width = std::max(width, value.items().size());
  }
  if (width > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);
  Records out;
  for (std::size_t i = 0; i < width; ++i) out.names.push_back(fallback_name(i));
  for (const JsonNode& value : values) {
    RowCells cells;
    if (value.is_array()) {
      for (std::size_t i = 0; i < value.items().size(); ++i) {
        if (auto cell = json_cell(value.items()[i], out.cells_truncated)) {
          cells.add(column_key(i), std::move(*cell));
        }
      }
    }
    out.rows.push_back(std::move(cells).take());
  }
  return out;
}

// One column "value" of plain values.
Records single_column(std::span<const JsonNode> values) {
  Records out;
  out.names.push_back("value");
  for (const JsonNode& value : values) {
    RowCells cells;
    if (auto cell = json_cell(value, out.cells_truncated))
      cells.add(column_key(0), std::move(*cell));
    out.rows.push_back(std::move(cells).take());
  }
  return out;
}

bool any_is(std::span<const JsonNode> values, bool (*is_kind)(const JsonNode&)) {
  return std::ranges::any_of(values, is_kind);
}

// Object records when any value is an object, else positional records when
// any is an array, else one column.
IngestResult<Records> records_of(std::span<const JsonNode> values) {
  if (any_is(values, [](const JsonNode& v) { return v.is_object(); }))
    return object_records(values);
  if (any_is(values, [](const JsonNode& v) { return v.is_array(); }))
    return positional_records(values);
  return single_column(values);
}

IngestResult<IngestedTable> read_list(std::span<const JsonNode> values) {
  const std::uint64_t rows_truncated = values.size() - capped(values).size();
  auto made = records_of(capped(values));
  if (!made) return std::unexpected(made.error());
  return finish_json_table(std::move(made->names), std::move(made->rows), rows_truncated,
                           made->cells_truncated);
}

// An object at the top: one row per member, its name under "Key" (whole)
// and its value's cell under "Value".
IngestResult<IngestedTable> member_table(const JsonNode& object) {
  Values rows;
  std::uint64_t cells_truncated = 0;
  for (const auto& [name, member, key_end] : object.members()) {
    if (rows.size() == kMaxRows) break;
    RowCells cells;
    cells.add(column_key(0), JsonNode::string(name));
    if (auto cell = json_cell(member, cells_truncated)) cells.add(column_key(1), std::move(*cell));
    rows.push_back(std::move(cells).take());
  }
  const std::uint64_t rows_truncated = object.members().size() - rows.size();
  return finish_json_table({"Key", "Value"}, std::move(rows), rows_truncated, cells_truncated);
}

IngestResult<IngestedTable> read_value(const JsonNode& value) {
  if (value.is_object()) return member_table(value);
  if (value.is_array()) return read_list(value.items());
  return read_list(std::span(&value, 1));
}

// The compact text of a value.
std::string compact_text(const JsonNode& value) {
  std::string text;
  records::JsonWriter writer(text);
  records::write_json(writer, value);
  return text;
}

bool is_number(const JsonNode& value) {
  const JsonType type = value.type();
  return type == JsonType::unsigned_integer || type == JsonType::negative_integer ||
         type == JsonType::floating;
}

// What a column's cells are all of, as far as seen.
struct CellKinds {
  bool any = false;
  bool numbers = true;
  bool booleans = true;
  bool dates = true;

  void see(const JsonNode& cell) {
    any = true;
    numbers = numbers && is_number(cell);
    booleans = booleans && cell.type() == JsonType::boolean;
    dates = dates && cell.is_string() && has_date_shape(cell.as_string());
  }

  ColumnTypeHint hint() const {
    if (!any) return ColumnTypeHint::unknown;
    if (numbers) return ColumnTypeHint::number;
    if (booleans) return ColumnTypeHint::boolean;
    if (dates) return ColumnTypeHint::date;
    return ColumnTypeHint::text;
  }
};

}  // namespace ingest_json_detail

IngestResult<IngestedTable> json_records(std::string_view bytes) {
  using namespace ingest_json_detail;
  const auto text = prepared_text(bytes);
  if (!text) return std::unexpected(IngestError::EmptyInput);
  if (auto whole = parse_value(*text)) return read_value(*whole);
  auto lines = json_lines(*text);
  if (!lines) return std::unexpected(IngestError::JsonMalformed);
  return read_list(*lines);
}

std::optional<records::JsonNode> json_cell(const records::JsonNode& value,
                                           std::uint64_t& cells_truncated) {
  using namespace ingest_json_detail;
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return JsonNode::string(cut_cell_text(value.as_string(), cells_truncated));
  if (value.is_container()) {
    return JsonNode::string(cut_cell_text(compact_text(value), cells_truncated));
  }
  return value;
}

IngestResult<IngestedTable> finish_json_table(std::vector<std::string> names,
                                              ingest_json_detail::Values rows,
                                              std::uint64_t rows_truncated,
                                              std::uint64_t cells_truncated) {
  using namespace ingest_json_detail;
  if (names.empty()) return std::unexpected(IngestError::NoColumns);
  if (names.size() > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);

  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(column_key(i), i);
  std::vector<CellKinds> kinds(names.size());
  for (const JsonNode& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, cell, key_end] : row.members()) {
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
  for (const JsonNode& row : rows)
    table.rows.push_back(CellsText::from_json(row).value_or(CellsText()));
  table.rows_truncated = rows_truncated;
  table.cells_truncated = cells_truncated;
  return table;
}

}  // namespace qm::ingest
