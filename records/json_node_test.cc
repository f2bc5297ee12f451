#include "records/json_node.h"

#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::records::json_node_test {

// An object of `keys` keys, each written once with its number, then the
// even ones again with "last", then "r" written `runs` times in a row, each
// time with its count: a large object as a call or a peer may send it, its
// keys repeated both far from and right after their first place.
JsonNode object_with_repeats(int keys, int runs) {
  std::vector<JsonMember> members;
  for (int k = 0; k < keys; ++k) {
    members.push_back({"k" + std::to_string(k), JsonNode::unsigned_integer(k)});
  }
  for (int k = 0; k < keys; k += 2) {
    members.push_back({"k" + std::to_string(k), JsonNode::string("last")});
  }
  for (int r = 0; r < runs; ++r) members.push_back({"r", JsonNode::unsigned_integer(r)});
  return JsonNode::object(std::move(members));
}

TEST(JsonNodeMerge, LargeObjectsKeepEachKeysFirstPlaceAndLastValue) {
  constexpr int kKeys = 30'000;
  constexpr int kRuns = 1'000;
  JsonNode merged = object_with_repeats(kKeys, kRuns);
  merged.merge_repeated_keys();
  ASSERT_EQ(merged.members().size(), static_cast<std::size_t>(kKeys + 1));
  int wrong = 0;
  for (int k = 0; k < kKeys; ++k) {
    const JsonMember& m = merged.members()[k];
    const bool right = m.key == "k" + std::to_string(k) &&
                       (k % 2 == 0 ? m.value.as_string() == "last"
                                   : m.value.as_unsigned() == static_cast<std::uint64_t>(k));
    if (!right && ++wrong <= 5) ADD_FAILURE() << "member " << k << " is " << m.key;
  }
  EXPECT_EQ(merged.members().back().key, "r");
  EXPECT_EQ(merged.members().back().value.as_unsigned(), static_cast<std::uint64_t>(kRuns - 1));

  // The conversion merges the same way, from the object as written.
  const nlohmann::ordered_json converted = to_ordered_json(object_with_repeats(kKeys, kRuns));
  ASSERT_EQ(converted.size(), static_cast<std::size_t>(kKeys + 1));
  EXPECT_EQ(converted.begin().key(), "k0");
  EXPECT_EQ(converted["k0"], "last");
  EXPECT_EQ(converted["k29999"], 29999);
  EXPECT_EQ(std::prev(converted.end()).key(), "r");
  EXPECT_EQ(converted["r"], kRuns - 1);
  EXPECT_EQ(converted, to_ordered_json(merged));
}

}  // namespace qm::records::json_node_test
