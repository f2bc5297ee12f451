#include "records/json_node.h"

#include <string.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::records {

const JsonNode* JsonNode::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& entries = members();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void wipe_text(std::string& text) {
  // Grown to its capacity first, so that the bytes past the end are ours to
  // overwrite; growing within the capacity moves nothing.
  text.resize(text.capacity());
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

void JsonNode::wipe_strings() { visit_strings(wipe_text); }

nlohmann::ordered_json to_ordered_json(const JsonNode& node) {
  switch (node.type()) {
    case JsonType::null:
      return nullptr;
    case JsonType::boolean:
      return node.as_bool();
    case JsonType::unsigned_integer:
      return node.as_unsigned();
    case JsonType::negative_integer:
      return node.as_negative();
    case JsonType::floating:
      return node.as_float();
    case JsonType::string:
      return node.as_string();
    case JsonType::array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : node.items()) out.push_back(to_ordered_json(item));
      return out;
    }
    case JsonType::object: {
      // A repeated key keeps the place of its first entry and takes the value
      // of its last. The places are indexed here: the object's own search for
      // an existing key is linear, which made large objects quadratic.
      std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
      members.reserve(node.members().size());
      std::unordered_map<std::string_view, std::size_t> place;
      for (const auto& m : node.members()) {
        const auto [at, added] = place.try_emplace(m.key, members.size());
        if (added) {
          members.emplace_back(m.key, to_ordered_json(m.value));
        } else {
          members[at->second].second = to_ordered_json(m.value);
        }
      }
      return nlohmann::ordered_json::object_t(std::make_move_iterator(members.begin()),
                                              std::make_move_iterator(members.end()));
    }
  }
  return nullptr;
}

namespace json_node_detail {

// Whether an object's keys are all different. A small object is compared
// key by key, which needs no index: most objects are small.
bool keys_distinct(const std::vector<JsonMember>& members) {
  constexpr std::size_t kCompared = 16;
  if (members.size() > kCompared) return false;  // not known: the caller indexes them
  for (std::size_t i = 1; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[i].key == members[j].key) return false;
    }
  }
  return true;
}

}  // namespace json_node_detail

void JsonNode::merge_repeated_keys() {
  for (auto& item : items_) item.merge_repeated_keys();
  if (json_node_detail::keys_distinct(members_)) {
    for (auto& member : members_) member.value.merge_repeated_keys();
    return;
  }
  // The entry each key first stood at; only objects that repeat a key are rebuilt.
  std::unordered_map<std::string_view, std::size_t> first;
  std::vector<std::size_t> first_of(members_.size());
  bool repeated = false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const auto [it, inserted] = first.try_emplace(members_[i].key, i);
    first_of[i] = it->second;
    repeated = repeated || !inserted;
  }
  if (repeated) {
    std::vector<JsonMember> merged;
    std::vector<std::size_t> slot(members_.size());  // first entry -> place in `merged`
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (first_of[i] == i) {
        slot[i] = merged.size();
        merged.push_back(std::move(members_[i]));
      } else {
        merged[slot[first_of[i]]].value = std::move(members_[i].value);
      }
    }
    members_ = std::move(merged);
  }
  for (auto& member : members_) member.value.merge_repeated_keys();
}

namespace json_node_detail {

std::expected<JsonNode, std::string> convert(const nlohmann::ordered_json& value, int depth_left) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded:
      return JsonNode();
    case Kind::boolean:
      return JsonNode::boolean(value.get<bool>());
    case Kind::number_unsigned:
      return JsonNode::unsigned_integer(value.get<std::uint64_t>());
    case Kind::number_integer: {
      const auto n = value.get<std::int64_t>();
      return n < 0 ? JsonNode::negative_integer(n)
                   : JsonNode::unsigned_integer(static_cast<std::uint64_t>(n));
    }
    case Kind::number_float:
      return JsonNode::floating(value.get<double>());
    case Kind::string:
      return JsonNode::string(value.get_ref<const std::string&>());
    case Kind::binary: {
      std::vector<JsonNode> items;
      for (const auto byte : value.get_binary()) items.push_back(JsonNode::unsigned_integer(byte));
      return JsonNode::array(std::move(items));
    }
    case Kind::array:
    case Kind::object:
      break;
  }
  if (depth_left == 0) return std::unexpected(std::string("recursion limit exceeded"));
  if (value.is_array()) {
    std::vector<JsonNode> items;
    items.reserve(value.size());
    for (const auto& item : value) {
      auto node = convert(item, depth_left - 1);
      if (!node) return node;
      items.push_back(std::move(*node));
    }
    return JsonNode::array(std::move(items));
  }
  std::vector<JsonMember> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto node = convert(it.value(), depth_left - 1);
    if (!node) return node;
    members.push_back(JsonMember{it.key(), std::move(*node)});
  }
  return JsonNode::object(std::move(members));
}

}  // namespace json_node_detail

std::expected<JsonNode, std::string> from_ordered_json(const nlohmann::ordered_json& value,
                                                       int max_depth) {
  using namespace json_node_detail;
  return convert(value, max_depth);
}

}  // namespace qm::records
