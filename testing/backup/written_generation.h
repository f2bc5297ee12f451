// Generations for the engine's tests, written the way a backup run leaves
// them: the bundle files under their entry keys, the database snapshot of a
// real notebook under its snapshot key, the manifest last. Written through
// the transport given (the envelope at a sealed destination), past any
// script, with the destination's naming. Only the engine's test programs
// include it: it needs the snapshot of the engine library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/snapshot.h"
#include "backup/format/encryption_declaration.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "platform/sha256.h"
#include "testing/backup/object_text.h"
#include "testing/test_support.h"

namespace qm::testing {

// One bundle file of a generation: its bundle-relative path and content.
struct GenerationFile {
  std::string path;
  std::string bytes;
};

// Version 7 ids in ascending order, for generations written in run order.
inline std::string generation_id(int n) {
  std::string tail = std::to_string(n);
  return "0190a3c4-7b2e-7c11-9d4f-" + std::string(12 - tail.size(), '0') + tail;
}

// The manifest a run records for `snapshot` and `files`.
inline destination::BackupManifest manifest_for(const DatabaseSnapshot& snapshot,
                                                const std::vector<GenerationFile>& files,
                                                std::string notebook_id) {
  destination::BackupManifest manifest;
  manifest.notebook_id = std::move(notebook_id);
  manifest.created_at = 1'760'000'000;
  manifest.source = {snapshot.schema_version, "test"};
  manifest.snapshot = {"notebook.db", snapshot.size, snapshot.sha256};
  for (const auto& file : files) {
    manifest.entries.push_back({file.path, file.bytes.size(), sha256_hex(file.bytes)});
  }
  manifest.freshness = snapshot.freshness;
  return manifest;
}

// Stores `body` under `key`.
template <BackupTransport T>
SvcResult<void> put_object(T& destination, SvcResult<ObjectKey> key, std::string_view body) {
  if (!key) return std::unexpected(std::move(key.error()));
  return destination.put(
      *key, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Stores the manifest of generation `id` as it is, after the files and the
// snapshot the caller stored.
template <BackupTransport T>
SvcResult<void> put_manifest(T& destination, const destination::GenerationId& id,
                             const destination::BackupManifest& manifest) {
  auto text = manifest.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return put_object(destination, destination::manifest_object_key(id), *text);
}

// Stores the files and the snapshot of a generation, not its manifest.
template <BackupTransport T>
SvcResult<void> put_generation_objects(T& destination, const destination::GenerationId& id,
                                       const ObjectNaming& naming, const DatabaseSnapshot& snapshot,
                                       const std::vector<GenerationFile>& files) {
  for (const auto& file : files) {
    auto put =
        put_object(destination, destination::entry_object_key(id, file.path, naming), file.bytes);
    if (!put) return put;
  }
  return put_object(destination, destination::snapshot_object_key(id, snapshot.sha256, naming),
                    read_text(snapshot.path));
}

// The whole generation; answers the manifest written.
template <BackupTransport T>
SvcResult<destination::BackupManifest> write_generation(T& destination,
                                                        const destination::GenerationId& id,
                                                        const ObjectNaming& naming,
                                                        const DatabaseSnapshot& snapshot,
                                                        const std::vector<GenerationFile>& files,
                                                        std::string notebook_id = "notebook-id") {
  if (auto objects = put_generation_objects(destination, id, naming, snapshot, files); !objects) {
    return std::unexpected(std::move(objects.error()));
  }
  auto manifest = manifest_for(snapshot, files, std::move(notebook_id));
  if (auto put = put_manifest(destination, id, manifest); !put) {
    return std::unexpected(std::move(put.error()));
  }
  return manifest;
}

// A declaration as an encrypted destination holds one (its key is not the
// one the test envelope uses: verification never unwraps it).
inline std::string test_declaration() {
  return EncryptionDeclaration::established(64, 1, 1,
                                            "AAAAAAAAAAAAAAAAAAAAAA==", std::string(96, 'A'))
      .to_json();
}

}  // namespace qm::testing
