/*
 * Words the reading faults, matches words and tags against their sets, and writes a JSON tree back
 * out. A failed read goes through Reader::fail, which stores the message and returns false, so a
 * caller can return that result directly. read_word and read_tag accept different node shapes and
 * share find_word for the lookup.
 */
#include "records/codec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qm::records {

std::size_t fault_offset(const JsonNode& value) {
  return value.is_container() ? value.begin() : value.end();
}

std::string Reader::unexpected(const JsonNode& value) const {
  return hide_values_ ? std::string(kind_of(value)) : describe(value);
}

bool Reader::invalid_type(const JsonNode& value, std::string_view expected) {
  // The qualifier is needed: inside the class the bare name would find this member instead of the
  // message builder.
  return fail(records::invalid_type(unexpected(value), expected), fault_offset(value));
}

bool Reader::invalid_value(const JsonNode& value, std::string_view expected) {
  return fail(records::invalid_value(unexpected(value), expected), fault_offset(value));
}

// Sets index only on a match. The fault is placed at the end of word_node, which for the object
// form is the whole object.
static bool find_word(Reader& reader, const JsonNode& word_node, std::string_view word,
                      std::span<const std::string_view> words, std::size_t& index) {
  const auto it = std::find(words.begin(), words.end(), word);
  if (it == words.end()) return reader.fail(unknown_variant(word, words), word_node.end());
  index = static_cast<std::size_t>(it - words.begin());
  return true;
}

bool read_word(Reader& reader, const JsonNode& node, std::span<const std::string_view> words,
               std::size_t& index) {
  if (node.is_string()) return find_word(reader, node, node.as_string(), words, index);
  if (!node.is_object()) return reader.invalid_type(node, kStringOrMap);
  // Refuses an empty object too, which front() below relies on.
  if (node.members().size() != 1) {
    return reader.fail(records::invalid_value("map", kMapWithSingleKey), node.end());
  }
  const JsonMember& only = node.members().front();
  // The key is checked before its value, so an unknown word is reported even if its value is also
  // wrong. After this step index is set although the null check may still fail; callers must go by
  // the result.
  if (!find_word(reader, node, only.key, words, index)) return false;
  if (!only.value.is_null()) return reader.invalid_type(only.value, kUnit);
  return true;
}

// Stricter than read_word: the form `{"word":null}` is refused here.
bool read_tag(Reader& reader, const JsonNode& node, std::span<const std::string_view> words,
              std::size_t& index) {
  if (!node.is_string()) return reader.invalid_type(node, kVariantIdentifier);
  return find_word(reader, node, node.as_string(), words, index);
}

bool Codec<nlohmann::ordered_json>::read(Reader&, const JsonNode& node,
                                         nlohmann::ordered_json& out) {
  out = to_ordered_json(node);
  return true;
}

void Codec<nlohmann::ordered_json>::write(JsonWriter& writer, const nlohmann::ordered_json& value) {
  write_json(writer, value);
}

// Calls itself once per nested container, so stack use follows the depth of the tree. Members are
// written as they stand, repeated keys included; Codec<JsonNode>::read merges them beforehand.
void write_json(JsonWriter& writer, const JsonNode& value) {
  switch (value.type()) {
    case JsonType::null:
      writer.null();
      return;
    case JsonType::boolean:
      writer.boolean(value.as_bool());
      return;
    // Kept apart from negative integers because no single 64-bit type holds both
    // 18446744073709551615 and -1.
    case JsonType::unsigned_integer:
      writer.integer(value.as_unsigned());
      return;
    case JsonType::negative_integer:
      writer.integer(value.as_negative());
      return;
    case JsonType::floating:
      writer.floating(value.as_float());
      return;
    case JsonType::string:
      writer.string(value.as_string());
      return;
    case JsonType::array:
      writer.begin_array();
      for (const JsonNode& item : value.items()) write_json(writer, item);
      writer.end_array();
      return;
    case JsonType::object:
      writer.begin_object();
      for (const JsonMember& member : value.members()) {
        writer.key(member.key);
        write_json(writer, member.value);
      }
      writer.end_object();
      return;
  }
}

}  // namespace qm::records
