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
// Conversions to and from nlohmann::ordered_json are here too; the one from
// nlohmann refuses values nested deeper than a limit, so that no reading
// recursion is ever unbounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

class JsonNode {
 public:
  JsonNode() = default;  // null
  static JsonNode boolean(bool value) { return JsonNode(Data(value)); }
  static JsonNode unsigned_integer(std::uint64_t value) { return JsonNode(Data(value)); }
  // Negative values only; zero and above are unsigned integers.
  static JsonNode negative_integer(std::int64_t value) { return JsonNode(Data(value)); }
  static JsonNode floating(double value) { return JsonNode(Data(value)); }
  static JsonNode string(std::string value) { return JsonNode(Data(std::move(value))); }
  static JsonNode array(std::vector<JsonNode> items) { return JsonNode(Data(std::move(items))); }
  static JsonNode object(std::vector<JsonMember> members);

  JsonType type() const { return static_cast<JsonType>(data_.index()); }
  bool is_null() const { return type() == JsonType::null; }
  bool is_string() const { return type() == JsonType::string; }
  bool is_array() const { return type() == JsonType::array; }
  bool is_object() const { return type() == JsonType::object; }
  bool is_container() const { return is_array() || is_object(); }

  // Each accessor requires the matching type.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const std::vector<JsonNode>& items() const { return std::get<std::vector<JsonNode>>(data_); }
  const std::vector<JsonMember>& members() const;

  // The value of the last entry under `key`, or nullptr (also for non-objects).
  const JsonNode* find(std::string_view key) const;

  // Byte offsets of the value's first byte and one past its last byte in the
  // text it was parsed from; kNoPosition when it has no source text.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  void set_span(std::size_t begin, std::size_t end) { begin_ = begin, end_ = end; }

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            std::vector<JsonNode>, std::vector<JsonMember>>;
  explicit JsonNode(Data data) : data_(std::move(data)) {}

  Data data_;
  std::size_t begin_ = kNoPosition;
  std::size_t end_ = kNoPosition;
};

struct JsonMember {
  std::string key;
  JsonNode value;
  std::size_t key_end = kNoPosition;  // one past the key's closing quote in the source text
};

inline JsonNode JsonNode::object(std::vector<JsonMember> members) {
  return JsonNode(Data(std::move(members)));
}

inline const std::vector<JsonMember>& JsonNode::members() const {
  return std::get<std::vector<JsonMember>>(data_);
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
