// Codec<T>: how one C++ type is read from a JsonNode and written as JSON.
//
// Reading stops at the first fault: read() answers false and leaves the
// message (and, for values from text, the offset it points at) in the
// Reader. The built-in kinds and what each accepts:
//
//   std::string                 text: a JSON string ("a string")
//   bool                        true or false ("a boolean")
//   std::uint8_t .. uint64_t,   a number without fraction or exponent inside
//   std::int8_t .. int64_t      the type's range ("u8" .. "u64", "i8" .. "i64")
//   double                      any JSON number ("f64")
//   std::optional<T>            null (or an absent key) for none, else T
//   std::vector<T>              a JSON array of T ("a sequence")
//   std::map<std::string, T>,   a JSON object of T ("a map"); a key given
//   OrderedMap<T>               twice keeps its last value. std::map writes
//                               its keys in byte order, OrderedMap in entry
//                               order (a repeated key where it first stood)
//   nlohmann::ordered_json,     any JSON value, kept as it is (a key
//   JsonNode                    repeated in an object once, with its last
//                               value, where it first stood)
//
// A field holding JSON text (settings, cells, documents) is a std::string:
// the reader checks only that it is a string and writes it as one.
//
// Declared records, tagged records and word sets get their codecs from
// record.h. Another type can be made readable and writable by specialising
// Codec for it.
//
// No header of this module (nor any other header) includes the whole JSON
// library: nlohmann's names are declared by <nlohmann/json_fwd.hpp> and their
// uses live in .cc files. A file that builds, reads or holds an
// nlohmann::ordered_json value includes <nlohmann/json.hpp> itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/json_node.h"
#include "records/json_writer.h"
#include "records/messages.h"

namespace qm::records {

// Why a value could not be read.
struct ReadError {
  std::string reason;
  // Where the fault lies in the source text, in the convention of
  // error_at (json_text.h); kNoPosition for values that have no text.
  std::size_t offset = kNoPosition;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Keeps the first fault met while reading.
class Reader {
 public:
  bool fail(std::string reason, std::size_t offset) {
    error_ = ReadError{std::move(reason), offset};
    return false;
  }
  // The value has the wrong JSON type: "invalid type: ..., expected {expected}".
  bool invalid_type(const JsonNode& value, std::string_view expected);
  // The integer is out of the kind's range: "invalid value: ..., expected {expected}".
  bool invalid_value(const JsonNode& value, std::string_view expected);

  // From here on a message names what was sent by its kind alone
  // ("string", not `string "..."`): the record being read holds a secret,
  // and a secret sent in the wrong field must not come back in the error.
  void hide_values() { hide_values_ = true; }

  ReadError take_error() { return std::move(error_); }

 private:
  std::string unexpected(const JsonNode& value) const;

