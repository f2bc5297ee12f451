// How much each generation at a destination holds and how much deleting it
// would give back, from the manifests alone: every size is the plaintext
// size a manifest records, and no object is fetched or headed.
//
// Generations share objects: a blob named in several manifests, a snapshot
// of the same checksum. An object counts towards a generation's reclaimable
// size only when no other generation of the list names it; the generations
// a listing could not read are not in the list, so an object shared only
// with one of them counts as reclaimable.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "backup/destination/backup_manifest.h"
#include "errors/error.h"

namespace qm::destination {

struct GenerationSize {
  std::uint64_t apparent_size = 0;     // every distinct object it names
  std::uint64_t reclaimable_size = 0;  // those no other generation names
  friend bool operator==(const GenerationSize&, const GenerationSize&) = default;
};

// The sizes of each generation by its label (its id, or "legacy" for the
// generation without one; a label given twice keeps the later generation's
// pair). Sizes are those of object_sizes over the whole list, so where
// generations recorded different sizes for one key the last decides. Sums
// saturate at 2^64 - 1. The first key-forming error ends the measurement.
SvcResult<std::map<std::string, GenerationSize>> measure_generations(
    std::span<const ListedGeneration> generations);

// The total size of the distinct objects the generations name, each once,
// saturating at 2^64 - 1; or the first key-forming error.
SvcResult<std::uint64_t> referenced_object_keys(std::span<const ListedGeneration> generations);

}  // namespace qm::destination
