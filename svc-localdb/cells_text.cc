#include "svc-localdb/cells_text.h"

#include <charconv>

#include "records/codec.h"
#include "records/float_text.h"
#include "records/json_writer.h"

namespace qm {

std::optional<CellsText> CellsText::from_json(const records::JsonNode& value) {
  if (!value.is_object()) return std::nullopt;
  std::string text;
  records::JsonWriter writer(text);
  records::write_json(writer, value);
  return CellsText(std::move(text));
}

void CellsTextWriter::key(std::string_view key) {
  if (text_.size() > 1) text_ += ',';
  records::append_json_string(text_, key);
  text_ += ':';
}

void CellsTextWriter::integer(std::string_view key, std::int64_t value) {
  this->key(key);
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  text_.append(buf, result.ptr);
}

void CellsTextWriter::floating(std::string_view key, double value) {
  this->key(key);
  text_ += records::float_json_text(value);
}

void CellsTextWriter::boolean(std::string_view key, bool value) {
  this->key(key);
  text_ += value ? "true" : "false";
}

void CellsTextWriter::string(std::string_view key, std::string_view value) {
  this->key(key);
  records::append_json_string(text_, value);
}

CellsText CellsTextWriter::take() && {
  text_ += '}';
  return CellsText(std::move(text_));
}

}  // namespace qm
