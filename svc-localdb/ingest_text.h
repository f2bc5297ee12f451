// What the two table readers share: the text made ready (byte-order mark,
// emptiness), the column keys and fallback names, the cut of a cell text to
// the cell cap, and the date shape of the type inference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json_node.h"

namespace qm::ingest {

// The text after a UTF-8 byte-order mark; none when that is empty or holds
// only space, tab, line feed, form feed and carriage return.
std::optional<std::string_view> prepared_text(std::string_view text);

// The blanks trimmed from CSV fields and looked through for emptiness.
bool is_csv_blank(char c);

// "c<index>".
std::string column_key(std::size_t index);
// "Column <index + 1>".
std::string fallback_name(std::size_t index);

// `text` (well-formed UTF-8) cut to the cell cap on a character boundary;
// a cut adds one to `cells_truncated`.
std::string cut_cell_text(std::string_view text, std::uint64_t& cells_truncated);
// The same, without a copy.
std::string_view cut_cell_view(std::string_view text, std::uint64_t& cells_truncated);

// The cells of one row, gathered under keys known to be distinct (the
// readers' own column keys), made into one object without the object's
// search for an existing key at every member.
class RowCells {
 public:
  void add(std::string key, records::JsonNode cell);
  records::JsonNode take() &&;

 private:
  std::vector<records::JsonMember> cells_;
};

// Four digits, '-', two digits, '-', two digits, and in a longer text 'T' or
// a space next; month and day are not checked.
bool has_date_shape(std::string_view text);

}  // namespace qm::ingest
