// The tables the JSON reader makes, filled one value at a time as the text
// is read: a list of values (object records, positional records or one
// column of plain values) and the members of an object at the top. Each
// keeps only the rows it makes, the column names and what each column's
// cells are all of, never the values it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/json_node.h"
#include "svc-localdb/ingest.h"

namespace qm::ingest {

// What a column's cells are all of, as far as seen.
class CellKinds {
 public:
  void see(const records::JsonNode& cell);
  ColumnTypeHint hint() const;

 private:
  bool any_ = false;
  bool numbers_ = true;
  bool booleans_ = true;
  bool dates_ = true;
};

// The table of rows already made: columns named `names` (column i under key
// "c<i>") whose hints come from `kinds` (a column past its end has seen no
// cell). No name: NoColumns; more than 256: TooManyColumns.
IngestResult<IngestedTable> assemble_json_table(std::vector<std::string> names,
                                                std::vector<CellKinds> kinds,
                                                std::vector<CellsText> rows,
                                                std::uint64_t rows_truncated,
                                                std::uint64_t cells_truncated);

// How a list's values become rows: object records when any value is an
// object, else positional records when any is an array, else one column.
enum class ListKind : std::uint8_t { objects, arrays, plain };

// The kind a value written starting with `first` (its first byte) brings to
// a list; `so_far` is what the values before it brought.
ListKind list_kind_with(ListKind so_far, char first);

// The table of a list: one row for each value added.
class ListTable {
 public:
  explicit ListTable(ListKind kind) : kind_(kind) {}

  // Adds the row of `value`. Once too many columns are found no row is kept.
  void add(const records::JsonNode& value);
  // The table; `rows_truncated` counts the values not added.
  IngestResult<IngestedTable> finish(std::uint64_t rows_truncated) &&;

 private:
  using Cells = std::vector<std::pair<std::size_t, records::JsonNode>>;
  void add_object(const records::JsonNode& value, Cells& cells);
  void add_array(const records::JsonNode& value, Cells& cells);
  void refuse();

  ListKind kind_;
  std::vector<std::string> names_;  // of object records
  std::unordered_map<std::string, std::size_t> columns_;
  std::size_t width_ = 0;  // of positional records
  std::vector<CellKinds> kinds_;
  std::vector<CellsText> rows_;
  std::uint64_t cells_truncated_ = 0;
  bool too_many_columns_ = false;
};

// The table of an object at the top: one row per member, its name under
// "Key" (whole) and its value's cell under "Value". A name given again keeps
// its row and takes the later value; the first 50,000 names have rows and
// the distinct names past them are counted.
class MemberTable {
 public:
  // `written` is the name as the text writes it, between its quotes; `name`
  // the name it reads as.
  void add(std::string_view written, std::string name, const records::JsonNode& value);
  IngestResult<IngestedTable> finish() &&;

 private:
  struct Row {
    std::string name;
    std::optional<records::JsonNode> cell;
    bool cut = false;
  };

  std::deque<Row> rows_;                                     // stays put as it grows
  std::unordered_map<std::string_view, std::size_t> index_;  // names of rows_
  // The names past the cap not seen among rows_: views into the text, or
  // into later_owned_ for a name the text writes with escapes.
  std::vector<std::string_view> later_;
  std::deque<std::string> later_owned_;
};

}  // namespace qm::ingest
