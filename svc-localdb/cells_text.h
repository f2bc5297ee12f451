// A row's cells as the dataset store keeps them: one JSON object, mapping
// column keys to cell values, held as its compact text. A `CellsText` is an
// object by construction — made empty, from a JSON object, or member by
// member by a `CellsTextWriter` — so the store writes it as it stands,
// without parsing or writing it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_node.h"

namespace qm {

class CellsText {
 public:
  // No cells: "{}".
  CellsText() : text_("{}") {}

  // The compact text of `value` (members in their order, each key written as
  // often as `value` holds it: values parsed with repeated keys merged, as
  // the stores and readers parse them, hold each once); none unless it is an
  // object.
  static std::optional<CellsText> from_json(const records::JsonNode& value);

  const std::string& text() const { return text_; }
  friend bool operator==(const CellsText&, const CellsText&) = default;

 private:
  friend class CellsTextWriter;
  explicit CellsText(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Writes one object member by member, each value as `CellsText::from_json`
// would write it. Keys are the caller's: a key given twice is written twice.
class CellsTextWriter {
 public:
  CellsTextWriter() : text_("{") {}

  void integer(std::string_view key, std::int64_t value);
  void floating(std::string_view key, double value);
  void boolean(std::string_view key, bool value);
  void string(std::string_view key, std::string_view value);

  CellsText take() &&;

 private:
  void key(std::string_view key);

  std::string text_;
};

}  // namespace qm
