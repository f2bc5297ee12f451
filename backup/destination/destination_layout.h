// Where each thing a generation holds is stored at a destination, and the
// small steps between generation ids, manifests and object keys.
//
// Logical keys of generation G (an id; none is the legacy generation, the
// single id-less one of the older layout):
//
//   manifest           "generations/G/manifest.json"   legacy: "manifest.json"
//   snapshot           "snapshots/<sha256>.db"         legacy: "notebook.db"
//   format.json        "generations/G/format.json"     legacy: "format.json"
//   blob file P        P ("blobs/…"), shared by every generation naming it
//   other file F/R     "F/G/R" (".settings/G/settings.json", "attachments/G/…")
//
// Blobs are named by their content's hash, so one object serves every
// generation that holds it. A bundle file outside "blobs" may change while
// its path stays, so each generation keeps its own copy under its id (the
// first segment stays first, where keyed naming can still hide it); one
// object shared by path would be overwritten by a later run and no longer
// match what older generations recorded. Snapshots are shared by checksum.
//
// Every key but the manifest's goes through the destination's object naming
// (object_naming.h), which at an encrypted destination replaces the keys of
// the content folders with keyed names. The legacy generation has plain
// names only: at an encrypted destination its snapshot and files are
// `BackupEncryptionLegacyReplica`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/format/object_naming.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"

namespace qm::destination {

// The generation a key is formed for: its id, or none for the legacy one.
using GenerationId = std::optional<std::string>;

// Object keys in byte order, each once.
using ObjectKeySet = std::set<std::string>;
// Plaintext sizes by object key, in byte order of the keys.
using ObjectSizeMap = std::map<std::string, std::uint64_t>;

// "generations/" + id + "/manifest.json", or "manifest.json" for the legacy
// generation; never passed through the naming.
SvcResult<ObjectKey> manifest_object_key(const GenerationId& generation);

// "snapshots/" + the checksum in lower case + ".db", through the naming. The
// checksum must be 64 hexadecimal digits of either case, else
// `BackupGenerationIdInvalid` {"snapshot checksum is not a sha256 hex
// digest"}. The legacy generation's snapshot is "notebook.db".
SvcResult<ObjectKey> snapshot_object_key(const GenerationId& generation, std::string_view sha256,
                                         const ObjectNaming& naming = ObjectNaming::plain());

// The key of the bundle file at bundle-relative `path` (see the table
// above), through the naming. The path itself is not judged here beyond
// what the key rules say of the result: a manifest's paths were checked
// when it was read.
SvcResult<ObjectKey> entry_object_key(const GenerationId& generation, std::string_view path,
                                      const ObjectNaming& naming = ObjectNaming::plain());

// The word that stands for the legacy generation where an id would be (in
// requests, replies and size maps), and a generation's id or that word.
inline constexpr std::string_view kLegacyGenerationLabel = "legacy";
inline std::string generation_label(const GenerationId& generation) {
  return generation ? *generation : std::string(kLegacyGenerationLabel);
}

// The generation a front-end request names: "legacy" (exactly) is the
// legacy generation; otherwise a UUID in one of its four textual forms (32
// digits; 8-4-4-4-12; that between braces; "urn:uuid:" and it), digits of
// either case, answered as given with ASCII letters lowered (a braced or
// URN form then names no stored generation). Anything else is
// `BackupGenerationIdInvalid` {"generation id is not a UUID"}.
SvcResult<GenerationId> parse_generation_id(std::string_view text);

// The id in a listed key of the form "generations/<id>/manifest.json" (the
// id may be empty; it is not judged here); none for every other key.
std::optional<std::string> generation_id_from_key(std::string_view key);

// Adds to `keys` the keys of the generation's entries in manifest order,
// then its snapshot's, then its manifest's; stops at the first error, which
// it returns (keys added before it stay).
SvcResult<void> manifest_object_keys(const GenerationId& generation, const BackupManifest& manifest,
                                     ObjectKeySet& keys,
                                     const ObjectNaming& naming = ObjectNaming::plain());

// The plaintext size of every logical key the generations name, walked in
// order: each entry and snapshot sets its key's size (a later one replaces
// an earlier), a manifest key counts 0. Plain naming throughout, so the
// legacy generation is accepted. The first key error ends the walk.
SvcResult<ObjectSizeMap> object_sizes(std::span<const ListedGeneration> generations);

}  // namespace qm::destination
