/*
 * Builds the reply of a generation listing from values already read, without touching the
 * destination itself. Sizes are measured over all readable manifests, then each generation becomes
 * an entry in the open notebook's list or the other notebooks', and both lists are sorted. Byte
 * counts and times leave as doubles, which hold whole numbers exactly up to 2^53.
 */
#include "api-host/backup/backup_dispatch_list_listing.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

#include "api-host/backup/backup_dispatch_list.h"
#include "backup/destination/generation_sizing.h"
#include "records/count_field.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_list_listing_detail {

using SizeMap = std::map<std::string, destination::GenerationSize>;

// Newest first: by time descending (total order), ties by id descending,
// so generations of one second keep the order their runs began in.
bool newer_first(const GenerationDto& a, const GenerationDto& b) {
  // The arguments are swapped to sort descending: for times 200 and 100 it compares 100 with 200,
  // gets less, and puts 200 first.
  if (const auto order = std::strong_order(b.created_at, a.created_at); order != 0) {
    return order < 0;
  }
  return b.id < a.id;
}

SpaceEstimateDto space_dto(const NextRunEstimate& estimate) {
  std::optional<double> available;
  // An unknown free space stays empty, so it cannot be mistaken for 0 bytes free.
  if (estimate.available) available = static_cast<double>(*estimate.available);
  return {available, static_cast<double>(estimate.required_for_next_run), estimate.verdict,
          static_cast<double>(estimate.reserved)};
}

std::vector<UnreadableGenerationDto> unreadable_dtos(
    const std::vector<UnreadableGeneration>& unreadable) {
  std::vector<UnreadableGenerationDto> dtos;
  dtos.reserve(unreadable.size());
  for (const UnreadableGeneration& generation : unreadable) {
    dtos.push_back({destination::generation_label(generation.generation_id), generation.reason});
  }
  return dtos;
}

// Matches by notebook id, not title; the test of `scope` comes first because it guards the
// dereference.
bool of_open_notebook(const destination::ListedGeneration& generation,
                      const std::optional<NotebookScope>& scope) {
  return scope && generation.manifest.notebook_id == scope->notebook_id;
}

}  // namespace backup_dispatch_list_listing_detail

using namespace backup_dispatch_list_listing_detail;

GenerationDto generation_entry_dto(const destination::GenerationId& id,
                                   const destination::BackupManifest& manifest,
                                   const SizeMap& sizes) {
  GenerationDto entry{destination::generation_label(id),
                      manifest.notebook_id,
                      manifest.notebook_title,
                      static_cast<double>(manifest.created_at),
                      0.0,
                      0.0,
                      !id.has_value()};
  // The lookup goes by label, so `sizes` must be keyed the same way, the legacy generation under
  // its word.
  if (const auto found = sizes.find(entry.id); found != sizes.end()) {
    entry.apparent_size = static_cast<double>(found->second.apparent_size);
    entry.reclaimable_size = static_cast<double>(found->second.reclaimable_size);
  }
  return entry;
}

SvcResult<GenerationListDto> listing_reply(GenerationListing listing,
                                           const std::optional<NotebookScope>& scope,
                                           const std::optional<NextRunEstimate>& estimate,
                                           bool encrypted) {
  // Must run before the loop below, which moves generations out of `listing.readable`. It spans
  // every notebook, so an object shared between two of them counts as reclaimable in neither.
  auto sizes = destination::measure_generations(listing.readable);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  GenerationListDto reply;
  std::vector<destination::ListedGeneration> others;
  for (destination::ListedGeneration& generation : listing.readable) {
    // The entry copies from the manifest, so it has to be made before the generation is moved into
    // `others`.
    GenerationDto entry =
        generation_entry_dto(generation.generation_id, generation.manifest, *sizes);
    if (of_open_notebook(generation, scope)) {
      reply.generations.push_back(std::move(entry));
    } else {
      reply.other_notebooks.generations.push_back(std::move(entry));
      others.push_back(std::move(generation));
    }
  }
  std::ranges::sort(reply.generations, newer_first);
  std::ranges::sort(reply.other_notebooks.generations, newer_first);
  // Counts each shared object once, so this is not the sum of the apparent sizes: generations of
  // 1110 and 1120 bytes sharing 1100 give 10 + 20 + 1100 = 1130.
  auto disk_size = destination::referenced_object_keys(others);
  if (!disk_size) return std::unexpected(std::move(disk_size.error()));
  reply.other_notebooks.generation_count = records::count_field(others.size());
  reply.other_notebooks.disk_size = static_cast<double>(*disk_size);
  reply.scoped_to_open_notebook = scope.has_value();
  if (estimate) reply.space = space_dto(*estimate);
  reply.unreadable = unreadable_dtos(listing.unreadable);
  reply.encrypted = encrypted;
  return reply;
}

}  // namespace qm::backup_dispatch
