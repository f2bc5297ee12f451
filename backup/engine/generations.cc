#include "backup/engine/generations.h"

#include <algorithm>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "backup/objects/stable_order.h"
#include "platform/saturating.h"

namespace qm::generations {
namespace generations_detail {

// How texts name the generation without an id.
constexpr std::string_view kLegacyLabel = "legacy";

std::string label_of(const destination::GenerationId& id) {
  return id ? *id : std::string(kLegacyLabel);
}

// A sealed manifest that fails to open is a generation that cannot be read,
// not a failure of the destination: the rest of it may be fine.
bool is_damaged_object(const SvcFileError& error) {
  return error.is<svc_error::BackupEncryptionObjectCorrupt>() ||
         error.is<svc_error::BackupEncryptionObjectMalformed>();
}

// Sorts by generation id, the legacy generation (none) first and ids byte
// for byte, equal ids keeping their order.
template <class Generation>
void sort_by_id(std::vector<Generation>& list) {
  stable_sort_by(list, &Generation::generation_id);
}

}  // namespace generations_detail

using namespace generations_detail;

SvcResult<ManifestLookup> classify_manifest(SvcResult<std::vector<std::uint8_t>> got) {
  if (!got) {
    if (got.error().is<svc_error::DestinationObjectMissing>()) {
      return ManifestLookup{ManifestLookup::Absent{}};
    }
    if (is_damaged_object(got.error())) {
      return ManifestLookup{ManifestLookup::Unreadable{got.error().display()}};
    }
    return std::unexpected(std::move(got.error()));
  }
  auto manifest = destination::BackupManifest::parse(
      std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
  if (!manifest) return ManifestLookup{ManifestLookup::Unreadable{manifest.error().display()}};
  return ManifestLookup{ManifestLookup::Present{std::move(*manifest)}};
}

std::optional<std::string> listed_generation_id(std::string_view key) {
  auto id = destination::generation_id_from_key(key);
  if (!id) return std::nullopt;
  // The word "legacy" reads as the legacy generation in a request; in a key
  // it is just another id that is not a UUID.
  auto parsed = destination::parse_generation_id(*id);
  if (!parsed || !*parsed) return std::nullopt;
  return std::move(**parsed);
}

void add_to_listing(GenerationListing& listing, destination::GenerationId id,
                    ManifestLookup found) {
  if (auto* present = std::get_if<ManifestLookup::Present>(&found.outcome)) {
    listing.readable.push_back({std::move(id), std::move(present->manifest)});
  } else if (auto* unreadable = std::get_if<ManifestLookup::Unreadable>(&found.outcome)) {
    listing.unreadable.push_back({std::move(id), std::move(unreadable->reason)});
  }
}

void sort_listing(GenerationListing& listing) {
  sort_by_id(listing.readable);
  sort_by_id(listing.unreadable);
}

SvcResult<destination::BackupManifest> take_manifest(const destination::GenerationId& id,
                                                     ManifestLookup found) {
  if (auto* present = std::get_if<ManifestLookup::Present>(&found.outcome)) {
    return std::move(present->manifest);
  }
  if (auto* unreadable = std::get_if<ManifestLookup::Unreadable>(&found.outcome)) {
    return std::unexpected(
        svc_error::BackupGenerationUnreadable{label_of(id), std::move(unreadable->reason)});
  }
  return std::unexpected(svc_error::BackupGenerationNotFound{label_of(id)});
}

const ManifestLookup* ManifestReads::find(const destination::GenerationId& id) const {
  const auto it = found_.find(id);
  return it == found_.end() ? nullptr : &it->second;
}

void ManifestReads::keep(const destination::GenerationId& id, const ManifestLookup& found) {
  found_.insert_or_assign(id, found);
}

void ManifestReads::forget(const destination::GenerationId& id) { found_.erase(id); }

GenerationSummary summary_of(const destination::ListedGeneration& generation) {
  const auto& manifest = generation.manifest;
  std::uint64_t bytes = manifest.snapshot.size;
  for (const auto& entry : manifest.entries) bytes = saturating_add(bytes, entry.size);
  return {generation.generation_id, manifest.notebook_id, bytes, manifest.created_at};
}

}  // namespace qm::generations
