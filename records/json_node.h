// JsonNode: a parsed JSON value as the record reader sees it.
//
// Unlike nlohmann's values it keeps what reading needs to word its messages
// exactly: numbers in the three classes a JSON reader tells apart (a
// non-negative integer, a negative integer, a number written with a fraction
// or exponent), the object's entries in their written order with any repeated
// key kept, and, for values parsed from text, where each value lies in that
// text. Values built in code or converted from nlohmann values carry no
// position.
//
// Conversions to and from nlohmann::ordered_json are here too (declared
// only: a caller that uses their values includes <nlohmann/json.hpp>); the one
// from nlohmann refuses values nested deeper than a limit, so that no reading
// recursion is ever unbounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::records {

enum class JsonType : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // written without fraction or exponent, 0 or more
  negative_integer,  // written without fraction or exponent, below 0
  floating,          // written with a fraction or an exponent, or out of integer range
  string,
  array,
  object,
};

inline constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

// The deepest nesting of arrays and objects any reader accepts by default.
inline constexpr int kMaxDepth = 128;

struct JsonMember;

// Overwrites `text` with zeros over its whole capacity and empties it, in a
// way the compiler keeps: for text that may hold a secret.
void wipe_text(std::string& text);

class JsonNode {
 public:
  JsonNode() = default;  // null
  static JsonNode boolean(bool value);
  static JsonNode unsigned_integer(std::uint64_t value);
  // Negative values only; zero and above are unsigned integers.
  static JsonNode negative_integer(std::int64_t value);
  static JsonNode floating(double value);
  static JsonNode string(std::string value);
  static JsonNode array(std::vector<JsonNode> items);
  static JsonNode object(std::vector<JsonMember> members);

  JsonType type() const { return type_; }
  bool is_null() const { return type_ == JsonType::null; }
  bool is_string() const { return type_ == JsonType::string; }
  bool is_array() const { return type_ == JsonType::array; }
  bool is_object() const { return type_ == JsonType::object; }
  bool is_container() const { return is_array() || is_object(); }

  // Each accessor answers the value of the matching type (a zero, empty
  // value for another type).
  bool as_bool() const { return type_ == JsonType::boolean && scalar_.boolean; }
  std::uint64_t as_unsigned() const {
    return type_ == JsonType::unsigned_integer ? scalar_.unsigned_integer : 0;
  }
  std::int64_t as_negative() const {
    return type_ == JsonType::negative_integer ? scalar_.negative_integer : 0;
  }
  double as_float() const { return type_ == JsonType::floating ? scalar_.floating : 0; }
  const std::string& as_string() const { return text_; }
  const std::vector<JsonNode>& items() const { return items_; }
  const std::vector<JsonMember>& members() const { return members_; }

  // Leaves each key repeated in an object (at any depth) once, where it first
  // stood, holding its last value, as to_ordered_json keeps it.
  void merge_repeated_keys();

  // Calls `visit` with every string the value holds, object keys included,
  // as a mutable std::string: for a reader whose text held a secret, to
  // overwrite it before the value is released.
  template <class Visit>
  void visit_strings(Visit&& visit);
  // Overwrites every string the value holds (visit_strings) with wipe_text:
  // for a value that may hold a secret, before it is released.
  void wipe_strings();

  // The value of the last entry under `key`, or nullptr (also for non-objects).
  const JsonNode* find(std::string_view key) const;
  JsonNode* find(std::string_view key) {
    return const_cast<JsonNode*>(std::as_const(*this).find(key));
  }

  // Byte offsets of the value's first byte and one past its last byte in the
  // text it was parsed from; kNoPosition when it has no source text.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  // An array or object whose text stopped at a fault before its closing
  // bracket (parse_json_prefix).
  bool incomplete() const { return begin_ != kNoPosition && end_ == kNoPosition; }
  void set_span(std::size_t begin, std::size_t end) { begin_ = begin, end_ = end; }

 private:
  union Scalar {
    bool boolean;
    std::uint64_t unsigned_integer;
    std::int64_t negative_integer;
    double floating;
  };
  static JsonNode scalar(JsonType type, Scalar value);

  JsonType type_ = JsonType::null;
  Scalar scalar_{.unsigned_integer = 0};
  std::string text_;
  std::vector<JsonNode> items_;
  std::vector<JsonMember> members_;
  std::size_t begin_ = kNoPosition;
  std::size_t end_ = kNoPosition;
};

struct JsonMember {
  std::string key;
  JsonNode value;
  std::size_t key_end = kNoPosition;  // one past the key's closing quote in the source text
};

// The factories are defined here, once JsonMember is complete: a node holds
// a vector of members, which cannot be built or destroyed before its element
// type is known (g++ lets it pass inside the class body, clang does not).
inline JsonNode JsonNode::scalar(JsonType type, Scalar value) {
  JsonNode node;
  node.type_ = type;
  node.scalar_ = value;
  return node;
}

inline JsonNode JsonNode::boolean(bool value) {
  return scalar(JsonType::boolean, {.boolean = value});
}

inline JsonNode JsonNode::unsigned_integer(std::uint64_t value) {
  return scalar(JsonType::unsigned_integer, {.unsigned_integer = value});
}

inline JsonNode JsonNode::negative_integer(std::int64_t value) {
  return scalar(JsonType::negative_integer, {.negative_integer = value});
}

inline JsonNode JsonNode::floating(double value) {
  return scalar(JsonType::floating, {.floating = value});
}

inline JsonNode JsonNode::string(std::string value) {
  JsonNode node;
  node.type_ = JsonType::string;
  node.text_ = std::move(value);
  return node;
}

inline JsonNode JsonNode::array(std::vector<JsonNode> items) {
  JsonNode node;
  node.type_ = JsonType::array;
  node.items_ = std::move(items);
  return node;
}

inline JsonNode JsonNode::object(std::vector<JsonMember> members) {
  JsonNode node;
  node.type_ = JsonType::object;
  node.members_ = std::move(members);
  return node;
}

template <class Visit>
void JsonNode::visit_strings(Visit&& visit) {
  if (is_string()) visit(text_);
  for (JsonNode& item : items_) item.visit_strings(visit);
  for (JsonMember& member : members_) {
    visit(member.key);
    member.value.visit_strings(visit);
  }
}

// The nlohmann value of a node. A key repeated in an object keeps the
// position of its first entry and the value of its last.
nlohmann::ordered_json to_ordered_json(const JsonNode& node);

// The node of an nlohmann value; refuses nesting deeper than `max_depth`
// arrays and objects with "recursion limit exceeded". Binary values become
// arrays of their bytes; discarded values become null.
std::expected<JsonNode, std::string> from_ordered_json(const nlohmann::ordered_json& value,
                                                       int max_depth = kMaxDepth);

}  // namespace qm::records
