/*
 * Gives the table readers their shared rules for blank text, column names, cell length and dates.
 * All are plain functions without state, apart from RowCells, which gathers a row's cells and
 * gives them up once as an object.
 */
#include "svc-localdb/ingest_text.h"

#include "platform/text.h"
#include "svc-localdb/ingest.h"

namespace qm::ingest {
namespace ingest_text_detail {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace ingest_text_detail

std::optional<std::string_view> prepared_text(std::string_view text) {
  using namespace ingest_text_detail;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Only looks for something that is not blank; the text goes back with its leading blanks still
  // on.
  for (const char c : text) {
    if (!is_csv_blank(c)) return text;
  }
  return std::nullopt;
}

bool is_csv_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string column_key(std::size_t index) { return "c" + std::to_string(index); }

std::string fallback_name(std::size_t index) { return "Column " + std::to_string(index + 1); }

std::string cut_cell_text(std::string_view text, std::uint64_t& cells_truncated) {
  return std::string(cut_cell_view(text, cells_truncated));
}

std::string_view cut_cell_view(std::string_view text, std::uint64_t& cells_truncated) {
  // A text of exactly the cap is kept whole and not counted. The view returned points into `text`,
  // so it lasts no longer than the caller's bytes.
  if (text.size() <= kCellCapBytes) return text;
  ++cells_truncated;
  return cut_at_char_boundary(text, kCellCapBytes);
}

void RowCells::add(std::string key, records::JsonNode cell) {
  cells_.push_back({std::move(key), std::move(cell)});
}

records::JsonNode RowCells::take() && { return records::JsonNode::object(std::move(cells_)); }

bool has_date_shape(std::string_view text) {
  using namespace ingest_text_detail;
  // Makes the indexes up to 9 valid; text[10] is read below only when the text is longer than 10.
  if (text.size() < 10) return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_ascii_digit(text[i])) return false;
  }
  if (text[4] != '-' || text[7] != '-') return false;
  return text.size() == 10 || text[10] == 'T' || text[10] == ' ';
}

}  // namespace qm::ingest
