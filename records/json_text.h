// Strict reading of JSON text.
//
// parse_json_text turns text into a JsonNode: white space (space, tab, line
// feed, carriage return) only between tokens, nothing but white space after
// the value ("trailing characters"), nesting bounded (129 arrays or objects
// inside one another are refused by default with "recursion limit
// exceeded"), invalid UTF-8 refused, and no byte-order mark skipped. Every
// failure is worded the way serde_json words it and carries the position of
// the fault: " at line {line} column {column}", lines counted from 1 and
// columns in bytes.
//
// read_text<T> reads a declared record (or a list of them, or any readable
// type) straight from file text by the rules of record.h, a field given twice
// in one object being refused with "duplicate field `{field}`"; its messages
// carry the position too. It reports the first fault in the text, as a
// reader going through it once meets it: a value the record refuses before
// the point where the text stops being JSON is reported rather than that
// syntax fault, and a missing field rather than trailing characters.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_node.h"
#include "records/record.h"

namespace qm::records {

struct TextError {
  std::string message;   // the reason alone
  std::size_t line = 0;  // 0 when the fault has no position
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone.
  std::string to_string() const;
  friend bool operator==(const TextError&, const TextError&) = default;
};

struct ParseOptions {
  // Arrays and objects may be nested this deep; one more is refused.
  int max_depth = kMaxDepth;
  // When set, a key written twice in one object leaves one entry, where the
  // key first stood, holding the last value (command arguments, parsed
  // values). When clear, every entry is kept, so that a record reader can
  // refuse a repeated field.
  bool merge_repeated_keys = false;
  // When set, every string gets a buffer of its own on the heap, a short one
  // too, so that no move of the parsed value (a container growing, a value
  // handed on) copies its text: for text holding a secret, which the reader
  // overwrites (JsonNode::visit_strings) before the value is released.
  bool strings_on_heap = false;
};

std::expected<JsonNode, TextError> parse_json_text(std::string_view text,
                                                   const ParseOptions& options = {});

// What parse_json_text read: on a fault, `value` holds everything read before
// it (containers cut short have no end: JsonNode::incomplete), and `error`
// the fault, which lies at byte `error_offset` (error_at's convention).
struct ParsedPrefix {
  JsonNode value;
  std::optional<TextError> error;
  std::size_t error_offset = kNoPosition;
};
ParsedPrefix parse_json_prefix(std::string_view text, const ParseOptions& options = {});

// The same, as an nlohmann value (a repeated key keeps its first place and
// its last value). Use this rather than nlohmann's own parse for text from
// outside: that one skips a byte-order mark and has no depth limit.
std::expected<nlohmann::ordered_json, TextError> parse_json_value(std::string_view text,
                                                                  const ParseOptions& options = {});

// The line and column a reading message names for a byte offset: the line
// holding the byte before `offset` (from 1) and the number of bytes from the
// start of that line up to `offset`. An offset just past a byte names that
// byte's own column.
TextError error_at(std::string_view text, std::string message, std::size_t offset);

// Reads a T from what parse_json_prefix read of `text` (repeated keys kept),
// with position-bearing messages: read_text's reading, for a caller that
// keeps the parsed value.
template <class T>
std::expected<T, TextError> read_parsed(std::string_view text, const ParsedPrefix& parsed) {
  auto value = read<T>(parsed.value);
  if (value && !parsed.error) return std::move(*value);
  // A refusal at or before the syntax fault was met first: a value is refused
  // once it has been read, before what follows it is looked at.
  if (!value && (!parsed.error || value.error().offset <= parsed.error_offset)) {
    return std::unexpected(error_at(text, std::move(value.error().reason), value.error().offset));
  }
  return std::unexpected(*parsed.error);
}

// Reads a T from file text: parsed strictly (repeated keys kept), then read
// with position-bearing messages.
template <class T>
std::expected<T, TextError> read_text(std::string_view text, const ParseOptions& options = {}) {
  ParseOptions strict = options;
  strict.merge_repeated_keys = false;
  return read_parsed<T>(text, parse_json_prefix(text, strict));
}

// The same for a declared record stored as one JSON object: the array form
// that read_text also takes is refused as a value of the wrong type
// ("invalid type: sequence, expected struct {T}"), at its opening bracket.
template <DeclaredRecord T>
std::expected<T, TextError> read_object_text(std::string_view text,
                                             const ParseOptions& options = {}) {
  ParseOptions strict = options;
  strict.merge_repeated_keys = false;
  const ParsedPrefix parsed = parse_json_prefix(text, strict);
  if (!parsed.value.is_array()) return read_text<T>(text, options);
  Reader reader;
  reader.invalid_type(parsed.value, struct_text(T::kRecord.name));
  ReadError error = reader.take_error();
  return std::unexpected(error_at(text, std::move(error.reason), error.offset));
}

}  // namespace qm::records