  ReadError error_;
  bool hide_values_ = false;
};

// True for a kind whose values are secrets: a record with a field of such a
// kind reads with its values hidden (Reader::hide_values).
template <class T>
inline constexpr bool kSecretValue = false;

// True for a kind whose values are secrets a reply shows the caller, who
// must see them (a recovery code, shown once). Its codec writes a value with
// JsonWriter::shown_secret; a reply holding one is written at its final
// size (to_text_reserved, record.h), and its answer is wiped once delivered.
template <class T>
inline constexpr bool kShownSecret = false;

// Where a message about a value points: just past a scalar, as a streaming
// reader stands after reading it; at an array or object's opening bracket.
std::size_t fault_offset(const JsonNode& value);

template <class T>
struct Codec;  // specialised for every readable and writable type

template <class T>
concept Readable = requires(Reader& reader, const JsonNode& node, T& value) {
  { Codec<T>::read(reader, node, value) } -> std::same_as<bool>;
};

template <class T>
concept Writable = requires(JsonWriter& writer, const T& value) { Codec<T>::write(writer, value); };

template <class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

// --- text and boolean -----------------------------------------------------

template <>
struct Codec<std::string> {
  static bool read(Reader& reader, const JsonNode& node, std::string& out) {
    if (!node.is_string()) return reader.invalid_type(node, "a string");
    out = node.as_string();
    return true;
  }
  static void write(JsonWriter& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& reader, const JsonNode& node, bool& out) {
    if (node.type() != JsonType::boolean) return reader.invalid_type(node, "a boolean");
    out = node.as_bool();
    return true;
  }
  static void write(JsonWriter& writer, bool value) { writer.boolean(value); }
};

// --- numbers --------------------------------------------------------------

template <class T>
concept IntegerKind = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// "u8" .. "u64", "i8" .. "i64"
template <IntegerKind T>
constexpr std::string_view integer_kind_text() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

template <IntegerKind T>
struct Codec<T> {
  static bool read(Reader& reader, const JsonNode& node, T& out) {
    constexpr auto kText = integer_kind_text<T>();
    switch (node.type()) {
      case JsonType::unsigned_integer:
        if (node.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return reader.invalid_value(node, kText);
        }
        out = static_cast<T>(node.as_unsigned());
        return true;
      case JsonType::negative_integer:
        if constexpr (std::is_signed_v<T>) {
          if (node.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            out = static_cast<T>(node.as_negative());
            return true;
          }
        }
        return reader.invalid_value(node, kText);
      default:
        return reader.invalid_type(node, kText);
    }
  }
  static void write(JsonWriter& writer, T value) { writer.integer(value); }
};

template <>
struct Codec<double> {
  static bool read(Reader& reader, const JsonNode& node, double& out) {
    switch (node.type()) {
      case JsonType::unsigned_integer:
        out = static_cast<double>(node.as_unsigned());
        return true;
      case JsonType::negative_integer:
        out = static_cast<double>(node.as_negative());
        return true;
      case JsonType::floating:
        out = node.as_float();
        return true;
      default:
        return reader.invalid_type(node, "f64");
    }
  }
  static void write(JsonWriter& writer, double value) { writer.floating(value); }
};

// --- optional, list, map --------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& reader, const JsonNode& node, std::optional<T>& out) {
    if (node.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(reader, node, out.emplace());
  }
  static void write(JsonWriter& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& reader, const JsonNode& node, std::vector<T>& out) {
    if (!node.is_array()) return reader.invalid_type(node, "a sequence");
    out.clear();
    out.reserve(node.items().size());
    for (const JsonNode& item : node.items()) {
      T value{};  // not emplace_back: std::vector<bool> hands out no bool&
      if (!Codec<T>::read(reader, item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  static void write(JsonWriter& writer, const std::vector<T>& value) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      writer.byte_array(value);  // a blob's bytes: the fast path
    } else {
      writer.begin_array();
      const std::size_t start = writer.size();
      bool first = true;
      for (const auto& item : value) {  // auto: std::vector<bool> hands out no bool&
        Codec<T>::write(writer, item);
        // A long list (a listing of thousands of rows) is written into room
        // made once, from the size of its first item, rather than grown by
        // doubling: each growth of a text of megabytes copies all of it.
        if (first) writer.expect(value.size() - 1, writer.size() - start);
        first = false;
      }
      writer.end_array();
    }
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& reader, const JsonNode& node, std::map<std::string, T>& out) {
    if (!node.is_object()) return reader.invalid_type(node, "a map");
    out.clear();
    for (const JsonMember& member : node.members()) {
      T value{};
      if (!Codec<T>::read(reader, member.value, value)) return false;
      out.insert_or_assign(member.key, std::move(value));
    }
    return true;
  }
  static void write(JsonWriter& writer, const std::map<std::string, T>& value) {
    writer.begin_object();
    for (const auto& [key, item] : value) {
      writer.key(key);
      Codec<T>::write(writer, item);
    }
    writer.end_object();
  }
};

template <class T>
struct Codec<OrderedMap<T>> {
  static bool read(Reader& reader, const JsonNode& node, OrderedMap<T>& out) {
    if (!node.is_object()) return reader.invalid_type(node, "a map");
    out.clear();
    std::unordered_map<std::string_view, std::size_t> index;
    for (const JsonMember& member : node.members()) {
      T value{};
      if (!Codec<T>::read(reader, member.value, value)) return false;
      const auto [it, inserted] = index.try_emplace(member.key, out.size());
      if (inserted) {
        out.emplace_back(member.key, std::move(value));
      } else {
        out[it->second].second = std::move(value);
      }
    }
    return true;
  }
  static void write(JsonWriter& writer, const OrderedMap<T>& value) {
    writer.begin_object();
    for (const auto& [key, item] : value) {
      writer.key(key);
      Codec<T>::write(writer, item);
    }
    writer.end_object();
  }
};

// --- any JSON value -------------------------------------------------------

void write_json(JsonWriter& writer, const JsonNode& value);

// Declared only: the bodies live in codec.cc, so that no header brings in the
// whole JSON library. A file that holds such values includes it itself.
template <>
struct Codec<nlohmann::ordered_json> {
  static bool read(Reader& reader, const JsonNode& node, nlohmann::ordered_json& out);
  static void write(JsonWriter& writer, const nlohmann::ordered_json& value);
};

template <>
struct Codec<JsonNode> {
  // A key repeated in file text is left once, as an nlohmann value keeps it,
  // so that the value is never written back with the key twice.
  static bool read(Reader&, const JsonNode& node, JsonNode& out) {
    out = node;
    out.merge_repeated_keys();
    return true;
  }
  static void write(JsonWriter& writer, const JsonNode& value) { write_json(writer, value); }
};

// --- word sets and tag words (the shared, non-template part) ---------------

// A word from a fixed set: a string naming one of `words`, or an object with
// exactly one entry whose key names one and whose value is null. Sets
// `index` to the word's position.
bool read_word(Reader& reader, const JsonNode& node, std::span<const std::string_view> words,
               std::size_t& index);

// The tag of a tagged record: a string naming one of `words`.
bool read_tag(Reader& reader, const JsonNode& node, std::span<const std::string_view> words,
              std::size_t& index);

}  // namespace qm::records
