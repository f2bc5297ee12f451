// The generations a destination holds: the manifest of one named
// generation, every generation with the ones whose manifests cannot be
// read, and the summaries of the readable ones. Each call lists afresh;
// the manifests' bytes are fetched afresh too, unless the caller hands in
// what its command has read already (ManifestReads).
//
// Written once over the object interface (whole-object get and prefix
// listing) and instantiated for every kind of opened destination. At a
// sealed destination the envelope's get opens the manifest, so the bytes
// judged here are plaintext; opened without its key, a sealed destination
// lists every generation as unreadable.
//
// Lists are in the order the runs began: the legacy generation (no id)
// first, then ids in ascending byte order (ids are lower-case version 7
// UUIDs). A listing is no snapshot: a manifest written after the prefix
// listing is not seen, and one gone before its get is passed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm {

// What looking for one manifest object found.
struct ManifestLookup {
  struct Present {
    destination::BackupManifest manifest;
  };
  struct Absent {};
  // The object is there but does not open or parse: why, as display text.
  struct Unreadable {
    std::string reason;
  };
  std::variant<Present, Absent, Unreadable> outcome;
};

// A generation whose manifest is there but cannot be read.
struct UnreadableGeneration {
  destination::GenerationId generation_id;
  std::string reason;
  friend bool operator==(const UnreadableGeneration&, const UnreadableGeneration&) = default;
};

struct GenerationListing {
  std::vector<destination::ListedGeneration> readable;
  std::vector<UnreadableGeneration> unreadable;
};

// One readable generation, condensed.
struct GenerationSummary {
  destination::GenerationId id;
  std::string notebook_id;
  // The plaintext sizes the manifest records (entries and snapshot),
  // saturating; the manifest itself and sharing with other generations are
  // not accounted for.
  std::uint64_t bytes = 0;
  std::int64_t created_at = 0;  // Unix seconds
  friend bool operator==(const GenerationSummary&, const GenerationSummary&) = default;
};

namespace generations {

// What one command has found of each manifest it looked for, by generation
// id. A manifest is written once and never changed, so a command that lists
// the generations more than once (its summaries, the ordinals it observes,
// the live keys, the watermark's check and lowering) takes each manifest
// from here rather than fetching it again; every listing is still made
// afresh, so a generation gone since is no longer listed. An absence is kept
// too: a generation id is never used again once its manifest went, and no
// run writes the legacy manifest. A command forgets a manifest it deletes.
// Lives for one command at one destination.
class ManifestReads {
 public:
  // What was found for `id`, when it was looked for.
  const ManifestLookup* find(const destination::GenerationId& id) const;
  void keep(const destination::GenerationId& id, const ManifestLookup& found);
  void forget(const destination::GenerationId& id);

