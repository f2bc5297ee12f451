// The extractors of values the caller has read: nodes, columns, cells,
// events and picture captions, and the JSON reader they and their callers
// share.
#include "svc-search/extract.h"

#include <cmath>
#include <string>
#include <utility>

#include "platform/text.h"
#include "records/float_text.h"
#include "records/json_text.h"
#include "svc-search/extract_rows.h"

namespace qm::extract {
namespace extract_detail {

using search_index::Field;
using search_index::SourceKind;

// Counted in characters, not bytes: a cell of 1000 three-byte characters keeps all 3000 bytes.
constexpr std::size_t kMaxCellChars = 1000;

// A cell value as text; nothing for null, arrays and objects.
std::optional<std::string> cell_text(const records::JsonNode& value) {
  // An empty optional means there is no text to index, which is not the same as an empty string:
  // that one is returned as it stands. A kind without a case of its own falls to the default and
  // gives nothing.
  switch (value.type()) {
    case records::JsonType::string:
      return value.as_string();
    case records::JsonType::boolean:
      return value.as_bool() ? "true" : "false";
    case records::JsonType::unsigned_integer:
      return std::to_string(value.as_unsigned());
    case records::JsonType::negative_integer:
      return std::to_string(value.as_negative());
    case records::JsonType::floating:
      if (!std::isfinite(value.as_float())) return std::nullopt;  // never read from JSON text
      return records::float_signed_exponent_text(value.as_float());
    default:
      return std::nullopt;
  }
}

// The first `max_chars` characters of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  // The cut falls between characters, since pos moves by a whole code point each time: two
  // characters of "héllo" end at byte 3, after both bytes of the é. The result is a view into the
  // text passed in, which must outlive it.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

// Builds the source ids of nested things: a column's is dataset#column, and a cell's, from two
// nested calls, is dataset#row#column.
std::string joined(std::string_view a, std::string_view b) {
  return std::string(a) + "#" + std::string(b);
}

}  // namespace extract_detail

// The parser's reason for refusing is dropped, so callers can't tell malformed text from text
// nested past kMaxJsonDepth.
std::optional<records::JsonNode> read_json(std::string_view text) {
  auto node = records::parse_json_text(text, {.max_depth = kMaxJsonDepth});
  if (!node) return std::nullopt;
  return std::move(*node);
}

std::vector<IndexRow> node_rows(std::string_view node_id, std::string_view scope,
                                std::string_view name) {
  using namespace extract_detail;
  RowList rows(SourceKind::node, node_id, scope);
  rows.add(Field::name, name);
  return std::move(rows).take();
}

std::vector<IndexRow> dataset_cell_rows(std::string_view dataset_id, std::string_view row_id,
                                        std::string_view scope, std::string_view col_key,
                                        const records::JsonNode& cell_value) {
  using namespace extract_detail;
  RowList rows(SourceKind::dataset_cell, joined(joined(dataset_id, row_id), col_key), scope);
  // The optional is declared in the condition so that its string is still alive while add reads
  // the view first_chars makes of it.
  if (const auto text = cell_text(cell_value))
    rows.add(Field::cell, first_chars(*text, kMaxCellChars));
  return std::move(rows).take();
}

// Runs the single-cell extractor on each member, the member's key serving as the column key, so a
// cell gets the same source id and cut whether its row or the cell alone is extracted.
std::vector<IndexRow> dataset_row_rows(std::string_view dataset_id, std::string_view row_id,
                                       std::string_view scope, const records::JsonNode& cells) {
  std::vector<IndexRow> rows;
  // Cells that aren't an object give an empty list, not an error.
  if (!cells.is_object()) return rows;
  for (const records::JsonMember& cell : cells.members()) {
    for (IndexRow& row : dataset_cell_rows(dataset_id, row_id, scope, cell.key, cell.value)) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<IndexRow> calendar_event_rows(std::string_view event_id, std::string_view scope,
                                          std::string_view summary, std::string_view location,
                                          std::string_view description) {
  using namespace extract_detail;
  RowList rows(SourceKind::calendar_event, event_id, scope);
  rows.add(Field::title, summary);
  // Blank parts are left out before joining: with no location, the body is the description alone.
  std::vector<std::string_view> body;
  if (!is_blank(location)) body.push_back(location);
  if (!is_blank(description)) body.push_back(description);
  rows.add(Field::body, join_lines(body));
  return std::move(rows).take();
}

std::vector<IndexRow> dataset_column_rows(std::string_view dataset_id, std::string_view scope,
                                          std::string_view col_key, std::string_view name) {
  using namespace extract_detail;
  RowList rows(SourceKind::dataset_column, joined(dataset_id, col_key), scope);
  rows.add(Field::name, name);
  return std::move(rows).take();
}

std::vector<IndexRow> picture_caption_rows(std::string_view instance_id, std::string_view scope,
                                           std::string_view settings_json) {
  using namespace extract_detail;
  RowList rows(SourceKind::picture_caption, instance_id, scope);
  const auto settings = read_json(settings_json);
  // Settings that can't be read, or whose top value isn't an object, count as having no caption.
  if (!settings || !settings->is_object()) return std::move(rows).take();
  // Each key is looked up on its own, so a missing caption doesn't stop the alt text from being
  // added.
  for (const auto& [key, field] :
       {std::pair{"caption", Field::caption}, std::pair{"alt", Field::alt}}) {
    const records::JsonNode* value = settings->find(key);
    // A number or other non-string value is passed over, not turned into text as a dataset cell's
    // would be.
    if (value && value->is_string()) rows.add(field, value->as_string());
  }
  return std::move(rows).take();
}

}  // namespace qm::extract
