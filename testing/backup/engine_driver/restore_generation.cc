#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>

#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/restore.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/format/envelope_transport.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/engine_driver/operation.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing::engine_driver {

namespace restore_generation_detail {

namespace fs = std::filesystem;
using destination::BackupManifest;
using destination::GenerationId;

SvcResult<void> fetch(auto& destination, const SvcResult<ObjectKey>& key, const fs::path& root,
                      const restore::RecordedFile& file) {
  if (!key) return std::unexpected(key.error());
  return restore::fetch_to_spool(destination, *key, root, file);
}

// Every file of `generation` restored into the existing folder `root`, the
// entries in manifest order, then the snapshot, each under the
// destination's own naming; prints "restored N files".
template <BackupTransport T>
SvcResult<void> fetch_generation(T& destination, const GenerationId& generation,
                                 const BackupManifest& manifest, const fs::path& root) {
  if (auto restorable = restore::check_restorable(manifest); !restorable) return restorable;
  const ObjectNaming naming = destination_kind::naming_of(destination);
  for (const auto& entry : manifest.entries) {
    auto placed = fetch(destination, destination::entry_object_key(generation, entry.path, naming),
                        root, {entry.path, entry.size, entry.sha256});
    if (!placed) return placed;
  }
  const auto& snapshot = manifest.snapshot;
  auto placed =
      fetch(destination, destination::snapshot_object_key(generation, snapshot.sha256, naming),
            root, {snapshot.path, snapshot.size, snapshot.sha256, restore::RestoredKind::Snapshot});
  if (!placed) return placed;
  std::cout << "restored " << manifest.entries.size() + 1 << " files" << std::endl;
  return {};
}

// Each phase on its own line as it begins, as the backup operation
// announces its steps, so that a reader can time them.
void announce(std::string_view phase) { std::cout << "step " << phase << std::endl; }

// The newest generation listed, restored into `root` and its database
// checked as a replica, as the restore command does before it publishes.
template <BackupTransport T>
int restore_latest(T& destination, const fs::path& root) {
  announce("list");
  auto listed = generations::list_manifests(destination);
  if (!listed) return failed(listed.error());
  if (listed->empty()) {
    std::cerr << "the destination holds no generation\n";
    return kFailed;
  }
  const destination::ListedGeneration& latest = listed->back();
  announce("fetch");
  auto fetched = fetch_generation(destination, latest.generation_id, latest.manifest, root);
  if (!fetched) return failed(fetched.error());
  const auto& manifest = latest.manifest;
  announce("replica_check");
  auto replica =
      snapshot::verify_replica(root / manifest.snapshot.path, manifest.source.schema_version);
  if (!replica) return failed(replica.error());
  std::cout << "checked the replica" << std::endl;
  return kDone;
}

}  // namespace restore_generation_detail

int restore_generation(Words words) {
  using namespace restore_generation_detail;
  if (words.size() != 3) return kUsage;
  auto generation = destination::parse_generation_id(words[1]);
  if (!generation) return failed(generation.error());
  FolderTransport folder(words[0], "destination-id");
  auto manifest = generations::read_manifest(folder, *generation);
  if (!manifest) return failed(manifest.error());
  auto fetched = fetch_generation(folder, *generation, *manifest, words[2]);
  return fetched ? kDone : failed(fetched.error());
}

int restore_latest(Words words) {
  if (words.size() != 3) return kUsage;
  const std::string& kind = words[0];
  FolderTransport folder(words[1], "destination-id");
  if (kind == "folder") return restore_generation_detail::restore_latest(folder, words[2]);
  if (kind == "sealed-folder") {
    EnvelopeTransport<FolderTransport&> sealed(folder, test_backup_key(), 65'536);
    return restore_generation_detail::restore_latest(sealed, words[2]);
  }
  return kUsage;
}

}  // namespace qm::testing::engine_driver
