// The JSON reader: the text read whole by the strict JSON reader, or else
// line by line as JSON lines; then an object at the top as a table of its
// members, and any list of values as object records, positional records or
// one column of plain values.
//
// An array or object at the top is read one element at a time, each element
// parsed on its own and turned into its row at once, so that what the
// reader holds is the rows it makes and the element in hand, never a tree of
// the whole document. Which kind of records a list makes depends on its
// first 50,000 values (any object among them makes object records), so a
// first walk over the list looks at the first byte of each to decide it.
// A long element is itself walked rather than parsed (json_table_value.h).
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/text.h"
#include "records/codec.h"
#include "records/json_writer.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_json_tables.h"
#include "svc-localdb/ingest_text.h"
#include "svc-localdb/json_table_value.h"
#include "svc-localdb/json_top_elements.h"

namespace qm::ingest {
namespace ingest_json_detail {

using records::JsonNode;

// A value at the top: nested at most kMaxJsonDepth deep.
std::optional<JsonNode> parse_value(std::string_view text) {
  return parse_table_value(text, kMaxJsonDepth);
}

// The kind of records the first kMaxRows elements of the list at the top
// make, from each one's first byte (an element that is not JSON makes the
// whole text not JSON, whatever it was taken for).
ListKind top_list_kind(std::string_view text) {
  TopElements elements(text);
  ListKind kind = ListKind::plain;
  for (std::size_t n = 0; n < kMaxRows && kind != ListKind::objects; ++n) {
    const auto element = elements.next();
    if (!element) break;
    kind = list_kind_with(kind, first_json_byte(element->value).value_or(' '));
  }
  return kind;
}

// The table of the array at the top; none when the text is not JSON.
std::optional<IngestResult<IngestedTable>> read_top_array(std::string_view text) {
  ListTable table(top_list_kind(text));
  TopElements elements(text);
  std::uint64_t count = 0;
  while (const auto element = elements.next()) {
    // An element inside the array: one level of nesting is taken.
    const auto value = read_row_value(element->value, kMaxJsonDepth - 1);
    if (!value) return std::nullopt;
    if (count++ < kMaxRows) table.add(*value);
  }
  if (elements.faulted()) return std::nullopt;
  return std::move(table).finish(count - std::min<std::uint64_t>(count, kMaxRows));
}

// The table of the object at the top; none when the text is not JSON.
std::optional<IngestResult<IngestedTable>> read_top_object(std::string_view text) {
  MemberTable table;
  TopElements elements(text);
  while (const auto element = elements.next()) {
    auto name = member_name(element->key);
    const auto value = read_cell_value(element->value, kMaxJsonDepth - 1);
    if (!name || !value) return std::nullopt;
    const std::string_view written = element->key.substr(1, element->key.size() - 2);
    table.add(written, std::move(*name), *value);
  }
  if (elements.faulted()) return std::nullopt;
  return std::move(table).finish();
}

// The table of the text read whole; none when it is not one JSON value.
std::optional<IngestResult<IngestedTable>> read_whole(std::string_view text) {
  const std::optional<char> first = first_json_byte(text);
  if (first == '[') return read_top_array(text);
  if (first == '{') return read_top_object(text);
  const auto value = parse_value(text);
  if (!value) return std::nullopt;
  ListTable table(list_kind_with(ListKind::plain, first.value_or(0)));
  table.add(*value);
  return std::move(table).finish(0);
}

// The lines of JSON lines: the text split at line feeds, each line trimmed
// of Unicode white space, blank lines skipped.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    while (start_ <= text_.size()) {
      const std::size_t end = std::min(text_.find('\n', start_), text_.size());
      const std::string_view line = trim_unicode_white_space(text_.substr(start_, end - start_));
      start_ = end + 1;
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t start_ = 0;
};

// The kind of records the first kMaxRows lines make.
ListKind lines_kind(std::string_view text) {
  Lines lines(text);
  ListKind kind = ListKind::plain;
  for (std::size_t n = 0; n < kMaxRows && kind != ListKind::objects; ++n) {
    const auto line = lines.next();
    if (!line) break;
    kind = list_kind_with(kind, line->front());
  }
  return kind;
}

// The table of JSON lines: the text decoded (invalid UTF-8 as U+FFFD), and
// every line that is not blank one value. JsonMalformed when a line is not,
// or no line is left.
IngestResult<IngestedTable> read_lines(std::string_view bytes) {
  const std::string text = to_lossy_utf8(bytes);
  ListTable table(lines_kind(text));
  Lines lines(text);
  std::uint64_t count = 0;
  while (const auto line = lines.next()) {
    const auto value = read_row_value(*line, kMaxJsonDepth);
    if (!value) return std::unexpected(IngestError::JsonMalformed);
    if (count++ < kMaxRows) table.add(*value);
  }
  if (count == 0) return std::unexpected(IngestError::JsonMalformed);
  return std::move(table).finish(count - std::min<std::uint64_t>(count, kMaxRows));
}

// The compact text of a value.
std::string compact_text(const JsonNode& value) {
  std::string text;
  records::JsonWriter writer(text);
  records::write_json(writer, value);
  return text;
}

}  // namespace ingest_json_detail

IngestResult<IngestedTable> json_records(std::string_view bytes) {
  using namespace ingest_json_detail;
  const auto text = prepared_text(bytes);
  if (!text) return std::unexpected(IngestError::EmptyInput);
  if (auto whole = read_whole(*text)) return std::move(*whole);
  return read_lines(*text);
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
                                              std::vector<records::JsonNode> rows,
                                              std::uint64_t rows_truncated,
                                              std::uint64_t cells_truncated) {
  if (names.empty()) return std::unexpected(IngestError::NoColumns);
  if (names.size() > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(column_key(i), i);
  std::vector<CellKinds> kinds(names.size());
  std::vector<CellsText> texts;
  texts.reserve(rows.size());
  for (const records::JsonNode& row : rows) {
    for (const auto& [key, cell, key_end] : row.members()) {
      if (const auto at = index.find(key); at != index.end()) kinds[at->second].see(cell);
    }
    // Every row is an object (a RowCells); anything else would be no cells.
    texts.push_back(CellsText::from_json(row).value_or(CellsText()));
  }
  return assemble_json_table(std::move(names), std::move(kinds), std::move(texts), rows_truncated,
                             cells_truncated);
}

}  // namespace qm::ingest
