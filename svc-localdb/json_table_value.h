// The values the JSON table reader takes from its text, one element of the
// array or object at the top (or one JSON line) at a time.
//
// A short element is parsed into a tree whole. A long array or object is
// never: it is checked by walking its elements (each parsed, or walked in
// turn when it is long too), and what a row or a cell uses of it is made
// from that walk: see read_row_value and read_cell_value. So the reader's
// memory follows what it keeps, not the element's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_node.h"

namespace qm::ingest {

// An element's text longer than this is walked rather than parsed whole.
inline constexpr std::size_t kWholeValueBytes = 65'536;

// One JSON value with nothing but JSON white space around it, arrays and
// objects nested at most `max_depth` deep; a key written twice in an object
// keeps its first place and its last value. None when the text is not that.
std::optional<records::JsonNode> parse_table_value(std::string_view text, int max_depth);

// The name a member's key (written with its quotes) reads as; none when it
// is not a JSON string.
std::optional<std::string> member_name(std::string_view key);

// The first byte of `text` past JSON white space, or none.
std::optional<char> first_json_byte(std::string_view text);

// The value written as `text` (parse_table_value's rules) as a list's row
// reads it: short, the value itself; a long array, its first 257 items; a
// long object, its first 257 distinct member names with their last values.
// Each item or member value that is a long array or object stands as the
// start of its compact text, longer than the cell cap when that text is:
// json_cell gives of it what it gives of the value. None when the text is
// not one JSON value.
std::optional<records::JsonNode> read_row_value(std::string_view text, int max_depth);

// The same for a value whose cell alone is used: a long array or object
// stands as the start of its compact text, as above.
std::optional<records::JsonNode> read_cell_value(std::string_view text, int max_depth);

}  // namespace qm::ingest
