// The records of a table canvas's dataset: one `datasets` row
// (DatasetRecord), its columns (DatasetColumnRecord) and rows
// (DatasetRowRecord) as the store reads them, the column type hint, and the
// column the import readers and the blank tables hand to dataset creation
// (IngestedColumn).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_node.h"
#include "records/record.h"

namespace qm {

// What a column holds, as the readers infer it and the front end shows it.
// Stored as its word.
class ColumnTypeHint {
 public:
  enum class Kind : std::uint8_t { text, number, date, boolean, unknown };
  using enum Kind;

  constexpr ColumnTypeHint(Kind kind) : kind_(kind) {}

  // The hint whose word is `word`, byte for byte (no trimming, no case
  // folding); none for any other text, the empty text included.
  static std::optional<ColumnTypeHint> parse(std::string_view word);

  constexpr Kind kind() const { return kind_; }
  // "text", "number", "date", "boolean" or "unknown".
  std::string_view word() const;

  friend constexpr bool operator==(ColumnTypeHint, ColumnTypeHint) = default;

 private:
  Kind kind_;
};

constexpr std::array<std::string_view, 5> enum_words(ColumnTypeHint::Kind) {
  return {"text", "number", "date", "boolean", "unknown"};
}

// One column handed to dataset creation.
struct IngestedColumn {
  std::string col_key;  // "c" and a decimal number; checked against the key pattern
  std::string name;     // may be empty, may repeat
  std::int64_t position = 0;
  ColumnTypeHint type_hint = ColumnTypeHint::unknown;

  friend bool operator==(const IngestedColumn&, const IngestedColumn&) = default;
};

// One `datasets` row. The listing reply sends it whole, members in this order.
struct DatasetRecord {
  std::string id;
  std::string instance_id;
  std::string shape;        // "table" or "list"
  std::string source_kind;  // "csv", "json" or "paste" for the datasets the store makes
  std::int64_t row_count = 0;
  std::int64_t schema_version = 0;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;

  friend bool operator==(const DatasetRecord&, const DatasetRecord&) = default;

  static constexpr auto kRecord = records::record<DatasetRecord>(
      "DatasetRecord", records::field("id", &DatasetRecord::id),
      records::field("instance_id", &DatasetRecord::instance_id),
      records::field("shape", &DatasetRecord::shape),
      records::field("source_kind", &DatasetRecord::source_kind),
      records::field("row_count", &DatasetRecord::row_count),
      records::field("schema_version", &DatasetRecord::schema_version),
      records::field("created_at", &DatasetRecord::created_at),
      records::field("updated_at", &DatasetRecord::updated_at));
};

// One `dataset_columns` row.
struct DatasetColumnRecord {
  std::string id;
  std::string dataset_id;
  std::string col_key;
  std::string name;
  std::string type_hint;  // the stored word, as it stands
  std::int64_t position = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const DatasetColumnRecord&, const DatasetColumnRecord&) = default;
};

// One `dataset_rows` row.
struct DatasetRowRecord {
  std::string id;
  std::string dataset_id;
  std::int64_t seq = 0;
  // The stored cells object, members in their stored order; null when the
  // stored text is not JSON.
  records::JsonNode cells;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

}  // namespace qm
