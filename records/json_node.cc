#include "records/json_node.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// For each member, the place of the first member with the same key (its own
// place when its key is new). The members are sorted by their keys' hashes,
// then keys and places, in an array of their own, which is read and sorted
// in long sweeps: a hash table of the keys would touch memory at random for
// each one, and an object of a million members would cost ten times as
// much per member as one of a thousand. Equal hashes of different keys are
// told apart by the keys, so no choice of keys makes the sort slower than
// its comparisons of them.
std::vector<std::size_t> first_places(const std::vector<JsonMember>& members) {
  struct Keyed {
    std::size_t hash;
    std::size_t place;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    keyed.push_back({std::hash<std::string_view>{}(members[i].key), i});
  }
  const auto key_of = [&](const Keyed& k) { return std::string_view(members[k.place].key); };
  std::ranges::sort(keyed, [&](const Keyed& a, const Keyed& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (const auto order = key_of(a) <=> key_of(b); order != 0) return order < 0;
    return a.place < b.place;
  });
  std::vector<std::size_t> first(members.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const bool same_key =
        i > 0 && keyed[i].hash == keyed[i - 1].hash && key_of(keyed[i]) == key_of(keyed[i - 1]);
    first[keyed[i].place] = same_key ? first[keyed[i - 1].place] : keyed[i].place;
  }
  return first;
}

}  // namespace json_node_detail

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
      // of its last.
      const std::vector<JsonMember>& entries = node.members();
      const bool distinct = json_node_detail::keys_distinct(entries);
      const std::vector<std::size_t> first =
          distinct ? std::vector<std::size_t>() : json_node_detail::first_places(entries);
      std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
      members.reserve(entries.size());
      std::vector<std::size_t> slot(first.size());  // first entry -> its place in `members`
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (distinct || first[i] == i) {
          if (!distinct) slot[i] = members.size();
          members.emplace_back(entries[i].key, to_ordered_json(entries[i].value));
        } else {
          members[slot[first[i]]].second = to_ordered_json(entries[i].value);
        }
      }
      return nlohmann::ordered_json::object_t(std::make_move_iterator(members.begin()),
                                              std::make_move_iterator(members.end()));
    }
  }
  return nullptr;
}

void JsonNode::merge_repeated_keys() {
  for (auto& item : items_) item.merge_repeated_keys();
  if (json_node_detail::keys_distinct(members_)) {
    for (auto& member : members_) member.value.merge_repeated_keys();
    return;
  }
  // The entry each key first stood at; only objects that repeat a key are rebuilt.
  const std::vector<std::size_t> first_of = json_node_detail::first_places(members_);
  bool repeated = false;
  for (std::size_t i = 0; i < members_.size(); ++i) repeated = repeated || first_of[i] != i;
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