 private:
  std::map<destination::GenerationId, ManifestLookup> found_;
};

// The prefix every generation's objects are listed under: the folder, with
// its slash, so that a foreign "generations.bak" beside it is not listed
// (at a sealed destination its size alone would fail the whole listing).
inline constexpr std::string_view kListingPrefix = "generations/";

// What a get of a manifest tells: absence and a damaged sealed object are
// outcomes, every other failure of the get is returned unchanged.
SvcResult<ManifestLookup> classify_manifest(SvcResult<std::vector<std::uint8_t>> got);

// The generation id a listed key names, as it is looked up: the id of
// "generations/<id>/manifest.json" when it is a UUID in one of its four
// textual forms, ASCII letters lowered (a 32-digit id stays 32 digits);
// none for every other key, which the listing passes over.
std::optional<std::string> listed_generation_id(std::string_view key);

// Adds what the lookup found to the listing's lists (absence adds nothing).
void add_to_listing(GenerationListing& listing, destination::GenerationId id, ManifestLookup found);
// Sorts both lists by generation id, the legacy generation first; stable.
void sort_listing(GenerationListing& listing);

// The manifest the lookup of `id` found, or read_manifest's error for a
// generation that is absent or unreadable.
SvcResult<destination::BackupManifest> take_manifest(const destination::GenerationId& id,
                                                     ManifestLookup found);

// The summary of one readable generation.
GenerationSummary summary_of(const destination::ListedGeneration& generation);

// Looks for the manifest of `id` (none: the legacy "manifest.json"). An id
// that forms a bad key fails with DestinationKeyInvalid; the get's errors
// other than absence and a damaged sealed object pass through unchanged.
template <BackupTransport T>
SvcResult<ManifestLookup> load_manifest_object(T& destination,
                                               const destination::GenerationId& id) {
  auto key = destination::manifest_object_key(id);
  if (!key) return std::unexpected(std::move(key.error()));
  return classify_manifest(destination.get(*key));
}

// The same, taken from `reads` when the command looked for it before, else
// fetched and kept there.
template <BackupTransport T>
SvcResult<ManifestLookup> load_manifest_object(T& destination, const destination::GenerationId& id,
                                               ManifestReads& reads) {
  if (const ManifestLookup* known = reads.find(id)) return *known;
  auto found = load_manifest_object(destination, id);
  if (found) reads.keep(id, *found);
  return found;
}

// The manifest of `id`: BackupGenerationNotFound when there is none,
// BackupGenerationUnreadable {id, reason} when it cannot be read (the id
// "legacy" for the legacy generation).
template <BackupTransport T>
SvcResult<destination::BackupManifest> read_manifest(T& destination,
                                                     const destination::GenerationId& id,
                                                     ManifestReads& reads) {
  auto found = load_manifest_object(destination, id, reads);
  if (!found) return std::unexpected(std::move(found.error()));
  return take_manifest(id, std::move(*found));
}
template <BackupTransport T>
SvcResult<destination::BackupManifest> read_manifest(T& destination,
                                                     const destination::GenerationId& id) {
  ManifestReads reads;
  return read_manifest(destination, id, reads);
}

// Every generation at the destination, readable or not: the legacy
// manifest, then one get per listed manifest key that names a UUID. The
// first failure of the listing or of a get fails the whole listing, even
// after other generations were read. Manifests `reads` holds are taken
// from there.
template <BackupTransport T>
SvcResult<GenerationListing> list_with_unreadable(T& destination, ManifestReads& reads) {
  GenerationListing listing;
  auto legacy = load_manifest_object(destination, std::nullopt, reads);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  add_to_listing(listing, std::nullopt, std::move(*legacy));
  auto keys = destination.list(kListingPrefix);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const ObjectMeta& meta : *keys) {
    auto id = listed_generation_id(meta.key);
    if (!id) continue;
    auto found = load_manifest_object(destination, id, reads);
    if (!found) return std::unexpected(std::move(found.error()));
    add_to_listing(listing, std::move(id), std::move(*found));
  }
  sort_listing(listing);
  return listing;
}
template <BackupTransport T>
SvcResult<GenerationListing> list_with_unreadable(T& destination) {
  ManifestReads reads;
  return list_with_unreadable(destination, reads);
}

// The readable generations alone.
template <BackupTransport T>
SvcResult<std::vector<destination::ListedGeneration>> list_manifests(T& destination,
                                                                     ManifestReads& reads) {
  auto listing = list_with_unreadable(destination, reads);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::move(listing->readable);
}
template <BackupTransport T>
SvcResult<std::vector<destination::ListedGeneration>> list_manifests(T& destination) {
  ManifestReads reads;
  return list_manifests(destination, reads);
}

// One summary per readable generation, in listing order.
template <BackupTransport T>
SvcResult<std::vector<GenerationSummary>> summarise(T& destination, ManifestReads& reads) {
  auto readable = list_manifests(destination, reads);
  if (!readable) return std::unexpected(std::move(readable.error()));
  std::vector<GenerationSummary> summaries;
  summaries.reserve(readable->size());
  for (const auto& generation : *readable) summaries.push_back(summary_of(generation));
  return summaries;
}
template <BackupTransport T>
SvcResult<std::vector<GenerationSummary>> summarise(T& destination) {
  ManifestReads reads;
  return summarise(destination, reads);
}

}  // namespace generations
}  // namespace qm
