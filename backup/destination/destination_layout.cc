/*
 * Turns a generation and a bundle path or checksum into the object key it is stored under, and
 * reads generation ids back from requests and listed keys. Each key is first formed as plain text
 * and then passed through the destination's naming, except the manifest's, which must be findable
 * without a key. A generation without an id takes a separate branch ahead of everything else, and
 * for snapshots and entries that branch refuses a keyed naming. The two walks over whole manifests
 * are built on these same functions, so they cannot disagree with them about where an object lies.
 * Nothing here keeps state or touches the destination.
 */
#include "backup/destination/destination_layout.h"

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/encryption.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace qm::destination {
namespace destination_layout_detail {

// The closing slash is part of the prefix, so a folder whose name merely begins with "generations"
// does not match.
constexpr std::string_view kGenerationsPrefix = "generations/";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kFormatFile = "format.json";
constexpr std::string_view kLegacySnapshot = "notebook.db";
// Files named by their content's hash, one object for every generation.
constexpr std::string_view kSharedFolder = "blobs";
// Must stay equal to kLegacyGenerationLabel in the header, or a label handed out by
// generation_label would not parse back.
constexpr std::string_view kLegacyLabel = "legacy";
// Compared exactly, so "URN:UUID:" is refused although the digits after it may be in either case.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// True for empty text, so callers check the length first.
bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view text) {
  // Also keeps the indexing below in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits, each followed by a hyphen, put the hyphens at 8, 13, 18 and
    // 23 and leave 12 digits.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // A hyphen anywhere else fails as a digit, and a digit in a hyphen's place fails too:
    // "0190a3c47-b2e-…" stops at index 8.
    if (hyphen_place ? text[i] != '-' : hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

// The length selects the form: 32 is bare digits, 38 is 36 plus two braces. Braces or the URN
// prefix around 32 bare digits match no branch and are refused.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  if (text.starts_with(kUrnPrefix)) return is_hyphenated_uuid(text.substr(kUrnPrefix.size()));
  return is_hyphenated_uuid(text);
}

// The legacy generation's objects have plain names only; at an encrypted
// destination there is no key it could be stored under.
SvcResult<void> refuse_legacy_when_keyed(const ObjectNaming& naming) {
  // A null key means plain naming.
  if (naming.key() != nullptr) return std::unexpected(svc_error::BackupEncryptionLegacyReplica{});
  return {};
}

// The logical key of a bundle file of generation `id` (see the header).
std::string generation_file_key(std::string_view id, std::string_view path) {
  // Tested before the slash rule, which would return this name unchanged and make all generations
  // share one object. The whole path must match, so "blobs/x/format.json" is an ordinary blob.
  if (path == kFormatFile)
    return std::string(kGenerationsPrefix) + std::string(id) + "/" + std::string(path);
  const std::size_t slash = path.find('/');
  // A path without a slash has no first folder to put the id behind, so it stays as it is.
  if (slash == std::string_view::npos || path.substr(0, slash) == kSharedFolder) {
    return std::string(path);
  }
  // The tail keeps its leading slash: "attachments/d/e" becomes "attachments/<id>/d/e". An
  // absolute "/a" becomes "/<id>/a", still absolute, so the key rules refuse it.
  return svc_error::concat(path.substr(0, slash), "/", id, path.substr(slash));
}

}  // namespace destination_layout_detail

SvcResult<ObjectKey> manifest_object_key(const GenerationId& generation) {
  using namespace destination_layout_detail;
  if (!generation) return ObjectKey::parse(std::string(kManifestName));
  return ObjectKey::parse(svc_error::concat(kGenerationsPrefix, *generation, "/", kManifestName));
}

SvcResult<ObjectKey> snapshot_object_key(const GenerationId& generation, std::string_view sha256,
                                         const ObjectNaming& naming) {
  using namespace destination_layout_detail;
  // Decided before the checksum is looked at, as the legacy name does not contain it.
  if (!generation) {
    if (auto refused = refuse_legacy_when_keyed(naming); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    return naming::stored_object_name(naming, kLegacySnapshot);
  }
  if (sha256.size() != 64 || !is_hex(sha256)) {
    return std::unexpected(
        svc_error::BackupGenerationIdInvalid{"snapshot checksum is not a sha256 hex digest"});
  }
  // Lowering gives both spellings of a checksum the same object.
  return naming::stored_object_name(naming,
                                    svc_error::concat("snapshots/", ascii_lower(sha256), ".db"));
}

SvcResult<ObjectKey> entry_object_key(const GenerationId& generation, std::string_view path,
                                      const ObjectNaming& naming) {
  using namespace destination_layout_detail;
  if (!generation) {
    if (auto refused = refuse_legacy_when_keyed(naming); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    return naming::stored_object_name(naming, path);
  }
  return naming::stored_object_name(naming, generation_file_key(*generation, path));
}

SvcResult<GenerationId> parse_generation_id(std::string_view text) {
  using namespace destination_layout_detail;
  if (text == kLegacyLabel) return GenerationId{};
  if (!is_uuid_text(text)) {
    return std::unexpected(svc_error::BackupGenerationIdInvalid{"generation id is not a UUID"});
  }
  return GenerationId{ascii_lower(text)};
}

std::optional<std::string> generation_id_from_key(std::string_view key) {
  using namespace destination_layout_detail;
  if (!key.starts_with(kGenerationsPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kGenerationsPrefix.size());
  const std::size_t slash = rest.find('/');
  // The npos test must come first: npos + 1 wraps to 0, so "generations/manifest.json" would
  // compare its whole rest, "manifest.json", as equal and pass for a generation. The first slash
  // is the one that counts, so "x/y/manifest.json" leaves "y/manifest.json" and is refused.
  if (slash == std::string_view::npos || rest.substr(slash + 1) != kManifestName) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, slash));
}

SvcResult<void> manifest_object_keys(const GenerationId& generation, const BackupManifest& manifest,
                                     ObjectKeySet& keys, const ObjectNaming& naming) {
  // Takes the result whole, so a failed key is handed on in one place. A blob listed twice ends up
  // in the set once.
  const auto add = [&keys](SvcResult<ObjectKey> key) -> SvcResult<void> {
    if (!key) return std::unexpected(std::move(key.error()));
    keys.insert(key->text());
    return {};
  };
  for (const ManifestEntry& entry : manifest.entries) {
    if (auto added = add(entry_object_key(generation, entry.path, naming)); !added) return added;
  }
  if (auto added = add(snapshot_object_key(generation, manifest.snapshot.sha256, naming)); !added) {
    return added;
  }
  return add(manifest_object_key(generation));
}

SvcResult<ObjectSizeMap> object_sizes(std::span<const ListedGeneration> generations) {
  ObjectSizeMap sizes;
  const auto set = [&sizes](SvcResult<ObjectKey> key, std::uint64_t size) -> SvcResult<void> {
    if (!key) return std::unexpected(std::move(key.error()));
    // Keyed by object, so a 10-byte blob held by three generations counts as 10, not 30.
    sizes.insert_or_assign(key->text(), size);
    return {};
  };
  for (const auto& [generation, manifest] : generations) {
    for (const ManifestEntry& entry : manifest.entries) {
      if (auto r = set(entry_object_key(generation, entry.path), entry.size); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r =
            set(snapshot_object_key(generation, manifest.snapshot.sha256), manifest.snapshot.size);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto manifest_key = manifest_object_key(generation);
    if (!manifest_key) return std::unexpected(std::move(manifest_key.error()));
    // Unlike `set`, adds the 0 only where the key has no size yet, so it does not erase one
    // recorded earlier.
    sizes.try_emplace(manifest_key->text(), 0);
  }
  return sizes;
}

}  // namespace qm::destination
