/*
 * Turns each manifest into a set of object keys, counts how many sets hold each key, and adds up
 * sizes from one map built over the whole list. A key held by a single set adds to both sums of
 * its generation, a shared one only to the apparent size. The total over all generations uses one
 * common set instead, so sharing needs no counting there. Both public functions form the keys
 * before they ask for sizes, so a bad key is reported first.
 */
#include "backup/destination/generation_sizing.h"

#include <vector>

#include "backup/destination/destination_layout.h"
#include "platform/saturating.h"

namespace qm::destination {
namespace generation_sizing_detail {

constexpr std::string_view kLegacyLabel = "legacy";

// The size map records a size for every key a set holds; a key it lacks
// counts 0 all the same.
std::uint64_t size_of(const ObjectSizeMap& sizes, const std::string& key) {
  const auto found = sizes.find(key);
  return found == sizes.end() ? 0 : found->second;
}

// Each generation's logical keys (plain naming: they only tell objects
// apart), in list order.
SvcResult<std::vector<ObjectKeySet>> key_sets(std::span<const ListedGeneration> generations) {
  // Sized up front so that sets[i] belongs to generations[i]; measure_generations pairs them by
  // index.
  std::vector<ObjectKeySet> sets(generations.size());
  for (std::size_t i = 0; i < generations.size(); ++i) {
    const ListedGeneration& g = generations[i];
    if (auto r = manifest_object_keys(g.generation_id, g.manifest, sets[i]); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return sets;
}

}  // namespace generation_sizing_detail

SvcResult<std::map<std::string, GenerationSize>> measure_generations(
    std::span<const ListedGeneration> generations) {
  using namespace generation_sizing_detail;
  auto sets = key_sets(generations);
  if (!sets) return std::unexpected(std::move(sets.error()));
  // A set holds a key once, so each count is a number of generations, not of mentions within a
  // manifest.
  std::map<std::string, std::size_t> references;
  for (const ObjectKeySet& keys : *sets) {
    for (const std::string& key : keys) ++references[key];
  }
  auto sizes = object_sizes(generations);
  if (!sizes) return std::unexpected(std::move(sizes.error()));

  std::map<std::string, GenerationSize> out;
  for (std::size_t i = 0; i < generations.size(); ++i) {
    GenerationSize size;
    for (const std::string& key : (*sets)[i]) {
      const std::uint64_t bytes = size_of(*sizes, key);
      size.apparent_size = saturating_add(size.apparent_size, bytes);
      // The counts came from these same sets, so the lookup finds an entry of at least 1.
      if (references[key] < 2) size.reclaimable_size = saturating_add(size.reclaimable_size, bytes);
    }
    const auto& id = generations[i].generation_id;
    // A repeated label replaces only the pair in the result. The replaced generation's keys stay
    // in the counts, so what it shares with others is still not reclaimable.
    out.insert_or_assign(id ? *id : std::string(kLegacyLabel), size);
  }
  return out;
}

SvcResult<std::uint64_t> referenced_object_keys(std::span<const ListedGeneration> generations) {
  using namespace generation_sizing_detail;
  ObjectKeySet all;
  for (const ListedGeneration& g : generations) {
    if (auto r = manifest_object_keys(g.generation_id, g.manifest, all); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  auto sizes = object_sizes(generations);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  std::uint64_t total = 0;
  for (const std::string& key : all) total = saturating_add(total, size_of(*sizes, key));
  return total;
}

}  // namespace qm::destination
