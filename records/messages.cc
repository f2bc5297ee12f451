/*
 * Builds the texts of reading failures by joining strings; nothing is stored between calls.
 * describe and kind_of word what was found, words_text and the struct and enum texts word what was
 * wanted, and functions such as invalid_type join the two. A finished message can then become the
 * reason inside invalid_args. Callers pass the parts ready worded, and apart from string values in
 * describe nothing is escaped here.
 */
#include "records/messages.h"

#include "platform/text.h"
#include "records/float_text.h"

namespace qm::records {

// Returns views of literals, so the result does not depend on how long `value` lives.
std::string_view kind_of(const records::JsonNode& value) {
  switch (value.type()) {
    case JsonType::null:
      return "unit value";
    case JsonType::boolean:
      return "boolean";
    case JsonType::unsigned_integer:
    case JsonType::negative_integer:
      return "integer";
    case JsonType::floating:
      return "floating point";
    case JsonType::string:
      return "string";
    case JsonType::array:
      return "sequence";
    case JsonType::object:
      return "map";
  }
  // Reached only for a type that no case names. Without a default, a compiler that checks enum
  // switches can point out a kind added later.
  return "value";
}

std::string describe(const JsonNode& value) {
  switch (value.type()) {
    case JsonType::null:
      return "unit value";
    case JsonType::boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::unsigned_integer:
      return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case JsonType::negative_integer:
      return "integer `" + std::to_string(value.as_negative()) + "`";
    case JsonType::floating:
      // Not the form used in replies: 1e20 is written out here as 100000000000000000000.0, where
      // float_json_text has gone over to an exponent.
      return "floating point `" + float_display_text(value.as_float()) + "`";
    case JsonType::string:
      return "string " + debug_quote(value.as_string());
    case JsonType::array:
      return "sequence";
    case JsonType::object:
      return "map";
  }
  return "unit value";
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

// `expected` usually carries the wanted count itself: 1 with struct_text("T", 2) gives "invalid
// length 1, expected struct T with 2 elements".
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string words_text(std::span<const std::string_view> words) {
  const auto quoted = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  switch (words.size()) {
    case 0:
      return "";
    case 1:
      return quoted(words[0]);
    case 2:
      return quoted(words[0]) + " or " + quoted(words[1]);
    // Three words or more: commas throughout, with no "or" before the last.
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(words[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  // words_text gives an empty string for no words, which would leave the message ending after
  // "expected ".
  if (words.empty()) return "unknown variant `" + std::string(word) + "`, there are no variants";
  return "unknown variant `" + std::string(word) + "`, expected " + words_text(words);
}

std::string struct_text(std::string_view type) { return "struct " + std::string(type); }

// The leading space is part of the result, so callers append it directly to a type's text. Zero
// takes the plural: " with 0 elements".
static std::string with_elements(std::size_t fields) {
  return fields == 1 ? " with 1 element" : " with " + std::to_string(fields) + " elements";
}

std::string struct_text(std::string_view type, std::size_t fields) {
  return struct_text(type) + with_elements(fields);
}

std::string struct_variant_text(std::string_view type, std::string_view variant) {
  return "struct variant " + std::string(type) + "::" + std::string(variant);
}

std::string struct_variant_text(std::string_view type, std::string_view variant,
                                std::size_t fields) {
  return struct_variant_text(type, variant) + with_elements(fields);
}

std::string tagged_enum_text(std::string_view type) {
  return "internally tagged enum " + std::string(type);
}

// `reason` goes in unquoted and last, so it can be a whole message, such as that of
// missing_required_key.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace qm::records
