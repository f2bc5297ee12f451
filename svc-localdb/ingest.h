// The table readers: CSV text (comma, semicolon or tab separated, found from
// the text; the paste of a spreadsheet is tab separated) and JSON text (an
// array of objects, of arrays or of plain values; one object; one plain
// value; or JSON lines), each turned into typed columns and rows of cells
// that the dataset store writes as they are.
//
// They touch no database and hold no state. Rows past 50,000 are dropped and
// cell texts past 65,536 bytes cut, both counted; more than 256 columns
// refuses the whole text. The CSV reader never fails on malformed quoting,
// only on empty text or too many columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_node.h"
#include "svc-localdb/cells_text.h"
#include "svc-localdb/dataset_records.h"

namespace qm::ingest {

inline constexpr std::size_t kMaxRows = 50'000;
inline constexpr std::size_t kMaxColumns = 256;
inline constexpr std::size_t kCellCapBytes = 65'536;
// Delimiter detection looks at this many bytes from the start.
inline constexpr std::size_t kDelimiterSample = 8'192;
// Arrays and objects inside one another in JSON text.
inline constexpr int kMaxJsonDepth = 127;

enum class IngestError : std::uint8_t { EmptyInput, JsonMalformed, NoColumns, TooManyColumns };
constexpr std::array<std::string_view, 4> enum_words(IngestError) {
  return {"empty_input", "json_malformed", "no_columns", "too_many_columns"};
}

// A table read from text. A row's object maps column keys to the cells it
// has; a key it lacks is an empty cell.
struct IngestedTable {
  std::vector<IngestedColumn> columns;  // c0, c1, … in position order; 1 to 256
  std::vector<CellsText> rows;
  std::string shape = "table";
  std::uint64_t rows_truncated = 0;
  std::uint64_t columns_truncated = 0;  // always 0: too many columns refuses
  std::uint64_t cells_truncated = 0;
};

template <class T>
using IngestResult = std::expected<T, IngestError>;

// CSV text (bytes, a UTF-8 byte-order mark dropped, invalid UTF-8 read as
// U+FFFD). With `header_row` the first record names the columns.
IngestResult<IngestedTable> csv_records(std::string_view text, bool header_row);

// JSON text (bytes, a UTF-8 byte-order mark dropped): read whole, or else as
// JSON lines. What it holds while reading is the rows it keeps and one
// element of the text at a time, not a tree of the whole text.
IngestResult<IngestedTable> json_records(std::string_view text);

// The cell of a JSON value: none for null; a string cut to the cell cap; an
// array or object as its compact JSON text, cut the same way; a number or
// boolean as it is. Each cut adds one to `cells_truncated`.
std::optional<records::JsonNode> json_cell(const records::JsonNode& value,
                                           std::uint64_t& cells_truncated);

// The table of JSON rows (objects, each key once) whose columns are named
// `names` (column i under key "c<i>"), each column's hint inferred from the
// cells under its key. No name: NoColumns; more than 256: TooManyColumns.
IngestResult<IngestedTable> finish_json_table(std::vector<std::string> names,
                                              std::vector<records::JsonNode> rows,
                                              std::uint64_t rows_truncated,
                                              std::uint64_t cells_truncated);

}  // namespace qm::ingest
